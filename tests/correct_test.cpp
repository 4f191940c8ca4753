// --correct: single flipped bits in chunks of real files come out as the
// undamaged file; damage of several bits is never "corrected"; line ends
// converted as text are undone where the search stays within its bound.
#include "testutil.h"

#include "stream/correct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// The -e lines but those of chunks not searched for wider damage.
std::string without_not_searched(const std::string &err) {
  std::string kept;
  for (const std::string &line : lines(err))
    if (line.find("not searched for") == std::string::npos) kept += line + "\n";
  return kept;
}

bool is_letter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool type_valid(const bytes &png, std::size_t at) {
  return is_letter(png[at]) && is_letter(png[at + 1]) && png[at + 2] >= 'A' && png[at + 2] <= 'Z' &&
         is_letter(png[at + 3]);
}

// Real files with every kind of chunk the flips must cover: IHDR, PLTE,
// tRNS, gAMA, bKGD, text chunks (tEXt, zTXt, iTXt), iCCP, an IDAT run of
// several chunks and IEND.
const char *const flip_files[] = {
    "pngsuite/tbbn3p08.png",       // PLTE, tRNS
    "pngsuite/ctzn0g04.png",       // zTXt
    "pngsuite/cten0g04.png",       // iTXt
    "pngsuite/oi4n0g16.png",       // four IDAT chunks
    "real/exoplanet-diagram.png",  // iCCP, compressed iTXt, one large IDAT
    "real/lorem-ipsum-screenshot.png", // 21 IDAT chunks
    "real/kodim23.png",            // tEXt, two IDAT chunks of 512 KiB
};

TEST(CorrectFlip, OneBitInTypeDataOrCrcOfEveryChunkIsRestored) {
  scratch_dir dir;
  for (const char *name : flip_files) {
    SCOPED_TRACE(name);
    const std::string input = corpus(name);
    const bytes original = read_file(input);
    const file_outcome reference = check({}, input, dir / "reference.png");
    ASSERT_EQ(reference.status, 0);
    std::mt19937 random(7);
    for (const chunk_view &c : chunks_of(original)) {
      SCOPED_TRACE(c.type);
      struct place {
        const char *what;
        std::size_t at;
      };
      std::vector<place> places;
      // A type flip in the first header is met before any CRC: not ours.
      if (c.type != "IHDR") places.push_back({"type", c.offset + 4 + random() % 4});
      if (c.length > 0) places.push_back({"data", c.offset + 8 + random() % c.length});
      places.push_back({"crc", c.offset + 8 + c.length + random() % 4});
      for (const place &p : places) {
        bytes damaged = original;
        int bit = static_cast<int>(random() % 8);
        damaged[p.at] ^= static_cast<std::uint8_t>(1U << bit);
        // A type flip that makes no type is the resynchronisation's; take
        // the case bit, which always keeps a letter a letter.
        if (p.what == std::string("type") && !type_valid(damaged, c.offset + 4)) {
          damaged[p.at] = original[p.at] ^ 0x20;
          bit = 5;
        }
        if (p.what == std::string("type") && !type_valid(damaged, c.offset + 4)) continue;
        SCOPED_TRACE(std::string(p.what) + " byte " + std::to_string(p.at - c.offset) + " bit " + std::to_string(bit));
        write_file(dir / "damaged.png", damaged);
        const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
        EXPECT_EQ(r.status, 0x02) << r.err;
        EXPECT_TRUE(r.png == reference.png) << r.err;
        const std::string said = p.what == std::string("crc") ? "stored CRC damaged, data intact"
                                 : p.what == std::string("type")
                                     ? "bit " + std::to_string(bit) + " of type byte " + std::to_string(p.at - c.offset - 4) + " corrected"
                                     : "bit " + std::to_string(bit) + " of data byte " + std::to_string(p.at - c.offset - 8) + " corrected";
        // What it rests on follows: the stream for IDAT data, the CRC alone
        // (one bit in the chunk's type, data and stored CRC) for any part of
        // a chunk without a stream; in a text or profile chunk it depends on
        // whether the bit lies in the stream.
        const bool text_stream = c.type == "zTXt" || c.type == "iCCP" || c.type == "iTXt";
        const std::string proof = p.what == std::string("data") && c.type == "IDAT" ? ", proven by the zlib stream\n"
                                  : p.what == std::string("data") && text_stream ? ", "
                                  : ", by CRC-32 alone (assumes at most 1 flipped bit in " +
                                        std::to_string(c.length + 8) + " bytes)\n";
        EXPECT_NE(r.err.find(": " + c.type + ": " + said + proof), std::string::npos) << r.err;
      }
    }
  }
}

