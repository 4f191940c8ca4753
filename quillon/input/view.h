// The view of the input: the file read from the system once, into memory,
// and read by position from then on.  Every reader (the chunk reader, the
// resynchronising search, the zlib passes, the corrections, the line ends,
// salvage and the libpng feed) reads positions of the one view.
//
// Positions are those of the input as corrected: the corrections of
// --correct are edits laid over the bytes as read (the pieces of a changed
// line-end layout, and flipped bits, input/patch.h), composed here.  Where
// a stretch holds no edit its bytes are handed out in place, straight from
// the buffer; an edited byte comes one at a time.
//
// A large input is read into pages mapped for it, asked for as huge pages
// (one fault for 2 MiB instead of one for every 4 KiB the read touches);
// the file itself is read, never mapped, so that a file cut while it is
// read cannot fault the program.  When the file is done its buffer is kept
// in the run's spare for the next large file, whose read then touches
// pages already there.
//
// No function here stops the file.
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>

// A view of the input open on fd, read from it at the first read.  Never
// stops.
void view_open(struct view *view, int fd);
// A view of size bytes at data, copied: false, the view empty and errno
// ENOMEM, when memory cannot be had.  Never stops.
bool view_open_memory(struct view *view, const void *data, std::uint64_t size);
// An empty view, for a file not opened.
void view_clear(struct view *view);
// Gives a mapped buffer to the view's spare (when it has one and keeps
// nothing larger), frees anything else.
void view_free(struct view *view);

void view_spare_init(struct view_spare *spare);
void view_spare_end(struct view_spare *spare);
// Reads everything from the view's fd (a regular file, a pipe, a FIFO or a
// terminal alike) unless done already: until the end of the input or a
// read error, whose errno is kept in end_errno; errno is left as it was.
// Memory that cannot be had ends the input there as an error of ENOMEM
// would.  A large buffer is taken from spare (which may be null) when it
// holds one large enough.  Never stops.
void view_read_all(struct view *view, struct view_spare *spare);
inline void view_load(struct file *file) {
  if (file->view.fd >= 0) view_read_all(&file->view, file->global != nullptr ? &file->global->view_spare : nullptr);
}

inline std::uint64_t view_tell(const struct file *file) {
  const struct view &v = file->view;
  return v.lim_pos - static_cast<std::uint64_t>(v.lim - v.cur);
}

// Any position may be set, one past the end included; reads there end.
inline void view_seek(struct file *file, std::uint64_t pos) {
  struct view &v = file->view;
  v.cur = v.lim = nullptr;
  v.lim_pos = pos;
}

// Makes the stretch at the position non-empty: 1, or 0 at the end of the
// input.  An edit changed since the last fill is seen only after a seek.
// The first fill reads the input (view_load).
int view_fill(struct file *file);

// The next byte, or -1 at the end of the input (the position stays).
inline int view_next(struct file *file) {
  struct view &v = file->view;
  if (v.cur < v.lim || view_fill(file) != 0) return *v.cur++;
  return -1;
}

// Up to count bytes from the position, in place: *bytes points at them and
// the number is returned, fewer at an edit or at the end (0 only there).
inline std::size_t view_span(struct file *file, std::size_t count, const std::uint8_t **bytes) {
  struct view &v = file->view;
  if (v.cur == v.lim && view_fill(file) == 0) return 0;
  std::size_t n = static_cast<std::size_t>(v.lim - v.cur);
  if (count < n) n = count;
  *bytes = v.cur;
  v.cur += n;
  return n;
}

// Copies up to count bytes from the position; fewer only at the end.
std::size_t view_read(struct file *file, std::uint8_t *buffer, std::size_t count);
// Moves past count bytes; the number of them the input had.
std::uint64_t view_skip(struct file *file, std::uint64_t count);
// The index of the first flipped bit of the edits at or after pos.
std::size_t view_first_flip(const struct patch *p, std::uint64_t pos);

// Whether the input holds the position.
bool view_holds(struct file *file, std::uint64_t pos);
