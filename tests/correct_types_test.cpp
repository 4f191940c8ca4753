// --correct: a flipped bit that made a chunk's type invalid is restored
// from the CRC of the chunk with the type one bit away; line ends
// converted with a CR before every LF are undone; the bytes a line-end
// restoration changed are counted, the signature's with them.
#include "testutil.h"

#include "base/records.h"
#include "decode/harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// The file with the four bytes of the only chunk type `from` replaced by `to`.
bytes retyped(const bytes &png, const std::string &from, const std::string &to) {
  bytes out = png;
  std::size_t found = 0, at = 0;
  for (std::size_t i = 8; i + 4 <= out.size(); ++i)
    if (std::equal(from.begin(), from.end(), out.begin() + static_cast<long>(i))) {
      ++found;
      at = i;
    }
  EXPECT_EQ(found, 1U) << from;
  std::copy(to.begin(), to.end(), out.begin() + static_cast<long>(at));
  return out;
}

TEST(CorrectInvalidType, TypeOneBitFromAValidOneIsRestored) {
  scratch_dir dir;
  struct type_case {
    bytes original;
    std::string type, damaged;
    const char *said;
  };
  const bytes text = tiny_png(5, 3, {testutil::chunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'})});
  const type_case cases[] = {
      {read_file(corpus("pngsuite/cdfn2c08.png")), "pHYs", "`HYs", "pHYs: bit 4 of type byte 0 corrected"},
      {read_file(corpus("pngsuite/basn3p02.png")), "sBIT", "{BIT", "sBIT: bit 3 of type byte 0 corrected"},
      // The third byte in lower case, the IDAT before IEND, IEND.
      {text, "tEXt", "tExt", "tEXt: bit 5 of type byte 2 corrected"},
      {text, "IDAT", std::string("IDA\x14"), "IDAT: bit 6 of type byte 3 corrected"},
      {text, "IEND", std::string("IEN\x04"), "IEND: bit 6 of type byte 3 corrected"},
  };
  for (const type_case &c : cases) {
    SCOPED_TRACE(c.damaged);
    const bytes &original = c.original;
    write_file(dir / "in.png", retyped(original, c.type, c.damaged));
    // Without the option the chunk reader is as it was: the chunk before is
    // searched for its true end, which it never finds.
    const file_outcome plain = check({"-e"}, dir / "in.png", dir / "out.png");
    if (c.type != "IEND") {
      EXPECT_NE(plain.out.find("damaged_PNG_stream"), std::string::npos) << plain.out;
      EXPECT_TRUE(plain.png.empty());
    }
    const file_outcome r = check({"-e", "--correct", "--verdict"}, dir / "in.png", dir / "out.png");
    EXPECT_EQ(r.status, 0x02) << r.err;
    EXPECT_TRUE(r.png == original);
    EXPECT_NE(r.err.find(c.type + ": bad CRC\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("repaired: bad CRC in " + c.type + "; flipped bit in the type of " + c.type + " restored"),
              std::string::npos)
        << r.out;
  }
}

// A restored type is taken only where the CRC proves it and a sound header
// follows: otherwise the file is read as without the option.
TEST(CorrectInvalidType, UnprovenTypeIsLeftToTheSearch) {
  scratch_dir dir;
  const bytes original = read_file(corpus("pngsuite/cdfn2c08.png"));
  const bytes damaged = retyped(original, "pHYs", "`HYs");
  const std::size_t at = [&] {
    for (std::size_t i = 8;; ++i)
      if (damaged[i] == '`' && damaged[i + 1] == 'H') return i;
  }();
  bytes data_too = damaged, next_too = damaged, two_bits = damaged;
  data_too[at + 6] ^= 0x01;                // a bit of pHYs's data as well
  next_too[at + 4 + 9 + 4 + 4] ^= 0x40;    // the type of the chunk after it
  two_bits[at] ^= 0x80;                    // two bits of the type
  for (const bytes *input : {&data_too, &next_too, &two_bits}) {
    write_file(dir / "in.png", *input);
    const file_outcome plain = check({}, dir / "in.png", dir / "out.png");
    const file_outcome r = check({"--correct"}, dir / "in.png", dir / "out.png");
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_NE(r.out.find("damaged_PNG_stream"), std::string::npos) << r.out;
  }
}

// The bytes the invalid-type restoration took CRCs over, reading the file
// with --correct in this process.
std::uint64_t restoration_crc_bytes(const std::string &path) {
  struct global g;
  global_init(&g);
  g.options.correct = 1;
  g.options.quiet = 2;
  g.options.errors = 0;
  struct control ctl;
  std::uint64_t bytes = ~std::uint64_t{0};
  if (control_init(&ctl, &g, path.c_str(), nullptr) == 0) {
    read_png(&ctl);
    bytes = ctl.file.input.type_crc_bytes;
  }
  control_end(&ctl);
  global_end(&g);
  return bytes;
}

// Chunks whose recorded length is one short: each header after them is
// read a byte early, its type invalid and its length taken from the last
// CRC byte, mostly far past the end of the file.  No such length can hold
// the chunk, so no CRC is taken for it; a CRC to the end of the file for
// each made the work grow with the square of the size.  A type restored
// takes one CRC over its chunk.
TEST(CorrectInvalidType, HeadersMisreadInsideChunksCostNoCrc) {
  scratch_dir dir;
  std::vector<bytes> chunks;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    bytes c = testutil::chunk("prVt", {0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x9E,
                             static_cast<std::uint8_t>(i * 0x37), 0x79, static_cast<std::uint8_t>(i * 0x5B)});
    c[3] = 7; // one short
    chunks.push_back(c);
  }
  const bytes lengths = tiny_png(5, 3, chunks);
  write_file(dir / "lengths.png", lengths);
  EXPECT_LE(restoration_crc_bytes(dir / "lengths.png"), 4096U);

  const bytes original = read_file(corpus("pngsuite/cdfn2c08.png"));
  write_file(dir / "type.png", retyped(original, "pHYs", "`HYs"));
  EXPECT_EQ(restoration_crc_bytes(dir / "type.png"), 9U);
}

// Every LF turned into CR-LF, also one after a CR; as sed 's/$/\r/' does,
// with a CR at the end of the file, or without it.
bytes every_lf_to_crlf(const bytes &in, bool cr_at_end) {
  bytes out;
  for (std::uint8_t b : in) {
    if (b == 0x0A) out.push_back(0x0D);
    out.push_back(b);
  }
  if (cr_at_end) out.push_back(0x0D);
  return out;
}

TEST(CorrectLineEndsEveryLf, CrBeforeEveryLfIsRemoved) {
  scratch_dir dir;
  struct lf_case {
    const char *file;
    const char *chunks;
  };
  // A CR-LF inside the data, many LFs in small chunks, large IDAT chunks.
  const lf_case cases[] = {
      {"pngsuite/basn0g04.png", "undone in 4 chunks"},
      {"real/lorem-ipsum-screenshot.png", "undone in 24 chunks"},
      {"real/kodim23.png", "undone in 7 chunks"},
  };
  for (const lf_case &c : cases)
    for (bool cr_at_end : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (cr_at_end ? " with" : " without") + " a CR at the end");
      const bytes original = read_file(corpus(c.file));
      write_file(dir / "in.png", every_lf_to_crlf(original, cr_at_end));
      const file_outcome r = check({"-e", "--correct"}, dir / "in.png", dir / "out.png");
      EXPECT_EQ(r.status, 0x04) << r.err;
      EXPECT_TRUE(r.png == original);
      EXPECT_NE(r.err.find(std::string("line ends converted every LF to CR-LF: ") + c.chunks), std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("not restored"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("after IEND"), std::string::npos) << r.err;
      // Without the option the signature is refused, with the hint.
      const file_outcome plain = check({"--verdict"}, dir / "in.png", dir / "out.png");
      EXPECT_EQ(plain.status, 0x10);
      EXPECT_NE(plain.out.find("line ends converted as text, try --correct"), std::string::npos) << plain.out;
    }
}

TEST(CorrectLineEndsEveryLf, ChunkWhoseCrcFailsEndsTheRestoration) {
  scratch_dir dir;
  const bytes original = tiny_png(5, 3, {testutil::chunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'})});
  bytes converted = every_lf_to_crlf(original, true);
  // A lone LF in the first tEXt chunk's data: not the conversion's.
  std::size_t text = 0;
  while (!(converted[text] == 't' && converted[text + 1] == 'E')) ++text;
  converted.insert(converted.begin() + static_cast<long>(text + 6), 0x0A);
  write_file(dir / "in.png", converted);
  const file_outcome r = check({"-e", "--correct"}, dir / "in.png", dir / "out.png");
  EXPECT_NE(r.err.find("every LF to CR-LF: chunk at byte " + std::to_string(text - 4) +
                       " not restored (no matching CRC)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.status & 0x04, 0);
}

// The bytes restored count the signature's: in a file whose only CR after
// the signature is IHDR's length (13) and which has no LF, the conversions
// other than CR to LF change the signature only.
TEST(CorrectLineEndsCount, SignatureBytesAreCounted) {
  scratch_dir dir;
  const bytes original = tiny_png(3, 2);
  for (std::size_t i = 8; i < original.size(); ++i)
    ASSERT_TRUE(i == 11 || (original[i] != 0x0A && original[i] != 0x0D)) << i;
  struct count_case {
    bytes signature;
    bool cr_to_lf;
    const char *said;
  };
  const count_case cases[] = {
      {{0x89, 0x50, 0x4E, 0x47, 0x0A, 0x1A, 0x0A}, false, "CR-LF to LF: undone in 3 chunks, 1 byte restored"},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0D, 0x0A}, false, "LF to CR-LF: undone in 3 chunks, 1 byte restored"},
      {{0x89, 0x50, 0x4E, 0x47, 0x0A, 0x0A, 0x1A, 0x0A}, true, "CR to LF: undone in 3 chunks, 2 bytes restored"},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0D, 0x1A, 0x0D}, false, "LF to CR: undone in 3 chunks, 2 bytes restored"},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0D, 0x0A, 0x1A, 0x0D, 0x0A}, false,
       "every LF to CR-LF: undone in 3 chunks, 2 bytes restored"},
  };
  for (const count_case &c : cases) {
    SCOPED_TRACE(c.said);
    bytes converted = c.signature;
    converted.insert(converted.end(), original.begin() + 8, original.end());
    if (c.cr_to_lf) converted[c.signature.size() + 3] = 0x0A;
    write_file(dir / "in.png", converted);
    const file_outcome r = check({"-e", "--correct"}, dir / "in.png", dir / "out.png");
    EXPECT_EQ(r.status, 0x04) << r.err;
    EXPECT_TRUE(r.png == original);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

} // namespace