TEST(CorrectFlip, ZlibStreamOfCorrectedChunkIsCheckedAndReported) {
  // The IDAT, zTXt and iCCP summary lines are those of the undamaged file.
  scratch_dir dir;
  for (const char *name : {"pngsuite/ctzn0g04.png", "real/exoplanet-diagram.png", "pngsuite/oi4n0g16.png"}) {
    SCOPED_TRACE(name);
    const bytes original = read_file(corpus(name));
    write_file(dir / "plain.png", original);
    const file_outcome reference = check({}, dir / "plain.png", dir / "reference.png");
    for (const chunk_view &c : chunks_of(original)) {
      if (c.type != "IDAT" && c.type != "zTXt" && c.type != "iCCP") continue;
      bytes damaged = original;
      damaged[c.offset + 8 + c.length / 2] ^= 0x10;
      write_file(dir / "plain.png", damaged);
      const file_outcome r = check({"--correct"}, dir / "plain.png", dir / "out.png");
      EXPECT_EQ(r.status, 0x02);
      EXPECT_EQ(r.out, reference.out) << c.type << " at " << c.offset;
      EXPECT_TRUE(r.png == reference.png);
    }
  }
}

TEST(CorrectFlip, DamageOfSeveralBitsIsNeverCorrected) {
  // Distinct bits, two to four of them, or a whole byte: with the option
  // either the undamaged file comes out, or the same lines and the same
  // output as without it (but for the note of a chunk not searched).
  scratch_dir dir;
  for (const char *name : {"pngsuite/tbbn3p08.png", "pngsuite/ctzn0g04.png", "pngsuite/cten0g04.png",
                           "real/transparency.png", "real/lorem-ipsum-screenshot.png", "real/exoplanet-diagram.png"}) {
    SCOPED_TRACE(name);
    const bytes original = read_file(corpus(name));
    const file_outcome reference = check({}, corpus(name), dir / "reference.png");
    std::mt19937 random(11);
    int idat_seen = 0;
    for (const chunk_view &c : chunks_of(original)) {
      // A damaged stream makes the zlib check slow: a few IDAT chunks of a
      // run are enough, and none of the large ones.
      if (c.length > 65536 || (c.type == "IDAT" && idat_seen++ % 10 != 0)) continue;
      const std::uint64_t bits = 8 * std::uint64_t{c.length};
      for (int trial = 0; trial < 4 && bits >= 2; ++trial) {
        bytes damaged = original;
        if (trial == 3) {
          damaged[c.offset + 8 + random() % c.length] ^= 0xFF;
        } else {
          std::vector<std::uint64_t> chosen;
          while (chosen.size() < static_cast<std::size_t>(trial + 2) && chosen.size() < bits) {
            const std::uint64_t b = random() % bits;
            if (std::find(chosen.begin(), chosen.end(), b) == chosen.end()) chosen.push_back(b);
          }
          for (std::uint64_t b : chosen) damaged[c.offset + 8 + b / 8] ^= static_cast<std::uint8_t>(1U << (b % 8));
        }
        SCOPED_TRACE(c.type + " trial " + std::to_string(trial));
        write_file(dir / "damaged.png", damaged);
        const file_outcome without = check({"-e"}, dir / "damaged.png", dir / "out.png");
        const file_outcome with = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
        if (with.png == reference.png) continue;
        EXPECT_EQ(with.status, without.status);
        EXPECT_EQ(with.out, without.out);
        EXPECT_EQ(without_not_searched(with.err), without.err);
        EXPECT_TRUE(with.png == without.png);
      }
    }
  }
}

TEST(CorrectFlip, WithoutTheOptionNothingChanges) {
  scratch_dir dir;
  bytes damaged = read_file(corpus("pngsuite/tbbn3p08.png"));
  const chunk_view plte = chunks_of(damaged)[2];
  ASSERT_EQ(plte.type, "PLTE");
  damaged[plte.offset + 10] ^= 0x04;
  write_file(dir / "damaged.png", damaged);
  const file_outcome r = check({"-e"}, dir / "damaged.png", dir / "out.png");
  EXPECT_EQ(r.status, 0x02);
  EXPECT_EQ(r.err.find("corrected"), std::string::npos);
  // The damaged palette is passed on with a fresh CRC.
  EXPECT_EQ(r.png[plte.offset + 10], damaged[plte.offset + 10]);
  // A corrected chunk also survives --strip=crc, which removes bad ones.
  const file_outcome s = check({"-e", "--correct", "--strip=crc"}, dir / "damaged.png", dir / "out.png");
  EXPECT_EQ(s.status, 0x02);
  EXPECT_TRUE(s.png == read_file(corpus("pngsuite/tbbn3p08.png")));
}

