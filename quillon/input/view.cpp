#include "input/view.h"

#include "base/records.h"
#include "input/patch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void view_open(struct view *view, int fd, struct view_spare *spare) {
  std::memset(view, 0, sizeof *view);
  view->fd = fd;
  view->spare = spare;
}

bool view_open_memory(struct view *view, const void *data, std::uint64_t size) {
  view_clear(view);
  if (size != static_cast<std::size_t>(size)) {
    errno = ENOMEM;
    return false;
  }
  // One byte more than needed, as a read to the end of a file has room for.
  view->data = static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(size) + 1));
  if (view->data == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (size > 0) std::memcpy(view->data, data, static_cast<std::size_t>(size));
  view->size = size;
  view->file_size = size;
  return true;
}

void view_clear(struct view *view) {
  std::memset(view, 0, sizeof *view);
  view->fd = -1;
}

namespace {

// Buffers of at least this many bytes are mapped, in huge pages where the
// system gives them; below it the zeroing of a huge page would cost more
// than the faults it saves.
constexpr std::uint64_t MAPPED_MIN = std::uint64_t{256} << 10;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

void unmap(std::uint8_t *data, std::size_t mapped) {
  if (data != nullptr) (void)munmap(data, mapped);
}

// At least want bytes of new pages, a multiple of the huge page aligned to
// one, or null.
std::uint8_t *map_pages(std::uint64_t want, std::size_t *mapped) {
  if (want > SIZE_MAX - 2 * HUGE_PAGE) return nullptr;
  const std::size_t length = (static_cast<std::size_t>(want) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  // One huge page more than needed, and the ends beside the aligned stretch
  // given back.
  void *got = mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  std::uint8_t *const raw = static_cast<std::uint8_t *>(got);
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
  std::uint8_t *const aligned = raw + (((at + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1}) - at);
  if (aligned > raw) (void)munmap(raw, static_cast<std::size_t>(aligned - raw));
  const std::size_t after = static_cast<std::size_t>(raw + length + HUGE_PAGE - (aligned + length));
  if (after > 0) (void)munmap(aligned + length, after);
#ifdef MADV_HUGEPAGE
  (void)madvise(aligned, length, MADV_HUGEPAGE); // a hint: without it the pages are small ones
#endif
  *mapped = length;
  return aligned;
}

// Room for want bytes in the view's buffer, its first size bytes kept:
// false, with the buffer as it was, when the memory cannot be had.
bool make_room(struct view *view, struct view_spare *spare, std::uint64_t want, std::uint64_t size) {
  if (view->mapped >= want) return true;
  if (want < MAPPED_MIN && view->mapped == 0) {
    void *more = want == static_cast<std::size_t>(want) ? std::realloc(view->data, static_cast<std::size_t>(want)) : nullptr;
    if (more == nullptr) return false;
    view->data = static_cast<std::uint8_t *>(more);
    return true;
  }
  std::uint8_t *data;
  std::size_t mapped;
  if (spare != nullptr && spare->data != nullptr && spare->mapped >= want) {
    data = spare->data;
    mapped = spare->mapped;
    spare->data = nullptr;
    spare->mapped = 0;
  } else {
    data = map_pages(want, &mapped);
    if (data == nullptr) return false;
  }
  if (size > 0) std::memcpy(data, view->data, static_cast<std::size_t>(size));
  if (view->mapped != 0)
    unmap(view->data, view->mapped);
  else
    std::free(view->data);
  view->data = data;
  view->mapped = mapped;
  return true;
}

} // namespace

void view_spare_init(struct view_spare *spare) {
  spare->data = nullptr;
  spare->mapped = 0;
}

void view_spare_end(struct view_spare *spare) {
  unmap(spare->data, spare->mapped);
  view_spare_init(spare);
}

void view_free(struct view *view) {
  struct view_spare *const spare = view->spare;
  if (view->mapped == 0) {
    std::free(view->data);
  } else if (spare != nullptr && (spare->data == nullptr || spare->mapped < view->mapped)) {
    unmap(spare->data, spare->mapped);
    spare->data = view->data;
    spare->mapped = view->mapped;
  } else {
    unmap(view->data, view->mapped);
  }
  view_clear(view);
}

void view_read_all(struct view *view, struct view_spare *spare) {
  const int fd = view->fd;
  view->fd = -1;
  view->spare = spare;
  const int saved_errno = errno;
  struct stat st;
  std::uint64_t room = 65536;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    view->file_size = static_cast<std::uint64_t>(st.st_size);
    room = view->file_size + 1; // the read that finds the end needs no more room
  }
  std::uint64_t size = 0;
  bool started = false;
  for (;;) {
    if (size == room || !started) {
      const std::uint64_t want = !started ? room : 2 * room;
      if (!make_room(view, spare, want, size)) {
        view->end_errno = ENOMEM;
        break;
      }
      started = true;
      room = want;
    }
    const ssize_t n = read(fd, view->data + size, static_cast<std::size_t>(room - size));
    if (n > 0) {
      size += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) view->end_errno = errno;
    break;
  }
  view->size = size;
  errno = saved_errno;
}

