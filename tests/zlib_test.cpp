// Tests of the zlib checks: every zlib stream of a PNG file (the image data
// over its IDAT chunks, and the streams of zTXt, iCCP and compressed iTXt)
// is inflated from the file, a header that records too small a window is
// raised to the smallest window that works, wrong check bits are repaired,
// bytes after a stream's end are cut off, and each stream gets one summary
// line.  Most tests run the built program on damaged copies of corpus files
// or on streams made here with zlib at chosen levels and window sizes, and
// compare the summary lines field by field, the exit status and the bytes
// written; a few call the record printing and the inflate driver directly.
#include "input/view.h"
#include "testutil.h"
#include "unit_helpers.h"

#include "zlib/inflate.h"
#include "base/records.h"
#include "decode/harness.h"
#include "run/options.h"
#include "output/outputs.h"
#include "run/run.h"
#include "base/support.h"
#include "zlib/zcheck.h"
#include "zlib/zdrive.h"
#include "stream/zstream.h"
#include "report/summary.h"
#include "zlib/ztrial.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The decoder buffers every test shares: the tests run on one thread.
struct inflate_state *test_decoder() {
  static struct inflate_state *const state = inflate_state_new();
  return state;
}


using testutil::bit_writer;
using testutil::bytes;
using testutil::chunk;
using testutil::chunks_of;
using testutil::concat;
using testutil::corpus;
using testutil::crc32_of;
using testutil::read_file;

bytes to_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes corpus_file(const std::string &name) {
  bytes data = read_file(corpus(name));
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

testing::AssertionResult same(const bytes &got, const bytes &want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                     << ", first difference at offset " << i;
}

// ---------------------------------------------------------------------------
// zlib streams and what zlib itself makes of them.

// The FCHECK bits that zlib's deflate writes: CMF * 256 + FLG a multiple of
// 31, with 31 rather than 0 when the other bits already are one.
std::uint8_t with_fcheck(std::uint8_t cmf, std::uint8_t flg) {
  unsigned f = flg & 0xE0U;
  f += 31 - ((cmf * 256U + f) % 31);
  return static_cast<std::uint8_t>(f);
}

// The stream with its header recording window_bits (8 to 15), as a writer
// that got the window wrong would have written it: valid check bits.
bytes with_window(const bytes &stream, int window_bits) {
  bytes s = stream;
  s[0] = static_cast<std::uint8_t>((s[0] & 0x0F) | ((window_bits - 8) << 4));
  s[1] = with_fcheck(s[0], s[1]);
  return s;
}

int header_bits(const bytes &stream) { return (stream[0] >> 4) + 8; }

std::string flevel_of(const bytes &stream) {
  static const char *const names[] = {"supfast", "stdfast", "default", "maximum"};
  return names[stream[1] >> 6];
}

// One inflate of a whole stream with the window its header records.  The
// output goes out one byte per call: only so does inflate compare every
// match distance with its window rather than with the output buffer.
struct inflated {
  int rc;
  std::string msg;
  std::uint64_t in;  // compressed bytes consumed
  std::uint64_t out; // bytes produced
};

inflated inflate_bytewise(const bytes &stream) {
  z_stream z{};
  if (inflateInit2(&z, 0) != Z_OK) return {Z_MEM_ERROR, "inflateInit2", 0, 0};
  z.next_in = const_cast<Bytef *>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  Bytef b;
  int rc;
  do {
    z.next_out = &b;
    z.avail_out = 1;
    rc = inflate(&z, Z_NO_FLUSH);
  } while (rc == Z_OK);
  inflated r{rc, z.msg != nullptr ? z.msg : "", z.total_in, z.total_out};
  inflateEnd(&z);
  return r;
}

// The smallest window with which zlib inflates the whole stream; 16 when
// none does.
int smallest_window(const bytes &stream) {
  for (int w = 8; w <= 15; ++w)
    if (inflate_bytewise(with_window(stream, w)).rc == Z_STREAM_END) return w;
  return 16;
}

// zlib's deflate with a preset dictionary.
bytes deflate_with_dictionary(const bytes &raw, const bytes &dict) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  EXPECT_EQ(deflateSetDictionary(&z, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
  bytes out(deflateBound(&z, raw.size()) + 64);
  z.next_in = const_cast<Bytef *>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A stream that no window can inflate: a stored block of ten bytes, then a
// fixed-Huffman block whose first match reaches 100 bytes back.  inflate
// stops at the match, after the header (2), the stored block (1 + 4 + 10)
// and the 20 bits of block header, length code and distance code with its
// extra bits (3): 20 bytes consumed.
constexpr std::uint64_t reach_before_start_consumed = 20;

bytes reaching_before_start(int window_bits) {
  bit_writer w;
  const std::uint8_t cmf = static_cast<std::uint8_t>(0x08 | ((window_bits - 8) << 4));
  w.byte(cmf);
  w.byte(with_fcheck(cmf, 0x80));
  w.bits(0, 1); // not the last block
  w.bits(0, 2); // stored
  w.align();
  w.bits(10, 16);
  w.bits(0xFFFF ^ 10, 16);
  for (char c : std::string("0123456789")) w.byte(static_cast<std::uint8_t>(c));
  w.bits(1, 1);      // the last block
  w.bits(1, 2);      // fixed Huffman codes
  w.code(1, 7);      // length code 257: 3 bytes
  w.code(13, 5);     // distance code 13: 97 to 128
  w.bits(3, 5);      // + 3 = 100
  w.code(0, 7);      // end of block
  for (int i = 0; i < 4; ++i) w.byte(0); // Adler-32, never reached
  return w.take();
}

// ---------------------------------------------------------------------------
// Image data whose matches reach a known distance back.

bytes random_bytes(std::size_t n, std::uint32_t seed, bool letters = false) {
  std::mt19937 gen(seed);
  bytes out(n);
  for (auto &b : out) b = letters ? static_cast<std::uint8_t>('a' + gen() % 26) : static_cast<std::uint8_t>(gen());
  return out;
}

// A greyscale 8-bit image 99 pixels wide, so that each row with its filter
// byte (0, none) is 100 bytes of image data: the first period_rows rows are
// random and the rest repeat them, so that the longest matches reach
// period_rows * 100 bytes back.
struct grey_image {
  std::uint32_t width = 99;
  std::uint32_t height;
  bytes raw; // the filtered rows, as the IDAT stream holds them
};

grey_image repeating_image(std::uint32_t height, std::uint32_t period_rows, std::uint32_t seed) {
  grey_image img;
  img.height = height;
  const bytes block = random_bytes(std::size_t{img.width} * period_rows, seed);
  for (std::uint32_t y = 0; y < height; ++y) {
    img.raw.push_back(0);
    const std::size_t at = std::size_t{img.width} * (y % period_rows);
    img.raw.insert(img.raw.end(), block.begin() + static_cast<long>(at),
                   block.begin() + static_cast<long>(at + img.width));
  }
  return img;
}

// The stream cut into IDAT chunks of the given lengths, the rest in a last.
std::vector<bytes> split(const bytes &stream, const std::vector<std::size_t> &lengths) {
  std::vector<bytes> parts;
  std::size_t at = 0;
  for (std::size_t n : lengths) {
    parts.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
    at += n;
  }
  parts.emplace_back(stream.begin() + static_cast<long>(at), stream.end());
  return parts;
}

bytes grey_png(const grey_image &img, const std::vector<bytes> &idat_data, const std::vector<bytes> &middle = {}) {
  std::vector<bytes> parts{testutil::png_signature, chunk("IHDR", testutil::ihdr_data(img.width, img.height, 8, 0))};
  parts.insert(parts.end(), middle.begin(), middle.end());
  for (const auto &d : idat_data) parts.push_back(chunk("IDAT", d));
  parts.push_back(chunk("IEND", {}));
  return concat(parts);
}

// The image data of a PNG stream: the data of its IDAT chunks, joined.
bytes idat_stream(const bytes &png) {
  bytes s;
  for (const auto &c : chunks_of(png))
    if (c.type == "IDAT")
      s.insert(s.end(), png.begin() + static_cast<long>(c.offset + 8),
               png.begin() + static_cast<long>(c.offset + 8 + c.length));
  return s;
}

// The PNG stream with the first two bytes of its image data replaced, and
// the CRC of each IDAT chunk that holds one of them made to match.
bytes with_idat_header(const bytes &png, std::uint8_t cmf, std::uint8_t flg) {
  bytes out = png;
  const std::uint8_t header[2] = {cmf, flg};
  int next = 0;
  for (const auto &c : chunks_of(png)) {
    if (c.type != "IDAT" || next == 2) continue;
    if (c.length == 0) continue;
    for (std::uint32_t i = 0; i < c.length && next < 2; ++i) out[c.offset + 8 + i] = header[next++];
    const bytes data(out.begin() + static_cast<long>(c.offset + 8),
                     out.begin() + static_cast<long>(c.offset + 8 + c.length));
    const std::uint32_t crc = crc32_of("IDAT", data);
    for (int k = 0; k < 4; ++k) out[c.offset + 8 + c.length + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  }
  return out;
}

bytes with_idat_window(const bytes &png, int window_bits) {
  const bytes s = with_window(idat_stream(png), window_bits);
  return with_idat_header(png, s[0], s[1]);
}

// A PNG stream with chunks inserted right after its IHDR.
bytes after_ihdr(const bytes &png, const std::vector<bytes> &inserted) {
  const auto chunks = chunks_of(png);
  const auto at = static_cast<long>(chunks.at(0).offset + 12 + chunks.at(0).length);
  bytes out(png.begin(), png.begin() + at);
  for (const auto &c : inserted) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), png.begin() + at, png.end());
  return out;
}

// The data of the first chunk of the type.
bytes chunk_data(const bytes &png, const std::string &type) {
  for (const auto &c : chunks_of(png))
    if (c.type == type)
      return bytes(png.begin() + static_cast<long>(c.offset + 8),
                   png.begin() + static_cast<long>(c.offset + 8 + c.length));
  ADD_FAILURE() << "no " << type << " chunk";
  return {};
}

// ---------------------------------------------------------------------------
// Running the program.

struct checked {
  int status = -1;
  std::vector<std::string> out; // lines of standard output
  std::string err;
  bytes written; // the output file; empty when none was written
  std::string input;
  std::unique_ptr<testutil::scratch_dir> dir;
  std::string output_path() const { return *dir / "out.png"; }
};

// Runs the program on the stream written to a scratch file, with --out= and
// the options given.
checked run_quillon(const bytes &png, const std::vector<std::string> &options = {}, const std::string &name = "in.png") {
  checked c;
  c.dir = std::make_unique<testutil::scratch_dir>();
  c.input = *c.dir / name;
  testutil::write_file(c.input, png);
  std::vector<std::string> argv{QUILLON_BIN};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--out=" + c.output_path());
  argv.push_back(c.input);
  const auto r = testutil::run(argv);
  c.status = r.status;
  c.out = testutil::lines(r.out);
  c.err = r.err;
  c.written = read_file(c.output_path());
  return c;
}

// Blank-separated fields of a line ("OK " gives an empty field after it).
std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', start);
    f.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) return f;
    start = blank + 1;
  }
}

