/*
 * Works out how many rows and bytes a PNG's image data hold, and writes a replacement PNG stream
 * into a temporary file. A rebuild begins by copying the input's bytes before the image data; rows
 * are then compressed through one block-sized buffer, and each full buffer goes out as an IDAT
 * chunk. Write errors set a sticky failed flag in the shared record, so callers test it once after
 * a series of calls. The stream can be saved at a point and taken back to it, which covers the
 * compressor, its pending output and the file's length together.
 */
#include "salvage/rebuild.h"

#include "input/view.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::size_t BLOCK_SIZE = SALVAGE_BLOCK_SIZE;

// The leading 1 is the filter byte, and the bits are rounded up to whole bytes: 10 pixels of 1 bit
// give 1 + 17 / 8 = 3.
std::uint64_t row_size(std::uint64_t pixels, unsigned int bits_per_pixel) {
  return 1 + (pixels * bits_per_pixel + 7) / 8;
}

} // namespace

void row_layout_init(row_layout *layout, const struct file *file) {
  row_layout_frame(layout, file, file->input.width, file->input.height);
}

void row_layout_frame(row_layout *layout, const struct file *file, std::uint32_t width, std::uint32_t height) {
  unsigned int channels = 1;
  switch (file->input.color_type) {
  case 2:
    channels = 3;
    break;
  case 4:
    channels = 2;
    break;
  case 6:
    channels = 4;
    break;
  // Greyscale (0) and palette (3) images have one sample per pixel.
  default:
    break;
  }
  const unsigned int bpp = channels * file->input.bit_depth;
  layout->passes = 0;
  layout->total_rows = 0;
  layout->total_bytes = 0;
  layout->widest = 0;
  // An empty pass takes no slot, so index p is not the Adam7 pass number. Code that counts rows
  // until it reaches rows[p] would never get past a slot of 0 rows.
  auto add = [&](std::uint64_t columns, std::uint64_t rows) {
    if (columns == 0 || rows == 0) return;
    const int p = layout->passes++;
    layout->rows[p] = rows;
    layout->row_bytes[p] = row_size(columns, bpp);
    layout->total_rows += rows;
    layout->total_bytes += rows * layout->row_bytes[p];
    if (layout->row_bytes[p] > layout->widest) layout->widest = layout->row_bytes[p];
  };
  if (file->input.interlace_method == 0) {
    add(width, height);
    return;
  }
  // Adam7: first column and row of each pass, and their steps.
  static constexpr unsigned int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr unsigned int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  for (int pass = 0; pass < 7; ++pass) {
    const std::uint64_t w = width, h = height;
    // The comparison keeps the unsigned subtraction from wrapping. For width 5, the second pass
    // (first column 4, step 8) has (5 - 4 + 7) / 8 = 1 column; for width 4 it has none.
    add(w > x0[pass] ? (w - x0[pass] + dx[pass] - 1) / dx[pass] : 0,
        h > y0[pass] ? (h - y0[pass] + dy[pass] - 1) / dy[pass] : 0);
  }
}

namespace {

void put_bytes(rebuild *r, const void *bytes, std::size_t count) {
  if (count != 0 && std::fwrite(bytes, 1, count, r->out) != count) r->failed = true;
}

void put_be32(rebuild *r, std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  put_bytes(r, b, 4);
}

} // namespace

