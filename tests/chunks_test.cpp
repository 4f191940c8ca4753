// Tests of the chunk stream and the decoder feed: reading chunks with their
// CRCs, finding lost chunk boundaries, stripping by level, the IHDR check
// and image size, the IDAT length list and the re-cutting of the IDAT run,
// and the bytes handed to libpng and written to the output.
#include <gtest/gtest.h>

#include "stream/chunks.h"
#include "decode/feed.h"
#include "input/idatrun.h"
#include "input/view.h"
#include "stream/idat.h"
#include "base/records.h"
#include "decode/harness.h"
#include "run/options.h"
#include "output/outputs.h"
#include "run/run.h"
#include "testutil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testutil::bytes;
using testutil::concat;
using testutil::lines;
using testutil::read_file;
using testutil::scratch_dir;
using testutil::write_file;

testutil::run_result quillon(std::vector<std::string> args) {
  args.insert(args.begin(), QUILLON_BIN);
  return testutil::run(args);
}

bytes str_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// The bytes of a literal, embedded NULs included.
template <std::size_t N> bytes lit(const char (&s)[N]) { return bytes(s, s + N - 1); }

// A PNG stream from its chunks.
bytes png_of(const std::vector<bytes> &chunks) {
  bytes out = testutil::png_signature;
  for (const auto &c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8, std::uint8_t color = 0,
           std::uint8_t interlace = 0) {
  return testutil::chunk("IHDR", testutil::ihdr_data(width, height, depth, color, interlace));
}

bytes iend() { return testutil::chunk("IEND", {}); }

// IDAT chunks holding consecutive pieces of data of the given lengths,
// which must add up to the data's size.
std::vector<bytes> idat_pieces(const bytes &data, const std::vector<std::uint32_t> &lengths) {
  std::vector<bytes> out;
  std::size_t at = 0;
  for (std::uint32_t n : lengths) {
    out.push_back(
        testutil::chunk("IDAT", bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n))));
    at += n;
  }
  EXPECT_EQ(at, data.size()) << "IDAT lengths do not cover the data";
  return out;
}

// The zero-filtered rows of an 8-bit greyscale image; noisy pixels do not
// compress, so the stream is about as long as the rows.
bytes grey_rows(std::uint32_t width, std::uint32_t height, bool noisy) {
  bytes raw;
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      raw.push_back(noisy ? static_cast<std::uint8_t>(seed >> 16) : static_cast<std::uint8_t>(x * 3 + y));
    }
  }
  return raw;
}

// A greyscale image whose stream is a single stored block: 11 bytes of
// zlib and deflate framing plus width + 1, so its length is chosen exactly.
bytes stored_stream(std::uint32_t width) {
  bytes z = testutil::deflate(grey_rows(width, 1, false), 0);
  EXPECT_EQ(z.size(), width + 12u);
  return z;
}

// The chunks of a stream, with types and lengths, and editing helpers.
std::vector<std::string> types_of(const bytes &png) {
  std::vector<std::string> t;
  for (const auto &c : testutil::chunks_of(png)) t.push_back(c.type);
  return t;
}

std::vector<std::uint32_t> idat_lengths(const bytes &png) {
  std::vector<std::uint32_t> l;
  for (const auto &c : testutil::chunks_of(png))
    if (c.type == "IDAT") l.push_back(c.length);
  return l;
}

bytes idat_data(const bytes &png) {
  bytes d;
  for (const auto &c : testutil::chunks_of(png))
    if (c.type == "IDAT")
      d.insert(d.end(), png.begin() + static_cast<long>(c.offset + 8),
               png.begin() + static_cast<long>(c.offset + 8 + c.length));
  return d;
}

// Whether the stream parses to its end and every chunk's CRC is right.
bool well_formed(const bytes &png) {
  const auto cs = testutil::chunks_of(png);
  if (cs.empty()) return false;
  const auto &last = cs.back();
  if (last.type != "IEND" || last.offset + 12 + last.length != png.size()) return false;
  for (const auto &c : cs) {
    const bytes data(png.begin() + static_cast<long>(c.offset + 8),
                     png.begin() + static_cast<long>(c.offset + 8 + c.length));
    if (testutil::crc32_of(c.type, data) != testutil::get32(png, c.offset + 8 + c.length)) return false;
  }
  return true;
}

// The index of the n-th chunk of a type.
std::size_t find_chunk(const bytes &png, const std::string &type, int nth = 0) {
  const auto cs = testutil::chunks_of(png);
  for (std::size_t i = 0; i < cs.size(); ++i)
    if (cs[i].type == type && nth-- == 0) return i;
  ADD_FAILURE() << "no chunk " << type;
  return 0;
}

bytes without_chunk(const bytes &png, std::size_t index) {
  const auto c = testutil::chunks_of(png).at(index);
  bytes out = png;
  out.erase(out.begin() + static_cast<long>(c.offset), out.begin() + static_cast<long>(c.offset + 12 + c.length));
  return out;
}

void set32(bytes &png, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) png.at(at + i) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A message as one field of a report line: graphic characters as they
// are, white space as "_", anything else as a backslash and octal digits.
std::string field(const std::string &s) {
  std::string r;
  for (unsigned char c : s) {
    if (c >= 0x21 && c <= 0x7E) {
      r += static_cast<char>(c);
    } else if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) {
      r += '_';
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\%.3o", unsigned{c});
      r += b;
    }
  }
  return r;
}

// The ERR line of a file abandoned with both errno fields 0.
std::string err_line(const std::string &type, int status, const std::string &code, const std::string &message,
                     const std::string &file) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%.2x", static_cast<unsigned>(status));
  const std::string no_error = field(std::strerror(0));
  return type + " ERR " + hex + " " + code + " " + no_error + " " + no_error + " " + field(message) + " " + file;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool has_line(const std::string &text, const std::string &line) {
  const auto ls = lines(text);
  return std::find(ls.begin(), ls.end(), line) != ls.end();
}

testutil::image decoded(const std::string &path) {
  testutil::image img;
  EXPECT_TRUE(testutil::decode_png(path, img)) << path;
  return img;
}

std::string corpus_root() { return fs::canonical(testutil::corpus("")).string(); }

std::vector<std::string> sorted_pngs(const std::string &dir, bool skip_x) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".png") continue;
    if (skip_x && name[0] == 'x') continue;
    out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Valid files