std::vector<std::vector<std::string>> fields_of(const std::vector<std::string> &lines) {
  std::vector<std::vector<std::string>> f;
  for (const auto &l : lines) f.push_back(fields(l));
  return f;
}

std::string summary(const std::string &type, const std::string &reason, const std::string &flevel, int file_bits,
                    int ok_bits, std::uint64_t compressed, std::uint64_t uncompressed, const std::string &file) {
  std::ostringstream s;
  s << type << ' ' << reason << ' ' << flevel << ' ' << file_bits << ' ' << ok_bits << ' ' << compressed << ' '
    << uncompressed << ' ' << file;
  return s.str();
}

std::string skipped(const std::string &type, const std::string &flevel, int file_bits, const std::string &rc,
                    std::uint64_t compressed, const std::string &message, const std::string &file) {
  std::ostringstream s;
  s << type << " SKP " << flevel << ' ' << file_bits << ' ' << rc << ' ' << compressed << ' ' << message << ' '
    << file;
  return s.str();
}

std::string uncompress_failed(int status, const std::string &file) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%.2x", static_cast<unsigned>(status));
  return std::string("IDAT ERR ") + hex + " zlib Success Success could_not_uncompress_IDAT " + file;
}

// The summary line of an intact stream checked once.
std::string intact(const std::string &type, const bytes &stream, std::uint64_t uncompressed, const std::string &file) {
  const int bits = header_bits(stream);
  return summary(type, "OK ", flevel_of(stream), bits, bits, stream.size(), uncompressed, file);
}

// The counts of a failed pass: what zlib consumed and produced with that
// window up to its failure.  A summary line never shows them, whatever
// pass of a search ran last: it shows the stream's own.
struct counts {
  std::uint64_t compressed;
  std::uint64_t uncompressed;
};

counts pass_counts(const bytes &stream, int bits) {
  const inflated r = inflate_bytewise(with_window(stream, bits));
  return {r.in, r.out};
}

// ---------------------------------------------------------------------------
// The program repairs a too-far-back stream only because zlib names the
// failure "invalid distance too far back"; every test here relies on that
// text, so it is checked once before any runs.

class too_far_back_message : public testing::Environment {
public:
  void SetUp() override {
    const grey_image img = repeating_image(200, 100, 1);
    const inflated r = inflate_bytewise(with_window(testutil::deflate(img.raw, 9, 14), 12));
    ASSERT_EQ(r.rc, Z_DATA_ERROR) << "zlib " << zlibVersion();
    ASSERT_EQ(r.msg, "invalid distance too far back") << "zlib " << zlibVersion();
  }
};

[[maybe_unused]] testing::Environment *const zlib_environment =
    testing::AddGlobalTestEnvironment(new too_far_back_message);

// ---------------------------------------------------------------------------
// Image data whose header records too small a window.

struct tfb_case {
  const char *name;
  std::uint32_t height;
  std::uint32_t period_rows; // the matches reach period_rows * 100 bytes back
  int deflate_bits;
  int header_bits; // what the damaged header records
  int ok_bits;     // the smallest window that works
  int last_bits;   // the window of the last pass of the search
  std::vector<std::size_t> idat_lengths;
};

