// The view of the input: the file read from the system once, into memory,
// and read by position from then on.  Every reader (the chunk reader, the
// resynchronising search, the zlib passes, the corrections, the line ends,
// salvage and the libpng feed) reads positions of the one view, each
// through a cursor of its own.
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

// A view of the input open on fd, read from it at the first read; a
// mapped buffer is taken from spare (which may be null) and given back to
// it at view_free.  Never stops.
void view_open(struct view *view, int fd, struct view_spare *spare = nullptr);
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
inline void view_load(struct view *view) {
  if (view->fd >= 0) view_read_all(view, view->spare);
}
inline void view_load(struct file *file) { view_load(&file->view); }

// Cursors.  Every reader reads the view through a cursor of its own: made
// at a position, read through, moved as the reader likes and dropped; no
// reader moves another's.  A cursor reads the input as corrected: the
// edits *patch points at when it reads (patch may be null: none ever).
//
// What a cursor sees of an edit: a cursor made (or sought, or refreshed)
// after an edit sees it.  A cursor that lives while an edit is made sees
// it at every position it has not yet filled, but the stretch it holds
// already (at most up to the next edit it knew of, or the end of the
// input) is handed out as it was: cursor_refresh makes it see the edit
// from its position on.  The edits that keep positions (flipped bits)
// keep every cursor's position valid; a changed line-end layout is set
// up before any cursor but the chunk reader's reads.

inline struct view_cursor cursor_at(struct view *view, struct patch *const *patch, std::uint64_t pos) {
  struct view_cursor c;
  c.view = view;
  c.patch = patch;
  c.cur = c.lim = nullptr;
  c.lim_pos = pos;
  c.edited = 0;
  return c;
}
// A cursor over the file's input, corrections included.
inline struct view_cursor file_cursor_at(struct file *file, std::uint64_t pos) {
  return cursor_at(&file->view, &file->input.patch, pos);
}

inline std::uint64_t cursor_tell(const struct view_cursor *c) {
  return c->lim_pos - static_cast<std::uint64_t>(c->lim - c->cur);
}

// Any position may be set, one past the end included; reads there end.
inline void cursor_seek(struct view_cursor *c, std::uint64_t pos) {
  c->cur = c->lim = nullptr;
  c->lim_pos = pos;
}
// Drops the stretch held, so that the edits as they are now are read from
// the position on.
inline void cursor_refresh(struct view_cursor *c) { cursor_seek(c, cursor_tell(c)); }

// Makes the stretch at the position non-empty: 1, or 0 at the end of the
// input.  The first fill of a view reads the input (view_load).
int cursor_fill(struct view_cursor *c);

// The next byte, or -1 at the end of the input (the position stays).
inline int cursor_next(struct view_cursor *c) {
  if (c->cur < c->lim || cursor_fill(c) != 0) return *c->cur++;
  return -1;
}

// Up to count bytes from the position, in place: *bytes points at them and
// the number is returned, fewer at an edit or at the end (0 only there).
inline std::size_t cursor_span(struct view_cursor *c, std::size_t count, const std::uint8_t **bytes) {
  if (c->cur == c->lim && cursor_fill(c) == 0) return 0;
  std::size_t n = static_cast<std::size_t>(c->lim - c->cur);
  if (count < n) n = count;
  *bytes = c->cur;
  c->cur += n;
  return n;
}

// Copies up to count bytes from the position; fewer only at the end.
std::size_t cursor_read(struct view_cursor *c, std::uint8_t *buffer, std::size_t count);
// Copies up to count bytes from pos with a cursor of its own; fewer only at
// the end.
std::size_t view_read_at(struct file *file, std::uint64_t pos, std::uint8_t *buffer, std::size_t count);
// Moves past count bytes; the number of them the input had.
std::uint64_t cursor_skip(struct view_cursor *c, std::uint64_t count);
// The index of the first flipped bit of the edits at or after pos.
std::size_t view_first_flip(const struct patch *p, std::uint64_t pos);

// Whether the input holds the position.
bool view_holds(struct file *file, std::uint64_t pos);

// The chunk reader's cursor, file->cursor: its first reads, the resynchronising
// search and the read callback's re-reads of a chunk it delivers.
inline std::uint64_t view_tell(const struct file *file) { return cursor_tell(&file->cursor); }
inline void view_seek(struct file *file, std::uint64_t pos) { cursor_seek(&file->cursor, pos); }
inline int view_fill(struct file *file) { return cursor_fill(&file->cursor); }
inline int view_next(struct file *file) { return cursor_next(&file->cursor); }
inline std::size_t view_span(struct file *file, std::size_t count, const std::uint8_t **bytes) {
  return cursor_span(&file->cursor, count, bytes);
}
inline std::size_t view_read(struct file *file, std::uint8_t *buffer, std::size_t count) {
  return cursor_read(&file->cursor, buffer, count);
}
inline std::uint64_t view_skip(struct file *file, std::uint64_t count) { return cursor_skip(&file->cursor, count); }