TEST(CorrectFlip, StripCrcKeepsACorrectedIdatRunAndStopsOnAFailedOne) {
  scratch_dir dir;
  const bytes original = read_file(corpus("real/lorem-ipsum-screenshot.png"));
  const chunk_view idat = chunks_of(original)[3];
  ASSERT_EQ(idat.type, "IDAT");
  bytes one = original, two = original;
  one[idat.offset + 8 + 4000] ^= 0x08;
  two[idat.offset + 8 + 4000] ^= 0x08;
  two[idat.offset + 8 + 4001] ^= 0x40;
  two[idat.offset + 8 + 4700] ^= 0x02; // three bits: beyond what the wider search restores
  write_file(dir / "one.png", one);
  write_file(dir / "two.png", two);

  const file_outcome r = check({"-e", "--correct", "--strip=crc"}, dir / "one.png", dir / "out.png");
  EXPECT_EQ(r.status, 0x02);
  EXPECT_TRUE(r.png == original);
  EXPECT_NE(r.err.find("IDAT: bad CRC\n" + dir / "one.png" + ": IDAT: bit 3 of data byte 4000 corrected, proven by the zlib stream\n"),
            std::string::npos)
      << r.err;

  const file_outcome with = check({"--correct", "--strip=crc"}, dir / "two.png", dir / "out.png");
  const file_outcome without = check({"--strip=crc"}, dir / "two.png", dir / "out.png");
  EXPECT_EQ(with.status, 0x12);
  EXPECT_EQ(with.status, without.status);
  EXPECT_EQ(with.out, without.out);
  EXPECT_NE(with.out.find("bad_CRC_in_critical_chunk"), std::string::npos);
}

TEST(CorrectFlip, VerdictNamesWhatWasRestored) {
  scratch_dir dir;
  bytes damaged = read_file(corpus("pngsuite/tbbn3p08.png"));
  const chunk_view plte = chunks_of(damaged)[2];
  damaged[plte.offset + 10] ^= 0x04;
  write_file(dir / "flip.png", damaged);
  const run_result r = run({QUILLON_BIN, "--verdict", "--correct", dir / "flip.png",
                            corpus("pngsuite/xlfn0g04.png")});
  EXPECT_NE(r.out.find("flip.png: repairable: bad CRC in PLTE; flipped bit in the data of PLTE restored, by CRC-32 alone "
                         "(assumes at most 1 flipped bit in 746 bytes)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("xlfn0g04.png: repairable: line ends converted as text undone in 4 chunks, by CRC-32 alone (assumes "
                         "line ends converted as text)\n"),
            std::string::npos)
      << r.out;
}

// ---------------------------------------------------------------------------
// Two flipped bits and one overwritten byte
// ---------------------------------------------------------------------------

// A small file with a short tEXt, a zTXt and one IDAT chunk of a 128 by 128
// noisy grey image (about 16 KiB of compressed data).
bytes wide_png() {
  std::mt19937 random(5);
  bytes raw;
  for (int y = 0; y < 128; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 128; ++x) raw.push_back(static_cast<std::uint8_t>(random() % 64));
  }
  bytes text = {'T', 'i', 't', 'l', 'e', 0, 's', 'h', 'o', 'r', 't'};
  bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  std::string said;
  for (int i = 0; i < 40; ++i) said += "line " + std::to_string(i) + " of the comment\n";
  const bytes packed = deflate(bytes(said.begin(), said.end()));
  ztxt.insert(ztxt.end(), packed.begin(), packed.end());
  return concat({png_signature, testutil::chunk("IHDR", ihdr_data(128, 128, 8, 0)), testutil::chunk("tEXt", text), testutil::chunk("zTXt", ztxt),
                 testutil::chunk("IDAT", deflate(raw)), testutil::chunk("IEND", {})});
}

const chunk_view &chunk_named(const std::vector<chunk_view> &chunks, const std::string &type) {
  for (const chunk_view &c : chunks)
    if (c.type == type) return c;
  throw std::runtime_error("no " + type);
}

