// The input layer: the CRC, the chunk type test and the byte layer.
#include "testutil.h"
#include "unit_helpers.h"

#include "input/byteio.h"
#include "input/view.h"
#include "report/diagnostics.h"
#include "base/records.h"
#include "decode/harness.h"
#include "base/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testutil::bytes;
using unit::capture;
using unit::errno_field;
using unit::field;
using unit::records;
using unit::to_string;

// ---------------------------------------------------------------------------
// CRC-32 and chunk_type_valid

TEST(Crc, TableAndTypeRegister) {
  // These three entries pin the table to the reflected CRC-32 that PNG uses. The IEND check works
  // because that chunk has no data, so its stored CRC is the complement of the register after the
  // type alone; crc_init_4 thus returns the register before the final inversion.
  EXPECT_EQ(crc_table[0], 0u);
  EXPECT_EQ(crc_table[1], 0x77073096u);
  EXPECT_EQ(crc_table[255], 0x2D02EF8Du);
  EXPECT_EQ(crc_init_4(png_IEND) ^ 0xFFFFFFFFu, 0xAE426082u);
  // Type and data fed through the register equal the PNG CRC.
  for (const std::string type : {"IHDR", "IDAT", "tEXt", "abcd"}) {
    bytes data;
    // The cast keeps the low eight bits. As 31 is odd, the first 256 values of i give every byte
    // value once, and type[0] shifts the sequence for each type.
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<std::uint8_t>(i * 31 + type[0]));
    // The type is packed with its first letter in the top byte, as it is read from a file: "IHDR"
    // becomes 0x49484452. Going through uint8_t first keeps a signed char from spreading its sign
    // bit into the other letters.
    const std::uint32_t t = (std::uint32_t(std::uint8_t(type[0])) << 24) | (std::uint32_t(std::uint8_t(type[1])) << 16) |
                            (std::uint32_t(std::uint8_t(type[2])) << 8) | std::uint32_t(std::uint8_t(type[3]));
    std::uint32_t crc = crc_init_4(t);
    for (std::uint8_t b : data) crc = crc_one_byte(crc, b);
    EXPECT_EQ(crc ^ 0xFFFFFFFFu, testutil::crc32_of(type, data)) << type;
    EXPECT_EQ(crc_init_4(t) ^ 0xFFFFFFFFu, testutil::crc32_of(type, {})) << type;
  }
}

// The rule written out plainly, as the yardstick for chunk_type_valid: bytes one, two and four may
// be letters of either case, the third must be upper-case. So "AbCd" passes, and "abcd" fails
// because 'c' is 0x63, above 0x5A. The first shift needs no mask, since it leaves only eight bits.
bool reference_valid(std::uint32_t type) {
  auto letter = [](unsigned b) { return (b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A); };
  return letter(type >> 24) && letter((type >> 16) & 0xFF) && ((type >> 8) & 0xFF) >= 0x41 &&
         ((type >> 8) & 0xFF) <= 0x5A && letter(type & 0xFF);
}

TEST(ChunkTypeValid, Examples) {
  for (std::uint32_t t : {png_IHDR, png_IDAT, png_iTXt, png_tEXt, png_IEND, png_PLTE, png_zTXt, png_sRGB,
                          chunk_type_of("AAAA"), chunk_type_of("zzZz"), chunk_type_of("ZZZZ"), chunk_type_of("aaAa")})
    EXPECT_EQ(chunk_type_valid(t), 1) << std::hex << t;
  // Each of these breaks the rule in its own way: a lower-case third letter, a digit or '@' in
  // third place, a space at either end, and the two extreme words with no letter at all.
  for (std::uint32_t t : {chunk_type_of("abcd"), chunk_type_of("ABcD"), chunk_type_of("ab1d"), chunk_type_of("ab@d"),
                          chunk_type_of("AB@D"), chunk_type_of("IHD "), chunk_type_of(" HDR"), 0u, 0xFFFFFFFFu})
    EXPECT_EQ(chunk_type_valid(t), 0) << std::hex << t;
  // One bad byte in each position of a valid type.
  const std::uint32_t base = chunk_type_of("AbCd");
  for (int pos = 0; pos < 4; ++pos) {
    const int shift = 24 - 8 * pos;
    // 0x40, 0x5B, 0x60 and 0x7B lie directly beside the two letter ranges, where an off-by-one
    // would show. 0xC1 and 0xE1 are 'A' and 'a' with the top bit set, which a test that masks to
    // seven bits would let through.
    for (std::uint32_t b : {0x40u, 0x5Bu, 0x60u, 0x7Bu, 0xC1u, 0xE1u, 0x00u, 0x80u, 0xFFu, 0x41u + 0x80u}) {
      const std::uint32_t t = (base & ~(0xFFu << shift)) | (b << shift);
      EXPECT_EQ(chunk_type_valid(t), 0) << "position " << pos << " byte " << std::hex << b;
    }
    // A lower-case letter is only refused in the third position.
    const std::uint32_t lower = (base & ~(0xFFu << shift)) | (0x71u << shift);
    EXPECT_EQ(chunk_type_valid(lower), pos == 2 ? 0 : 1) << "position " << pos;
  }
}

