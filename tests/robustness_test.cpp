// Acceptance over the corrupt files of the suite, the kinds of damage users'
// files meet (made here from corpus files), the iTXt repair feeding the
// checker, and faults of the input, the output and the run.
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testutil;

namespace {

// The deliberately corrupt files of the suite, each with what its damage
// must give: the exit status, and the first standard-output line with the
// file name left off.
struct corrupt_case {
  const char *name;
  int status;
  const char *line;
};

const corrupt_case corrupt_cases[] = {
    // Colour types and bit depths that IHDR does not allow.
    {"xc1n0g08.png", 0x10, "IHDR ERR 00 invalid Success Success IHDR:_colour_type"},
    {"xc9n2c08.png", 0x10, "IHDR ERR 00 invalid Success Success IHDR:_colour_type"},
    {"xd0n2c08.png", 0x10, "IHDR ERR 00 invalid Success Success IHDR:_bit_depth"},
    {"xd3n2c08.png", 0x10, "IHDR ERR 00 invalid Success Success IHDR:_bit_depth"},
    {"xd9n2c08.png", 0x10, "IHDR ERR 00 invalid Success Success IHDR:_bit_depth"},
    // Signatures damaged by a text-mode transfer or by hand: the chunk field
    // shows the second word of the signature as read.
    {"xcrn0g04.png", 0x10, "MMZM ERR 00 libpng Success Success not_a_PNG_(signature)"},
    {"xlfn0g04.png", 0x10, "JJZJ ERR 00 libpng Success Success not_a_PNG_(signature)"},
    {"xs1n0g01.png", 0x10, "MJZJ ERR 00 libpng Success Success not_a_PNG_(signature)"},
    {"xs2n0g01.png", 0x10, "MJZJ ERR 00 libpng Success Success not_a_PNG_(signature)"},
    {"xs4n0g01.png", 0x10, "MJZJ ERR 00 libpng Success Success not_a_PNG_(signature)"},
    {"xs7n0g01.png", 0x10, "MJ!J ERR 00 libpng Success Success not_a_PNG_(signature)"},
    // No IDAT at all: libpng meets IEND first.
    {"xdtn0g01.png", 0x10, "IEND ERR 00 libpng Success Success IEND:_out_of_place"},
    // A bad CRC in IDAT or in IHDR: repaired, the image reads.
    {"xcsn0g01.png", 0x02, "IDAT OK  default 15 15 91 160"},
    {"xhdn0g08.png", 0x02, "IDAT OK  default 15 15 65 1056"},
};

TEST(CorruptSuite, EachFileGivesItsOutcome) {
  std::size_t seen = 0;
  for (const auto &entry : std::filesystem::directory_iterator(corpus("pngsuite")))
    if (entry.path().filename().string()[0] == 'x' && entry.path().extension() == ".png") ++seen;
  EXPECT_EQ(seen, std::size(corrupt_cases)) << "a corrupt file of the suite has no expected outcome";

  scratch_dir dir;
  for (const auto &c : corrupt_cases) {
    const std::string input = corpus(std::string("pngsuite/") + c.name);
    const std::string output = dir / c.name;
    const run_result r = run({QUILLON_BIN, "--out=" + output, input});
    EXPECT_EQ(r.status, c.status) << c.name;
    const auto out = lines(r.out);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out[0], std::string(c.line) + " " + input) << c.name;
    if (c.status < 0x10) {
      // Readable after repair: the output is whole and shows the image.
      image repaired;
      EXPECT_TRUE(decode_png(output, repaired)) << c.name;
      EXPECT_EQ(run({QUILLON_BIN, output}).status, 0) << c.name;
    }
  }
}