TEST(CorrectWide, TwoBitsAndOverwrittenBytesAreRestored) {
  // Places count from the chunk's type: 0-3 the type, 4 on the data, then
  // the stored CRC (tEXt's at 15).
  struct edit {
    std::size_t at;
    std::uint8_t mask;
  };
  struct example {
    const char *type;
    std::vector<edit> edits;
    const char *line;    // the -e line that names them
    const char *verdict; // and the verdict's
    const char *proof;   // what it rests on, after both
  };
  const char *const crc = ", by CRC-32 alone (assumes at most 2 flipped bits in 19 bytes)";
  const char *const stream = ", proven by the zlib stream";
  const example examples[] = {
      {"tEXt", {{7, 0x04}, {13, 0x20}}, "tEXt: bit 2 of data byte 3 corrected, bit 5 of data byte 9 corrected",
       "two flipped bits in the data of tEXt restored", crc},
      {"tEXt", {{1, 0x02}, {6, 0x80}}, "tEXt: bit 1 of type byte 1 corrected, bit 7 of data byte 2 corrected",
       "two flipped bits in the type and data of tEXt restored", crc},
      {"tEXt", {{10, 0x01}, {17, 0x08}}, "tEXt: bit 0 of data byte 6 corrected, bit 3 of CRC byte 2 corrected",
       "two flipped bits in the data and stored CRC of tEXt restored", crc},
      {"tEXt", {{8, 0x41}}, "tEXt: bit 0 of data byte 4 corrected, bit 6 of data byte 4 corrected",
       "two flipped bits in the data of tEXt restored", crc},
      {"IDAT", {{504, 0x04}, {9004, 0x20}}, "IDAT: bit 2 of data byte 500 corrected, bit 5 of data byte 9000 corrected",
       "two flipped bits in the data of IDAT restored", stream},
      {"IDAT", {{816, 0x5a}}, "IDAT: data byte 812 restored (was 0x", "overwritten byte in the data of IDAT restored", stream},
      {"zTXt", {{40, 0xa7}}, "zTXt: data byte 36 restored (was 0x", "overwritten byte in the data of zTXt restored", stream},
      {"zTXt", {{30, 0x10}, {61, 0x02}}, "zTXt: bit 4 of data byte 26 corrected, bit 1 of data byte 57 corrected",
       "two flipped bits in the data of zTXt restored", stream},
  };
  scratch_dir dir;
  const bytes original = wide_png();
  write_file(dir / "original.png", original);
  const file_outcome reference = check({}, dir / "original.png", dir / "reference.png");
  ASSERT_EQ(reference.status, 0);
  const std::vector<chunk_view> chunks = chunks_of(original);
  for (const example &e : examples) {
    SCOPED_TRACE(e.line);
    bytes damaged = original;
    for (const edit &d : e.edits) damaged[chunk_named(chunks, e.type).offset + 4 + d.at] ^= d.mask;
    std::string line = e.line;
    if (line.ends_with("(was 0x")) {
      // A byte is named with its value as found.
      char was[8];
      std::snprintf(was, sizeof was, "%.2x)", damaged[chunk_named(chunks, e.type).offset + 4 + e.edits[0].at]);
      line += was;
    }
    write_file(dir / "damaged.png", damaged);
    const file_outcome r = check({"-e", "--correct", "--verdict"}, dir / "damaged.png", dir / "out.png");
    EXPECT_TRUE(r.png == reference.png);
    EXPECT_NE(r.err.find(line + e.proof + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(std::string("; ") + e.verdict + e.proof), std::string::npos) << r.out;
  }
}

TEST(CorrectWide, ThreeBitsInAShortChunkAreNeverRestoredIntoOtherBytes) {
  // Type and data of 15 bytes: three flipped bits are at distance 3 or
  // more from every one- or two-bit correction's result.
  scratch_dir dir;
  const bytes original = wide_png();
  const chunk_view text = chunk_named(chunks_of(original), "tEXt");
  std::mt19937 random(13);
  for (int trial = 0; trial < 40; ++trial) {
    bytes damaged = original;
    std::vector<int> chosen;
    while (chosen.size() < 3) {
      const int b = static_cast<int>(random() % (8 * 19)); // type, data and CRC
      if (std::find(chosen.begin(), chosen.end(), b) == chosen.end()) chosen.push_back(b);
    }
    for (int b : chosen) damaged[text.offset + 4 + b / 8] ^= static_cast<std::uint8_t>(1U << (b % 8));
    write_file(dir / "damaged.png", damaged);
    const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
    EXPECT_EQ(r.err.find("corrected"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("restored"), std::string::npos) << r.err;
  }
}

// Four flipped bits of a six-bit pattern that CRC-32 cannot see are taken
// for the other two: in a 9-entry PLTE nothing but the CRC can tell, so
// the correction says it rests on CRC-32 alone and the damage it assumes,
// and JSON names both bits it restored.
TEST(CorrectWide, CorrectionsByTheCrcAloneSayWhatTheyAssume) {
  scratch_dir dir;
  bytes palette(27);
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint8_t>(i * 29 + 7);
  bytes rows;
  for (int y = 0; y < 9; ++y) {
    rows.push_back(0);
    for (int x = 0; x < 9; ++x) rows.push_back(static_cast<std::uint8_t>((x + y) % 9));
  }
  bytes png = concat({png_signature, testutil::chunk("IHDR", ihdr_data(9, 9, 8, 3)), testutil::chunk("PLTE", palette),
                      testutil::chunk("IDAT", deflate(rows)), testutil::chunk("IEND", {})});
  const std::size_t data = chunk_named(chunks_of(png), "PLTE").offset + 8;
  // The pattern: bit 0 of data byte 0, 1 of 2, 0 of 10, 6 of 14, 4 of 15
  // and 3 of 25; the first four flipped.
  png[data + 0] ^= 0x01;
  png[data + 2] ^= 0x02;
  png[data + 10] ^= 0x01;
  png[data + 14] ^= 0x40;
  write_file(dir / "four.png", png);
  const file_outcome r = check({"-e", "--correct", "--verdict"}, dir / "four.png", dir / "out.png");
  EXPECT_NE(r.err.find("PLTE: bit 4 of data byte 15 corrected, bit 3 of data byte 25 corrected, by CRC-32 alone "
                       "(assumes at most 2 flipped bits in 35 bytes)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("two flipped bits in the data of PLTE restored, by CRC-32 alone (assumes at most 2 flipped "
                       "bits in 35 bytes)"),
            std::string::npos)
      << r.out;
  const run_result json = run({QUILLON_BIN, "--json", "--correct", dir / "four.png"});
  EXPECT_NE(json.out.find("\"damage\": \"two_bits\", \"place\": \"data\", \"second_place\": \"data\", \"byte\": 15, "
                          "\"bit\": 4, \"second_byte\": 25, \"second_bit\": 3, \"proof\": \"crc32\", \"assumed_bits\": 2, "
                          "\"assumed_bytes\": 35"),
            std::string::npos)
      << json.out;
}

TEST(CorrectWide, AmbiguousOrUnboundedDamageIsLeftAsFound) {
  scratch_dir dir;
  // A zTXt stream followed by 60 KiB of bytes it never reads: many pairs
  // there share the syndrome and all of them inflate.
  std::mt19937 random(17);
  bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  const bytes packed = deflate(bytes(100, 'a'));
  ztxt.insert(ztxt.end(), packed.begin(), packed.end());
  for (int i = 0; i < 60000; ++i) ztxt.push_back(static_cast<std::uint8_t>(random()));
  bytes ambiguous = tiny_png(4, 4, {testutil::chunk("zTXt", ztxt)});
  const std::size_t z = chunk_named(chunks_of(ambiguous), "zTXt").offset + 8;
  ambiguous[z + 30000] ^= 0x01;
  ambiguous[z + 45000] ^= 0x40;

  // Two bits in each of two IDAT chunks: each chunk's stream still holds
  // the other's damage.
  bytes two = wide_png();
  {
    const chunk_view idat = chunk_named(chunks_of(two), "IDAT");
    const bytes data(two.begin() + idat.offset + 8, two.begin() + idat.offset + 8 + idat.length);
    const bytes first(data.begin(), data.begin() + 8000), second(data.begin() + 8000, data.end());
    bytes rest(two.begin() + idat.offset + 12 + idat.length, two.end());
    two.resize(idat.offset);
    two = concat({two, testutil::chunk("IDAT", first), testutil::chunk("IDAT", second), rest});
    const std::vector<chunk_view> chunks = chunks_of(two);
    two[chunks[3].offset + 8 + 100] ^= 0x01;
    two[chunks[3].offset + 8 + 2000] ^= 0x10;
    two[chunks[4].offset + 8 + 300] ^= 0x02;
    two[chunks[4].offset + 8 + 4000] ^= 0x08;
  }

  // Two bits in a tEXt chunk of 100 bytes: past the CRC's certain bound.
  bytes long_text(100, 'x');
  long_text[5] = 0;
  bytes unbounded = tiny_png(4, 4, {testutil::chunk("tEXt", long_text)});
  const std::size_t t = chunk_named(chunks_of(unbounded), "tEXt").offset + 8;
  unbounded[t + 10] ^= 0x01;
  unbounded[t + 50] ^= 0x80;

  struct example {
    const char *name;
    const bytes &png;
    const char *line; // expected among the -e lines
  };
  const example examples[] = {
      {"ambiguous", ambiguous, "zTXt: bad CRC"},
      {"two chunks", two, "IDAT: bad CRC"},
      {"unbounded", unbounded, "tEXt: not searched for damage of more than one bit: past the bound"},
  };
  for (const example &e : examples) {
    SCOPED_TRACE(e.name);
    write_file(dir / "damaged.png", e.png);
    const file_outcome with = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
    const file_outcome without = check({"-e"}, dir / "damaged.png", dir / "out.png");
    EXPECT_NE(with.err.find(e.line), std::string::npos) << with.err;
    EXPECT_EQ(with.err.find("corrected"), std::string::npos) << with.err;
    EXPECT_EQ(with.err.find("restored"), std::string::npos) << with.err;
    EXPECT_EQ(without_not_searched(with.err), without.err);
    EXPECT_TRUE(with.png == without.png);
  }
}

// The file with its IDAT run re-cut into one chunk, or into a chunk of
// first bytes and one of the rest.
bytes with_idat_recut(const bytes &png, std::size_t first = 0) {
  bytes data, before, after;
  for (const chunk_view &c : chunks_of(png)) {
    const auto from = png.begin() + static_cast<std::ptrdiff_t>(c.offset);
    if (c.type == "IDAT") data.insert(data.end(), from + 8, from + 8 + c.length);
    else (data.empty() ? before : after).insert((data.empty() ? before : after).end(), from, from + 12 + c.length);
  }
  if (first == 0) return concat({bytes(png.begin(), png.begin() + 8), before, testutil::chunk("IDAT", data), after});
  return concat({bytes(png.begin(), png.begin() + 8), before,
                 testutil::chunk("IDAT", bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first))),
                 testutil::chunk("IDAT", bytes(data.begin() + static_cast<std::ptrdiff_t>(first), data.end())), after});
}

// Two flipped bits in IDAT chunks of photographs far over the size whose
// every pair the wider search tables: the run's stream shows where it
// first goes wrong, the earlier bit lies in a window before that and its
// partner anywhere in the chunk.  Three flipped bits are never taken for
// two.
TEST(CorrectWide, PairsInALargeIdatChunkOfAPhotographAreRestored) {
  struct flip {
    std::uint32_t byte; // of the largest IDAT chunk's data
    int bit;
  };
  struct example {
    const char *name;
    int recut; // the IDAT run as it is (-1), re-cut into one chunk (0) or into 100000 bytes and the rest
    std::vector<flip> flips;
    bool restored;
  };
  const example examples[] = {
      {"real/kodim23.png", -1, {{100000, 3}, {100400, 5}}, true}, // both in the window
      {"real/kodim23.png", -1, {{50000, 2}, {450000, 7}}, true},  // the partner far before
      {"real/kodim23.png", 1, {{20000, 2}, {400000, 7}}, true},   // the large chunk second in its run
      {"real/kodim02.png", 0, {{350000, 2}, {350010, 7}}, true},  // ten bytes apart
      {"real/kodim02.png", 0, {{30000, 2}, {600000, 7}}, true},   // the length of the chunk apart
      {"real/fantasy-painting.png", -1, {{1000000, 3}, {1000300, 5}}, true},
      {"real/fantasy-painting.png", -1, {{300000, 0}, {1500000, 4}}, true},
      {"real/kodim23.png", -1, {{100000, 3}, {100400, 5}, {300000, 1}}, false},
      {"real/kodim23.png", -1, {{50000, 2}, {450000, 7}, {450001, 1}}, false},
      {"real/kodim02.png", 0, {{200000, 3}, {200100, 5}, {200101, 0}}, false},
  };
  scratch_dir dir;
  for (const example &e : examples) {
    SCOPED_TRACE(std::string(e.name) + " " + std::to_string(e.flips[0].byte) + (e.restored ? "" : ", three bits"));
    bytes original = read_file(corpus(e.name));
    if (e.recut >= 0) original = with_idat_recut(original, e.recut == 0 ? 0 : 100000);
    write_file(dir / "original.png", original);
    const file_outcome reference = check({}, dir / "original.png", dir / "reference.png");
    ASSERT_EQ(reference.status, 0);
    chunk_view idat{0, 0, ""};
    for (const chunk_view &c : chunks_of(original))
      if (c.type == "IDAT" && c.length > idat.length) idat = c;
    ASSERT_GT(idat.length, 65536U);
    bytes damaged = original;
    for (const flip &f : e.flips) damaged[idat.offset + 8 + f.byte] ^= static_cast<std::uint8_t>(1U << f.bit);
    write_file(dir / "damaged.png", damaged);
    const file_outcome with = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
    if (e.restored) {
      EXPECT_TRUE(with.png == reference.png);
      const std::string line = "IDAT: bit " + std::to_string(e.flips[0].bit) + " of data byte " +
                               std::to_string(e.flips[0].byte) + " corrected, bit " + std::to_string(e.flips[1].bit) +
                               " of data byte " + std::to_string(e.flips[1].byte) +
                               " corrected, proven by the zlib stream\n";
      EXPECT_NE(with.err.find(line), std::string::npos) << with.err;
      continue;
    }
    const file_outcome without = check({"-e"}, dir / "damaged.png", dir / "out.png");
    EXPECT_EQ(with.err.find("corrected"), std::string::npos) << with.err;
    EXPECT_EQ(with.err.find("restored"), std::string::npos) << with.err;
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(without_not_searched(with.err), without.err);
    EXPECT_TRUE(with.png == without.png);
  }
}

// ---------------------------------------------------------------------------
// Line ends
// ---------------------------------------------------------------------------

// Flips in many chunks of one file, tentative ones in the IDAT run among
// proven ones before and after it: each is settled with its own chunk, and
// the output is the undamaged file.
TEST(CorrectFlip, FlipsInManyChunksAreEachSettledWithTheirChunk) {
  scratch_dir dir;
  bytes raw;
  for (int y = 0; y < 24; ++y) {
    raw.push_back(0);
    for (int x = 0; x < 24; ++x) raw.push_back(static_cast<std::uint8_t>(x * y + 5 * x));
  }
  const bytes stream = deflate(raw);
  const std::size_t third = stream.size() / 3;
  std::vector<bytes> parts = {png_signature, testutil::chunk("IHDR", ihdr_data(24, 24, 8, 0))};
  for (int i = 0; i < 200; ++i) parts.push_back(testutil::chunk("prVt", {static_cast<std::uint8_t>(i), 1, 2, 3}));
  parts.push_back(testutil::chunk("IDAT", bytes(stream.begin(), stream.begin() + static_cast<long>(third))));
  parts.push_back(testutil::chunk("IDAT", bytes(stream.begin() + static_cast<long>(third), stream.begin() + static_cast<long>(2 * third))));
  parts.push_back(testutil::chunk("IDAT", bytes(stream.begin() + static_cast<long>(2 * third), stream.end())));
  for (int i = 0; i < 20; ++i) parts.push_back(testutil::chunk("tEXt", {'k', 0, static_cast<std::uint8_t>('a' + i)}));
  parts.push_back(testutil::chunk("IEND", {}));
  const bytes original = concat(parts);
  write_file(dir / "in.png", original);
  const file_outcome reference = check({}, dir / "in.png", dir / "reference.png");
  ASSERT_EQ(reference.status, 0);

  bytes damaged = original;
  std::size_t flips = 0;
  for (const chunk_view &c : chunks_of(original)) {
    if (c.type == "IHDR" || c.type == "IEND") continue;
    if (c.type == "IDAT" && flips % 2 == 0) {
      ++flips; // the first and third IDAT chunks stay as they are
      continue;
    }
    damaged[c.offset + 8 + (flips * 7) % c.length] ^= static_cast<std::uint8_t>(1U << (flips % 8));
    ++flips;
  }
  write_file(dir / "damaged.png", damaged);
  const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
  EXPECT_EQ(r.status, 0x02) << r.err;
  EXPECT_TRUE(r.png == reference.png);
  std::size_t corrected = 0;
  for (std::size_t at = 0; (at = r.err.find(" corrected, ", at)) != std::string::npos; ++at) ++corrected;
  EXPECT_EQ(corrected, 221U) << r.err;
  EXPECT_NE(r.err.find(": IDAT: bit "), std::string::npos) << r.err;
}

// The four conversions of a transfer in text mode.
bytes convert(const bytes &in, int kind) {
  bytes out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::uint8_t b = in[i];
    switch (kind) {
    case 0: // CR-LF to LF
      if (b == 0x0D && i + 1 < in.size() && in[i + 1] == 0x0A) continue;
      break;
    case 1: // LF to CR-LF, lone LFs only
      if (b == 0x0A && (i == 0 || in[i - 1] != 0x0D)) out.push_back(0x0D);
      break;
    case 2: // CR to LF
      if (b == 0x0D) {
        out.push_back(0x0A);
        continue;
      }
      break;
    default: // LF to CR
      if (b == 0x0A) {
        out.push_back(0x0D);
        continue;
      }
      break;
    }
    out.push_back(b);
  }
  return out;
}