void rebuild_chunk(rebuild *r, std::uint32_t type, const std::uint8_t *data, std::uint32_t length) {
  const std::uint8_t t[4] = {static_cast<std::uint8_t>(type >> 24), static_cast<std::uint8_t>(type >> 16),
                             static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
  put_be32(r, length);
  put_bytes(r, t, 4);
  put_bytes(r, data, length);
  uLong crc = crc32(crc32(0, nullptr, 0), t, 4);
  // The CRC covers type and data but not the length. Given a null pointer, crc32 returns its
  // initial value and would lose the type's CRC, so the null data of IEND must not reach it.
  if (length > 0) crc = crc32(crc, data, length);
  put_be32(r, static_cast<std::uint32_t>(crc));
}

// Compresses count bytes of image data (all of it when finishing); every
// full buffer becomes one IDAT chunk.
void rebuild_compress(rebuild *r, const std::uint8_t *data, std::size_t count, bool finish) {
  r->deflate.next_in = const_cast<Bytef *>(data);
  r->deflate.avail_in = static_cast<uInt>(count);
  for (;;) {
    const int rc = deflate(&r->deflate, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      r->failed = true;
      return;
    }
    // When finishing, the last chunk may be short: with 65000 bytes still free it carries 536.
    // Otherwise a partly filled buffer waits for the next call.
    if (r->deflate.avail_out == 0 || (finish && rc == Z_STREAM_END)) {
      const std::size_t n = BLOCK_SIZE - r->deflate.avail_out;
      if (n > 0) rebuild_chunk(r, png_IDAT, r->zbuffer, static_cast<std::uint32_t>(n));
      r->deflate.next_out = r->zbuffer;
      r->deflate.avail_out = BLOCK_SIZE;
    }
    if (finish ? rc == Z_STREAM_END : r->deflate.avail_in == 0) return;
  }
}

// Copies count bytes of the input from `at` to the rebuilt stream.
bool rebuild_copy(struct file *f, off_t at, std::uint64_t count, rebuild *r, std::uint8_t *buffer) {
  struct view_cursor c = file_cursor_at(f, static_cast<std::uint64_t>(at));
  while (count > 0) {
    const std::size_t want = count < BLOCK_SIZE ? static_cast<std::size_t>(count) : BLOCK_SIZE;
    if (cursor_read(&c, buffer, want) != want) return false;
    put_bytes(r, buffer, want);
    count -= want;
  }
  return !r->failed;
}

// Makes the temporary file, sets up deflate and copies the chunks before
// the image data, as they are in the input.
// The deflate buffer, still empty, carries the copy.
void rebuild_start(rebuild *r) {
  r->out = std::tmpfile();
  if (r->out == nullptr) {
    // Kept at once, since later calls may change errno before the caller reports it.
    r->file_errno = errno;
    r->no_file = r->failed = true;
    return;
  }
  r->zbuffer = static_cast<std::uint8_t *>(std::malloc(BLOCK_SIZE));
  if (r->zbuffer == nullptr || deflateInit(&r->deflate, Z_DEFAULT_COMPRESSION) != Z_OK) {
    r->failed = true;
    return;
  }
  // Set only once deflateInit has succeeded, as it tells rebuild_end that there is a deflate state
  // to release.
  r->started = true;
  if (!rebuild_copy(r->file, 0, static_cast<std::uint64_t>(r->idat_at), r, r->zbuffer)) r->failed = true;
  r->deflate.next_out = r->zbuffer;
  r->deflate.avail_out = BLOCK_SIZE;
}

// Ends the rebuild; the temporary file is returned (null when none was
// made) unless discard is set.
void rebuild_save(rebuild *r) {
  rebuild_drop_saved(r);
  if (!r->started || r->failed) return;
  r->saved_buffer = static_cast<std::uint8_t *>(std::malloc(BLOCK_SIZE));
  // The flush brings the file up to the position noted, so that a later truncation to it loses
  // nothing written before the save.
  if (r->saved_buffer == nullptr || std::fflush(r->out) != 0 || (r->saved_at = std::ftell(r->out)) < 0 ||
      deflateCopy(&r->saved_deflate, &r->deflate) != Z_OK) {
    std::free(r->saved_buffer);
    r->saved_buffer = nullptr;
    r->save_failed = true;
    return;
  }
  r->saved = true;
  // Compressed bytes not yet in any chunk exist only in zbuffer, so they are saved beside the
  // deflate state.
  r->saved_pending = BLOCK_SIZE - r->deflate.avail_out;
  std::memcpy(r->saved_buffer, r->zbuffer, r->saved_pending);
}

void rebuild_restore(rebuild *r) {
  // A failed save does no harm until the stream has to go back; only then does it fail the
  // rebuild.
  if (r->save_failed) r->failed = true;
  if (!r->saved) return;
  // The copy's state points at its own z_stream: copied back, not moved.
  deflateEnd(&r->deflate);
  if (deflateCopy(&r->deflate, &r->saved_deflate) != Z_OK) {
    // The old state is already ended and no new one exists, so rebuild_end must not end it again.
    r->started = false;
    r->failed = true;
    rebuild_drop_saved(r);
    return;
  }
  std::memcpy(r->zbuffer, r->saved_buffer, r->saved_pending);
  r->deflate.next_out = r->zbuffer + r->saved_pending;
  r->deflate.avail_out = static_cast<uInt>(BLOCK_SIZE - r->saved_pending);
  // Buffered writes must reach the file before the cut, or they could land after it. Truncating
  // does not move the file position, hence the seek.
  if (std::fflush(r->out) != 0 || ftruncate(fileno(r->out), r->saved_at) != 0 ||
      std::fseek(r->out, r->saved_at, SEEK_SET) != 0)
    r->failed = true;
  rebuild_drop_saved(r);
}

void rebuild_drop_saved(rebuild *r) {
  if (r->saved) deflateEnd(&r->saved_deflate);
  std::free(r->saved_buffer);
  r->saved_buffer = nullptr;
  r->saved = false;
}

// An open file passes to the caller, who closes it, even if the rebuild failed. The record is
// zeroed, so file and idat_at must be set again before another start.
std::FILE *rebuild_end(rebuild *r, bool discard) {
  rebuild_drop_saved(r);
  if (r->started) deflateEnd(&r->deflate);
  std::free(r->zbuffer);
  std::FILE *out = r->out;
  std::memset(r, 0, sizeof *r);
  if (discard && out != nullptr) {
    std::fclose(out);
    out = nullptr;
  }
  return out;
}