TEST(ImageDataTooFarBack, HeaderIsRaisedToTheSmallestWindowThatWorks) {
  const tfb_case cases[] = {
      // Passes at 14 (works) and 13 (fails): the line shows 14 beside the
      // counts of the pass at 14, the stream's own.
      {"12 to 14", 200, 100, 14, 12, 14, 13, {1000, 5000}},
      // A pass at 14 fails, then 15 works.
      {"13 to 15", 400, 200, 15, 13, 15, 15, {}},
      // 12, 11 and 10 all work, each lowering the window found.
      {"9 to 10", 30, 10, 15, 9, 10, 10, {7}},
      // The header bytes lie in two IDAT chunks of one byte each.
      {"header split over chunks", 200, 100, 14, 12, 14, 13, {1, 1, 0, 3}},
      {"header after an empty chunk", 200, 100, 14, 12, 14, 13, {0, 2}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const grey_image img = repeating_image(c.height, c.period_rows, 7);
    const bytes stream = testutil::deflate(img.raw, 9, c.deflate_bits);
    ASSERT_EQ(smallest_window(stream), c.ok_bits);
    ASSERT_EQ(inflate_bytewise(with_window(stream, c.ok_bits - 1)).msg, "invalid distance too far back");

    const bytes repaired = grey_png(img, split(with_window(stream, c.ok_bits), c.idat_lengths));
    const bytes damaged = grey_png(img, split(with_window(stream, c.header_bits), c.idat_lengths));
    const auto r = run_quillon(damaged, {"-e"});
    if (c.last_bits != c.ok_bits) {
      ASSERT_NE(pass_counts(stream, c.last_bits).compressed, stream.size());
    }
    EXPECT_EQ(fields_of(r.out),
              fields_of({summary("IDAT", "TFB", "maximum", c.header_bits, c.ok_bits, stream.size(), img.raw.size(), r.input)}));
    EXPECT_EQ(r.status, TOO_FAR_BACK);
    EXPECT_EQ(r.err, "") << "a repaired stream is not reported as an error";
    EXPECT_TRUE(same(r.written, repaired));

    testutil::image want, got;
    ASSERT_TRUE(testutil::decode_png(r.output_path(), got));
    testutil::scratch_dir d;
    testutil::write_file(d / "ref.png", grey_png(img, {testutil::deflate(img.raw)}));
    ASSERT_TRUE(testutil::decode_png(d / "ref.png", want));
    EXPECT_EQ(got, want);
  }
}

// Corpus images whose header is lowered to 8 bits, below what their data
// need.
TEST(ImageDataTooFarBack, CorpusFilesAreRepaired) {
  for (const std::string name : {"pngsuite/basn0g08.png", "pngsuite/oi4n2c16.png", "pngsuite/oi9n0g16.png",
                                 "pngsuite/tbbn2c16.png", "pngsuite/basi6a16.png"}) {
    SCOPED_TRACE(name);
    const bytes original = corpus_file(name);
    const bytes stream = idat_stream(original);
    const int ok = smallest_window(stream);
    ASSERT_GT(ok, 8);
    const auto r = run_quillon(with_idat_window(original, 8));
    EXPECT_EQ(r.status, TOO_FAR_BACK);
    ASSERT_EQ(r.out.size(), 1u);
    // Whether the last pass of the search worked or failed, the line shows
    // the counts of the whole stream.
    const inflated whole = inflate_bytewise(stream);
    EXPECT_EQ(fields(r.out[0]), fields(summary("IDAT", "TFB", flevel_of(stream), 8, ok, whole.in, whole.out, r.input)));
    EXPECT_TRUE(same(r.written, with_idat_window(original, ok)));
    testutil::image want, got;
    ASSERT_TRUE(testutil::decode_png(corpus(name), want));
    ASSERT_TRUE(testutil::decode_png(r.output_path(), got));
    EXPECT_EQ(got, want);
  }
}

TEST(ImageDataTooFarBack, FileNameWithBlanksEndsTheLineUnchanged) {
  const bytes original = corpus_file("pngsuite/basn0g08.png");
  const auto r = run_quillon(with_idat_window(original, 8), {}, "a damaged file.png");
  // Passes at 12, 10 and 9 all work.
  EXPECT_EQ(r.out, std::vector<std::string>{summary("IDAT", "TFB", "default", 8, 9, 65, 1056, r.input)});
  EXPECT_NE(r.input.find("a damaged file.png"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Streams that no window makes usable.

struct unusable_case {
  const char *name;
  bytes stream;
  std::string flevel;
  int file_bits;
  std::string rc;       // its name, and the code on standard error
  int code;
  std::uint64_t compressed;
  std::string message;  // zlib's, as standard error shows it
  int status;           // of the file before it is abandoned
};

std::string underscored(std::string s) {
  for (auto &ch : s)
    if (ch == ' ') ch = '_';
  return s;
}

std::vector<unusable_case> unusable_streams() {
  const grey_image img = repeating_image(30, 10, 5);
  const bytes good = testutil::deflate(img.raw, 6, 15);
  bytes bad_adler = good;
  bad_adler.back() ^= 0x01;
  const bytes cut(good.begin(), good.end() - 9);
  const bytes dict = deflate_with_dictionary(img.raw, random_bytes(200, 9));
  const std::uint8_t wide = 0x88; // CINFO 8: 16 window bits
  const std::uint8_t widest = 0xF8;
  const std::uint8_t method7 = 0x77;
  return {
      {"cut short", cut, "default", 15, "Z_BUF_ERROR", Z_BUF_ERROR, cut.size(), "[truncated]", 0},
      {"preset dictionary", dict, "maximum", 15, "Z_NEED_DICT", Z_NEED_DICT, 6, "[no message]", 0},
      {"garbage after the header", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "default", 15,
       "Z_DATA_ERROR", Z_DATA_ERROR, 3, "invalid block type", 0},
      {"stored lengths that disagree", {0x78, 0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 0, 0, 0, 0},
       "supfast", 15, "Z_DATA_ERROR", Z_DATA_ERROR, 7, "invalid stored block lengths", 0},
      {"wrong Adler-32", bad_adler, "default", 15, "Z_DATA_ERROR", Z_DATA_ERROR, bad_adler.size(),
       "incorrect data check", 0},
      {"16 window bits", {wide, with_fcheck(wide, 0x80), 0x03, 0x00, 0, 0, 0, 1}, "default", 16, "Z_DATA_ERROR",
       Z_DATA_ERROR, 2, "invalid window size", 0},
      {"23 window bits", {widest, with_fcheck(widest, 0xC0), 0x03, 0x00, 0, 0, 0, 1}, "maximum", 23,
       "Z_DATA_ERROR", Z_DATA_ERROR, 2, "invalid window size", 0},
      {"compression method 7", {method7, with_fcheck(method7, 0x80), 0x03, 0x00, 0, 0, 0, 1}, "default", 15,
       "Z_DATA_ERROR", Z_DATA_ERROR, 2, "unknown compression method", 0},
      {"too far back at 15 bits", reaching_before_start(15), "default", 15, "Z_DATA_ERROR", Z_DATA_ERROR,
       reach_before_start_consumed, "invalid distance too far back", TOO_FAR_BACK},
      // Passes at 14 and 15 fail as well; the line shows the last.
      {"too far back from 12 bits on", reaching_before_start(12), "default", 12, "Z_DATA_ERROR", Z_DATA_ERROR,
       reach_before_start_consumed, "invalid distance too far back", TOO_FAR_BACK},
  };
}

TEST(UnusableImageData, FileIsAbandonedAfterAnSkpLine) {
  const grey_image img = repeating_image(30, 10, 5);
  for (const auto &c : unusable_streams()) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(inflate_bytewise(c.stream).rc, Z_STREAM_END);
    const bytes png = grey_png(img, split(c.stream, {4}));
    const auto r = run_quillon(png, {"-e"});
    const std::string shown = c.message == "[no message]" ? "[no_message]" : underscored(c.message);
    EXPECT_EQ(fields_of(r.out), fields_of({skipped("IDAT", c.flevel, c.file_bits, c.rc, c.compressed, shown, r.input),
                                           uncompress_failed(c.status, r.input)}));
    EXPECT_EQ(r.status, c.status | FILE_ERROR);
    EXPECT_EQ(r.err, r.input + ": IDAT: zlib error: " + std::to_string(c.code) + " (" + c.rc + ") (" + c.message +
                         ")\n" + r.input + ": zlib error: could not uncompress IDAT\n");
  }
}

TEST(UnusableImageData, QuietSilencesTheSummaryButNotTheErrors) {
  const grey_image img = repeating_image(30, 10, 5);
  const bytes png = grey_png(img, {{0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}});
  {
    const auto r = run_quillon(png, {"-q", "-e"});
    EXPECT_EQ(fields_of(r.out), fields_of({uncompress_failed(0, r.input)}));
    EXPECT_EQ(r.err, r.input + ": IDAT: zlib error: -3 (Z_DATA_ERROR) (invalid block type)\n" + r.input +
                         ": zlib error: could not uncompress IDAT\n");
    EXPECT_EQ(r.status, FILE_ERROR);
  }
  {
    const auto r = run_quillon(png, {"-q", "-q"});
    EXPECT_EQ(r.out, std::vector<std::string>{});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, FILE_ERROR);
  }
  {
    const bytes original = corpus_file("pngsuite/basn0g08.png");
    const auto r = run_quillon(with_idat_window(original, 8), {"-q", "-e"});
    EXPECT_EQ(r.out, std::vector<std::string>{});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, TOO_FAR_BACK);
    EXPECT_TRUE(same(r.written, with_idat_window(original, smallest_window(idat_stream(original)))));
  }
}

// ---------------------------------------------------------------------------
// Wrong check bits.

TEST(CheckBits, RepairedWithTheSmallestWindowThatWorks) {
  // 3000 bytes of image data whose matches reach 2500 bytes back: the search
  // from 12 bits down fails at 10 and 11 and ends with a pass at 12.
  const grey_image img = repeating_image(30, 25, 11);
  const bytes stream = testutil::deflate(img.raw, 9, 15);
  ASSERT_EQ(smallest_window(stream), 12);
  const bytes undamaged = grey_png(img, split(stream, {100}));
  const bytes damaged = with_idat_header(undamaged, stream[0], static_cast<std::uint8_t>(stream[1] ^ 0x03));
  const bytes repaired = with_window(stream, 12);
  const auto r = run_quillon(damaged, {"-e"});
  EXPECT_EQ(fields_of(r.out),
            fields_of({summary("IDAT", "CHK", "maximum", 15, 12, stream.size(), img.raw.size(), r.input)}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, r.input + ": IDAT: zlib checkum\n" + r.input + ": IDAT: window lowered from 15 to 12 bits\n");
  EXPECT_TRUE(same(r.written, with_idat_header(undamaged, repaired[0], repaired[1])));
}

TEST(CheckBits, TooFarBackWithWrongCheckBitsShowsChk) {
  const grey_image img = repeating_image(200, 100, 13);
  const bytes stream = testutil::deflate(img.raw, 9, 14);
  const bytes undamaged = grey_png(img, split(stream, {300}));
  const bytes lowered = with_idat_window(undamaged, 12);
  const bytes low = with_window(stream, 12);
  const bytes damaged = with_idat_header(lowered, low[0], static_cast<std::uint8_t>(low[1] ^ 0x10));
  const auto r = run_quillon(damaged, {"-e"});
  // The search ends with a failed pass at 13; the counts are the pass at 14's.
  EXPECT_EQ(fields_of(r.out), fields_of({summary("IDAT", "CHK", "maximum", 12, 14, stream.size(), img.raw.size(), r.input)}));
  EXPECT_EQ(r.status, TOO_FAR_BACK);
  EXPECT_EQ(r.err, "") << "the check bits of a too-far-back stream are repaired without a report";
  EXPECT_TRUE(same(r.written, undamaged));
}

// The inflate driver run directly: zlib_init and zlib_advance over a file
// holding the bytes given.
struct driver_run {
  struct global g;
  struct file f;
  struct chunk ch;
  struct zlib z;
  int forced_bits;
  std::uint32_t nbytes;
  int init_rc;
  zlib_result rc;
  bool returned;
};
driver_run driver;

void run_driver() {
  zlib_source source{};
  idat_run_stretch(&source.run, file_cursor_at(&driver.f, 0), driver.nbytes);
  source.pieces = false;
  driver.init_rc = zlib_init(&driver.z, source, driver.forced_bits);
  if (driver.init_rc == 1) driver.rc = zlib_advance(&driver.z, driver.nbytes);
  driver.returned = true;
}

// Sets the driver up over the data and runs it: the code the file failed
// with, stop_code::none when it did not.
stop_code drive(const bytes &data, int forced_bits, std::uint32_t nbytes) {
  global_init(&driver.g);
  driver.g.options.quiet = 2;
  std::memset(&driver.f, 0, sizeof driver.f);
  driver.f.global = &driver.g;
  driver.f.file_name = "driven.png";
  driver.f.input.file = std::tmpfile();
  if (driver.f.input.file == nullptr) std::abort();
  std::fwrite(data.data(), 1, data.size(), driver.f.input.file);
  std::rewind(driver.f.input.file);
  view_open(&driver.f.view, fileno(driver.f.input.file)); // the input is read through its view
  driver.f.cursor = file_cursor_at(&driver.f, 0);
  std::memset(&driver.ch, 0, sizeof driver.ch);
  driver.ch.chunk_type = png_zTXt;
  driver.ch.chunk_length = static_cast<std::uint32_t>(data.size());
  driver.forced_bits = forced_bits;
  driver.nbytes = nbytes;
  driver.init_rc = -1;
  driver.rc = ZLIB_FATAL;
  driver.returned = false;
  run_driver();
  return driver.f.stopped;
}

void drive_end() {
  std::fclose(driver.f.input.file);
  view_free(&driver.f.view);
  global_end(&driver.g);
}

// The inflate driver fed only the two header bytes: the byte it hands on
// for the second, and whether it found the check bits wrong.
TEST(CheckBits, HeaderBytesAsTheDriverFeedsThem) {
  struct header_case {
    const char *name;
    std::uint8_t cmf, flg;
    int forced_bits; // 0: the header's own
    std::uint8_t fed_cmf, fed_flg;
    int cksum;
  };
  const header_case cases[] = {
      {"valid", 0x78, 0x9C, 0, 0x78, 0x9C, 0},
      {"FCHECK one off", 0x78, 0x9D, 0, 0x78, 0x9C, 1},
      {"FCHECK 31 where 0 would do", 0x78, 0x3F, 0, 0x78, 0x3F, 0},
      // 0x7820 is a multiple of 31, yet the check bits are taken as wrong.
      {"FCHECK 0", 0x78, 0x20, 0, 0x78, 0x3F, 1},
      // A rewritten first byte: the check bits follow it and nothing is
      // reported, even though those of the file were wrong too.
      {"window forced", 0x78, 0x9D, 12, 0x48, with_fcheck(0x48, 0x80), 0},
      {"window forced to the file's", 0x48, 0x8A, 12, 0x48, with_fcheck(0x48, 0x80), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(drive({c.cmf, c.flg, 0x00, 0x00}, c.forced_bits, 2), stop_code::none);
    ASSERT_EQ(driver.init_rc, 1);
    EXPECT_EQ(driver.rc, ZLIB_OK);
    EXPECT_EQ(driver.z.file_bits, (c.cmf >> 4) + 8);
    EXPECT_EQ(driver.z.header[0], c.fed_cmf);
    EXPECT_EQ(driver.z.header[1], c.fed_flg);
    EXPECT_EQ(driver.z.cksum, c.cksum);
    zlib_release(&driver.z);
    drive_end();
  }
}

// A source that ends in the middle of a check (a re-read that fails): the
// driver returns at once, feeding nothing more, with lost set for the
// caller to fail the file by; it touches nothing of the file itself, and
// the check's own frame releases its inflate state (under the sanitizers a
// leak would fail the run) with no summary line, since the ERR line the
// caller prints says why the check ended.
TEST(CheckStopped, DriverReturnsAndTheCheckEndsSilently) {
  const bytes stream = testutil::deflate(random_bytes(100, 3), 9, 15);
  const bytes cut(stream.begin(), stream.begin() + 20);
  EXPECT_EQ(drive(cut, 0, 40), stop_code::none);
  EXPECT_EQ(driver.init_rc, 1);
  EXPECT_TRUE(driver.returned);
  EXPECT_EQ(driver.rc, ZLIB_FATAL);
  EXPECT_TRUE(driver.z.lost);
  EXPECT_EQ(driver.z.compressed, 20u) << "every byte the source had was fed";
  EXPECT_EQ(driver.f.status_code, 0);
  driver.g.options.quiet = 0;
  const std::string text = unit::capture({1, 2}, [] { zlib_release(&driver.z); });
  EXPECT_EQ(text, "");
  drive_end();
}

// ---------------------------------------------------------------------------
// What a check finds, as its result record gives it: the check itself
// changes nothing of its source (the IDAT list keeps its lengths), and
// tells where the stream ends, which window works and which header to
// write.  Each case both with the passes predicted and run byte by byte.

// A run of IDAT chunks, one per piece, in a file of its own, with the
// list of their lengths.
struct outcome_run {
  struct global g;
  struct file f;
  std::vector<std::uint32_t> lengths;
  IDAT_list block;
  struct IDAT idat;
  zlib_source source;
  zlib_check_options options;
  zlib_outcome result;
};
outcome_run checked;

stop_code run_check(struct file *file) {
  checked.result = zlib_check(checked.source, checked.options);
  return file->stopped;
}

// Checks the stream of pieces as an IDAT run (or as one stretch of the
// first piece when stretch is set).
stop_code check_pieces(const std::vector<bytes> &pieces, bool predict, bool stretch) {
  global_init(&checked.g);
  checked.g.options.quiet = 2;
  std::memset(&checked.f, 0, sizeof checked.f);
  checked.f.global = &checked.g;
  checked.f.file_name = "checked.png";
  checked.f.input.file = std::tmpfile();
  if (checked.f.input.file == nullptr) std::abort();
  checked.lengths.clear();
  bytes data;
  for (const bytes &p : pieces) {
    const bytes c = chunk("IDAT", p);
    data.insert(data.end(), c.begin(), c.end());
    checked.lengths.push_back(static_cast<std::uint32_t>(p.size()));
  }
  const bytes end = chunk("IEND", {});
  data.insert(data.end(), end.begin(), end.end());
  std::fwrite(data.data(), 1, data.size(), checked.f.input.file);
  std::rewind(checked.f.input.file);
  view_open(&checked.f.view, fileno(checked.f.input.file));
  checked.f.cursor = file_cursor_at(&checked.f, 0);
  checked.block = {nullptr, static_cast<unsigned int>(checked.lengths.size()),
                   static_cast<unsigned int>(checked.lengths.size()), checked.lengths.data()};
  std::memset(&checked.idat, 0, sizeof checked.idat);
  checked.idat.idat_list_head = &checked.block;
  checked.idat.idat_list_tail = &checked.block;
  const struct view_cursor at = file_cursor_at(&checked.f, 8); // the first chunk's data
  if (stretch)
    idat_run_stretch(&checked.source.run, at, checked.lengths[0]);
  else
    idat_run_start(&checked.source.run, at, &checked.idat);
  checked.source.pieces = !stretch;
  checked.options = {false, predict, predict ? stream_decoder(&checked.g) : nullptr, nullptr};
  std::memset(&checked.result, 0, sizeof checked.result);
  return run_check(&checked.f);
}

void check_end() {
  std::fclose(checked.f.input.file);
  view_free(&checked.f.view);
  global_end(&checked.g);
}

TEST(CheckOutcome, WhatTheCheckFoundAndWhereTheStreamEnds) {
  // Matches 1000 bytes back: a window of 10 bits at least.
  const bytes block = random_bytes(1000, 5);
  const bytes raw = concat({block, block, block});
  const bytes stream = testutil::deflate(raw, 9, 15);
  bytes bad_check = stream;
  bad_check[1] ^= 0x01;
  const bytes too_small = with_window(stream, 8);
  const bytes cut(stream.begin(), stream.end() - 6);
  const bytes rest(stream.begin() + 100, stream.end());
  struct outcome_case {
    const char *name;
    std::vector<bytes> pieces;
    bool stretch;
    bool usable, too_far_back, cksum, rewrite;
    int file_bits, ok_bits;
    std::uint8_t header0, header1; // the header to write, when rewritten
    std::uint32_t end_piece, extra;
  };
  const outcome_case cases[] = {
      {"as it is, in one chunk", {stream}, false, true, false, false, false, 15, 15, 0, 0, 0, 0},
      {"ending in the second of three chunks, with bytes after it",
       {bytes(stream.begin(), stream.begin() + 100), concat({rest, {1, 2, 3, 4, 5}}), {6, 7, 8}},
       false, true, false, false, false, 15, 15, 0, 0, 1, 5},
      {"ending with the first of two chunks", {stream, {9, 9}}, false, true, false, false, false, 15, 15, 0, 0, 0, 0},
      {"a window too small", {too_small}, false, true, true, false, true, 8, 10,
       with_window(stream, 10)[0], with_window(stream, 10)[1], 0, 0},
      // Wrong check bits: the search for the window goes on downwards.
      {"wrong check bits", {bad_check}, false, true, false, true, true, 15, 10, with_window(stream, 10)[0],
       with_window(stream, 10)[1], 0, 0},
      {"one stretch with bytes after it", {concat({stream, {1, 2, 3}})}, true, true, false, false, false, 15, 15, 0, 0,
       0, 3},
      {"cut short", {cut}, false, false, false, false, false, 15, 16, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    for (const bool predict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (predict ? ", predicted" : ", byte by byte"));
      const std::vector<std::uint32_t> before = [&] {
        std::vector<std::uint32_t> l;
        for (const bytes &p : c.pieces) l.push_back(static_cast<std::uint32_t>(p.size()));
        return l;
      }();
      ASSERT_EQ(check_pieces(c.pieces, predict, c.stretch), stop_code::none);
      const zlib_outcome &r = checked.result;
      EXPECT_EQ(r.usable, c.usable);
      EXPECT_EQ(r.too_far_back, c.too_far_back);
      EXPECT_EQ(r.cksum, c.cksum);
      EXPECT_EQ(r.check_noted, c.cksum) << "a search follows the first pass";
      EXPECT_EQ(r.file_bits, c.file_bits);
      EXPECT_EQ(r.ok_bits, c.ok_bits);
      EXPECT_EQ(r.error, !c.usable);
      EXPECT_EQ(checked.lengths, before) << "the check changes nothing of its source";
      if (c.usable) {
        EXPECT_EQ(r.rewrite, c.rewrite);
        if (c.rewrite) {
          EXPECT_EQ(r.header_out[0], c.header0);
          EXPECT_EQ(r.header_out[1], c.header1);
        }
        EXPECT_EQ(r.compressed, stream.size());
        EXPECT_EQ(r.uncompressed, raw.size());
        EXPECT_EQ(r.end_at, stream.size());
        EXPECT_EQ(r.end_piece, c.end_piece);
        EXPECT_EQ(r.extra, c.extra);
        EXPECT_STREQ(r.level, "maximum");
      } else {
        EXPECT_STREQ(r.message, "[truncated]");
        EXPECT_EQ(r.uncompressed, 0U);
      }
      check_end();
    }
  }
}

struct bytes_sink {
  bytes data;
  std::size_t limit;
};

// The trial decode: fed in pieces, copied half-way and resumed, it gives
// what one feed gives; it ends with the bytes after the deflate data left,
// and fails on invalid data or when its sink refuses the output.
bool collect(void *context, const std::uint8_t *bytes, std::size_t n) {
  auto *out = static_cast<bytes_sink *>(context);
  out->data.insert(out->data.end(), bytes, bytes + n);
  return out->data.size() <= out->limit;
}

TEST(TrialDecode, PiecesCopiesAndTheirEnd) {
  const bytes raw = random_bytes(5000, 9, true);
  const bytes stream = testutil::deflate(raw, 9, 15);
  const bytes deflate_data(stream.begin() + 2, stream.end()); // the check value follows the data
  bytes broken = deflate_data;
  broken[0] |= 0x06; // block type 3, which does not exist
  // Long matches: the last input bytes give far more output than one
  // buffer holds.
  const bytes zeros(200000, 0);
  const bytes zeros_stream = testutil::deflate(zeros, 9, 15);
  const bytes zeros_data(zeros_stream.begin() + 2, zeros_stream.end());
  const bytes zeros_alone(zeros_stream.begin() + 2, zeros_stream.end() - 4); // no check value after the data
  struct trial_case {
    const char *name;
    const bytes *raw, *stream, *data;
    std::size_t piece;
    std::size_t limit;
    ztrial_state last;
  };
  const trial_case cases[] = {
      {"whole, in one feed", &raw, &stream, &deflate_data, 1U << 20, ~std::size_t{0}, ztrial_state::end},
      {"in pieces of 7 bytes", &raw, &stream, &deflate_data, 7, ~std::size_t{0}, ztrial_state::end},
      {"long matches, whole", &zeros, &zeros_stream, &zeros_data, 1U << 20, ~std::size_t{0}, ztrial_state::end},
      {"long matches, in pieces of 3 bytes", &zeros, &zeros_stream, &zeros_data, 3, ~std::size_t{0}, ztrial_state::end},
      {"long matches, the data alone", &zeros, &zeros_stream, &zeros_alone, 1U << 20, ~std::size_t{0}, ztrial_state::end},
      {"invalid data", &raw, &stream, &broken, 7, ~std::size_t{0}, ztrial_state::failed},
      {"a sink that refuses", &raw, &stream, &deflate_data, 7, 100, ztrial_state::failed},
  };
  std::uint8_t out[300]; // smaller than the data, so that one feed fills it many times
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes &data = *c.data;
    struct ztrial trial;
    ASSERT_TRUE(ztrial_init(&trial, 2));
    bytes_sink got{{}, c.limit};
    ztrial_state state = ztrial_state::more;
    std::size_t at = 0;
    struct ztrial copy{};
    bytes_sink copied{};
    bool copy_made = false;
    while (state == ztrial_state::more && at < data.size()) {
      const std::size_t n = std::min(c.piece, data.size() - at);
      state = ztrial_feed(&trial, data.data() + at, n, out, sizeof out, collect, &got);
      at += n;
      if (!copy_made && state == ztrial_state::more && at >= data.size() / 2) {
        ASSERT_TRUE(ztrial_copy(&copy, &trial));
        copied = got;
        copy_made = true;
      }
    }
    EXPECT_EQ(state, c.last);
    EXPECT_EQ(trial.at, 2 + at);
    if (c.last == ztrial_state::end) {
      EXPECT_EQ(got.data, *c.raw);
      EXPECT_EQ(trial.adler, testutil::get32(*c.stream, c.stream->size() - 4));
      const std::size_t after = at - (c.stream->size() - 6); // the check value's bytes fed
      EXPECT_EQ(ztrial_left(&trial), after) << "the check value is left";
      // The copy, resumed from where it was made, gets to the same end.
      if (c.piece < data.size()) {
        ASSERT_TRUE(copy_made);
      }
    }
    if (copy_made && c.last == ztrial_state::end) {
      const std::size_t from = copy.at - 2;
      EXPECT_EQ(ztrial_feed(&copy, data.data() + from, data.size() - from, out, sizeof out, collect, &copied),
                ztrial_state::end);
      EXPECT_EQ(copied.data, *c.raw);
      EXPECT_EQ(copy.adler, trial.adler);
    }
    ztrial_end(&trial);
    ztrial_end(&copy);
    ztrial_end(&copy); // safe twice
  }
}

// ---------------------------------------------------------------------------
// Bytes after the end of a stream.

TEST(ExtraCompressedData, ImageDataIsCutWhereItsStreamEnds) {
  const grey_image img = repeating_image(30, 10, 17);
  const bytes stream = testutil::deflate(img.raw, 9, 15);
  ASSERT_EQ(smallest_window(stream), 10);
  const std::vector<bytes> two = split(stream, {100});
  const bytes garbage = random_bytes(7, 3);
  // 40 chunks of one byte, more than the first two blocks of the list of
  // IDAT lengths hold, then the rest of the stream.
  const std::vector<bytes> many = split(stream, std::vector<std::size_t>(40, 1));
  std::vector<bytes> many_then_more = many;
  many_then_more.back() = concat({many.back(), garbage});
  for (int i = 0; i < 20; ++i) many_then_more.push_back(random_bytes(10, 50 + i));
  struct extra_case {
    const char *name;
    std::vector<bytes> idat;
    std::vector<bytes> idat_written;
    std::vector<std::string> options;
    std::string reason;
    int ok_bits;
    int last_bits;
  };
  const extra_case cases[] = {
      {"bytes after the end in the same chunk, and a chunk after it", {two[0], concat({two[1], garbage}), random_bytes(50, 4)},
       two, {"-e"}, "OK ", 15, 15},
      {"the stream ends with its chunk; an empty chunk and one with data follow", {two[0], two[1], {}, random_bytes(20, 5)},
       two, {"-e"}, "OK ", 15, 15},
      {"the stream ends in a later block of the list", many_then_more, many, {"-e"}, "OK ", 15, 15},
      // The passes after the first find the list already cut: one report.
      {"bytes after the end, searched", {two[0], concat({two[1], garbage}), random_bytes(50, 4)}, two, {"-e", "-o"},
       "OPT", 10, 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_quillon(grey_png(img, c.idat), c.options);
    EXPECT_EQ(fields_of(r.out),
              fields_of({summary("IDAT", c.reason, "maximum", 15, c.ok_bits, stream.size(), img.raw.size(), r.input)}));
    EXPECT_EQ(r.status, 0);
    const std::string lowered =
        c.ok_bits < 15 ? r.input + ": IDAT: window lowered from 15 to " + std::to_string(c.ok_bits) + " bits\n" : "";
    EXPECT_EQ(r.err, r.input + ": IDAT: extra compressed data\n" + lowered);
    EXPECT_TRUE(same(r.written, with_idat_window(grey_png(img, c.idat_written), c.ok_bits)));
  }
  // Without -e nothing is said, and the cut is the same.
  const auto r = run_quillon(grey_png(img, {two[0], concat({two[1], garbage}), random_bytes(50, 4)}));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(same(r.written, grey_png(img, two)));
}

TEST(ExtraCompressedData, TextChunkIsShortenedToItsStream) {
  const bytes host = corpus_file("pngsuite/basn2c08.png");
  const bytes prefix = to_bytes(std::string("Comment\0\0", 9));
  const bytes text = random_bytes(600, 21, true);
  const bytes stream = testutil::deflate(text, 6, 15);
  const bytes next = chunk("tEXt", to_bytes(std::string("Author\0someone", 14)));
  const bytes damaged = after_ihdr(host, {chunk("zTXt", concat({prefix, stream, random_bytes(5, 8)})), next});
  const bytes repaired = after_ihdr(host, {chunk("zTXt", concat({prefix, stream})), next});
  const auto r = run_quillon(damaged, {"-e"});
  const bytes idat = idat_stream(host);
  EXPECT_EQ(fields_of(r.out),
            fields_of({intact("zTXt", stream, text.size(), r.input), intact("IDAT", idat, 3104, r.input)}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, r.input + ": zTXt: extra compressed data\n");
  EXPECT_TRUE(same(r.written, repaired));
}

// ---------------------------------------------------------------------------
// zTXt, iCCP and compressed iTXt.

struct text_case {
  const char *name;
  std::string type;
  bytes prefix; // the chunk's fields before its stream
  bytes stream; // undamaged
  std::uint64_t inflated;
  int header_bits;
  int ok_bits;
  int last_bits;
};

std::vector<text_case> text_cases() {
  const bytes text = [] {
    bytes block = random_bytes(10000, 31, true);
    return concat({block, block});
  }();
  const bytes far = testutil::deflate(text, 9, 14);
  // The profile of a real file, as that file compressed it (12 bits); its
  // matches need 10.
  const bytes iccp = chunk_data(corpus_file("real/exoplanet-diagram.png"), "iCCP");
  const std::size_t name_end = std::find(iccp.begin(), iccp.end(), 0) - iccp.begin();
  const bytes profile_prefix(iccp.begin(), iccp.begin() + static_cast<long>(name_end + 2));
  const bytes profile(iccp.begin() + static_cast<long>(name_end + 2), iccp.end());
  return {
      {"zTXt", "zTXt", to_bytes(std::string("Comment\0\0", 9)), far, text.size(), 12, 14, 13},
      {"zTXt with an empty keyword", "zTXt", bytes{0, 0}, far, text.size(), 12, 14, 13},
      {"iCCP", "iCCP", profile_prefix, profile, 3144, 8, 10, 9},
      {"iTXt", "iTXt", to_bytes(std::string("Description\0\1\0en\0Beschreibung\0", 30)), far, text.size(), 12, 14, 13},
      {"iTXt with empty language and translation", "iTXt", to_bytes(std::string("Title\0\1\0\0\0", 10)), far,
       text.size(), 9, 14, 13},
  };
}

TEST(TextChunkTooFarBack, HeaderAfterTheChunkFieldsIsRaised) {
  const bytes host = corpus_file("pngsuite/basn2c08.png");
  const bytes idat = idat_stream(host);
  const bytes after = chunk("tEXt", to_bytes(std::string("Author\0someone", 14)));
  for (const auto &c : text_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(smallest_window(c.stream), c.ok_bits);
    const bytes damaged =
        after_ihdr(host, {chunk(c.type, concat({c.prefix, with_window(c.stream, c.header_bits)})), after});
    const bytes repaired = after_ihdr(host, {chunk(c.type, concat({c.prefix, with_window(c.stream, c.ok_bits)})), after});
    const auto r = run_quillon(damaged, {"-e"});
    // The last pass of the search fails; the line shows the stream's counts.
    ASSERT_NE(pass_counts(c.stream, c.last_bits).compressed, c.stream.size());
    EXPECT_EQ(fields_of(r.out),
              fields_of({summary(c.type, "TFB", flevel_of(c.stream), c.header_bits, c.ok_bits, c.stream.size(),
                                 c.inflated, r.input),
                         intact("IDAT", idat, 3104, r.input)}));
    EXPECT_EQ(r.status, TOO_FAR_BACK);
    EXPECT_TRUE(same(r.written, repaired));
  }
}

TEST(TextChunkTooFarBack, IntactStreamsAreLeftAlone) {
  const bytes host = corpus_file("pngsuite/basn2c08.png");
  const bytes idat = idat_stream(host);
  for (const auto &c : text_cases()) {
    SCOPED_TRACE(c.name);
    const bytes png = after_ihdr(host, {chunk(c.type, concat({c.prefix, c.stream}))});
    const auto r = run_quillon(png);
    EXPECT_EQ(fields_of(r.out),
              fields_of({intact(c.type, c.stream, c.inflated, r.input), intact("IDAT", idat, 3104, r.input)}));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same(r.written, png));
  }
}

// An iCCP stream cut short after the whole profile (the profile's header
// records its size): --correct compresses the profile again and keeps the
// chunk, the name and method bytes as they were; the stream made again is
// the writer's when zlib reproduces the bytes that are there, so the file
// comes out as it was.  Without the option the chunk goes, as any unusable
// stream's, and the hint names --correct.  A stream cut inside the
// profile, or one that is no profile, is never completed.
TEST(CutProfileStream, CompletedWhenTheWholeProfileIsThere) {
  struct cut_case {
    const char *file;
    std::size_t cut; // bytes cut from the end of the stream
    bool whole;      // the profile is all in what is left
  };
  const cut_case cases[] = {
      {"real/exoplanet-diagram.png", 1, true},  {"real/exoplanet-diagram.png", 4, true},
      {"real/exoplanet-diagram.png", 5, true},  {"real/exoplanet-diagram.png", 6, false},
      {"real/exoplanet-diagram.png", 40, false}, {"real/fantasy-painting.png", 2, true},
      {"real/fantasy-painting.png", 6, true},   {"real/fantasy-painting.png", 7, false},
      {"real/fantasy-painting.png", 1200, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + std::to_string(c.cut) + " bytes cut");
    const bytes good = corpus_file(c.file);
    testutil::chunk_view iccp{};
    for (const auto &k : chunks_of(good))
      if (k.type == "iCCP") iccp = k;
    ASSERT_GT(iccp.length, c.cut);
    const bytes data = chunk_data(good, "iCCP");
    const bytes cut_chunk = chunk("iCCP", bytes(data.begin(), data.end() - static_cast<long>(c.cut)));
    const auto at = static_cast<long>(iccp.offset);
    const bytes damaged = concat({bytes(good.begin(), good.begin() + at), cut_chunk,
                                  bytes(good.begin() + at + 12 + static_cast<long>(iccp.length), good.end())});
    const bytes without = concat({bytes(good.begin(), good.begin() + at),
                                  bytes(good.begin() + at + 12 + static_cast<long>(iccp.length), good.end())});

    const auto corrected = run_quillon(damaged, {"-e", "--correct", "--verdict"});
    EXPECT_EQ(corrected.status, 0) << corrected.err;
    EXPECT_EQ(corrected.err.find("iCCP: zlib stream cut short completed: the whole profile (3144 bytes), proven by "
                                 "the profile's size\n") != std::string::npos,
              c.whole)
        << corrected.err;
    EXPECT_TRUE(same(corrected.written, c.whole ? good : without));
    if (c.whole) {
      // The output's profile is the original's, whatever stream holds it.
      const auto again = run_quillon(corrected.written);
      EXPECT_EQ(again.status, 0);
      EXPECT_TRUE(same(again.written, good));
    }

    const auto plain = run_quillon(damaged, {"-e", "--verdict"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(same(plain.written, without));
    EXPECT_EQ(plain.err.find("hint: the iCCP stream is cut short after the whole profile; try --correct to complete "
                             "it\n") != std::string::npos,
              c.whole)
        << plain.err;
    const auto json = run_quillon(damaged, {"--json"});
    ASSERT_FALSE(json.out.empty());
    EXPECT_EQ(json.out[0].find("\"hint\": \"--correct\"") != std::string::npos, c.whole) << json.out[0];
    if (c.whole) {
      const auto fixed = run_quillon(damaged, {"--json", "--correct"});
      ASSERT_FALSE(fixed.out.empty());
      EXPECT_NE(fixed.out[0].find("\"corrections\": [{\"kind\": \"stream_completed\", \"chunk\": \"iCCP\", \"offset\": " +
                                  std::to_string(iccp.offset) +
                                  ", \"profile_bytes\": 3144, \"proof\": \"profile_size\"}]"),
                std::string::npos)
          << fixed.out[0];
    }
  }

  // Bytes that are no profile, cut after all of them: their first four
  // bytes give their size, but the signature is not there.
  const bytes host = corpus_file("pngsuite/basn2c08.png");
  bytes fake = random_bytes(600, 17, true);
  fake[0] = 0;
  fake[1] = 0;
  fake[2] = 600 >> 8;
  fake[3] = 600 & 0xFF;
  const bytes stream = testutil::deflate(fake, 6, 15);
  const bytes prefix = to_bytes(std::string("name\0\0", 6));
  const bytes damaged = after_ihdr(host, {chunk("iCCP", concat({prefix, bytes(stream.begin(), stream.end() - 2)}))});
  const auto r = run_quillon(damaged, {"-e", "--correct"});
  EXPECT_EQ(r.err.find("completed"), std::string::npos) << r.err;
  EXPECT_TRUE(same(r.written, host));
}

// A text chunk whose stream cannot be used goes; the chunk after it is read
// from its own position and checked in turn.
TEST(UnusableTextStream, ChunkIsDroppedAndTheFileGoesOn) {
  const bytes host = corpus_file("pngsuite/basn2c08.png");
  const bytes idat = idat_stream(host);
  const bytes prefix = to_bytes(std::string("Comment\0\0", 9));
  const bytes text = random_bytes(700, 41, true);
  const bytes good = testutil::deflate(text, 6, 15);
  const bytes cut(good.begin(), good.end() - 5);
  const bytes next = chunk("zTXt", concat({to_bytes(std::string("Next\0\0", 6)), good}));
  struct drop_case {
    const char *name;
    bytes stream;
    std::string line; // without the file name
    int status;
  };
  const drop_case cases[] = {
      {"cut short", cut, skipped("zTXt", "default", 15, "Z_BUF_ERROR", cut.size(), "[truncated]", ""), 0},
      {"garbage after the header", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       skipped("zTXt", "default", 15, "Z_DATA_ERROR", 3, "invalid_block_type", ""), 0},
      {"too far back at 15 bits", reaching_before_start(15),
       skipped("zTXt", "default", 15, "Z_DATA_ERROR", reach_before_start_consumed, "invalid_distance_too_far_back", ""),
       TOO_FAR_BACK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes png = after_ihdr(host, {chunk("zTXt", concat({prefix, c.stream})), next});
    const auto r = run_quillon(png);
    EXPECT_EQ(fields_of(r.out), fields_of({c.line + r.input, intact("zTXt", good, text.size(), r.input),
                                           intact("IDAT", idat, 3104, r.input)}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(same(r.written, after_ihdr(host, {next})));
  }
}

TEST(TextChunkWithoutStream, NothingIsInflated) {
  const bytes host = corpus_file("pngsuite/basn2c08.png");
  const bytes idat = idat_stream(host);
  // Uncompressed iTXt stays without a summary line; a zTXt of 8 bytes is
  // too short for keyword, method and stream and goes.
  const bytes itxt = chunk("iTXt", to_bytes(std::string("k\0\0\0\0\0", 6)));
  const bytes short_ztxt = chunk("zTXt", {'k', 0, 0, 0x78, 0x9C, 0x03, 0x00, 0x00});
  const auto r = run_quillon(after_ihdr(host, {itxt, short_ztxt}), {"-e"});
  EXPECT_EQ(fields_of(r.out), fields_of({intact("IDAT", idat, 3104, r.input)}));
  EXPECT_EQ(r.err, r.input + ": zTXt: too short\n");
  EXPECT_TRUE(same(r.written, after_ihdr(host, {itxt})));
}

// ---------------------------------------------------------------------------
// --optimize: the smallest window that works.

TEST(Optimize, CraftedStreamsFollowTheSearch) {
  struct opt_case {
    const char *name;
    std::uint32_t height, period_rows;
    int deflate_bits;
    std::string reason;
    int ok_bits;
    int last_bits;
  };
  const opt_case cases[] = {
      // 3000 bytes from 15 bits: passes at 10 and 11 fail, 12 works.
      {"15 to 12", 30, 25, 15, "OPT", 12, 12},
      // A pass at 10 works, one at 9 fails and is the last.
      {"15 to 10", 30, 10, 15, "OPT", 10, 9},
      // Passes at 11 and 13 fail: the header stands.
      {"14 stays", 200, 100, 14, "OK ", 14, 13},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const grey_image img = repeating_image(c.height, c.period_rows, 19);
    const bytes stream = testutil::deflate(img.raw, 9, c.deflate_bits);
    ASSERT_EQ(smallest_window(stream), c.ok_bits);
    const bytes png = grey_png(img, split(stream, {50}));
    const auto r = run_quillon(png, {"--optimize"});
    if (c.last_bits != c.ok_bits) {
      ASSERT_NE(pass_counts(stream, c.last_bits).compressed, stream.size());
    }
    EXPECT_EQ(fields_of(r.out), fields_of({summary("IDAT", c.reason, "maximum", c.deflate_bits, c.ok_bits,
                                                   stream.size(), img.raw.size(), r.input)}));
    EXPECT_EQ(r.status, 0);
    const bytes s = with_window(stream, c.ok_bits);
    EXPECT_TRUE(same(r.written, with_idat_header(png, s[0], s[1])));
  }
}

TEST(Optimize, CorpusFilesKeepTheirPixels) {
  for (const std::string name : {"pngsuite/basn0g08.png", "pngsuite/oi9n0g16.png", "pngsuite/cten0g04.png",
                                 "pngsuite/tbbn2c16.png", "pngsuite/z00n2c08.png", "pngsuite/f02n2c08.png",
                                 "random/rand_10_10_8_4_0_1_0.png"}) {
    SCOPED_TRACE(name);
    const bytes original = corpus_file(name);
    const bytes stream = idat_stream(original);
    const int ok = smallest_window(stream);
    const int file_bits = header_bits(stream);
    ASSERT_LE(ok, file_bits);
    const auto r = run_quillon(original, {"-o"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.out.size(), 1u);
    const inflated whole = inflate_bytewise(stream);
    EXPECT_EQ(fields(r.out[0]), fields(summary("IDAT", ok < file_bits ? "OPT" : "OK ", flevel_of(stream), file_bits,
                                               ok, whole.in, whole.out, r.input)));
    EXPECT_TRUE(same(r.written, ok < file_bits ? with_idat_window(original, ok) : original));
    testutil::image want, got;
    ASSERT_TRUE(testutil::decode_png(corpus(name), want));
    ASSERT_TRUE(testutil::decode_png(r.output_path(), got));
    EXPECT_EQ(got, want);
  }
}

TEST(Optimize, EmptyStreamEndsAtEightBits) {
  const bytes host = corpus_file("pngsuite/basn2c08.png");
  const bytes prefix = to_bytes(std::string("Empty\0\0", 7));
  const bytes stream = testutil::deflate({}, 9, 15);
  const bytes png = after_ihdr(host, {chunk("zTXt", concat({prefix, stream}))});
  const auto r = run_quillon(png, {"-o"});
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(fields(r.out[0]), fields(summary("zTXt", "OPT", "maximum", 15, 8, stream.size(), 0, r.input)));
  EXPECT_EQ(r.status, 0);
  // The image data is searched as well and goes down to 11 bits.
  ASSERT_EQ(smallest_window(idat_stream(host)), 11);
  EXPECT_TRUE(same(r.written,
                   with_idat_window(after_ihdr(host, {chunk("zTXt", concat({prefix, with_window(stream, 8)}))}), 11)));
}

// ---------------------------------------------------------------------------
// Pieces of the summary line.

std::string printed(const std::vector<std::uint16_t> &digits, int count) {
  std::FILE *f = std::tmpfile();
  uarb_print(digits.data(), count, f);
  std::rewind(f);
  std::string s;
  for (int ch; (ch = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(ch));
  std::fclose(f);
  return s;
}

TEST(SummaryCounts, ThirtyTwoBitsInDecimalMoreInHexadecimal) {
  EXPECT_EQ(printed({}, 0), "0");
  EXPECT_EQ(printed({3000}, 1), "3000");
  EXPECT_EQ(printed({0xFFFF, 0xFFFF}, 2), "4294967295");
  EXPECT_EQ(printed({0, 0, 1}, 3), "0x100000000");
  EXPECT_EQ(printed({0x1234, 0, 1}, 3), "0x100001234");
}

// The line as a check's result gives it: the OK form shows the counts of
// the pass whose window is written, the SKP form where the last pass
// failed and zlib's message.
TEST(SummaryCounts, LineShowsTheStreamsOwnCounts) {
  struct line_case {
    int ok_bits;
    std::uint64_t compressed, uncompressed;
    const char *line;
  };
  const line_case cases[] = {
      {15, 0xFFFFFFFFU, 0x200000001U, "IDAT OK  maximum 15 15 4294967295 0x200000001 big image.png\n"},
      {16, 11205, 0, "IDAT SKP maximum 15 Z_DATA_ERROR 11205 invalid_distance_too_far_back big image.png\n"},
  };
  for (const auto &c : cases) {
    struct global g;
    global_init(&g);
    struct file f{};
    f.global = &g;
    f.file_name = "big image.png";
    struct chunk ch{};
    ch.chunk_type = png_IDAT;
    zlib_outcome r{};
    r.usable = c.ok_bits < 16;
    r.file_bits = 15;
    r.ok_bits = c.ok_bits;
    r.level = zlib_flevel(0xDA);
    r.rc = Z_DATA_ERROR;
    r.rc_name = zlib_rc_name(Z_DATA_ERROR);
    r.message = zlib_too_far_back_message;
    r.compressed = c.compressed;
    r.uncompressed = c.uncompressed;
    testing::internal::CaptureStdout();
    summary_stream(&f, ch.chunk_type, ch.chunk_data_pos, true, r);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    global_end(&g);
  }
}

TEST(SummaryCounts, ThirtyTwoBitsInDecimalMoreInHexadecimalFromOneCount) {
  const std::pair<std::uint64_t, const char *> cases[] = {
      {0, "0"}, {3000, "3000"}, {0xFFFFFFFFU, "4294967295"}, {0x100000000U, "0x100000000"}, {0x100001234U, "0x100001234"},
      {~std::uint64_t{0}, "0xffffffffffffffff"}};
  for (const auto &[count, text] : cases) {
    std::FILE *f = std::tmpfile();
    summary_count(count, f);
    std::rewind(f);
    std::string s;
    for (int ch; (ch = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(ch));
    std::fclose(f);
    EXPECT_EQ(s, text);
  }
}

// The decoder's Adler-32 against zlib's, over runs around its 16- and
// 32-byte steps and its 5552-byte blocks, of bytes that make the sums
// largest and of random ones, from the start value and from a running one;
// the 32-byte loop (where the processor has it) and the 16-byte one alike.
TEST(DecoderAdler, SameAsZlibs) {
  const bytes ones(100000, 0xFF);
  const bytes random = random_bytes(100000, 77);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const std::size_t n : {5535UL, 5536UL, 5537UL, 5551UL, 5552UL, 5553UL, 5567UL, 5568UL, 5600UL, 11104UL, 11105UL, 99968UL})
    lengths.push_back(n);
  for (const bytes *data : {&ones, &random}) {
    for (const std::size_t n : lengths) {
      for (std::size_t offset = 0; offset < 32; ++offset) {
        for (const std::uint32_t start : {1U, 0xFFF0FFF0U % 65521U << 16 | 65520U}) {
          const std::uint32_t want =
              static_cast<std::uint32_t>(adler32(start, data->data() + offset, static_cast<uInt>(n)));
          EXPECT_EQ(inflate_adler32(start, data->data() + offset, n), want) << n << " from " << offset;
          EXPECT_EQ(inflate_adler32_narrow(start, data->data() + offset, n), want) << n << " from " << offset;
        }
      }
    }
  }
}

TEST(SummaryCounts, WindowBitsForAnInflatedSize) {
  struct size_case {
    std::uint32_t size;
    int bits;
  };
  for (const auto c : {size_case{0, 8}, size_case{1, 8}, size_case{256, 8}, size_case{257, 9}, size_case{3000, 12},
                       size_case{4096, 12}, size_case{4097, 13}, size_case{16384, 14}, size_case{16385, 15},
                       size_case{65535, 15}, size_case{65536, 15}, size_case{0xFFFFFFFF, 15}}) {
    EXPECT_EQ(max_window_bits(c.size), c.bits) << c.size;
  }
}

} // namespace

// ---------------------------------------------------------------------------
// The decoder's fast paths: matches that overlap their own output, codes and
// fields cut by the ends of the pieces the source hands over, stored blocks
// across pieces, the farthest distance.  Every stream is checked against
// zlib's inflate (counts) and against the bytes it must inflate to (through
// the Adler-32 check the decoder verifies and returns).

// A fixed-Huffman block written symbol by symbol, with the bytes it stands
// for kept beside it.
class fixed_writer {
public:
  fixed_writer() {
    w_.byte(0x78);
    w_.byte(0x01);
  }
  void stored(const bytes &data, bool last = false) {
    w_.bits(last ? 1 : 0, 1);
    w_.bits(0, 2);
    w_.align();
    w_.bits(static_cast<unsigned>(data.size()), 16);
    w_.bits(static_cast<unsigned>(data.size()) ^ 0xFFFF, 16);
    for (std::uint8_t b : data) w_.byte(b);
    out_.insert(out_.end(), data.begin(), data.end());
  }
  void begin_fixed(bool last) {
    w_.bits(last ? 1 : 0, 1);
    w_.bits(1, 2);
  }
  void literal(std::uint8_t v) {
    if (v < 144)
      w_.code(0x30U + v, 8);
    else
      w_.code(0x190U + (v - 144U), 9);
    out_.push_back(v);
  }
  void match(std::uint32_t length, std::uint32_t distance) {
    int li = 0;
    while (li + 1 < 29 && length_bases[li + 1] <= length) ++li;
    const unsigned sym = 257U + static_cast<unsigned>(li);
    if (sym < 280)
      w_.code(sym - 256U, 7);
    else
      w_.code(0xC0U + (sym - 280U), 8);
    w_.bits(length - length_bases[li], length_extras[li]);
    int di = 0;
    while (di + 1 < 30 && distance_bases[di + 1] <= distance) ++di;
    w_.code(static_cast<unsigned>(di), 5);
    w_.bits(distance - distance_bases[di], distance_extras[di]);
    for (std::uint32_t i = 0; i < length; ++i) out_.push_back(out_[out_.size() - distance]);
  }
  void end_block() { w_.code(0, 7); }
  bytes finish() {
    bytes s = w_.take();
    const std::uint32_t a = static_cast<std::uint32_t>(adler32(1, out_.data(), static_cast<uInt>(out_.size())));
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
    return s;
  }
  const bytes &output() const { return out_; }

private:
  static constexpr std::uint32_t length_bases[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr int length_extras[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static constexpr std::uint32_t distance_bases[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                                       33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static constexpr int distance_extras[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  bit_writer w_;
  bytes out_;
};

// A source handing the stream over in pieces of the given sizes, in turn.
struct piece_source {
  const bytes *stream;
  std::size_t at;
  std::vector<std::size_t> pieces;
  std::size_t turn;
  static std::size_t read(void *context, std::uint8_t *buf, std::size_t size) {
    auto *s = static_cast<piece_source *>(context);
    std::size_t n = std::min({size, s->pieces[s->turn++ % s->pieces.size()], s->stream->size() - s->at});
    if (n > 0) std::memcpy(buf, s->stream->data() + s->at, n);
    s->at += n;
    return n;
  }
};

inflate_result scan_in_pieces(const bytes &stream, const std::vector<std::size_t> &pieces) {
  piece_source s{&stream, 0, pieces, 0};
  return inflate_scan(test_decoder(), {piece_source::read, &s});
}

// Every piece pattern: whole, a byte at a time, sizes around the eight
// bytes a refill loads, and an uneven mix.
const std::vector<std::vector<std::size_t>> piece_patterns = {
    {1U << 20}, {1}, {2}, {3}, {7}, {8}, {9}, {13, 1, 64, 5, 4096, 2}};

void expect_decoded(const bytes &stream, const bytes &output, std::uint32_t max_distance, const std::string &what) {
  const inflated z = inflate_bytewise(stream);
  ASSERT_EQ(z.rc, Z_STREAM_END) << what;
  ASSERT_EQ(z.out, output.size()) << what;
  for (const auto &pieces : piece_patterns) {
    const inflate_result r = scan_in_pieces(stream, pieces);
    const std::string where = what + ", pieces of " + std::to_string(pieces[0]);
    ASSERT_TRUE(r.vouched) << where;
    EXPECT_EQ(r.compressed, stream.size()) << where;
    EXPECT_EQ(r.compressed, z.in) << where;
    EXPECT_EQ(r.uncompressed, output.size()) << where;
    EXPECT_EQ(r.adler, static_cast<std::uint32_t>(adler32(1, output.data(), static_cast<uInt>(output.size()))))
        << where;
    EXPECT_EQ(r.max_distance, max_distance) << where;
  }
}

TEST(DecoderFastPaths, OverlappingMatchesCopyTheirOwnOutput) {
  // Distances 1 to 17 over distinct bytes, each with lengths around the
  // eight-byte steps; then the same after a run of literals long enough
  // that the matches come in the middle of the fast path.
  for (const std::uint32_t lead : {0U, 3000U}) {
    fixed_writer f;
    f.begin_fixed(true);
    for (std::uint32_t i = 0; i < lead; ++i) f.literal(static_cast<std::uint8_t>(i * 7 + 1));
    for (std::uint32_t d = 1; d <= 17; ++d) {
      for (std::uint32_t i = 0; i < d; ++i) f.literal(static_cast<std::uint8_t>(200 + 3 * i + d));
      for (const std::uint32_t len : {3U, 4U, 7U, 8U, 9U, 15U, 16U, 17U, 23U, 258U}) f.match(len, d);
    }
    f.end_block();
    expect_decoded(f.finish(), f.output(), 17, "lead " + std::to_string(lead));
  }
}

TEST(DecoderFastPaths, FarthestDistanceAndWindowSlides) {
  // 32768 bytes back, first from the data's start, then again after the
  // window has slid more than once; literals of 8 and 9 bits mixed.
  fixed_writer f;
  f.begin_fixed(true);
  for (std::uint32_t i = 0; i < 32768; ++i) f.literal(static_cast<std::uint8_t>((i * 2654435761U) >> 24));
  f.match(258, 32768);
  for (int round = 0; round < 1400; ++round) {
    f.match(258, 32768);
    f.match(100 + static_cast<std::uint32_t>(round % 150), 1 + static_cast<std::uint32_t>(round * 23) % 32768);
    f.literal(static_cast<std::uint8_t>(round));
  }
  f.match(258, 32768);
  f.end_block();
  ASSERT_GT(f.output().size(), 2U * (32768 + 131072)); // slides at least twice
  expect_decoded(f.finish(), f.output(), 32768, "far");
}

TEST(DecoderFastPaths, StoredBlocksAcrossPiecesAndCodedData) {
  // Stored blocks between fixed ones (so some start with bytes still in the
  // bit buffer), one of the largest size, one empty; then a zlib stream of
  // varied data larger than the decoder's input buffer, whose dynamic
  // blocks cross every piece boundary.
  fixed_writer f;
  f.begin_fixed(false);
  for (int i = 0; i < 5; ++i) f.literal(static_cast<std::uint8_t>(i + 150));
  f.end_block();
  f.stored(random_bytes(65535, 5));
  f.stored({});
  f.begin_fixed(false);
  f.literal(9);
  f.match(30, 1);
  f.end_block();
  f.stored(random_bytes(3, 6), false);
  f.begin_fixed(true);
  f.match(258, 65535 / 2);
  f.end_block();
  expect_decoded(f.finish(), f.output(), 65535 / 2, "stored");

  bytes varied = random_bytes(300000, 11, true);
  for (std::size_t i = 0; i + 40 < varied.size(); i += 97) std::copy_n(varied.begin() + static_cast<long>(i / 2), 40, varied.begin() + static_cast<long>(i));
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE}) {
    const bytes stream = testutil::deflate(varied, 6, 15, strategy);
    ASSERT_GT(stream.size(), 65536U);
    const inflated z = inflate_bytewise(stream);
    ASSERT_EQ(z.rc, Z_STREAM_END);
    for (const auto &pieces : piece_patterns) {
      const inflate_result r = scan_in_pieces(stream, pieces);
      ASSERT_TRUE(r.vouched) << strategy << " " << pieces[0];
      EXPECT_EQ(r.compressed, stream.size());
      EXPECT_EQ(r.uncompressed, varied.size());
      EXPECT_EQ(r.adler, static_cast<std::uint32_t>(adler32(1, varied.data(), static_cast<uInt>(varied.size()))));
    }
  }
}

TEST(DecoderFastPaths, CutOrDamagedStreamsAreNotVouchedFor) {
  // The same streams cut short at every place near their end, or with
  // the last byte of a match's output wrong in the check: never vouched
  // for, whatever the pieces.
  fixed_writer f;
  f.begin_fixed(true);
  for (std::uint32_t i = 0; i < 5000; ++i) f.literal(static_cast<std::uint8_t>(i * 31));
  f.match(258, 3);
  f.match(11, 7);
  f.end_block();
  const bytes stream = f.finish();
  for (const auto &pieces : piece_patterns) {
    for (std::size_t cut = 1; cut <= 12; ++cut)
      EXPECT_FALSE(scan_in_pieces(bytes(stream.begin(), stream.end() - static_cast<long>(cut)), pieces).vouched)
          << cut;
    bytes bad = stream;
    bad.back() ^= 0x01;
    EXPECT_FALSE(scan_in_pieces(bad, pieces).vouched);
  }
}

namespace {

// What zlib's inflate gives from the first n bytes of a stream (the
// header's window set to the widest): its output, and whether it ended,
// failed or ran out.
struct prefix_result {
  bytes out;
  int rc;
};

prefix_result zlib_prefix(const bytes &stream, std::size_t n) {
  bytes in(stream.begin(), stream.begin() + static_cast<long>(n));
  if (!in.empty()) in[0] = static_cast<std::uint8_t>(0x70 | (in[0] & 0x0F));
  if (in.size() >= 2) in[1] = static_cast<std::uint8_t>((in[1] & 0xE0) + 0x1F - ((in[0] << 8) + (in[1] & 0xE0)) % 0x1F);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  prefix_result r{{}, Z_OK};
  std::uint8_t out[4096];
  z.next_in = in.data();
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    r.rc = inflate(&z, Z_SYNC_FLUSH);
    r.out.insert(r.out.end(), out, out + (sizeof out - z.avail_out));
    if (r.rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return r;
}

struct collected {
  bytes out;
  std::size_t at_mark = 0;
  bool marked = false;
  static void write(void *context, const std::uint8_t *b, std::size_t n) {
    static_cast<collected *>(context)->out.insert(static_cast<collected *>(context)->out.end(), b, b + n);
  }
  static void mark(void *context) {
    collected *c = static_cast<collected *>(context);
    c->marked = true;
    c->at_mark = c->out.size();
  }
};

inflate_decoded decode_in_pieces(const bytes &stream, std::size_t n, const std::vector<std::size_t> &pieces,
                                 collected *c, std::uint64_t mark_at = ~std::uint64_t{0}) {
  const bytes prefix(stream.begin(), stream.begin() + static_cast<long>(n));
  piece_source s{&prefix, 0, pieces, 0};
  const inflate_sink sink{collected::write, mark_at == ~std::uint64_t{0} ? nullptr : collected::mark, c, mark_at};
  return inflate_decode(test_decoder(), {piece_source::read, &s}, sink);
}

} // namespace

TEST(DecoderToSink, PrefixesGiveWhatZlibGivesAndTheMarkStandsForACut) {
  // A stream of literals, matches, stored and dynamic blocks: every prefix
  // (a sample of them) gives the bytes zlib's inflate gives from it, ends
  // "cut" having taken all of it, and the whole stream ends "end"; a mark
  // at a byte sees what the prefix ending there gives.
  bytes data = random_bytes(90000, 21, true);
  for (std::size_t i = 0; i + 60 < data.size(); i += 131) std::copy_n(data.begin() + static_cast<long>(i / 3), 60, data.begin() + static_cast<long>(i));
  const bytes stream = testutil::deflate(data, 6, 15, Z_DEFAULT_STRATEGY);
  for (const auto &pieces : {piece_patterns[0], piece_patterns[3], piece_patterns.back()}) {
    collected whole;
    const inflate_decoded all = decode_in_pieces(stream, stream.size(), pieces, &whole);
    EXPECT_EQ(all.stop, inflate_stop::end);
    EXPECT_EQ(all.taken, stream.size());
    EXPECT_EQ(whole.out, data);
    for (std::size_t n = 0; n < stream.size(); n += 997) {
      const std::string where = "prefix " + std::to_string(n) + ", pieces of " + std::to_string(pieces[0]);
      collected part;
      const inflate_decoded d = decode_in_pieces(stream, n, pieces, &part);
      EXPECT_EQ(d.stop, inflate_stop::cut) << where;
      EXPECT_EQ(d.taken, n) << where;
      const prefix_result z = zlib_prefix(stream, n);
      EXPECT_EQ(part.out, z.out) << where;
      collected marked;
      (void)decode_in_pieces(stream, stream.size(), pieces, &marked, n);
      EXPECT_TRUE(marked.marked) << where;
      EXPECT_EQ(marked.at_mark, part.out.size()) << where;
    }
  }
}

TEST(DecoderToSink, DamageEndsTheDecodeWhereZlibStops) {
  const bytes data = random_bytes(20000, 22, true);
  const bytes stream = testutil::deflate(data, 6, 15, Z_DEFAULT_STRATEGY);
  // A wrong check value: every byte given, "check".
  bytes wrong = stream;
  wrong.back() ^= 1;
  collected c;
  inflate_decoded d = decode_in_pieces(wrong, wrong.size(), piece_patterns[0], &c);
  EXPECT_EQ(d.stop, inflate_stop::check);
  EXPECT_EQ(d.taken, wrong.size());
  EXPECT_EQ(c.out, data);
  // A reserved block type in the first block: "invalid", nothing written,
  // as zlib fails there too.
  bytes bad = stream;
  bad[2] = static_cast<std::uint8_t>(bad[2] | 0x06); // BTYPE 11
  collected b;
  d = decode_in_pieces(bad, bad.size(), piece_patterns[0], &b);
  EXPECT_EQ(d.stop, inflate_stop::invalid);
  EXPECT_TRUE(b.out.empty());
  EXPECT_EQ(zlib_prefix(bad, bad.size()).rc, Z_DATA_ERROR);
}

namespace {

// A complete code of random shape for n symbols: leaves of a code tree
// split until there are n of them, some down to 15 bits in chains, so
// that the longest codes are 15 bits under several different first bits.
std::vector<int> random_code_lengths(int n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<int> leaves{0};
  // A leaf split again and again down to 15 bits, while the symbols last.
  const auto chain = [&leaves, n](std::size_t at) {
    while (leaves[at] < 15 && static_cast<int>(leaves.size()) < n) {
      ++leaves[at];
      leaves.push_back(leaves[at]);
    }
  };
  chain(0);
  while (static_cast<int>(leaves.size()) < n) {
    const std::size_t pick = gen() % leaves.size();
    if (leaves[pick] == 15) continue;
    if (gen() % 4 == 0 && n - static_cast<int>(leaves.size()) >= 15 - leaves[pick]) {
      chain(pick);
    } else {
      ++leaves[pick];
      leaves.push_back(leaves[pick]);
    }
  }
  std::shuffle(leaves.begin(), leaves.end(), gen);
  return leaves;
}

// Canonical codes of the lengths, most significant bit first.
std::vector<unsigned> canonical_codes(const std::vector<int> &lengths) {
  int count[16] = {};
  for (int l : lengths) ++count[l];
  count[0] = 0;
  unsigned next[16] = {};
  for (int l = 1, code = 0; l < 16; ++l) next[l] = static_cast<unsigned>(code = (code + count[l - 1]) << 1);
  std::vector<unsigned> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

// A zlib stream of dynamic blocks with the given codes.
class dynamic_writer {
public:
  dynamic_writer(std::vector<int> litlen, std::vector<int> dist)
      : lit_(std::move(litlen)), dist_(std::move(dist)), lit_code_(canonical_codes(lit_)), dist_code_(canonical_codes(dist_)) {
    w_.bits(0x78, 8);
    w_.bits(0x01, 8); // 0x7801: deflate, 32 KiB, check bits right
  }
  // The block's header: the code lengths sent with a code length code of
  // 4 bits for each of the lengths 0 to 15.
  void begin(bool last) {
    w_.bits(last ? 1 : 0, 1);
    w_.bits(2, 2);
    w_.bits(static_cast<unsigned>(lit_.size() - 257), 5);
    w_.bits(static_cast<unsigned>(dist_.size() - 1), 5);
    w_.bits(19 - 4, 4);
    static constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int s : order) w_.bits(s < 16 ? 4 : 0, 3);
    for (int l : lit_) w_.code(static_cast<unsigned>(l), 4);
    for (int l : dist_) w_.code(static_cast<unsigned>(l), 4);
  }
  void literal(std::uint8_t v) {
    w_.code(lit_code_[v], lit_[v]);
    out_.push_back(v);
  }
  void match(std::uint32_t length, std::uint32_t distance) {
    int li = 0;
    while (li + 1 < 29 && length_bases[li + 1] <= length) ++li;
    w_.code(lit_code_[257 + li], lit_[257 + li]);
    w_.bits(length - length_bases[li], length_extras[li]);
    int di = 0;
    while (di + 1 < 30 && distance_bases[di + 1] <= distance) ++di;
    w_.code(dist_code_[di], dist_[di]);
    w_.bits(distance - distance_bases[di], distance_extras[di]);
    for (std::uint32_t i = 0; i < length; ++i) out_.push_back(out_[out_.size() - distance]);
  }
  void end_block() { w_.code(lit_code_[256], lit_[256]); }
  bytes finish() {
    bytes s = w_.take();
    const std::uint32_t a = static_cast<std::uint32_t>(adler32(1, out_.data(), static_cast<uInt>(out_.size())));
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
    return s;
  }
  const bytes &output() const { return out_; }

private:
  static constexpr std::uint32_t length_bases[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr int length_extras[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static constexpr std::uint32_t distance_bases[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                                       33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static constexpr int distance_extras[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  std::vector<int> lit_, dist_;
  std::vector<unsigned> lit_code_, dist_code_;
  bit_writer w_;
  bytes out_;
};

// A stream of two dynamic blocks of random codes with 15-bit codes, of
// random literals and matches (distances 32768 among them once the data
// is long enough, after the window has slid): its expected output in out,
// its largest distance in max_distance.
bytes long_codes_stream(std::uint32_t seed, bytes &out, std::uint32_t &max_distance) {
  std::mt19937 gen(seed);
  bytes s;
  max_distance = 0;
  std::vector<int> lit = random_code_lengths(286, seed), dist = random_code_lengths(30, seed + 1);
  EXPECT_EQ(*std::max_element(lit.begin(), lit.end()), 15);
  EXPECT_EQ(*std::max_element(dist.begin(), dist.end()), 15);
  dynamic_writer w(lit, dist);
  for (int block = 0; block < 2; ++block) {
    w.begin(block == 1);
    for (int i = 0; i < 60000; ++i) {
      const std::size_t have = w.output().size();
      if (have == 0 || gen() % 3 != 0) {
        w.literal(static_cast<std::uint8_t>(gen()));
        continue;
      }
      const std::uint32_t length = gen() % 8 == 0 ? 3 + gen() % 256 : 3 + gen() % 12;
      std::uint32_t distance = 1 + static_cast<std::uint32_t>(gen() % std::min<std::size_t>(have, 32768));
      if (have >= 200000 && gen() % 50 == 0) distance = 32768;
      w.match(length, distance);
      max_distance = std::max(max_distance, distance);
    }
    w.end_block();
  }
  out = w.output();
  EXPECT_GT(out.size(), 2U * (32768 + 131072));
  EXPECT_EQ(max_distance, 32768U);
  return w.finish();
}

} // namespace

TEST(DecoderFastPaths, LongestCodesUnderManyPrefixes) {
  // Codes of up to 15 bits for literals, lengths and distances alike, in
  // the tables' second level, read across every piece pattern.
  for (const std::uint32_t seed : {1U, 2U, 3U}) {
    bytes out;
    std::uint32_t max_distance = 0;
    const bytes stream = long_codes_stream(seed, out, max_distance);
    expect_decoded(stream, out, max_distance, "seed " + std::to_string(seed));
  }
}

TEST(DecoderFastPaths, CodesEndingAtEveryBitOfARefill) {
  // The same symbols shifted by 0 to 63 bits (a 9-bit literal for each bit
  // more), so that each code, length, distance and extra bits end at each
  // place of the 64-bit buffer, with and without refills between them.
  for (std::uint32_t shift = 0; shift < 64; ++shift) {
    fixed_writer f;
    f.begin_fixed(true);
    for (std::uint32_t i = 0; i < shift; ++i) f.literal(static_cast<std::uint8_t>(144 + i));
    for (std::uint32_t i = 0; i < 40; ++i) {
      f.literal(static_cast<std::uint8_t>(i * 37));
      f.literal(static_cast<std::uint8_t>(200 + i % 50));
      f.match(3 + i * 7 % 256, 1 + i * 13 % static_cast<std::uint32_t>(shift + 2 * i + 1));
      f.literal(static_cast<std::uint8_t>(i));
    }
    f.end_block();
    std::uint32_t max_distance = 0;
    for (std::uint32_t i = 0; i < 40; ++i) max_distance = std::max(max_distance, 1 + i * 13 % (shift + 2 * i + 1));
    expect_decoded(f.finish(), f.output(), max_distance, "shift " + std::to_string(shift));
  }
}

TEST(DecoderFastPaths, StoredBlocksAtEveryAlignment) {
  // A stored block after 0 to 63 bits of coded data (so that it starts
  // with 0 to 7 whole bytes still in the bit buffer and at every bit
  // before its byte boundary), of lengths around the buffer's eight bytes,
  // then a match reaching back into it.
  for (std::uint32_t shift = 0; shift < 64; ++shift) {
    for (const std::size_t n : {0U, 1U, 5U, 7U, 8U, 9U, 15U, 300U}) {
      fixed_writer f;
      f.begin_fixed(false);
      for (std::uint32_t i = 0; i < shift; ++i) f.literal(static_cast<std::uint8_t>(144 + i));
      f.end_block();
      f.stored(random_bytes(n, static_cast<std::uint32_t>(shift * 1000 + n)), false);
      f.begin_fixed(true);
      f.literal(1);
      f.match(10, static_cast<std::uint32_t>(n + 1));
      f.end_block();
      expect_decoded(f.finish(), f.output(), static_cast<std::uint32_t>(n + 1),
                     "shift " + std::to_string(shift) + ", stored " + std::to_string(n));
    }
  }
}

TEST(DecoderFastPaths, StreamsCutInsideACode) {
  // The stream of long codes cut at every byte of its last 64 and at a
  // sample of places before: never vouched for; the decode to a sink gives
  // what zlib's inflate gives from the same bytes.
  bytes out;
  std::uint32_t max_distance = 0;
  const bytes stream = long_codes_stream(7, out, max_distance);
  std::vector<std::size_t> cuts;
  for (std::size_t n = 2; n < stream.size() - 64; n += 4999) cuts.push_back(n);
  for (std::size_t n = stream.size() - 64; n < stream.size(); ++n) cuts.push_back(n);
  for (const std::size_t n : cuts) {
    const bytes cut(stream.begin(), stream.begin() + static_cast<long>(n));
    EXPECT_FALSE(scan_in_pieces(cut, piece_patterns[0]).vouched) << n;
    EXPECT_FALSE(scan_in_pieces(cut, piece_patterns.back()).vouched) << n;
    collected part;
    const inflate_decoded d = decode_in_pieces(stream, n, piece_patterns.back(), &part);
    EXPECT_EQ(d.stop, inflate_stop::cut) << n;
    EXPECT_EQ(part.out, zlib_prefix(stream, n).out) << n;
  }
}