// The zlib streams of a file: the image data, and every zTXt, iCCP and
// compressed iTXt chunk.
std::size_t zlib_streams(const bytes &png) {
  std::size_t streams = 0;
  bool idat = false;
  for (const auto &c : chunks_of(png)) {
    const auto data = png.begin() + static_cast<long>(c.offset + 8);
    if (c.type == "IDAT") idat = true;
    if (c.type == "zTXt" || c.type == "iCCP") ++streams;
    if (c.type == "iTXt") {
      const auto nul = std::find(data, data + c.length, 0);
      if (nul + 1 < data + c.length && nul[1] != 0) ++streams;
    }
  }
  return streams + (idat ? 1 : 0);
}

// Every valid file of the corpus: one "OK " line for each of its zlib
// streams and nothing else.
TEST(ValidCorpus, OneOkLinePerZlibStream) {
  std::vector<std::string> files;
  for (const char *dir : {"pngsuite", "real", "random"})
    for (const auto &entry : std::filesystem::directory_iterator(corpus(dir)))
      if (entry.path().extension() == ".png" && entry.path().filename().string()[0] != 'x')
        files.push_back(entry.path().string());
  ASSERT_GT(files.size(), 3000U);

  constexpr std::size_t batch = 400;
  for (std::size_t start = 0; start < files.size(); start += batch) {
    std::vector<std::string> argv = {QUILLON_BIN};
    std::map<std::string, std::size_t> expected, seen;
    for (std::size_t i = start; i < std::min(files.size(), start + batch); ++i) {
      argv.push_back(files[i]);
      expected[files[i]] = zlib_streams(read_file(files[i]));
      seen[files[i]] = 0;
    }
    const run_result r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.empty()) << r.err.substr(0, 300);
    for (const auto &line : lines(r.out)) {
      const std::string file = line.substr(line.rfind(' ') + 1);
      EXPECT_EQ(line.substr(4, 5), " OK  ") << line;
      ++seen[file];
    }
    for (const auto &[file, count] : expected) EXPECT_EQ(seen[file], count) << file;
  }
}

// A copy of a file with one kind of damage.
using damage_fn = bytes (*)(const bytes &png, const chunk_view &c);

bytes flip_crc(const bytes &png, const chunk_view &c) {
  bytes d = png;
  d[c.offset + 8 + c.length] ^= 0x5A;
  return d;
}

bytes set_length(const bytes &png, const chunk_view &c, std::uint32_t length) {
  bytes d = png;
  d[c.offset] = static_cast<std::uint8_t>(length >> 24);
  d[c.offset + 1] = static_cast<std::uint8_t>(length >> 16);
  d[c.offset + 2] = static_cast<std::uint8_t>(length >> 8);
  d[c.offset + 3] = static_cast<std::uint8_t>(length);
  return d;
}

bytes length_short(const bytes &png, const chunk_view &c) { return set_length(png, c, c.length - 1); }
bytes length_long(const bytes &png, const chunk_view &c) { return set_length(png, c, c.length + 3); }
bytes length_far(const bytes &png, const chunk_view &c) { return set_length(png, c, c.length + 1000000); }

struct damage_case {
  const char *file;
  const char *type; // the first chunk of this type is damaged
  damage_fn damage;
  int status;
};

// Every repair must give back the undamaged file, byte for byte.
const damage_case damage_cases[] = {
    {"pngsuite/ctzn0g04.png", "IHDR", flip_crc, 0x02},
    {"pngsuite/ctzn0g04.png", "gAMA", flip_crc, 0x02},
    {"pngsuite/ctzn0g04.png", "zTXt", flip_crc, 0x02},
    {"pngsuite/ctzn0g04.png", "IDAT", flip_crc, 0x02},
    {"pngsuite/ctzn0g04.png", "IEND", flip_crc, 0x02},
    {"pngsuite/ctzn0g04.png", "tEXt", length_short, 0x04},
    {"pngsuite/ctzn0g04.png", "tEXt", length_long, 0x04},
    // Far too long: the first read meets the end of the file.
    {"pngsuite/ctzn0g04.png", "tEXt", length_far, 0x0C},
    {"real/kodim23.png", "IDAT", length_short, 0x04},
    {"real/kodim23.png", "IDAT", length_long, 0x04},
    {"real/kodim23.png", "IDAT", flip_crc, 0x02},
    {"pngsuite/oi9n2c16.png", "IDAT", length_short, 0x04},
    {"real/paletted-zune.png", "PLTE", flip_crc, 0x02},
    {"real/paletted-zune.png", "PLTE", length_long, 0x04},
};