TEST(ValidFiles, EveryCorpusFileIsReadToItsEndAndCopiedUnchanged) {
  const std::string root = corpus_root();
  std::vector<std::string> files = sorted_pngs(root + "/pngsuite", true);
  for (const char *dir : {"/random", "/real"}) {
    const auto more = sorted_pngs(root + dir, false);
    files.insert(files.end(), more.begin(), more.end());
  }
  ASSERT_GT(files.size(), 3000u);

  // The outputs go below a prefix in the scratch directory, mirroring the
  // corpus directories, so no output name can point into the corpus.
  scratch_dir dir;
  const std::string prefix = dir / "out";
  for (const char *sub : {"/pngsuite", "/random", "/real"}) fs::create_directories(prefix + root + sub);

  const std::size_t batch = 500;
  for (std::size_t start = 0; start < files.size(); start += batch) {
    const std::size_t end = std::min(files.size(), start + batch);
    std::vector<std::string> args = {"-q", "--prefix=" + prefix};
    args.insert(args.end(), files.begin() + static_cast<long>(start), files.begin() + static_cast<long>(end));
    const auto r = quillon(args);
    EXPECT_EQ(r.status, 0) << "files " << files[start] << " to " << files[end - 1] << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << "no file may be abandoned";
    for (std::size_t i = start; i < end; ++i)
      EXPECT_TRUE(read_file(prefix + files[i]) == read_file(files[i])) << files[i];
  }
}

// The frames of an animation after the image data (fdAT chunks) are
// checked: a good animation is good, with a summary line for each frame; a
// frame's stream broken under a good CRC is a fault of the animation (0x04)
// that leaves the still image readable and the file copied unchanged.
TEST(ValidFiles, AnAnimationsFramesAfterTheImageDataAreChecked) {
  scratch_dir dir;
  struct animation_case {
    const char *label;
    bytes input;
    std::string verdict; // after "NAME: "
    std::uint32_t frames;
    int status;
  };
  const animation_case cases[] = {
      {"three frames", testutil::tiny_apng(3), "good", 3, 0},
      {"a frame's stream broken under a good CRC", testutil::tiny_apng(3, true),
       "repaired: animation: unusable zlib stream in frame 2", 3, 4},
      {"two frames", testutil::tiny_apng(2), "good", 2, 0},
      {"the image data the only frame", testutil::tiny_apng(1), "good", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, c.input);
    std::filesystem::remove(out);
    const auto r = quillon({"-e", "--verdict", "--out=" + out, in});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(in + ": " + c.verdict + "\n"), std::string::npos)
        << r.out;
    std::size_t lines = 0;
    for (std::size_t at = r.out.find("fdAT "); at != std::string::npos; at = r.out.find("fdAT ", at + 1)) ++lines;
    EXPECT_EQ(lines, c.frames - 1) << r.out;
    EXPECT_EQ(read_file(out), c.input);
    const auto json = quillon({"--json", in});
    EXPECT_NE(json.out.find("\"problems\": [{\"kind\": \"animation\", \"chunk\": \"acTL\", \"offset\": 33, \"frames\": " +
                            std::to_string(c.frames) + ", \"unchecked_frames\": 0}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(c.status == 0 ? "\"verdict\": \"good\"" : "\"verdict\": \"repairable\""), std::string::npos);
  }
}

TEST(ValidFiles, ZeroLengthIdatChunksAreCarriedUnchanged) {
  const bytes z = stored_stream(138); // 150 bytes
  scratch_dir dir;
  const std::vector<std::vector<std::uint32_t>> layouts = {{0, 150}, {0, 0, 70, 0, 80}, {70, 0, 0, 80}};
  for (const auto &layout : layouts) {
    std::vector<bytes> chunks = {ihdr(138, 1)};
    for (auto &c : idat_pieces(z, layout)) chunks.push_back(c);
    chunks.push_back(iend());
    const bytes png = png_of(chunks);
    write_file(dir / "in.png", png);
    const auto r = quillon({"--out=" + (dir / "out.png"), dir / "in.png"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(dir / "out.png") == png) << "layout of " << layout.size() << " chunks";
  }
}

// ---------------------------------------------------------------------------
// CRC errors

struct crc_case {
  const char *file; // in the corpus
  const char *type;
  int nth;
};

TEST(BadCrc, ChunkIsKeptWithItsCrcCorrected_OrStrippedWhenAncillary_OrStopsWhenCritical) {
  const crc_case cases[] = {
      {"pngsuite/tbbn0g04.png", "IHDR", 0}, {"pngsuite/tbbn0g04.png", "gAMA", 0}, {"pngsuite/tbbn0g04.png", "bKGD", 0},
      {"pngsuite/tbbn0g04.png", "IDAT", 0}, {"pngsuite/tbbn0g04.png", "IEND", 0}, {"pngsuite/oi4n0g16.png", "IDAT", 2},
      {"pngsuite/ctzn0g04.png", "zTXt", 1}, {"pngsuite/tbbn3p08.png", "PLTE", 0},
  };
  scratch_dir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.type + " #" + std::to_string(c.nth));
    const bytes good = read_file(testutil::corpus(c.file));
    const std::size_t index = find_chunk(good, c.type, c.nth);
    const auto view = testutil::chunks_of(good).at(index);
    bytes bad = good;
    bad.at(view.offset + 8 + view.length + 3) ^= 0x01;
    const std::string in = dir / "bad.png", out = dir / "out.png";
    write_file(in, bad);
    write_file(dir / "good.png", good);
    const auto reference = quillon({dir / "good.png"});

    // Kept: the output carries the right CRC, nothing else changes.
    auto r = quillon({"--out=" + out, in});
    EXPECT_EQ(r.status, CRC_ERROR) << r.out << r.err;
    EXPECT_TRUE(read_file(out) == good);
    std::string expected_out = reference.out;
    for (std::size_t p; (p = expected_out.find(dir / "good.png")) != std::string::npos;)
      expected_out.replace(p, (dir / "good.png").size(), in);
    EXPECT_EQ(r.out, expected_out);

    // Only --strip=crc itself removes chunks for their CRC.
    r = quillon({"--strip=unsafe", "--out=" + out, in});
    EXPECT_EQ(r.status, CRC_ERROR) << r.out << r.err;
    EXPECT_TRUE(read_file(out) == good);

    // --strip=crc: an ancillary chunk goes, a critical one stops the file.
    const bool critical = c.type[0] >= 'A' && c.type[0] <= 'Z';
    r = quillon({"--strip=crc", "--out=" + out, in, dir / "good.png"});
    const auto out_lines = lines(r.out);
    const auto ref_lines = lines(reference.out);
    if (critical) {
      EXPECT_EQ(r.status, CRC_ERROR | FILE_ERROR) << r.out << r.err;
      const std::string err = err_line(c.type, CRC_ERROR, "read", "bad CRC in critical chunk", in);
      ASSERT_GE(out_lines.size(), ref_lines.size() + 1);
      EXPECT_EQ(out_lines[out_lines.size() - ref_lines.size() - 1], err);
      EXPECT_EQ(std::count_if(out_lines.begin(), out_lines.end(),
                              [](const std::string &l) { return l.find(" ERR ") != std::string::npos; }),
                1);
    } else {
      EXPECT_EQ(r.status, CRC_ERROR) << r.out << r.err;
      EXPECT_TRUE(read_file(out) == without_chunk(good, index));
    }
    // The next file on the command line is read as usual.
    ASSERT_GE(out_lines.size(), ref_lines.size());
    EXPECT_TRUE(std::equal(ref_lines.begin(), ref_lines.end(), out_lines.end() - static_cast<long>(ref_lines.size())));
  }
}

