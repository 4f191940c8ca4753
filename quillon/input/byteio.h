// Byte input and output: first reads, re-reads, writes and positions of the
// view (input/view.h), and the CRC-32 of chunks with the chunk-type test.
//
// A chunk is read forward once (first reads, which may meet the end of the
// input and only record TRUNCATED), then its data are re-read from a saved
// position as often as the checks and the emission need.  A re-read that
// fails means the program lost its way in the input, and fails the file.
// The single-byte calls are inline: every byte of a file passes through
// them several times.
#pragma once

#include "report/diagnostics.h"
#include "base/records.h"
#include "input/view.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

// The CRC of the PNG standard: reflected polynomial 0xEDB88320, registers
// kept uncomplemented from 0xFFFFFFFF.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

inline constexpr std::array<std::uint32_t, 256> crc_table = make_crc_table();

constexpr std::uint32_t crc_one_byte(std::uint32_t crc, int b) {
  return crc_table[(crc ^ static_cast<std::uint32_t>(b)) & 0xFF] ^ (crc >> 8);
}

// The register after the four type bytes, first byte first.
constexpr std::uint32_t crc_init_4(std::uint32_t value) {
  std::uint32_t crc = 0xFFFFFFFF;
  crc = crc_one_byte(crc, static_cast<int>((value >> 24) & 0xFF));
  crc = crc_one_byte(crc, static_cast<int>((value >> 16) & 0xFF));
  crc = crc_one_byte(crc, static_cast<int>((value >> 8) & 0xFF));
  return crc_one_byte(crc, static_cast<int>(value & 0xFF));
}

// 1 when the first, second and fourth bytes are ASCII letters and the third
// an upper-case one; the whole word is tested at once.
constexpr int chunk_type_valid(std::uint32_t c) {
  std::uint32_t t = c & ~0x20200020U; // case bit off, except in the third byte
  std::uint32_t x = (t & 0xE0E0E0E0U) ^ 0x40404040U; // non-zero outside 0x40..0x5F
  t -= 0x41414141U;  // a byte below 0x41 wraps and sets its top bits
  x |= t;
  t -= 0x1919191AU;  // a letter wraps and borrows; above 0x5A it does not
  x |= ~t;
  return (x & 0xE0E0E0E0U) == 0;
}

// 1 when the type is valid but for its reserved bit, which is set (a
// lower-case third letter): a chunk a decoder reads as unknown.
constexpr int chunk_type_reserved(std::uint32_t c) {
  return (c & PNG_RESERVED_BIT) != 0 && chunk_type_valid(c & ~PNG_RESERVED_BIT);
}

// First read of one byte: the byte, or -1 at the end of the input, with
// TRUNCATED set and the reason in read_errno (0 at the end of the file, the
// errno of the read that failed otherwise, which errno then holds too).
// Never stops.
int read_byte_slow(struct file *file);

inline int read_byte(struct file *file) {
  struct view_cursor &c = file->cursor;
  if (c.cur < c.lim) {
    ++file->input.read_count;
    return *c.cur++;
  }
  return read_byte_slow(file);
}

// Up to four bytes, most significant first; the value is stored only when
// all four came.  Returns the number read.  Never stops.
int read_4(struct file *file, std::uint32_t *value);
// The register after n more bytes: folded with carry-less multiplies where
// the processor has them, zlib's crc32 (the same CRC) for the last bytes and
// elsewhere.
std::uint32_t crc_many(std::uint32_t crc, const std::uint8_t *bytes, std::size_t n);
// The same, with the folding only when folded (for the tests: zlib's alone
// otherwise).
std::uint32_t crc_many_with(std::uint32_t crc, const std::uint8_t *bytes, std::size_t n, bool folded);
// Reads length bytes into the file's running CRC; 0, with the CRC as it
// was, when the input ends first.  Never stops.
int crc_read_many(struct file *file, std::uint32_t length);
// Adds up to length bytes from the cursor's position to *crc and moves it
// past them: the count added, fewer only at the end of the input.  Touches
// nothing of the file's chunk state.  Never stops.
std::uint64_t crc_view(struct view_cursor *c, std::uint32_t *crc, std::uint64_t length);

// A re-read met the end of the input: the program lost its way in it.
// Fails the file (CODE_UNEXPECTED, "reread") and gives 0 for the byte.
int reread_failed(struct file *file);

// Re-reads one byte through the reader's cursor c.  At the end of the
// input the file fails and 0 comes back, as it does for every re-read
// after that: the failure sticks, as a stream's error flag does, and the
// caller looks at file->stopped where its loop or its step ends.
inline int reread_byte(struct file *file, struct view_cursor *c) {
  const int ch = cursor_next(c);
  if (errno != 0) file->read_errno = errno;
  if (ch < 0) return reread_failed(file);
  return ch;
}

// Four bytes, most significant first.  Fails as reread_byte does.
std::uint32_t reread_4(struct file *file, struct view_cursor *c);

// A write of the output failed: WRITE_ERROR and the failure (CODE_WRITE,
// "write byte") of the file.
[[nodiscard]] stop_code write_failed(struct file *file);

// Writes one byte of the output: stop_code::none, or the failure of a write
// that did not take it, which ends the emission.
[[nodiscard]] inline stop_code write_byte(struct file *file, int b) {
  if (file->output.out != nullptr && putc_unlocked(b, file->output.out) != b) return write_failed(file);
  ++file->output.write_count;
  return stop_code::none;
}

// Positions of the view; none of these fails.
inline void file_getpos(struct file *file, std::uint64_t *pos) { *pos = view_tell(file); }
inline void file_setpos(struct file *file, const std::uint64_t *pos) { view_seek(file, *pos); }
// Saves the position of the data of the chunk whose header was read last.
void getpos(struct file *file);
