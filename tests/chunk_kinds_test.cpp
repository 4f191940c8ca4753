// Tests of chunks every decoder reads that the chunk reader must not take
// for damage: types with the reserved bit set after a chunk whose CRC
// matches, the HDR and Exif chunks with their fixed lengths and strip
// levels, and images wider or taller than a million pixels, bounded by
// the memory their rows need.
#include <gtest/gtest.h>

#include "base/records.h"
#include "decode/harness.h"
#include "input/byteio.h"
#include "stream/chunks.h"
#include "testutil.h"

#include <quillon.h>

#include <string>
#include <vector>
#include <zlib.h>

namespace {

using testutil::bytes;
using testutil::concat;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

// Copies by the string's own length, so a NUL inside it, such as the one after a tEXt keyword, is
// kept.
bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// Picks the first line of the form "NAME: text", passing over messages that begin with "quillon:"
// and report lines with the reason OK. Output without such a line gives an empty string, which
// then fails the caller's comparison.
std::string verdict_line(const std::string &out) {
  for (const std::string &line : testutil::lines(out))
    if (line.find(": ") != std::string::npos && line.rfind("quillon:", 0) != 0 && line.find(" OK ") == std::string::npos)
      return line;
  return "";
}

// A greyscale image of 8 bits, all zeros: its rows with their filter
// bytes, the seven passes' rows when interlaced.
bytes wide_png(std::uint32_t width, std::uint32_t height, std::uint8_t interlace = 0) {
  std::size_t size = static_cast<std::size_t>(width + 1) * height;
  if (interlace != 0) {
    // The first column and row of the seven Adam7 passes and the steps between their pixels, in
    // pass order; the four arrays are read with one index and must stay aligned.
    constexpr unsigned x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    constexpr unsigned y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    size = 0;
    for (int p = 0; p < 7; ++p) {
      // Pixels of this pass in a row, rounded up: at width 1000001 the first pass has (1000001 +
      // 7) / 8 = 125001. The test in front keeps the unsigned subtraction from wrapping when the
      // image ends before the pass begins.
      const std::size_t cols = width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0;
      const std::size_t rows = height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0;
      // A pass without columns has no rows in the stream and so no filter bytes either; a pass
      // without rows adds 0 by itself.
      if (cols != 0) size += (cols + 1) * rows;
    }
  }
  const bytes raw(size, 0);
  return concat({testutil::png_signature, testutil::chunk("IHDR", testutil::ihdr_data(width, height, 8, 0, interlace)),
                 testutil::chunk("IDAT", testutil::deflate(raw)), testutil::chunk("IEND", {})});
}

// ---------------------------------------------------------------------------
// The reserved bit

struct reserved_case {
  const char *name;
  std::vector<bytes> middle;  // between IHDR and IDAT
  int status;                 // exit status
  const char *verdict;        // the verdict line after the file name
  bool same;                  // the output is the input, byte for byte
};

TEST(ReservedBit, AChunkAfterAMatchingCrcIsReadAsUnknown) {
  const bytes good_text = testutil::chunk("tEXt", text_bytes(std::string("k\0v", 3)));
  bytes bad_text = good_text;
  // One flipped bit in the last byte makes the CRC wrong and leaves type, length and data whole,
  // so the mismatch is the only damage in that case.
  bad_text[bad_text.size() - 1] ^= 1; // its stored CRC
  const reserved_case cases[] = {
      {"prvt", {testutil::chunk("prvt", text_bytes("private"))}, 0,
       "good: reserved bit set in the type of prvt, read as an unknown chunk", true},
      {"pppp", {testutil::chunk("pppp", {})}, 0,
       "good: reserved bit set in the type of pppp, read as an unknown chunk", true},
      {"after tEXt",
       {good_text, testutil::chunk("aBcD", text_bytes("x"))},
       0,
       "good: reserved bit set in the type of aBcD, read as an unknown chunk",
       true},
      {"two in a row",
       {testutil::chunk("prvt", {1}), testutil::chunk("qqqq", {2})},
       0,
       "good: reserved bit set in the type of prvt, read as an unknown chunk; reserved bit set in the type of "
       "qqqq, read as an unknown chunk",
       true},
      // After a CRC that does not match, the header is still taken for a
      // sign of a wrong length, as before.
      {"after a bad CRC",
       {bad_text, testutil::chunk("prvt", text_bytes("private"))},
       FILE_ERROR | STREAM_ERROR | TRUNCATED,
       "unreadable: damaged PNG stream; the file ends early",
       false},
  };
  scratch_dir dir;
  for (const reserved_case &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes png = testutil::tiny_png(4, 2, c.middle);
    write_file(dir / "in.png", png);
    // The second set adds --correct and --salvage; status and verdict have to be the same under
    // both.
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"--verdict"}, std::vector<std::string>{"--verdict", "--correct", "--salvage"}}) {
      const testutil::file_outcome r = testutil::check(options, dir / "in.png", dir / "out.png");
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      EXPECT_EQ(verdict_line(r.out), (dir / "in.png") + ": " + c.verdict) << r.out;
      if (c.same) {
        EXPECT_EQ(r.png, png);
      } else if (options.size() == 1) {
        // A single option means the plain --verdict run. What --salvage writes for the damaged
        // file is left open here.
        EXPECT_TRUE(r.png.empty());
      }
    }
  }
}