// ---------------------------------------------------------------------------
// Wrong chunk lengths and resynchronisation

// A chunk whose data hold, after a prefix, the CRC of its type and that
// prefix, followed by bytes that do not form a chunk header: the search
// must reject that match and still find the true end, which lies within
// the 8 bytes it read ahead.
bytes false_match_chunk() {
  const bytes prefix = str_bytes("private data");
  bytes data = prefix;
  testutil::put32(data, testutil::crc32_of("prVt", prefix));
  data.push_back(0x01);
  data.push_back(0x02);
  return testutil::chunk("prVt", data);
}

struct length_case {
  const char *name;
  bytes good;
  std::string type;
  int nth;
  std::uint32_t length; // recorded in place of the true one
  int status;
};

TEST(WrongLength, ChunkIsFoundAgainAndHandedOnWithItsTrueLength) {
  const bytes tbbn = read_file(testutil::corpus("pngsuite/tbbn0g04.png"));
  const bytes ctzn = read_file(testutil::corpus("pngsuite/ctzn0g04.png"));
  const bytes oi4 = read_file(testutil::corpus("pngsuite/oi4n0g16.png"));
  const bytes prvt = testutil::tiny_png(5, 4, {false_match_chunk()});
  const length_case cases[] = {
      {"tEXt too short", ctzn, "tEXt", 1, 40, STREAM_ERROR},
      {"tEXt too long", ctzn, "tEXt", 0, 17, STREAM_ERROR},
      {"zTXt too short", ctzn, "zTXt", 1, 100, STREAM_ERROR},
      {"gAMA recorded as 0", tbbn, "gAMA", 0, 0, STREAM_ERROR},
      {"bKGD too long", tbbn, "bKGD", 0, 5, STREAM_ERROR},
      {"IDAT too short", tbbn, "IDAT", 0, 300, STREAM_ERROR},
      {"IDAT too long", tbbn, "IDAT", 0, 330, STREAM_ERROR},
      {"IDAT too long, reading into the end of the file", tbbn, "IDAT", 0, 333, STREAM_ERROR | TRUNCATED},
      {"inner IDAT of a run too short", oi4, "IDAT", 1, 29, STREAM_ERROR},
      {"inner IDAT of a run too long", oi4, "IDAT", 1, 40, STREAM_ERROR},
      {"last IDAT of a run too long", oi4, "IDAT", 3, 31, STREAM_ERROR},
      // The read runs into the end of the file before the search starts.
      {"IDAT far too long", tbbn, "IDAT", 0, 0x7FFFFF00, STREAM_ERROR | TRUNCATED},
      {"IEND not 0", tbbn, "IEND", 0, 4, STREAM_ERROR | TRUNCATED},
      {"gAMA of the largest length", tbbn, "gAMA", 0, 0x7FFFFFFF, STREAM_ERROR | TRUNCATED},
      {"CRC match before the true end", prvt, "prVt", 0, 12, STREAM_ERROR},
  };
  scratch_dir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t index = find_chunk(c.good, c.type, c.nth);
    bytes bad = c.good;
    set32(bad, testutil::chunks_of(c.good).at(index).offset, c.length);
    const std::string in = dir / "bad.png", out = dir / "out.png";
    write_file(in, bad);
    const auto r = quillon({"-v", "--out=" + out, in});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(read_file(out) == c.good);
    EXPECT_TRUE(has_line(r.err, " SYNC " + c.type)) << r.err;
    EXPECT_EQ(r.out.find(" ERR "), std::string::npos) << r.out;
  }
}

TEST(WrongLength, LengthsThatAreNotRepaired) {
  // A chunk whose stored CRC is wrong while the next header is sound is
  // not searched; one whose data run into the end of the file with no CRC
  // match is abandoned.
  scratch_dir dir;
  bytes png = testutil::tiny_png(4, 4, {testutil::chunk("tEXt", lit("Title\0x"))});
  const auto text = testutil::chunks_of(png).at(1);
  bytes bad_crc = png;
  bad_crc.at(text.offset + 8 + text.length) ^= 0x80;
  write_file(dir / "crc.png", bad_crc);
  auto r = quillon({"-v", dir / "crc.png"});
  EXPECT_EQ(r.status, CRC_ERROR);
  EXPECT_EQ(r.err.find("SYNC"), std::string::npos) << r.err;

  bytes lost = png;
  set32(lost, text.offset, 5);
  lost.at(text.offset + 8 + text.length) ^= 0x80; // no length gives a CRC match
  write_file(dir / "lost.png", lost);
  r = quillon({dir / "lost.png"});
  EXPECT_EQ(r.status, STREAM_ERROR | TRUNCATED | FILE_ERROR);
  EXPECT_EQ(r.out, err_line("tEXt", STREAM_ERROR | TRUNCATED, "read", "damaged PNG stream", dir / "lost.png") + "\n");

  // A length above 2^31 - 1 makes the header read ahead impossible: the
  // chunk before it is searched, and no end of it is followed by a header
  // that could be right.
  bytes huge = png;
  set32(huge, text.offset, 0x80000000);
  write_file(dir / "huge.png", huge);
  r = quillon({dir / "huge.png"});
  EXPECT_EQ(r.status, STREAM_ERROR | TRUNCATED | FILE_ERROR);
  EXPECT_EQ(r.out, err_line("IHDR", STREAM_ERROR | TRUNCATED, "read", "damaged PNG stream", dir / "huge.png") + "\n");
}

// ---------------------------------------------------------------------------
// Strip levels