const char *const conversion_names[] = {"CR-LF to LF", "LF to CR-LF", "CR to LF", "LF to CR"};

TEST(CorrectLineEnds, SuiteFilesWithConvertedLineEndsAreRestored) {
  scratch_dir dir;
  const bytes original = read_file(corpus("pngsuite/basn0g04.png"));
  for (const char *name : {"xcrn0g04.png", "xlfn0g04.png"}) {
    SCOPED_TRACE(name);
    const file_outcome r = check({"-e", "--correct"}, corpus(std::string("pngsuite/") + name), dir / "out.png");
    EXPECT_EQ(r.status, 0x04);
    EXPECT_TRUE(r.png == original);
    EXPECT_NE(r.err.find("undone in 4 chunks"), std::string::npos) << r.err;
    // Without the option they stay what they are.
    EXPECT_EQ(check({}, corpus(std::string("pngsuite/") + name), dir / "out.png").status, 0x10);
  }
}

TEST(CorrectLineEnds, ConversionsOfRealFilesAreRestoredOrHandledAsDamaged) {
  // Files whose chunks are small enough for every conversion, and files with
  // large IDAT chunks for which some searches give up: restored output is
  // always the undamaged file's; otherwise the file is handled as damaged
  // and the message says which chunk was not restored.
  scratch_dir dir;
  struct line_case {
    const char *name;
    bool all_restored;
  };
  const line_case cases[] = {
      {"pngsuite/basn0g04.png", true},      {"pngsuite/ctzn0g04.png", true}, {"pngsuite/cten0g04.png", true},
      {"pngsuite/basi6a16.png", true},      {"real/transparency.png", false}, {"real/tango-icon-128.png", false},
      {"real/lorem-ipsum-screenshot.png", false}, {"real/kodim23.png", false},
  };
  for (const line_case &c : cases) {
    const bytes original = read_file(corpus(c.name));
    write_file(dir / "in.png", original);
    const file_outcome reference = check({}, dir / "in.png", dir / "reference.png");
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(std::string(c.name) + ": " + conversion_names[kind]);
      const bytes converted = convert(original, kind);
      if (converted == original) continue;
      write_file(dir / "converted.png", converted);
      const file_outcome r = check({"-e", "--correct"}, dir / "converted.png", dir / "out.png");
      const bool restored = r.err.find("not restored") == std::string::npos;
      if (c.all_restored) {
        EXPECT_TRUE(restored) << r.err;
      }
      if (restored) {
        EXPECT_EQ(r.status, 0x04) << r.err;
        EXPECT_TRUE(r.png == reference.png) << r.err;
        std::string out = r.out;
        for (std::size_t at; (at = out.find("converted.png")) != std::string::npos;) out.replace(at, 13, "in.png");
        EXPECT_EQ(out, reference.out);
      } else {
        EXPECT_NE(r.status & 0x04, 0);
        EXPECT_FALSE(r.png == reference.png);
      }
      EXPECT_NE(r.err.find(std::string("line ends converted ") + conversion_names[kind] + ": undone"),
                std::string::npos)
          << r.err;
    }
  }
}