TEST(ReservedBit, ReportedAsAWarningWithItsPlace) {
  scratch_dir dir;
  const bytes png = testutil::tiny_png(4, 2, {testutil::chunk("prvt", text_bytes("private"))});
  write_file(dir / "in.png", png);
  const testutil::run_result e = testutil::quillon({"-e", dir / "in.png"});
  EXPECT_EQ(e.status, 0);
  EXPECT_NE(e.err.find(": prvt: reserved bit set in the chunk type (third letter lower case): read as an unknown "
                       "chunk"),
            std::string::npos)
      << e.err;
  const testutil::run_result j = testutil::quillon({"--json", dir / "in.png"});
  EXPECT_EQ(j.status, 0);
  // 33 is the offset of the first chunk after IHDR: 8 bytes of signature, then 4 + 4 + 13 + 4
  // bytes for the length, type, data and CRC of IHDR.
  EXPECT_NE(j.out.find("{\"kind\": \"reserved_bit\", \"chunk\": \"prvt\", \"offset\": 33}"), std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"verdict\": \"good\""), std::string::npos) << j.out;
  // As an unknown ancillary chunk, safe to copy: kept at --strip=unsafe,
  // removed at --strip=unused.
  EXPECT_EQ(testutil::check({"--strip=unsafe"}, dir / "in.png", dir / "out.png").png, png);
  EXPECT_EQ(testutil::check({"--strip=unused"}, dir / "in.png", dir / "out.png").png, testutil::tiny_png(4, 2));
}

TEST(ReservedBit, TheTypeTest) {
  // The answer is 1 only when the four bytes are letters and the third is lower case. The
  // characters next to the letter ranges are tried too, @ just before A and { just after z; a1cd
  // has a lower-case third letter but a digit in second place.
  const std::pair<const char *, int> cases[] = {
      {"prvt", 1}, {"PPpP", 1}, {"aBcD", 1}, {"IDaT", 1}, {"IDAT", 0}, {"prVt", 0}, {"ab1d", 0}, {"ab@d", 0},
      {"a1cd", 0}, {"ab{d", 0},
  };
  for (const auto &[name, reserved] : cases)
    EXPECT_EQ(chunk_type_reserved(testutil::get32(text_bytes(name), 0)), reserved) << name;
}

// ---------------------------------------------------------------------------
// cICP, mDCV, cLLI and eXIf

struct fixed_case {
  const char *type;
  std::uint32_t length;
  const char *verdict; // after "file: "; null: good, the chunk kept
};