TEST(ChunkTypeValid, AgreesWithReferenceOnSamples) {
  // Every combination of boundary and representative byte values.
  const std::vector<std::uint32_t> interesting = {
      0x00, 0x01, 0x19, 0x1A, 0x1F, 0x20, 0x21, 0x39, 0x3F, 0x40, 0x41, 0x42, 0x4D, 0x59, 0x5A, 0x5B, 0x5F, 0x60,
      0x61, 0x62, 0x6D, 0x79, 0x7A, 0x7B, 0x7F, 0x80, 0x81, 0x9A, 0xA0, 0xC0, 0xC1, 0xDA, 0xDB, 0xE0, 0xE1, 0xFA,
      0xFB, 0xFF};
  std::uint64_t checked = 0, valid = 0, mismatches = 0;
  for (std::uint32_t a : interesting)
    for (std::uint32_t b : interesting)
      for (std::uint32_t c : interesting)
        for (std::uint32_t d : interesting) {
          const std::uint32_t t = (a << 24) | (b << 16) | (c << 8) | d;
          const int want = reference_valid(t) ? 1 : 0;
          // The && order matters: mismatches goes up only when the answers differ, and only the
          // first ten are printed. The loops further down share the counter, so the limit of ten
          // holds for the whole test while the final check still sees the full count.
          if (chunk_type_valid(t) != want && ++mismatches <= 10) ADD_FAILURE() << std::hex << t;
          valid += static_cast<unsigned>(want);
          ++checked;
        }
  // 10 letter values in the set (5 upper-case), so 10 * 10 * 5 * 10.
  EXPECT_EQ(valid, 5000u);

  // All 2^24 values of three adjacent bytes, with the remaining byte taken
  // from a few contexts: the borrows between bytes are exercised fully.
  for (std::uint32_t ctx : {0x41u, 0x7Au, 0x40u, 0x7Bu, 0x00u, 0xFFu}) {
    // Six contexts, 2^24 values and two placements make 201,326,592 checks. With ctx 0x41 and v
    // 0x424344, low is 0x41424344 and high is 0x42434441.
    for (std::uint32_t v = 0; v < (1u << 24); ++v) {
      const std::uint32_t low = (ctx << 24) | v;  // first byte fixed
      const std::uint32_t high = (v << 8) | ctx;  // last byte fixed
      if (chunk_type_valid(low) != (reference_valid(low) ? 1 : 0) && ++mismatches <= 10)
        ADD_FAILURE() << std::hex << low;
      if (chunk_type_valid(high) != (reference_valid(high) ? 1 : 0) && ++mismatches <= 10)
        ADD_FAILURE() << std::hex << high;
      checked += 2;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << checked;
}

// ---------------------------------------------------------------------------
// the byte layer on a temporary stream

TEST(ByteLayer, ReadByteCountsAndEndOfFile) {
  records r;
  r.input({0x00, 0x7F, 0xFF});
  r.file.input.read_count = 0;
  r.file.status_code = 0;
  // 12345 is a marker. Reads that succeed must leave read_errno alone, so it survives three bytes;
  // the read at the end of the file must overwrite it with 0, because running out of input is not
  // a system error.
  r.file.read_errno = 12345;
  EXPECT_EQ(read_byte(&r.file), 0x00);
  EXPECT_EQ(read_byte(&r.file), 0x7F);
  EXPECT_EQ(read_byte(&r.file), 0xFF);
  EXPECT_EQ(r.file.input.read_count, 3u);
  EXPECT_EQ(r.file.status_code, 0);
  EXPECT_EQ(r.file.read_errno, 12345);
  // -1 cannot be mistaken for data, since the byte 0xFF came back as 255 just above. The failed
  // read is not counted, so read_count stays at 3.
  EXPECT_EQ(read_byte(&r.file), -1);
  EXPECT_EQ(r.file.input.read_count, 3u);
  EXPECT_EQ(r.file.status_code, TRUNCATED);
  EXPECT_EQ(r.file.read_errno, 0);
}

TEST(ByteLayer, Read4) {
  const bytes sig = {0x89, 0x50, 0x4E, 0x47, 0x0D};
  // Lengths 0 to 3 are too short, 4 is an exact fit and 5 leaves a byte over that read_4 must not
  // take.
  for (std::size_t n = 0; n <= 5; ++n) {
    SCOPED_TRACE(n);
    records r;
    r.input(bytes(sig.begin(), sig.begin() + static_cast<long>(n)));
    r.file.input.read_count = 0;
    r.file.status_code = 0;
    r.file.read_errno = 12345;
    // The marker shows whether read_4 writes through its pointer: on a short read it must stay as
    // it is, so a caller never sees a half-built number.
    std::uint32_t value = 0xDEADBEEF;
    const int got = read_4(&r.file, &value);
    if (n >= 4) {
      EXPECT_EQ(got, 4);
      EXPECT_EQ(value, 0x89504E47u);
      EXPECT_EQ(r.file.status_code, 0);
      EXPECT_EQ(r.file.read_errno, 12345);
      EXPECT_EQ(r.file.input.read_count, 4u);
    } else {
      EXPECT_EQ(got, static_cast<int>(n));
      EXPECT_EQ(value, 0xDEADBEEFu);
      EXPECT_EQ(r.file.status_code, TRUNCATED);
      EXPECT_EQ(r.file.read_errno, 0);
      // The bytes taken before the input ended still count. With n = 3 the call returns 3,
      // read_count is 3 and value is untouched.
      EXPECT_EQ(r.file.input.read_count, n);
    }
  }
}

TEST(ByteLayer, CrcReadMany) {
  bytes data;
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  const std::uint32_t start = crc_init_4(png_tEXt);
  {
    // Count 0: result 1, nothing read, crc unchanged.
    records r;
    r.input(data);
    r.file.input.crc = start;
    // Starting from 8 rather than 0 shows that crc_read_many adds to the count: 8 + 40 gives the
    // 48 expected below.
    r.file.input.read_count = 8;
    r.file.status_code = 0;
    EXPECT_EQ(crc_read_many(&r.file, 0), 1);
    EXPECT_EQ(r.file.input.crc, start);
    EXPECT_EQ(r.file.input.read_count, 8u);
    // The next byte is still the first one, which proves that a count of 0 took nothing from the
    // stream.
    EXPECT_EQ(read_byte(&r.file), data[0]);
  }
  {
    // All bytes: the CRC of type and data.
    records r;
    r.input(data);
    r.file.input.crc = start;
    r.file.input.read_count = 8;
    r.file.status_code = 0;
    EXPECT_EQ(crc_read_many(&r.file, 40), 1);
    EXPECT_EQ(r.file.input.crc ^ 0xFFFFFFFFu, testutil::crc32_of("tEXt", data));
    EXPECT_EQ(r.file.input.read_count, 48u);
    EXPECT_EQ(r.file.status_code, 0);
  }
  {
    // Input ends first: 0, and the crc as it was before the call.
    records r;
    r.input(data);
    r.file.input.crc = start;
    r.file.input.read_count = 8;
    r.file.status_code = 0;
    r.file.read_errno = 12345;
    // One byte more than there is. All 40 are consumed and counted, yet the register returns to
    // its value at entry, so a caller may rely on crc after a failure but not on the reading
    // position.
    EXPECT_EQ(crc_read_many(&r.file, 41), 0);
    EXPECT_EQ(r.file.input.crc, start);
    EXPECT_EQ(r.file.status_code, TRUNCATED);
    EXPECT_EQ(r.file.read_errno, 0);
    EXPECT_EQ(r.file.input.read_count, 48u);
  }
}

TEST(ByteLayer, WriteByte) {
  records r;
  r.file.output.out = nullptr;
  r.file.output.write_count = 0;
  r.file.status_code = 0;
  for (int b : {1, 2, 3}) EXPECT_EQ(write_byte(&r.file, b), stop_code::none);
  EXPECT_EQ(r.file.output.write_count, 3u); // counted although nothing is written
  EXPECT_EQ(r.file.status_code, 0);
  r.file.output.out = std::tmpfile();
  ASSERT_NE(r.file.output.out, nullptr);
  for (int b : {0x89, 0x00, 0xFF}) EXPECT_EQ(write_byte(&r.file, b), stop_code::none);
  EXPECT_EQ(r.file.output.write_count, 6u);
  // C requires a flush or a repositioning between writing and reading one stream; without it the
  // getc calls below would be undefined.
  std::fflush(r.file.output.out);
  std::rewind(r.file.output.out);
  EXPECT_EQ(std::getc(r.file.output.out), 0x89);
  EXPECT_EQ(std::getc(r.file.output.out), 0x00);
  EXPECT_EQ(std::getc(r.file.output.out), 0xFF);
  // End of file after three bytes shows that 1, 2 and 3, written while out was null, were counted
  // but not kept for later.
  EXPECT_EQ(std::getc(r.file.output.out), EOF);
}

// A write that fails returns CODE_WRITE with the failure reported once; the
// byte is not counted.
TEST(ByteLayer, WriteByteThatFails) {
  records r;
  r.file.file_name = "w.png";
  r.file.input.type = png_IDAT;
  r.file.output.write_count = 5;
  // The stream is open for reading only, so the C library refuses the byte at once with EBADF; a
  // full device might not show its error until the buffer is flushed.
  r.file.output.out = std::fopen("/dev/null", "r"); // a stream that takes no byte
  ASSERT_NE(r.file.output.out, nullptr);
  stop_code first = stop_code::none, second = stop_code::none;
  const std::string out = capture({1, 2}, [&] {
    first = write_byte(&r.file, 0x41);
    second = write_byte(&r.file, 0x42);
  });
  EXPECT_EQ(first, CODE_WRITE);
  EXPECT_EQ(second, CODE_WRITE);
  EXPECT_EQ(r.file.stopped, CODE_WRITE);
  EXPECT_EQ(r.file.output.write_count, 5u);
  EXPECT_EQ(r.file.status_code, WRITE_ERROR | FILE_ERROR);
  EXPECT_EQ(r.file.write_errno, EBADF);
  // Two calls failed, but only the first prints. The line names write_byte as the place of the
  // failure, and its second errno field carries the EBADF held in write_errno.
  EXPECT_EQ(out, "IDAT ERR 20 write " + errno_field(0) + " " + errno_field(EBADF) + " write_byte w.png\n");
}

TEST(ByteLayer, PositionsAndRereadsWithStickyFailure) {
  records r;
  bytes data;
  // Each byte equals its own offset, so the value a read returns is also the position it was read
  // from.
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<std::uint8_t>(i));
  r.input(data);
  r.file.input.read_count = 0;
  r.file.status_code = 0;
  r.file.read_errno = 0;
  r.file.write_errno = 0;
  r.file.input.type = png_IDAT;
  r.file.file_name = "mem.png";
  r.global.options.quiet = 0;
  struct chunk c;
  std::memset(&c, 0, sizeof c);
  r.file.chunk = nullptr;
  struct file *f = &r.file;
  const std::string out = capture({1, 2}, [&] {
    getpos(f);
    std::uint32_t v = 0;
    read_4(f, &v);
    EXPECT_EQ(v, 0x00010203u);
    c.chunk_data_pos = f->input.data_pos;
    // The chunk is attached just for setpos and taken off again. Afterwards read_count is 8,
    // although only four bytes have been read.
    f->chunk = &c;
    setpos(f);
    f->chunk = nullptr;
    EXPECT_EQ(f->input.read_count, 8u);
    EXPECT_EQ(reread_4(f, &c.at), 0x00010203u);
    EXPECT_EQ(f->input.read_count, 8u); // re-reads do not count
    // The cursor stands at 4 after reread_4, so this puts it on 16. The chunk reader has a
    // position of its own and stays at 4.
    cursor_seek(&c.at, cursor_tell(&c.at) + 12);
    EXPECT_EQ(view_tell(f), 4u) << "a re-read moves the chunk reader not at all";
    EXPECT_EQ(reread_byte(f, &c.at), 16);
    // The read succeeds and returns 17, yet read_errno takes over the stale EAGAIN. Both are
    // cleared below, or the error line at the end would not show 0 in its errno fields.
    errno = EAGAIN; // left over from somewhere else
    EXPECT_EQ(reread_byte(f, &c.at), 17);
    EXPECT_EQ(f->read_errno, EAGAIN);
    f->read_errno = 0;
    errno = 0;
    EXPECT_EQ(reread_byte(f, &c.at), 18);
    EXPECT_EQ(reread_byte(f, &c.at), 19);
    EXPECT_EQ(f->stopped, stop_code::none);
    // The 0 returned here looks like a zero byte; only f->stopped tells the two apart, so callers
    // must look there.
    EXPECT_EQ(reread_byte(f, &c.at), 0); // end of file: the file fails
    EXPECT_EQ(f->stopped, CODE_UNEXPECTED);
    // The failure sticks and is reported once, whatever is read after it.
    EXPECT_EQ(reread_4(f, &c.at), 0u);
    // Moving back to readable data does not clear the failure: stopped stays CODE_UNEXPECTED and
    // no second line is printed.
    cursor_seek(&c.at, 0);
    (void)reread_byte(f, &c.at);
    EXPECT_EQ(f->stopped, CODE_UNEXPECTED);
  });
  EXPECT_EQ(out, "IDAT ERR 00 unexpected " + errno_field(0) + " " + errno_field(0) + " reread mem.png\n");
  EXPECT_EQ(r.file.status_code, FILE_ERROR);
}

} // namespace
