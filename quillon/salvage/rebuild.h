// The rebuilt stream of a salvaged file: the rows of its image data (one
// pass, or the non-empty Adam7 passes), and the writer of the new PNG
// stream into a temporary file, with the image data compressed on the way
// into IDAT chunks and the input's own bytes copied from the view.
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <zlib.h>

// The size of a rebuilt IDAT chunk's data and of the copy buffers.
constexpr std::size_t SALVAGE_BLOCK_SIZE = 65536;

// The rows of the image data: one pass, or the non-empty Adam7 passes.
struct row_layout {
  int passes;
  std::uint64_t rows[7];
  std::uint64_t row_bytes[7]; // filter byte included
  std::uint64_t total_rows;
  std::uint64_t total_bytes;
  std::uint64_t widest;
};

// The rebuilt stream being written, with the new image data compressed on
// the way into IDAT chunks.  It is started (the temporary file made, the
// chunks before the image data copied) only when the first row is known
// kept, in the middle of the decode.
struct rebuild {
  std::FILE *out; // null until started
  bool started;   // deflate set up
  bool failed;
  bool no_file;   // the temporary file could not be made
  int file_errno; // and why
  z_stream deflate;
  std::uint8_t *zbuffer;
  struct file *file;
  off_t idat_at;
  // A point the stream can go back to (rebuild_save).
  bool saved;
  bool save_failed;
  z_stream saved_deflate;
  std::uint8_t *saved_buffer; // the deflate buffer's bytes then
  std::size_t saved_pending;
  long saved_at; // the temporary file's size then
};

// The rows of the image data the file's IHDR fields describe.
void row_layout_init(row_layout *layout, const struct file *file);
// The rows of a frame of an animation, width by height pixels with the
// image's bit depth, colour type and interlace method.
void row_layout_frame(row_layout *layout, const struct file *file, std::uint32_t width, std::uint32_t height);

// A chunk of the given type and data, with its CRC.
void rebuild_chunk(rebuild *r, std::uint32_t type, const std::uint8_t *data, std::uint32_t length);
// Compresses count bytes of image data (all of it when finishing); every
// full buffer becomes one IDAT chunk.
void rebuild_compress(rebuild *r, const std::uint8_t *data, std::size_t count, bool finish);
// Copies count bytes of the input from `at` on to the rebuilt stream,
// through buffer (SALVAGE_BLOCK_SIZE bytes); false when the input ends
// first or a write failed.  The input is left after them.
bool rebuild_copy(struct file *f, off_t at, std::uint64_t count, rebuild *r, std::uint8_t *buffer);
// Makes the temporary file, sets up deflate and copies the chunks before
// the image data, as they are in the input; the input is left where it was.
void rebuild_start(rebuild *r);
// Saves the rebuilt stream as it stands, to go back to with
// rebuild_restore; rebuild_drop_saved forgets it (rebuild_end does too).
void rebuild_save(rebuild *r);
void rebuild_restore(rebuild *r);
void rebuild_drop_saved(rebuild *r);
// Ends the rebuild; the temporary file is returned (null when none was
// made) unless discard is set.
std::FILE *rebuild_end(rebuild *r, bool discard);