TEST(NewChunks, FixedLengthsAreChecked) {
  // The fixed lengths are tried when right, too short and too long, 0 included. eXIf has none, so
  // it is kept at 1 byte as well as at 8.
  const fixed_case cases[] = {
      {"cICP", 4, nullptr},
      {"cICP", 3, "repaired: wrong length of cICP (3, not 4), chunk removed"},
      {"cICP", 5, "repaired: wrong length of cICP (5, not 4), chunk removed"},
      {"mDCV", 24, nullptr},
      {"mDCV", 0, "repaired: wrong length of mDCV (0, not 24), chunk removed"},
      {"mDCV", 25, "repaired: wrong length of mDCV (25, not 24), chunk removed"},
      {"cLLI", 8, nullptr},
      {"cLLI", 7, "repaired: wrong length of cLLI (7, not 8), chunk removed"},
      {"cLLI", 16, "repaired: wrong length of cLLI (16, not 8), chunk removed"},
      {"eXIf", 8, nullptr},
      {"eXIf", 1, nullptr}, // no length fixed
  };
  scratch_dir dir;
  for (const fixed_case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.length));
    // The data are filler bytes of 1: the rows with a null verdict expect such a chunk to be kept,
    // so the length is judged and not the contents.
    const bytes odd = testutil::chunk(c.type, bytes(c.length, 1));
    const bytes png = testutil::tiny_png(4, 2, {odd});
    write_file(dir / "in.png", png);
    const testutil::file_outcome r = testutil::check({"--verdict", "-e"}, dir / "in.png", dir / "out.png");
    // Removing a chunk of the wrong length leaves the exit status at 0; the change shows in the
    // verdict, the messages and the output.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string v = verdict_line(r.out);
    if (c.verdict == nullptr) {
      EXPECT_EQ(v, (dir / "in.png") + ": good");
      EXPECT_EQ(r.png, png);
      continue;
    }
    EXPECT_EQ(v, (dir / "in.png") + ": " + c.verdict);
    EXPECT_EQ(r.png, testutil::tiny_png(4, 2));
    EXPECT_NE(r.err.find(std::string(": ") + c.type + ": length " + std::to_string(c.length) + ", not "),
              std::string::npos)
        << r.err;
    const testutil::run_result j = testutil::quillon({"--json", dir / "in.png"});
    EXPECT_NE(j.out.find(std::string("{\"kind\": \"fixed_length\", \"chunk\": \"") + c.type +
                         "\", \"offset\": 33, \"length\": " + std::to_string(c.length) + ", \"fixed_length\": "),
              std::string::npos)
        << j.out;
  }
}

TEST(NewChunks, StripLevelsBesideTheirKin) {
  // Must stay above SKIP_ALL: the expected answer is skip >= level, so a value within the loop's
  // range would make the test demand that tRNS be removed.
  constexpr unsigned never = 7;
  const std::pair<const char *, unsigned> table[] = {
      {"cICP", SKIP_COLOR}, {"mDCV", SKIP_COLOR}, {"cLLI", SKIP_COLOR}, {"iCCP", SKIP_COLOR},
      {"cHRM", SKIP_COLOR}, {"eXIf", SKIP_UNUSED}, {"tEXt", SKIP_UNUSED}, {"sRGB", SKIP_ALL},
      {"tRNS", never},
  };
  struct global g;
  global_init(&g);
  for (const auto &[name, level] : table) {
    const std::uint32_t type = testutil::get32(text_bytes(name), 0);
    // Levels add up: a chunk goes at its own level and at the higher ones, so the answer changes
    // from 0 to 1 at most once as skip rises.
    for (unsigned skip = SKIP_NONE; skip <= SKIP_ALL; ++skip) {
      g.options.skip = skip & 7;
      EXPECT_EQ(skip_chunk_type(&g, type), skip >= level ? 1 : 0) << name << " at level " << skip;
    }
  }
  global_end(&g);

  // Through the program: a wrong length is removed at every level.
  scratch_dir dir;
  // Four bytes is the fixed length of cICP, so the length check leaves the chunk alone and the
  // strip level decides: it stays at transform and goes at color, its level in the table.
  const bytes cicp = testutil::chunk("cICP", {1, 13, 0, 1});
  const bytes png = testutil::tiny_png(4, 2, {cicp});
  write_file(dir / "in.png", png);
  EXPECT_EQ(testutil::check({"--strip=transform"}, dir / "in.png", dir / "out.png").png, png);
  EXPECT_EQ(testutil::check({"--strip=color"}, dir / "in.png", dir / "out.png").png, testutil::tiny_png(4, 2));
}

// ---------------------------------------------------------------------------
// Images above a million pixels each way, and the memory limit

struct size_case {
  const char *name;
  std::uint32_t width, height;
  std::uint8_t interlace;
  std::vector<std::string> options;
  int status;
  const char *verdict; // after "file: "
};

