#include "input/view.h"

#include "base/records.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

void view_open(struct view *view, int fd) {
  std::memset(view, 0, sizeof *view);
  view->fd = fd;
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

void view_free(struct view *view) {
  std::free(view->data);
  view_clear(view);
}

void view_read_all(struct view *view) {
  const int fd = view->fd;
  view->fd = -1;
  const int saved_errno = errno;
  struct stat st;
  std::uint64_t room = 65536;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    view->file_size = static_cast<std::uint64_t>(st.st_size);
    room = view->file_size + 1; // the read that finds the end needs no more room
  }
  std::uint8_t *data = nullptr;
  std::uint64_t size = 0;
  for (;;) {
    if (size == room || data == nullptr) {
      const std::uint64_t want = data == nullptr ? room : 2 * room;
      void *more = want == static_cast<std::size_t>(want) ? std::realloc(data, static_cast<std::size_t>(want)) : nullptr;
      if (more == nullptr) {
        view->end_errno = ENOMEM;
        break;
      }
      data = static_cast<std::uint8_t *>(more);
      room = want;
    }
    const ssize_t n = read(fd, data + size, static_cast<std::size_t>(room - size));
    if (n > 0) {
      size += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) view->end_errno = errno;
    break;
  }
  view->data = data;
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

int view_fill(struct file *file) {
  struct view &v = file->view;
  view_load(&v);
  const std::uint64_t pos = view_tell(file);
  const struct patch *p = file->patch;
  if (p == nullptr) {
    if (pos >= v.size) return 0;
    v.cur = v.data + pos;
    v.lim = v.data + v.size;
    v.lim_pos = v.size;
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
      v.edited = piece->value;
      run = 0;
    } else {
      raw = piece->raw + (pos - piece->start);
    }
  }
  if (run != 0) {
    if (raw >= v.size) return 0;
    if (v.size - raw < run) run = v.size - raw;
    v.edited = v.data[raw];
  }
  const std::size_t f = view_first_flip(p, pos);
  if (f < p->flip_count) {
    if (p->flips[f].offset == pos) {
      v.edited = static_cast<std::uint8_t>(v.edited ^ p->flips[f].mask);
      run = 0;
    } else if (p->flips[f].offset - pos < run) {
      run = p->flips[f].offset - pos;
    }
  }
  if (run == 0) {
    v.cur = &v.edited;
    v.lim = v.cur + 1;
    v.lim_pos = pos + 1;
  } else {
    v.cur = v.data + raw;
    v.lim = v.cur + run;
    v.lim_pos = pos + run;
  }
  return 1;
}

std::size_t view_read(struct file *file, std::uint8_t *buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::uint8_t *bytes;
    const std::size_t n = view_span(file, count - done, &bytes);
    if (n == 0) break;
    std::memcpy(buffer + done, bytes, n);
    done += n;
  }
  return done;
}

std::uint64_t view_skip(struct file *file, std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint8_t *bytes;
    const std::uint64_t left = count - done;
    const std::size_t n = view_span(file, left < (std::size_t{1} << 30) ? static_cast<std::size_t>(left) : std::size_t{1} << 30, &bytes);
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool view_holds(struct file *file, std::uint64_t pos) {
  const std::uint64_t here = view_tell(file);
  view_seek(file, pos);
  const bool held = view_fill(file) != 0;
  view_seek(file, here);
  return held;
}