TEST(Strip, EachLevelRemovesExactlyItsChunks) {
  bytes profile(200, 0);
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>(i);
  bytes iccp = lit("icc\0\0");
  const bytes zprofile = testutil::deflate(profile);
  iccp.insert(iccp.end(), zprofile.begin(), zprofile.end());
  bytes pcal = lit("cal\0");
  for (std::uint32_t v : {0u, 255u}) testutil::put32(pcal, v);
  const bytes pcal_tail = lit("\0\2m\0\x30\0\x31");
  pcal.insert(pcal.end(), pcal_tail.begin(), pcal_tail.end());

  const std::vector<bytes> middle = {
      testutil::chunk("sBIT", {5}),
      testutil::chunk("gAMA", {0, 0, 0xB1, 0x8F}),
      testutil::chunk("cHRM", bytes(32, 1)),
      testutil::chunk("sRGB", {0}),
      testutil::chunk("iCCP", iccp),
      testutil::chunk("tRNS", {0, 7}),
      testutil::chunk("bKGD", {0, 9}),
      testutil::chunk("tEXt", lit("Title\0t")),
      testutil::chunk("pCAL", pcal),
      testutil::chunk("prVt", str_bytes("safe")),
      testutil::chunk("prVT", str_bytes("unsafe")),
  };
  const bytes png = testutil::tiny_png(6, 5, middle);
  scratch_dir dir;
  write_file(dir / "in.png", png);

  const std::vector<std::string> all = types_of(png);
  const std::map<std::string, std::set<std::string>> removed = {
      {"none", {}},
      {"crc", {}},
      {"unsafe", {"prVT"}},
      {"unused", {"prVT", "prVt", "tEXt", "pCAL"}},
      {"transform", {"prVT", "prVt", "tEXt", "pCAL", "bKGD"}},
      {"color", {"prVT", "prVt", "tEXt", "pCAL", "bKGD", "cHRM", "iCCP"}},
      {"all", {"prVT", "prVt", "tEXt", "pCAL", "bKGD", "cHRM", "iCCP", "gAMA", "sRGB"}},
  };
  for (const auto &[level, gone] : removed) {
    SCOPED_TRACE(level);
    const auto r = quillon({"--strip=" + level, "--out=" + (dir / "out.png"), dir / "in.png"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> expected;
    for (const auto &t : all)
      if (!gone.count(t)) expected.push_back(t);
    const bytes out = read_file(dir / "out.png");
    EXPECT_EQ(types_of(out), expected);
    EXPECT_TRUE(well_formed(out));
    // A chunk that stays is copied unchanged.
    bytes kept = png;
    for (std::size_t i = testutil::chunks_of(kept).size(); i-- > 0;)
      if (gone.count(testutil::chunks_of(kept)[i].type)) kept = without_chunk(kept, i);
    EXPECT_TRUE(out == kept);
  }
}

TEST(Strip, LevelOfEveryChunkType) {
  constexpr unsigned never = 7;
  const std::pair<const char *, unsigned> table[] = {
      {"IHDR", never},          {"PLTE", never},       {"IDAT", never},       {"IEND", never},
      {"ABCD", never},          {"ABCd", never},       {"sBIT", never},       {"tRNS", never},
      {"gAMA", SKIP_ALL},       {"sRGB", SKIP_ALL},    {"cHRM", SKIP_COLOR},  {"iCCP", SKIP_COLOR},
      {"bKGD", SKIP_TRANSFORM}, {"fRAc", SKIP_UNUSED}, {"gIFg", SKIP_UNUSED}, {"gIFt", SKIP_UNUSED},
      {"gIFx", SKIP_UNUSED},    {"hIST", SKIP_UNUSED}, {"iTXt", SKIP_UNUSED}, {"oFFs", SKIP_UNUSED},
      {"pCAL", SKIP_UNUSED},    {"pHYs", SKIP_UNUSED}, {"sCAL", SKIP_UNUSED}, {"sPLT", SKIP_UNUSED},
      {"sTER", SKIP_UNUSED},    {"tEXt", SKIP_UNUSED}, {"tIME", SKIP_UNUSED}, {"zTXt", SKIP_UNUSED},
      {"prVt", SKIP_UNUSED},    {"eXIf", SKIP_UNUSED}, {"prVT", SKIP_UNSAFE}, {"gAMa", SKIP_UNUSED},
      {"tEXT", SKIP_UNSAFE},
  };
  struct global g;
  global_init(&g);
  for (const auto &[name, level] : table) {
    const std::uint32_t type = testutil::get32(str_bytes(name), 0);
    for (unsigned skip = SKIP_NONE; skip <= SKIP_ALL; ++skip) {
      g.options.skip = skip & 7;
      EXPECT_EQ(skip_chunk_type(&g, type), skip >= level ? 1 : 0) << name << " at level " << skip;
    }
  }
  global_end(&g);
}

// ---------------------------------------------------------------------------
// Re-cutting the IDAT run

struct rechunk_case {
  const char *name;
  std::uint32_t width;                // of a one-row image with a stored stream; 0: a noisy 128 x 128 image
  std::uint32_t junk;                 // bytes after the end of the stream, in the IDAT data
  std::vector<std::uint32_t> lengths; // of the input IDAT chunks; 0xFFFFFFFF: the rest
  std::vector<std::string> options;
  std::vector<std::uint32_t> expected; // of the output IDAT chunks; 0xFFFFFFFF: the rest
  std::uint32_t every = 0;             // else: chunks of this length, the last one shorter
};

TEST(Rechunk, OutputIdatChunksHaveTheChosenLengthsAndTheSameData) {
  constexpr std::uint32_t rest = 0xFFFFFFFF;
  const rechunk_case cases[] = {
      {"30 50 70, max 100", 138, 0, {30, 50, 70}, {"--max=100"}, {100, 50}},
      {"0 50, max 100", 38, 0, {0, 50}, {"--max=100"}, {50}},
      {"input lengths kept", 0, 0, {8192, 8192, rest}, {}, {8192, 8192, rest}},
      {"--max: one chunk", 0, 0, {8192, 8192, rest}, {"--max"}, {rest}},
      {"--max=2147483647: one chunk", 138, 0, {30, 50, 70}, {"--max=2147483647"}, {150}},
      {"max 7", 138, 0, {150}, {"--max=7"}, {}, 7},
      {"max equal to the stream", 138, 0, {1, 149}, {"--max=150"}, {150}},
      {"max 1000 over a long run", 0, 0, {5000, 1, 1, 0, 7000, rest}, {"--max=1000"}, {}, 1000},
      {"--max=0 keeps the input lengths", 138, 0, {30, 0, 120}, {"--max=0"}, {30, 0, 120}},
      {"stream ends inside the second of three", 138, 40, {70, 90, 30}, {}, {70, 80}},
      {"stream ends inside the second of three, max 100", 138, 40, {70, 90, 30}, {"--max=100"}, {100, 50}},
  };
  scratch_dir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bytes z = c.width != 0 ? stored_stream(c.width) : testutil::deflate(grey_rows(128, 128, true));
    const bytes header = c.width != 0 ? ihdr(c.width, 1) : ihdr(128, 128);
    bytes data = z;
    for (std::uint32_t i = 0; i < c.junk; ++i) data.push_back(static_cast<std::uint8_t>('a' + i % 26));
    auto resolve = [](std::vector<std::uint32_t> l, std::size_t total) {
      std::size_t sum = 0;
      for (auto v : l)
        if (v != rest) sum += v;
      for (auto &v : l)
        if (v == rest) v = static_cast<std::uint32_t>(total - sum);
      return l;
    };
    std::vector<bytes> chunks = {header};
    for (auto &p : idat_pieces(data, resolve(c.lengths, data.size()))) chunks.push_back(p);
    chunks.push_back(iend());
    const bytes png = png_of(chunks);
    const bytes reference = png_of({header, testutil::chunk("IDAT", z), iend()});
    write_file(dir / "in.png", png);
    write_file(dir / "reference.png", reference);

    std::vector<std::string> args = c.options;
    args.push_back("--out=" + (dir / "out.png"));
    args.push_back(dir / "in.png");
    const auto r = quillon(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const bytes out = read_file(dir / "out.png");
    std::vector<std::uint32_t> expected = resolve(c.expected, z.size());
    if (c.every != 0) {
      expected.assign(z.size() / c.every, c.every);
      if (z.size() % c.every != 0) expected.push_back(static_cast<std::uint32_t>(z.size() % c.every));
    }
    EXPECT_EQ(idat_lengths(out), expected);
    EXPECT_TRUE(idat_data(out) == z);
    EXPECT_TRUE(well_formed(out));
    EXPECT_EQ(types_of(out).front(), "IHDR");
    EXPECT_TRUE(decoded(dir / "out.png") == decoded(dir / "reference.png"));
  }
}

TEST(Rechunk, LongRunsAcrossSeveralListBlocksInOneRun) {
  // Runs of 16, 17, 48, 49 and 200 chunks, then a shorter one that reuses
  // the blocks the longer ones left; each comes out unchanged, or cut to
  // 1000 bytes with --max=1000.
  const bytes z = testutil::deflate(grey_rows(64, 64, true));
  scratch_dir dir;
  std::vector<std::string> names;
  std::vector<bytes> files;
  for (std::uint32_t n : {16u, 17u, 48u, 49u, 200u, 40u}) {
    std::vector<std::uint32_t> lengths(n, static_cast<std::uint32_t>(z.size() / n));
    lengths.back() += static_cast<std::uint32_t>(z.size() % n);
    lengths[n / 2] += lengths[0]; // one empty chunk in the run
    lengths[0] = 0;
    std::vector<bytes> chunks = {ihdr(64, 64)};
    for (auto &p : idat_pieces(z, lengths)) chunks.push_back(p);
    chunks.push_back(iend());
    names.push_back(dir / ("idat" + std::to_string(n) + ".png"));
    files.push_back(png_of(chunks));
    write_file(names.back(), files.back());
  }

  std::vector<std::string> args = {"--suffix=.same"};
  args.insert(args.end(), names.begin(), names.end());
  auto r = quillon(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(read_file(names[i] + ".same") == files[i]) << names[i];

  args = {"--max=1000", "--suffix=.cut"};
  args.insert(args.end(), names.begin(), names.end());
  r = quillon(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::uint32_t> expected(z.size() / 1000, 1000);
  expected.push_back(static_cast<std::uint32_t>(z.size() % 1000));
  for (const auto &name : names) {
    const bytes out = read_file(name + ".cut");
    EXPECT_EQ(idat_lengths(out), expected) << name;
    EXPECT_TRUE(idat_data(out) == z) << name;
    EXPECT_TRUE(well_formed(out)) << name;
  }
}

TEST(Rechunk, UncompressedSizeIsComparedWithTheImageSize) {
  // The stream of a 20 x 4 image given to a 20 x 5 one ends too early; a
  // 20 x 3 one gets more than it needs, which is reported and let through.
  const bytes z = testutil::deflate(grey_rows(20, 4, false));
  scratch_dir dir;
  for (std::uint32_t height : {5u, 3u}) {
    SCOPED_TRACE(height);
    const bytes png = png_of({ihdr(20, height), testutil::chunk("IDAT", z), iend()});
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, png);
    const auto r = quillon({"-e", "--out=" + out, in});
    if (height == 5) {
      EXPECT_EQ(r.status, FILE_ERROR) << r.out << r.err;
      const auto ls = lines(r.out);
      ASSERT_FALSE(ls.empty());
      EXPECT_EQ(ls.back(), err_line("IDAT", 0, "libpng", "IDAT: uncompressed data too small", in));
      // An abandoned file writes no output.
      EXPECT_FALSE(testutil::file_exists(out));
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(has_line(r.err, in + ": IDAT: extra uncompressed data")) << r.err;
      EXPECT_TRUE(read_file(out) == png);
    }
  }
}

// A file record that is never read: the IDAT list and the re-cutting work
// on it through the program's own set-up functions.
struct list_fixture {
  struct global g;
  struct control ctl {};

  list_fixture() { global_init(&g); }
  ~list_fixture() {
    end();
    global_end(&g);
  }

  // The run of the file before, as a file's close-down ends it: its blocks
  // after the first go to the next run.
  void end() {
    if (ctl.file.idat != nullptr) IDAT_end(&ctl.file);
  }


  // A new file whose IDAT run has the given input lengths.
  struct IDAT *record(const std::vector<std::uint32_t> &lengths) {
    end();
    ctl = {};
    struct file *f = &ctl.file;
    f->global = &g;
    f->chunk_storage = &ctl.chunk;
    f->idat_storage = &ctl.idat;
    f->input.type = png_IDAT;
    EXPECT_EQ(IDAT_init(f), stop_code::none);
    for (std::uint32_t l : lengths) {
      f->chunk->chunk_length = l;
      EXPECT_EQ(process_IDAT(f), chunk_step::next);
    }
    EXPECT_EQ(f->stopped, stop_code::none);
    return f->idat;
  }

  // Delivery cursor: input chunk i (counted over the blocks), bytes taken.
  void cursor(struct IDAT *idat, unsigned int i, std::uint32_t taken) {
    struct idat_run *run = &idat->cursor;
    idat_run_start(run, file_cursor_at(&ctl.file, ctl.file.chunk->chunk_data_pos), idat);
    for (unsigned int k = 0; k <= i; ++k) ASSERT_TRUE(idat_run_chunk(run)) << k;
    ASSERT_LE(taken, run->length);
    run->left = run->length - taken;
  }
};

TEST(IdatList, BlocksDoubleAndAreReusedByTheNextFile) {
  list_fixture fx;
  EXPECT_EQ(fx.g.idat_spare, nullptr);

  std::vector<std::uint32_t> lengths;
  for (std::uint32_t i = 1; i <= 16; ++i) lengths.push_back(i);
  struct IDAT *idat = fx.record(lengths);
  IDAT_list *const head = &idat->first.list; // the same record for every file here
  EXPECT_EQ(idat->idat_list_head, head);
  EXPECT_EQ(head->length, 16u);
  EXPECT_EQ(idat->idat_list_tail, head);
  EXPECT_EQ(head->count, 16u);
  EXPECT_EQ(head->next, nullptr) << "16 lengths fit the first block";

  lengths.push_back(17);
  idat = fx.record(lengths);
  IDAT_list *const second = head->next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(idat->idat_list_tail, second);
  EXPECT_EQ(second->length, 32u);
  EXPECT_EQ(second->count, 1u);
  EXPECT_EQ(second->lengths[0], 17u);

  for (std::uint32_t i = 18; i <= 49; ++i) lengths.push_back(i);
  idat = fx.record(lengths);
  EXPECT_EQ(head->next, second) << "the block left by the last file is reused";
  IDAT_list *const third = second->next;
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->length, 64u);
  EXPECT_EQ(idat->idat_list_tail, third);
  EXPECT_EQ(third->count, 1u);
  EXPECT_EQ(second->lengths[31], 48u);
  EXPECT_EQ(third->lengths[0], 49u);

  // A later file of 40 chunks allocates nothing and overwrites the stale
  // lengths.
  std::vector<std::uint32_t> later;
  for (std::uint32_t i = 0; i < 40; ++i) later.push_back(1000 + i);
  idat = fx.record(later);
  EXPECT_EQ(head->next, second);
  EXPECT_EQ(second->next, third);
  EXPECT_EQ(third->next, nullptr);
  EXPECT_EQ(idat->idat_list_tail, second);
  EXPECT_EQ(second->count, 24u);
  EXPECT_EQ(head->lengths[0], 1000u);
  EXPECT_EQ(second->lengths[23], 1039u);
  EXPECT_EQ(IDAT_list_extend(third)->length, 128u);
}

TEST(IdatList, RechunkLength) {
  struct step {
    std::uint32_t max;
    unsigned int chunk;  // input chunk of the cursor
    std::uint32_t taken; // bytes of it delivered
    std::uint32_t expected;
  };
  struct list_case {
    const char *name;
    std::vector<std::uint32_t> lengths;
    std::vector<step> steps;
  };
  std::vector<std::uint32_t> many(20, 10); // over two blocks
  many[15] = 7;
  many[16] = 9;
  const list_case cases[] = {
      {"30 50 70",
       {30, 50, 70},
       {{100, 0, 0, 100},
        {100, 2, 20, 50},
        {0, 0, 0, 30},
        {0, 0, 30, 50},
        {0, 1, 50, 70},
        {151, 0, 0, 150},
        {0x7FFFFFFF, 0, 0, 150},
        {20, 1, 10, 20},
        {60, 1, 10, 60}}},
      {"0 50", {0, 50}, {{100, 0, 0, 50}, {1, 0, 0, 1}, {0, 0, 0, 0}}},
      {"across blocks", many, {{0, 15, 7, 9}, {20, 15, 0, 20}, {200, 0, 0, 196}, {30, 14, 5, 30}, {1, 19, 9, 1}}},
      // Output chunks are never longer than PNG permits.
      {"huge",
       {0x7FFFFFFF, 0x7FFFFFFF, 5},
       {{0xFFFFFFFF, 0, 0, 0x7FFFFFFF}, {0x80000000, 0, 1, 0x7FFFFFFF}, {0xFFFFFFFF, 2, 0, 5}, {0, 1, 0x7FFFFFFF, 5}}},
  };
  list_fixture fx;
  for (const auto &c : cases) {
    struct IDAT *idat = fx.record(c.lengths);
    for (const auto &s : c.steps) {
      fx.g.options.idat_max = s.max;
      fx.cursor(idat, s.chunk, s.taken);
      EXPECT_EQ(rechunk_length(&fx.ctl.file), s.expected)
          << c.name << ": max " << s.max << ", chunk " << s.chunk << ", taken " << s.taken;
    }
  }
}

// ---------------------------------------------------------------------------
// IHDR and the image size

unsigned __int128 decimal(const char *s) {
  unsigned __int128 v = 0;
  for (; *s != '\0'; ++s) v = v * 10 + static_cast<unsigned>(*s - '0');
  return v;
}

TEST(ImageSize, BytesOfTheUncompressedImage) {
  struct size_case {
    std::uint32_t width, height;
    std::uint8_t depth, color, interlace;
    const char *bytes;
  };
  const size_case cases[] = {
      {1, 1, 1, 0, 0, "2"},
      {1, 1, 1, 0, 1, "2"},
      {8, 8, 8, 0, 1, "79"},
      {3, 5, 8, 2, 1, "55"},
      {100, 100, 8, 6, 0, "40100"},
      {7, 3, 1, 3, 0, "6"},
      {9, 9, 2, 0, 1, "48"},
      {5, 2, 16, 4, 0, "42"},
      {0x7FFFFFFF, 0x7FFFFFFF, 16, 6, 0, "36893488115206848519"},
      {0x7FFFFFFF, 0x7FFFFFFF, 16, 6, 1, "36893488117085896711"},
  };
  for (const auto &c : cases) {
    struct file f {};
    f.input.width = c.width;
    f.input.height = c.height;
    f.input.bit_depth = c.depth;
    f.input.color_type = c.color;
    f.input.interlace_method = c.interlace;
    EXPECT_EQ(calc_image_size(&f), stop_code::none);
    unsigned __int128 v = 0;
    for (int i = f.input.image_digits; i-- > 0;) v = (v << 16) | f.input.image_bytes[i];
    EXPECT_TRUE(v == decimal(c.bytes)) << c.width << "x" << c.height << " depth " << int{c.depth} << " colour "
                                       << int{c.color} << " interlace " << int{c.interlace};
    EXPECT_GE(f.input.image_digits, 1);
    EXPECT_TRUE(f.input.image_digits == 5 || f.input.image_bytes[f.input.image_digits - 1] != 0) << "leading zero digit";
  }
}

// ---------------------------------------------------------------------------
// Files that cannot be read

// Runs a damaged file followed by a good one and checks the single ERR
// line, the exit status and that the good file is read as usual.
void expect_abandoned(const scratch_dir &dir, const bytes &content, const std::vector<std::string> &before,
                      const std::string &err, int status) {
  const std::string bad = dir / "bad.png", good = dir / "good.png";
  write_file(bad, content);
  const auto reference = quillon({good});
  const auto r = quillon({bad, good});
  EXPECT_EQ(r.status, status) << r.out << r.err;
  EXPECT_EQ(lines(r.out), joined(joined(before, {err}), lines(reference.out)));
}

TEST(Unreadable, NotPngOrBadStart) {
  scratch_dir dir;
  const bytes good = testutil::tiny_png(3, 3);
  write_file(dir / "good.png", good);
  const bytes rest(good.begin() + 33, good.end()); // after IHDR
  bytes ihdr12 = png_of({testutil::chunk("IHDR", bytes(12, 1))});
  // IHDR that holds 14 bytes, with a CRC over all of them.
  bytes d14 = testutil::ihdr_data(3, 3, 8, 0);
  d14.push_back(0);
  bytes ihdr14 = testutil::chunk_with("IHDR", d14, 13, testutil::crc32_of("IHDR", d14));
  ihdr14 = concat({testutil::png_signature, ihdr14, rest});

  struct start_case {
    const char *name;
    bytes content;
    std::string err;
    int status;
  };
  const std::string bad = dir / "bad.png";
  const start_case cases[] = {
      {"text", str_bytes("hello world, this is not an image\n"),
       err_line("o!wo", 0, "libpng", "not a PNG (signature)", bad), FILE_ERROR},
      {"tEXt first", concat({testutil::png_signature, testutil::chunk("tEXt", lit("a\0b")), rest}),
       err_line("tEXt", 0, "libpng", "not a PNG (IHDR)", bad), FILE_ERROR},
      {"IHDR of 12", concat({ihdr12, rest}), err_line("IHDR", 0, "libpng", "not a PNG (IHDR)", bad), FILE_ERROR},
      {"IHDR of 14", ihdr14, err_line("IHDR", STREAM_ERROR, "invalid", "IHDR length", bad), STREAM_ERROR | FILE_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_abandoned(dir, c.content, {}, c.err, c.status);
  }
}

TEST(Unreadable, InvalidIhdrField) {
  struct field_case {
    std::uint32_t width, height;
    std::uint8_t depth, color, compression, filter, interlace;
    const char *message;
  };
  const field_case cases[] = {
      {4, 4, 8, 1, 0, 0, 0, "IHDR: colour type"},
      {0, 4, 8, 5, 0, 0, 0, "IHDR: colour type"},
      {4, 4, 8, 7, 1, 1, 2, "IHDR: colour type"},
      {4, 4, 16, 3, 0, 0, 0, "IHDR: bit depth"},
      {4, 4, 4, 2, 0, 0, 0, "IHDR: bit depth"},
      {4, 4, 3, 0, 0, 0, 0, "IHDR: bit depth"},
      {0, 0, 1, 4, 0, 0, 0, "IHDR: bit depth"},
      {0, 4, 8, 0, 0, 0, 0, "IHDR: width"},
      {0x80000000, 4, 8, 6, 0, 0, 0, "IHDR: width"},
      {0, 0, 8, 0, 1, 1, 2, "IHDR: width"},
      {4, 0, 8, 0, 0, 0, 0, "IHDR: height"},
      {4, 0xFFFFFFFF, 8, 0, 1, 0, 0, "IHDR: height"},
      {4, 4, 8, 0, 1, 1, 0, "IHDR: compression method"},
      {4, 4, 8, 0, 0, 1, 2, "IHDR: filter method"},
      {4, 4, 8, 0, 0, 0, 2, "IHDR: interlace method"},
  };
  scratch_dir dir;
  const bytes good = testutil::tiny_png(4, 4);
  write_file(dir / "good.png", good);
  const bytes rest(good.begin() + 33, good.end());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const bytes h = testutil::chunk(
        "IHDR", testutil::ihdr_data(c.width, c.height, c.depth, c.color, c.interlace, c.compression, c.filter));
    expect_abandoned(dir, concat({testutil::png_signature, h, rest}), {},
                     err_line("IHDR", 0, "invalid", c.message, dir / "bad.png"), FILE_ERROR);
  }
}

TEST(Unreadable, TruncatedAnywhere) {
  scratch_dir dir;
  const bytes png = testutil::tiny_png(7, 6, {testutil::chunk("tEXt", lit("Comment\0cut"))});
  write_file(dir / "good.png", png);
  const std::string bad = dir / "bad.png";
  write_file(bad, png);
  const auto full = quillon({bad});
  ASSERT_EQ(full.status, 0);

  const auto cs = testutil::chunks_of(png);
  ASSERT_EQ(cs.size(), 4u);
  std::set<std::size_t> cuts = {0, 1, 5, 7, 8, 9, 12, 15, 16};
  for (const auto &c : cs) {
    const std::size_t data = c.offset + 8, end = data + c.length + 4;
    for (std::size_t p : {c.offset, c.offset + 2, c.offset + 4, data, data + c.length / 2, end - 4, end - 1})
      cuts.insert(p);
  }
  for (std::size_t p : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(p));
    const bytes cut(png.begin(), png.begin() + static_cast<long>(p));
    if (p < 8) {
      // Before the signature is complete nothing is a chunk yet.
      expect_abandoned(dir, cut, {}, err_line("HEAD", TRUNCATED, "read", "not a PNG (too short)", bad),
                       TRUNCATED | FILE_ERROR);
    } else if (p < 16) {
      // The signature was handed on and is still what the file record
      // holds as the last header: its second word shows as the chunk.
      expect_abandoned(dir, cut, {}, err_line("MJZJ", TRUNCATED, "read", "not a PNG (too short)", bad),
                       TRUNCATED | FILE_ERROR);
    } else {
      // The chunk whose data, CRC or following header are cut.
      std::size_t i = 0;
      while (i + 1 < cs.size() && cs[i + 1].offset + 8 <= p) ++i;
      const bool idat_checked = cs[i].type == "IEND";
      expect_abandoned(dir, cut, idat_checked ? lines(full.out) : std::vector<std::string>{},
                       err_line(cs[i].type, STREAM_ERROR | TRUNCATED, "read", "damaged PNG stream", bad),
                       STREAM_ERROR | TRUNCATED | FILE_ERROR);
    }
  }
}

// ---------------------------------------------------------------------------
// Long runs of chunks

TEST(LongRuns, AMillionSkippedChunksAndAMillionIdatChunks) {
  constexpr std::size_t million = 1000000;
  scratch_dir dir;
  const bytes plain = testutil::tiny_png(9, 9);
  const bytes header(plain.begin(), plain.begin() + 33);
  const bytes tail(plain.begin() + 33, plain.end());

  // Unknown safe-to-copy chunks, all removed with --strip=unused.
  const bytes unknown = testutil::chunk("quUx", {});
  bytes file = header;
  file.reserve(header.size() + million * unknown.size() + tail.size());
  for (std::size_t i = 0; i < million; ++i) file.insert(file.end(), unknown.begin(), unknown.end());
  file.insert(file.end(), tail.begin(), tail.end());
  write_file(dir / "skipped.png", file);

  // Empty IDAT chunks before the one with the data, all carried.
  const bytes empty = testutil::chunk("IDAT", {});
  file = header;
  for (std::size_t i = 0; i < million; ++i) file.insert(file.end(), empty.begin(), empty.end());
  file.insert(file.end(), tail.begin(), tail.end());
  write_file(dir / "idat.png", file);

  auto r = quillon({"--strip=unused", "--out=" + (dir / "skipped.out"), dir / "skipped.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err.substr(0, 2000);
  EXPECT_TRUE(read_file(dir / "skipped.out") == plain);

  r = quillon({"--out=" + (dir / "idat.out"), dir / "idat.png"});
  EXPECT_EQ(r.status, 0) << r.out << r.err.substr(0, 2000);
  EXPECT_TRUE(read_file(dir / "idat.out") == file);
}

// ---------------------------------------------------------------------------
// Damaged input of every kind

TEST(Robustness, NoInputReachesAnInternalError) {
  scratch_dir dir;
  std::vector<bytes> bases = {
      read_file(testutil::corpus("pngsuite/basi3p02.png")), read_file(testutil::corpus("pngsuite/tbbn0g04.png")),
      read_file(testutil::corpus("pngsuite/ctzn0g04.png")), read_file(testutil::corpus("pngsuite/cten0g04.png")),
      read_file(testutil::corpus("pngsuite/oi4n0g16.png")), read_file(testutil::corpus("pngsuite/basi6a16.png")),
  };
  {
    const bytes z = stored_stream(138);
    std::vector<bytes> chunks = {ihdr(138, 1), testutil::chunk("tEXt", lit("k\0v"))};
    for (auto &p : idat_pieces(z, {0, 40, 60, 0, 50})) chunks.push_back(p);
    chunks.push_back(iend());
    bases.push_back(png_of(chunks));
  }

  std::mt19937 rng(20240601);
  auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::vector<std::vector<std::string>> option_sets = {
      {}, {"--strip=crc"}, {"--max=5"}, {"-o"}, {"--strip=all", "--max"}, {"--strip=unsafe", "-o", "--max=100"}};

  int batch_number = 0;
  for (const auto &options : option_sets) {
    std::vector<std::string> names;
    for (std::size_t b = 0; b < bases.size(); ++b) {
      const bytes &base = bases[b];
      const auto cs = testutil::chunks_of(base);
      for (int m = 0; m < 60; ++m) {
        bytes f = base;
        switch (m % 6) {
        case 0: // a few random bytes changed
        case 1:
          for (std::size_t k = 0, n = 1 + below(3); k < n; ++k)
            f[below(f.size())] ^= static_cast<std::uint8_t>(1 + below(255));
          break;
        case 2: // cut anywhere
          f.resize(below(f.size()));
          break;
        case 3: { // a chunk length changed a little or a lot
          const auto &c = cs[below(cs.size())];
          const std::uint32_t v = testutil::get32(f, c.offset);
          const std::uint32_t choices[] = {v + 1, v - 1, v + 4,      v - 4,      v + 13,
                                           v * 2, 0,     0x7FFFFFFF, 0x80000000, static_cast<std::uint32_t>(rng())};
          set32(f, c.offset, choices[below(std::size(choices))]);
          break;
        }
        case 4: { // bytes inserted or removed
          const std::size_t at = below(f.size());
          if (rng() % 2)
            f.insert(f.begin() + static_cast<long>(at), 1 + below(6), static_cast<std::uint8_t>(rng()));
          else
            f.erase(f.begin() + static_cast<long>(at),
                    f.begin() + static_cast<long>(std::min(f.size(), at + 1 + below(6))));
          break;
        }
        default: { // a chunk's type or CRC changed
          const auto &c = cs[below(cs.size())];
          const std::size_t at = rng() % 2 ? c.offset + 4 + below(4) : c.offset + 8 + c.length + below(4);
          f[at] ^= static_cast<std::uint8_t>(1 << below(8));
          break;
        }
        }
        names.push_back(dir / std::string("m").append(std::to_string(batch_number)).append("_").append(
                                  std::to_string(b)).append("_").append(std::to_string(m)).append(".png"));
        write_file(names.back(), f);
      }
    }
    ++batch_number;

    std::vector<std::string> args = options;
    args.push_back("--suffix=.out");
    args.insert(args.end(), names.begin(), names.end());
    const auto r = quillon(args);
    EXPECT_LT(r.status, 128) << "options " << ::testing::PrintToString(options) << "\n" << r.err.substr(0, 4000);
    EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err.substr(0, 4000);
    // Under the sanitizers a fault ends the program with a small status.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err.substr(0, 4000);

    // Every report line has its eight fields; a file that was not abandoned
    // was written out as a sound PNG stream.
    std::set<std::string> abandoned;
    for (const auto &l : lines(r.out)) {
      // Fields are separated by blanks; the reason "OK " carries one of its own.
      std::vector<std::string> fields;
      for (std::size_t s = 0, e; s < l.size(); s = e + 1) {
        e = l.find(' ', s);
        if (e == std::string::npos) e = l.size();
        if (e > s) fields.push_back(l.substr(s, e - s));
      }
      EXPECT_EQ(fields.size(), 8u) << l;
      if (fields.size() == 8 && fields[1] == "ERR") abandoned.insert(fields[7]);
    }
    if (r.status >= 128 || r.err.find("Sanitizer") != std::string::npos) {
      // Find the files that crash, one at a time.
      for (const auto &n : names) {
        std::vector<std::string> one = options;
        one.push_back(n);
        const auto single = quillon(one);
        EXPECT_TRUE(single.status < 128 && single.err.find("Sanitizer") == std::string::npos)
            << n << "\n"
            << single.err.substr(0, 2000);
      }
      continue;
    }
    for (const auto &n : names) {
      if (abandoned.count(n)) continue;
      EXPECT_TRUE(well_formed(read_file(n + ".out"))) << n << " with " << ::testing::PrintToString(options);
    }
  }
}

} // namespace