TEST(LargeImages, AcceptedWithinTheMemoryLimit) {
  // A row of 1000001 grey pixels takes 1000002 bytes with its filter byte, and four such rows are
  // held against the limit: 4 * 1000002 = 4000008. A limit of just that many bytes is enough and
  // one byte less is refused. The rows without options rely on the default limit.
  const size_case cases[] = {
      {"1,000,001 wide", 1000001, 1, 0, {}, 0, "good"},
      {"1,000,001 wide, interlaced", 1000001, 1, 1, {}, 0, "good"},
      {"1,000,001 high", 1, 1000001, 0, {}, 0, "good"},
      {"four rows at the limit", 1000001, 1, 0, {"--memory-limit=4000008"}, 0, "good"},
      {"a byte over the limit",
       1000001,
       1,
       0,
       {"--memory-limit=4000007"},
       FILE_ERROR,
       "unreadable: image rows need 4000008 bytes, above the memory limit of 4000007 bytes (--memory-limit=BYTES "
       "raises it)"},
  };
  scratch_dir dir;
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes png = wide_png(c.width, c.height, c.interlace);
    write_file(dir / "in.png", png);
    std::vector<std::string> options = c.options;
    options.push_back("--verdict");
    const testutil::file_outcome r = testutil::check(options, dir / "in.png", dir / "out.png");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(verdict_line(r.out), (dir / "in.png") + ": " + c.verdict) << r.out;
    if (c.status == 0) {
      EXPECT_EQ(r.png, png);
    } else {
      // A refused image leaves no output, not even a partial one.
      EXPECT_TRUE(r.png.empty());
    }
  }
}

TEST(LargeImages, TheLargestWidthNamesTheLimitNotTheFile) {
  scratch_dir dir;
  // 2^31-1 pixels of RGBA at 16 bits: rows of 16 GiB; only IHDR is read.
  const bytes png = concat({testutil::png_signature,
                            testutil::chunk("IHDR", testutil::ihdr_data(0x7FFFFFFF, 1, 16, 6)),
                            testutil::chunk("IDAT", testutil::deflate({0})), testutil::chunk("IEND", {})});
  write_file(dir / "in.png", png);
  const testutil::run_result r = testutil::quillon({"-e", dir / "in.png"});
  // The status is FILE_ERROR alone, without STREAM_ERROR or TRUNCATED: the file is given up, but
  // not reported as damaged.
  EXPECT_EQ(r.status, FILE_ERROR);
  // Four rows again: 2147483647 pixels * 8 bytes + 1 filter byte is 17179869177, times 4 is
  // 68719476708, which does not fit 32 bits. The limit named is the default, 2^30. Blanks in the
  // message are written as underscores so that it stays one field. The two Success fields are the
  // texts for errno 0, so the line depends on a C library that words it this way.
  EXPECT_EQ(r.out, "IHDR ERR 00 read Success Success image_rows_need_68719476708_bytes,_above_the_memory_limit_of_"
                   "1073741824_bytes_(--memory-limit=BYTES_raises_it) " +
                       (dir / "in.png") + "\n");
}

TEST(LargeImages, TheOptionsValues) {
  scratch_dir dir;
  write_file(dir / "in.png", testutil::tiny_png(4, 2));
  // An empty value, 0, trailing letters, a minus sign and 2^62 + 1 are refused with exit status
  // 255.
  for (const char *bad : {"--memory-limit=", "--memory-limit=0", "--memory-limit=12x", "--memory-limit=-1",
                          "--memory-limit=4611686018427387905"})
    EXPECT_EQ(testutil::quillon({bad, dir / "in.png"}).status, 255) << bad;
  // 4611686018427387904 is 2^62, the largest limit accepted, one below the last value refused
  // above.
  EXPECT_EQ(testutil::quillon({"--memory-limit=4611686018427387904", dir / "in.png"}).status, 0);

  // The library option keeps the same bounds, with 0 and 2^62 + 1 both giving QUILLON_EARG. The
  // ASSERT ends the test before a null context could be passed on.
  quillon_context *c = quillon_context_new();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_MEMORY_LIMIT, 0), QUILLON_EARG);
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_MEMORY_LIMIT, (std::uint64_t{1} << 62) + 1), QUILLON_EARG);
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_MEMORY_LIMIT, 4000008), QUILLON_OK);
  quillon_context_free(c);
}

} // namespace