namespace {

// The last piece that starts at or before pos, or null.
const patch_piece *find_piece(const struct patch *p, std::uint64_t pos) {
  std::size_t lo = 0, hi = p->piece_count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (p->pieces[mid].start <= pos)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == 0 ? nullptr : &p->pieces[lo - 1];
}

} // namespace

std::size_t view_first_flip(const struct patch *p, std::uint64_t pos) {
  std::size_t lo = 0, hi = p->flip_count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (p->flips[mid].offset < pos)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int cursor_fill(struct view_cursor *c) {
  struct view &v = *c->view;
  view_load(&v);
  const std::uint64_t pos = cursor_tell(c);
  const struct patch *p = c->patch != nullptr ? *c->patch : nullptr;
  if (p == nullptr) {
    if (pos >= v.size) return 0;
    c->cur = v.data + pos;
    c->lim = v.data + v.size;
    c->lim_pos = v.size;
    return 1;
  }

  // The byte as read, or as a piece puts it in, and how far the stretch
  // from it runs unedited.
  std::uint64_t raw = pos, run = ~std::uint64_t{0};
  if (p->piece_count > 0) {
    const patch_piece *piece = find_piece(p, pos);
    if (piece == nullptr || pos - piece->start >= piece->length) return 0;
    run = piece->length - (pos - piece->start);
    if (piece->raw == PATCH_LITERAL) {
      c->edited = piece->value;
      run = 0;
    } else {
      raw = piece->raw + (pos - piece->start);
    }
  }
  if (run != 0) {
    if (raw >= v.size) return 0;
    if (v.size - raw < run) run = v.size - raw;
    c->edited = v.data[raw];
  }
  const std::size_t f = view_first_flip(p, pos);
  if (f < p->flip_count) {
    if (p->flips[f].offset == pos) {
      c->edited = static_cast<std::uint8_t>(c->edited ^ p->flips[f].mask);
      run = 0;
    } else if (p->flips[f].offset - pos < run) {
      run = p->flips[f].offset - pos;
    }
  }
  if (run == 0) {
    c->cur = &c->edited;
    c->lim = c->cur + 1;
    c->lim_pos = pos + 1;
  } else {
    c->cur = v.data + raw;
    c->lim = c->cur + run;
    c->lim_pos = pos + run;
  }
  return 1;
}

std::size_t cursor_read(struct view_cursor *c, std::uint8_t *buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::uint8_t *bytes;
    const std::size_t n = cursor_span(c, count - done, &bytes);
    if (n == 0) break;
    std::memcpy(buffer + done, bytes, n);
    done += n;
  }
  return done;
}

std::size_t view_read_at(struct file *file, std::uint64_t pos, std::uint8_t *buffer, std::size_t count) {
  struct view_cursor c = file_cursor_at(file, pos);
  return cursor_read(&c, buffer, count);
}

std::uint64_t cursor_skip(struct view_cursor *c, std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint8_t *bytes;
    const std::uint64_t left = count - done;
    const std::size_t n = cursor_span(c, left < (std::size_t{1} << 30) ? static_cast<std::size_t>(left) : std::size_t{1} << 30, &bytes);
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool view_holds(struct file *file, std::uint64_t pos) {
  struct view_cursor c = file_cursor_at(file, pos);
  return cursor_fill(&c) != 0;
}