// A chunk the conversion left as it was, though it holds many LFs, is taken
// as it stands: the screenshot's IDAT chunks hold up to 44 LFs each and
// none or one CR-LF, and it comes back byte for byte both ways.
TEST(CorrectLineEnds, ScreenshotWithManyLineFeedsIsRestoredBothWays) {
  scratch_dir dir;
  const bytes original = read_file(corpus("real/lorem-ipsum-screenshot.png"));
  for (int kind : {0, 1}) {
    SCOPED_TRACE(conversion_names[kind]);
    write_file(dir / "converted.png", convert(original, kind));
    const file_outcome r = check({"-e", "--correct"}, dir / "converted.png", dir / "out.png");
    EXPECT_EQ(r.status, 0x04) << r.err;
    EXPECT_TRUE(r.png == original) << r.err;
    EXPECT_EQ(r.err.find("not restored"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("undone in 24 chunks"), std::string::npos) << r.err;
  }
}

// Inputs whose search once grew with the square of their size: a count
// whose placements take more steps than a chunk's bound ends the search
// there; a file of LFs in which no count has a CRC with a sound header
// after it has no restoration.
TEST(CorrectLineEnds, LargeSearchesEndAtTheirBound) {
  scratch_dir dir;
  const bytes converted_signature = {0x89, 0x50, 0x4E, 0x47, 0x0A, 0x1A, 0x0A};
  auto with_length = [&](std::uint32_t length, const std::string &type, const bytes &rest) {
    bytes out = converted_signature;
    put32(out, length);
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  struct search_case {
    const char *what;
    bytes input;
    const char *said;
  };
  const std::uint32_t k = 20000;
  bytes lfs_then_iend(k + 1, 0x0A);
  const bytes tail = concat({bytes{0x11, 0x22, 0x33, 0x44}, testutil::chunk("IEND", {})});
  lfs_then_iend.insert(lfs_then_iend.end(), tail.begin(), tail.end());
  const search_case cases[] = {
      // k CRs to put back among k + 1 LFs: k + 1 placements of k steps each.
      {"placements", with_length(2 * k + 1, "tEXt", lfs_then_iend), "search bound reached"},
      // LFs to the end: no count has a sound header after its CRC.
      {"no match", with_length(300000, "tEXt", bytes(300012, 0x0A)), "no unique restoration"},
  };
  for (const search_case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "in.png", c.input);
    const file_outcome r = check({"-e", "--correct"}, dir / "in.png", dir / "out.png");
    EXPECT_EQ(r.status, 0x14) << r.err;
    EXPECT_NE(r.err.find(std::string("CR-LF to LF: chunk at byte 7 not restored (") + c.said + ")"), std::string::npos)
        << r.err;
  }
}

TEST(CorrectLineEnds, OtherSignatureDamageIsNotALineEndConversion) {
  // The suite's damaged signatures come before a sound IHDR: restored as
  // such, never as line ends.
  scratch_dir dir;
  for (const char *name : {"xs1n0g01.png", "xs2n0g01.png", "xs4n0g01.png", "xs7n0g01.png"}) {
    const file_outcome r = check({"-e", "--correct"}, corpus(std::string("pngsuite/") + name), dir / "out.png");
    EXPECT_EQ(r.status, 0x04) << name;
    EXPECT_EQ(r.err.find("line ends"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": damaged signature restored ("), std::string::npos) << r.err;
    const file_outcome reference = check({}, corpus("pngsuite/basn0g01.png"), dir / "reference.png");
    EXPECT_TRUE(r.png == reference.png) << name;
  }
}

TEST(CorrectCrc, RegisterShiftsAgreeWithZeroBytes) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 20; ++trial) {
    const std::uint32_t reg = static_cast<std::uint32_t>(random());
    const std::uint64_t n = random() % 3000;
    // One zero byte at a time through the table.
    std::uint32_t byte_by_byte = reg;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t c = byte_by_byte & 0xFF;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      byte_by_byte = c ^ (byte_by_byte >> 8);
    }
    EXPECT_EQ(crc_shift(reg, n), byte_by_byte) << n;
    const std::uint32_t one = crc_shift(reg, 1);
    EXPECT_EQ(crc_unshift1(one), reg);
  }
}

} // namespace