TEST(Damage, RepairedCopyIsTheUndamagedFile) {
  scratch_dir dir;
  for (const auto &c : damage_cases) {
    const bytes original = read_file(corpus(c.file));
    const auto chunks = chunks_of(original);
    auto it = std::find_if(chunks.begin(), chunks.end(), [&](const chunk_view &v) { return v.type == c.type; });
    ASSERT_NE(it, chunks.end()) << c.file << " " << c.type;
    const std::string damaged = dir / "damaged.png", repaired = dir / "repaired.png";
    write_file(damaged, c.damage(original, *it));
    const run_result r = run({QUILLON_BIN, "--out=" + repaired, damaged});
    EXPECT_EQ(r.status, c.status) << c.file << " " << c.type;
    EXPECT_TRUE(read_file(repaired) == original) << c.file << " " << c.type;
    image a, b;
    ASSERT_TRUE(decode_png(corpus(c.file), a));
    EXPECT_TRUE(decode_png(repaired, b) && a == b) << c.file << " " << c.type;
  }
}

// An iTXt chunk whose recorded length is too small goes through marrowline,
// then the checker finds nothing left to repair.
TEST(Damage, ShortItxtRepairedByTheFilterThenChecked) {
  scratch_dir dir;
  const bytes original = read_file(corpus("pngsuite/basn2c08.png"));
  const bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0, 0, 0, 0, 'a', ' ', 'l', 'i', 't', 't', 'l', 'e', ' ',
                      'n', 'o', 't', 'e', ' ', 'o', 'n', ' ', 't', 'h', 'e', ' ', 'i', 'm', 'a', 'g', 'e'};
  const bytes intact = testutil::chunk("iTXt", text);
  const bytes shortened = chunk_with("iTXt", text, static_cast<std::uint32_t>(text.size() - 9), crc32_of("iTXt", text));
  const std::size_t after_ihdr = 8 + 25;
  auto with = [&](const bytes &c) {
    return testutil::concat({bytes(original.begin(), original.begin() + after_ihdr), c,
                             bytes(original.begin() + after_ihdr, original.end())});
  };

  const run_result filtered = run({MARROWLINE_BIN}, with(shortened));
  ASSERT_EQ(filtered.status, 0);
  const bytes repaired(filtered.out.begin(), filtered.out.end());
  EXPECT_TRUE(repaired == with(intact));

  write_file(dir / "repaired.png", repaired);
  const run_result checked = run({QUILLON_BIN, "--out=" + dir / "checked.png", dir / "repaired.png"});
  EXPECT_EQ(checked.status, 0);
  EXPECT_TRUE(read_file(dir / "checked.png") == repaired);
  image a, b;
  ASSERT_TRUE(decode_png(corpus("pngsuite/basn2c08.png"), a));
  EXPECT_TRUE(decode_png(dir / "checked.png", b) && a == b);
}

