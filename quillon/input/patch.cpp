#include "input/patch.h"

#include "report/diagnostics.h"
#include "base/support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr std::size_t PATCH_BUFFER_SIZE = 65536;

// The last piece that starts at or before offset, or null.
const patch_piece *find_piece(const struct patch *p, std::uint64_t offset) {
  std::size_t lo = 0, hi = p->piece_count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (p->pieces[mid].start <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo == 0 ? nullptr : &p->pieces[lo - 1];
}

ssize_t patch_stream_read(void *cookie, char *buffer, std::size_t size) {
  struct patch *p = static_cast<struct patch *>(cookie);
  const std::uint64_t first = p->offset;
  std::uint64_t offset = first;
  std::size_t done = 0;
  while (done < size) {
    std::uint64_t raw = offset, avail = size - done;
    bool literal = false;
    std::uint8_t value = 0;
    if (p->piece_count > 0) {
      const patch_piece *piece = find_piece(p, offset);
      if (piece == nullptr || offset - piece->start >= piece->length) break;
      const std::uint64_t left = piece->length - (offset - piece->start);
      if (left < avail) avail = left;
      literal = piece->raw == PATCH_LITERAL;
      value = piece->value;
      raw = piece->raw + (offset - piece->start);
    }
    if (literal) {
      std::memset(buffer + done, value, avail);
    } else {
      const ssize_t n = pread(p->fd, buffer + done, avail, static_cast<off_t>(raw));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (done == 0) return -1;
        break;
      }
      if (n == 0) break;
      avail = static_cast<std::uint64_t>(n);
    }
    done += avail;
    offset += avail;
  }

  // The flipped bits inside what was read.
  std::size_t lo = 0, hi = p->flip_count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (p->flips[mid].offset < first)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (std::size_t i = lo; i < p->flip_count && p->flips[i].offset < offset; ++i)
    buffer[p->flips[i].offset - first] = static_cast<char>(buffer[p->flips[i].offset - first] ^ p->flips[i].mask);

  p->offset = offset;
  return static_cast<ssize_t>(done);
}

int patch_stream_seek(void *cookie, off64_t *where, int whence) {
  struct patch *p = static_cast<struct patch *>(cookie);
  std::int64_t to;
  if (whence == SEEK_SET)
    to = *where;
  else if (whence == SEEK_CUR)
    to = static_cast<std::int64_t>(p->offset) + *where;
  else {
    errno = EINVAL;
    return -1;
  }
  if (to < 0) {
    errno = EINVAL;
    return -1;
  }
  p->offset = static_cast<std::uint64_t>(to);
  *where = to;
  return 0;
}

// The stream's buffer may hold bytes read under the old map: every change
// of the map gives the file a fresh stream at the same position.
int patch_stream_open(struct file *file, std::uint64_t at) {
  struct patch *p = file->patch;
  cookie_io_functions_t io{};
  io.read = patch_stream_read;
  io.seek = patch_stream_seek;
  io.close = [](void *) { return 0; };
  p->offset = 0;
  std::FILE *stream = fopencookie(p, "rb", io);
  if (stream == nullptr) return 0;
  std::setvbuf(stream, nullptr, _IOFBF, PATCH_BUFFER_SIZE);
  if (fseeko(stream, static_cast<off_t>(at), SEEK_SET) != 0) {
    (void)std::fclose(stream);
    return 0;
  }
  if (p->stream != nullptr) (void)std::fclose(p->stream);
  p->stream = stream;
  file->file = stream;
  return 1;
}

void patch_refresh(struct file *file) {
  const std::uint64_t at = patch_tell(file);
  if (!patch_stream_open(file, at)) stop(file, CODE_READ, "patched input");
}

} // namespace

std::uint64_t patch_tell(struct file *file) {
  const off_t at = ftello(file->file);
  if (at < 0) stop(file, CODE_READ, "ftell");
  return static_cast<std::uint64_t>(at);
}

int patch_init(struct file *file) {
  if (file->patch != nullptr) return 1;
  const std::uint64_t at = patch_tell(file);
  struct patch *p = static_cast<struct patch *>(std::malloc(sizeof(struct patch)));
  if (p == nullptr) return 0;
  clear(p, sizeof *p);
  p->raw = file->file;
  p->stream = nullptr;
  p->fd = fileno(file->file);
  p->pieces = nullptr;
  p->piece_count = p->piece_room = 0;
  p->flips = nullptr;
  p->flip_count = p->flip_room = 0;
  p->unrestored_at = PATCH_NOWHERE;
  p->tentative_from = 0;
  file->patch = p;
  if (!patch_stream_open(file, at)) {
    file->patch = nullptr;
    clear(p, sizeof *p);
    std::free(p);
    return 0;
  }
  return 1;
}

void patch_end(struct file *file) {
  struct patch *p = file->patch;
  if (p == nullptr) return;
  file->patch = nullptr;
  if (p->stream != nullptr) (void)std::fclose(p->stream);
  file->file = p->raw;
  std::free(p->pieces);
  std::free(p->flips);
  clear(p, sizeof *p);
  std::free(p);
}

int patch_add_flip(struct file *file, const patch_flip &flip) {
  if (!patch_init(file)) return 0;
  struct patch *p = file->patch;
  if (p->flip_count == p->flip_room) {
    const std::size_t room = p->flip_room == 0 ? 8 : 2 * p->flip_room;
    void *more = std::realloc(p->flips, room * sizeof(patch_flip));
    if (more == nullptr) return 0;
    p->flips = static_cast<patch_flip *>(more);
    p->flip_room = room;
  }
  std::size_t i = p->flip_count;
  while (i > 0 && p->flips[i - 1].offset > flip.offset) {
    p->flips[i] = p->flips[i - 1];
    --i;
  }
  p->flips[i] = flip;
  ++p->flip_count;
  if (flip.tentative && i < p->tentative_from) p->tentative_from = i;
  patch_refresh(file);
  return 1;
}

void patch_settle(struct file *file, int keep) {
  struct patch *p = file->patch;
  if (p == nullptr) return;
  // Only the flips from tentative_from on can be tentative: a settle after
  // each corrected chunk costs what that chunk added.
  std::size_t kept = p->tentative_from;
  bool changed = false;
  for (std::size_t i = kept; i < p->flip_count; ++i) {
    if (p->flips[i].tentative && !keep) {
      changed = true;
      continue;
    }
    p->flips[kept] = p->flips[i];
    p->flips[kept].tentative = 0;
    ++kept;
  }
  p->flip_count = kept;
  p->tentative_from = kept;
  if (changed) patch_refresh(file);
}

void patch_set_pieces(struct file *file, patch_piece *pieces, std::size_t count) {
  struct patch *p = file->patch;
  std::free(p->pieces);
  p->pieces = pieces;
  p->piece_count = count;
  p->piece_room = count;
  patch_refresh(file);
}

std::size_t patch_read_raw(struct file *file, std::uint64_t raw, std::uint8_t *buffer, std::size_t count) {
  const int fd = file->patch != nullptr ? file->patch->fd : fileno(file->file);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd, buffer + done, count - done, static_cast<off_t>(raw + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}