// Inputs that are not files of PNG data, and many files in one run.
TEST(Faults, InputsThatCannotBeRead) {
  scratch_dir dir;
  write_file(dir / "empty.png", {});
  std::filesystem::create_directory(dir / "folder.png");

  // An empty file ends before its signature.
  run_result r = run({QUILLON_BIN, dir / "empty.png"});
  EXPECT_EQ(r.status, 0x18);
  EXPECT_EQ(lines(r.out).size(), 1U);
  EXPECT_NE(r.out.find(" ERR 08 read Success Success not_a_PNG_(too_short) "), std::string::npos) << r.out;

  // A directory is refused before it is read, as a file that cannot be
  // opened is: no ERR line, and it is not taken for a file cut short.
  r = run({QUILLON_BIN, dir / "folder.png"});
  EXPECT_EQ(r.status, 0x10);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, dir / "folder.png" + ": Is a directory\n");

  if (geteuid() != 0) {
    // Unreadable for its owner (root reads everything, so only then).
    write_file(dir / "locked.png", read_file(corpus("pngsuite/basn0g08.png")));
    chmod((dir / "locked.png").c_str(), 0);
    r = run({QUILLON_BIN, dir / "locked.png"});
    EXPECT_EQ(r.status, 0x10);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos);
  }
}

TEST(Faults, ManyFilesEachWithItsOwnStatus) {
  scratch_dir dir;
  const bytes good = read_file(corpus("pngsuite/basn0g08.png"));
  const auto chunks = chunks_of(good);
  bytes bad_crc = good;
  bad_crc[chunks[0].offset + 8 + chunks[0].length] ^= 1;
  write_file(dir / "good.png", good);
  write_file(dir / "crc.png", bad_crc);
  write_file(dir / "cut.png", bytes(good.begin(), good.begin() + 40));
  write_file(dir / "tfb.png", read_file(std::string(EXAMPLES_DIR) + "/too-far-back.png"));

  struct one {
    std::string name;
    int status;
  };
  const std::vector<one> files = {{"good.png", 0},   {"crc.png", 0x02},  {"missing.png", 0x10}, {"good.png", 0},
                                  {"cut.png", 0x1C}, {"tfb.png", 0x01}, {"crc.png", 0x02}};
  std::vector<std::string> argv = {QUILLON_BIN};
  int all = 0;
  for (const auto &f : files) {
    argv.push_back(dir / f.name);
    all |= f.status;
    // Each file alone gives its own status.
    EXPECT_EQ(run({QUILLON_BIN, dir / f.name}).status, f.status) << f.name;
  }
  const run_result r = run(argv);
  EXPECT_EQ(r.status, all);
  // One summary or ERR line for every file that could be opened.
  EXPECT_EQ(lines(r.out).size(), files.size() - 1);
}

// A first chunk whose recorded length is wrong in front of 50 MB of data:
// the search for its true end reads the stream once and finds it.
TEST(Faults, WrongLengthInFrontOfFiftyMegabytes) {
  scratch_dir dir;
  const bytes small = read_file(corpus("pngsuite/basn0g08.png"));
  const auto chunks = chunks_of(small);
  const std::size_t after_ihdr = chunks[1].offset;

  // A private ancillary chunk of 50 MB recorded 1 byte short, before the
  // image data.
  bytes payload(50u << 20);
  std::uint32_t state = 7;
  for (auto &b : payload) {
    state = state * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  const bytes big = chunk_with("prVt", payload, static_cast<std::uint32_t>(payload.size() - 1), crc32_of("prVt", payload));
  bytes png(small.begin(), small.begin() + static_cast<long>(after_ihdr));
  png.insert(png.end(), big.begin(), big.end());
  png.insert(png.end(), small.begin() + static_cast<long>(after_ihdr), small.end());
  write_file(dir / "big.png", png);

  const run_result r = run({QUILLON_BIN, "--out=" + dir / "out.png", dir / "big.png"});
  EXPECT_EQ(r.status, 0x04);
  bytes expected(small.begin(), small.begin() + static_cast<long>(after_ihdr));
  const bytes fixed = testutil::chunk("prVt", payload);
  expected.insert(expected.end(), fixed.begin(), fixed.end());
  expected.insert(expected.end(), small.begin() + static_cast<long>(after_ihdr), small.end());
  EXPECT_TRUE(read_file(dir / "out.png") == expected);
}

} // namespace
