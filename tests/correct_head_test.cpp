// --correct at the head of the file: a damaged signature before a sound
// IHDR, flipped bits in IHDR's type and over its type and data, and a width
// and height changed with the CRC left as it was.  Every restored output is
// compared byte for byte with the undamaged file.
#include "testutil.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// Files with the kinds of IHDR the search must cover: greyscale of 4 bits,
// a palette with transparency, truecolour with several IDAT chunks and an
// interlaced one.
const char *const head_files[] = {
    "pngsuite/basn0g04.png",
    "pngsuite/tbbn3p08.png",
    "pngsuite/basi2c16.png",
    "real/kodim23.png",
};

// The caller searches standard error for this text with ": " in front. The closing newline ties
// the match to the end of the message, so words added after "IHDR after it" would break it. A
// count of 1 gives "(1 byte)", other counts give "bytes".
std::string restored_words(int bytes) {
  return "damaged signature restored (" + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
         "), proven by the CRC-32 of the IHDR after it\n";
}

// For each file, damages the 8 signature bytes in many ways while leaving everything from byte 8
// on intact. Each variant then runs twice: with --correct it must give the reference output, and
// without it the file must be refused with a hint.
TEST(CorrectHead, DamagedSignatureBeforeASoundIhdrIsRestored) {
  scratch_dir dir;
  for (const char *name : head_files) {
    SCOPED_TRACE(name);
    const std::string input = corpus(name);
    const bytes original = read_file(input);
    // What the program writes for the undamaged file without options. Later outputs are compared
    // with this, so a run that fails here would make those comparisons meaningless; the assertion
    // then ends the whole test, remaining files included.
    const file_outcome reference = check({}, input, dir / "reference.png");
    ASSERT_EQ(reference.status, 0);
    struct damage {
      std::string what;
      bytes head; // the first 8 bytes as found
    };
    std::vector<damage> cases;
    // Below 10000 bytes all 64 single-bit flips are tried. A larger file gets 8 of them, the
    // diagonal where bit k is flipped in byte k, so each signature byte and each bit position is
    // still hit once.
    const bool small = original.size() < 10000;
    for (int byte = 0; byte < 8; ++byte)
      for (int bit = 0; bit < 8; ++bit) {
        if (!small && bit != byte) continue; // one bit per byte of a large file
        bytes head(original.begin(), original.begin() + 8);
        head[byte] ^= static_cast<std::uint8_t>(1U << bit);
        cases.push_back({"bit " + std::to_string(bit) + " of byte " + std::to_string(byte), head});
      }
    cases.push_back({"zeroed", bytes(8, 0)});
    cases.push_back({"overwritten", {'G', 'I', 'F', '8', '9', 'a', 0x10, 0x00}});
    // Each value is the complement of the signature byte in its place, for example 0x89 becomes
    // 0x76 and 0x50 becomes 0xAF, so all 64 bits are wrong.
    cases.push_back({"every bit", {0x76, 0xAF, 0xB1, 0xB8, 0xF2, 0xF5, 0xE5, 0xF5}});
    cases.push_back({"three bytes", {0x89, 0x50, 0x4E, 0x47, 0x00, 0x0A, 0x1A, 0x00}});
    // 0x50 becomes 0x53, two flipped bits but one changed byte, so the message must say "1 byte":
    // it counts bytes, not bits.
    cases.push_back({"two bits of one byte", {0x89, 0x53, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}});
    for (const damage &d : cases) {
      SCOPED_TRACE(d.what);
      bytes damaged = original;
      int changed = 0;
      for (int i = 0; i < 8; ++i) {
        // Must come before the assignment below, which makes the two bytes equal. The comparison
        // adds 1 for each differing byte; "zeroed" gives 8, since no signature byte is 0.
        changed += damaged[i] != d.head[i];
        damaged[i] = d.head[i];
      }
      write_file(dir / "damaged.png", damaged);
      const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
      EXPECT_EQ(r.status, 0x04) << r.err;
      EXPECT_TRUE(r.png == reference.png) << r.err;
      EXPECT_NE(r.err.find(": " + restored_words(changed)), std::string::npos) << r.err;
      // Without the option the file is not a PNG, and the hint names it.
      const file_outcome plain = check({"-e"}, dir / "damaged.png", dir / "out.png");
      EXPECT_EQ(plain.status, 0x10);
      EXPECT_TRUE(plain.png.empty());
      EXPECT_NE(plain.err.find("hint: the signature is damaged and a sound IHDR follows it; try --correct"),
                std::string::npos)
          << plain.err;
      EXPECT_NE(plain.out.find(" ERR 00 libpng Success Success not_a_PNG_(signature) "), std::string::npos);
    }
  }
}

// The counterpart of the test above: the signature may be restored only when the IHDR after it is
// sound. Here both are damaged, and even with --correct the file must be refused, with no output
// and no claim of a restoration.
TEST(CorrectHead, SignatureBeforeAnUnsoundIhdrIsNotAPng) {
  scratch_dir dir;
  const bytes original = read_file(corpus("pngsuite/basn0g04.png"));
  struct damage {
    const char *what;
    // Offsets count from the start of the file: 8 to 11 hold IHDR's length, 12 to 15 its type, 16
    // to 28 its 13 data bytes and 29 to 32 its CRC.
    std::size_t at; // a second damaged byte, after the signature
    std::uint8_t mask;
  };
  const damage cases[] = {
      {"IHDR's stored CRC damaged in 9 bits", 29, 0xFF},
      {"a data byte of IHDR overwritten", 20, 0x5A},
      {"IHDR's length", 11, 0x01},
      {"IHDR's type, two bytes", 12, 0x21},
  };
  for (const damage &d : cases) {
    SCOPED_TRACE(d.what);
    bytes damaged = original;
    // Every case starts with one flipped bit in the signature, 0x4E to 0x5E, which the test above
    // shows to be restorable before a sound IHDR.
    damaged[2] ^= 0x10;
    damaged[d.at] ^= d.mask;
    // Mask 0xFF flips 8 bits of byte 29, and this adds the ninth.
    if (d.at == 29) damaged[30] ^= 0x01;
    // With the mask on byte 12, "IH" becomes "hi", two flipped bits in each of the two bytes.
    if (d.at == 12) damaged[13] ^= 0x21;
    write_file(dir / "damaged.png", damaged);
    const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
    EXPECT_EQ(r.status, 0x10) << r.err;
    EXPECT_TRUE(r.png.empty());
    EXPECT_NE(r.out.find("not_a_PNG_(signature)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("restored"), std::string::npos) << r.err;
    const file_outcome plain = check({"-e"}, dir / "damaged.png", dir / "out.png");
    // The hint promises that --correct will help, so it must stay away when IHDR is unsound too.
    EXPECT_EQ(plain.err.find("hint"), std::string::npos) << plain.err;
  }
}

// Flips each of the 32 bits of the type in turn. The signature stays intact, so the expected
// status is 0x02 rather than the 0x04 of a restored signature.
TEST(CorrectHead, EveryBitOfIhdrsTypeIsRestored) {
  scratch_dir dir;
  for (const char *name : head_files) {
    SCOPED_TRACE(name);
    const std::string input = corpus(name);
    const bytes original = read_file(input);
    const file_outcome reference = check({}, input, dir / "reference.png");
    for (int byte = 0; byte < 4; ++byte)
      for (int bit = 0; bit < 8; ++bit) {
        SCOPED_TRACE("bit " + std::to_string(bit) + " of type byte " + std::to_string(byte));
        bytes damaged = original;
        // Byte 12 follows 8 bytes of signature and 4 of length. Bit 0 is the lowest, and the
        // message uses the same numbering: bit 5 of type byte 0 turns "I" into "i".
        damaged[12 + byte] ^= static_cast<std::uint8_t>(1U << bit);
        write_file(dir / "damaged.png", damaged);
        const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
        EXPECT_EQ(r.status, 0x02) << r.err;
        EXPECT_TRUE(r.png == reference.png) << r.err;
        EXPECT_NE(r.err.find(": IHDR: bad CRC\n"), std::string::npos) << r.err;
        // The 21 bytes are 4 of type, 13 of data and 4 of CRC.
        EXPECT_NE(r.err.find(": IHDR: bit " + std::to_string(bit) + " of type byte " + std::to_string(byte) +
                             " corrected, by CRC-32 alone (assumes at most 1 flipped bit in 21 bytes)\n"),
                  std::string::npos)
            << r.err;
        // Without the option the first chunk is no IHDR.
        const file_outcome plain = check({"-e"}, dir / "damaged.png", dir / "out.png");
        EXPECT_EQ(plain.status, 0x10);
        EXPECT_NE(plain.out.find("not_a_PNG_(IHDR)"), std::string::npos);
      }
  }
}

TEST(CorrectHead, TwoBitsOverIhdrsTypeAndDataAreRestoredByTheCrcAlone) {
  scratch_dir dir;
  // The seed is fixed and the generator's sequence is set by the standard, so every run damages
  // the same bits. It is created outside the loop, so each file continues the sequence instead of
  // repeating the first file's pairs.
  std::mt19937 random(31);
  for (const char *name : head_files) {
    SCOPED_TRACE(name);
    const std::string input = corpus(name);
    const bytes original = read_file(input);
    const file_outcome reference = check({}, input, dir / "reference.png");
    for (int n = 0; n < 40; ++n) {
      // Two different bits of the 17 bytes of type and data (12 to 28).
      const unsigned a = random() % 136;
      // Draws from one value fewer and steps over a, so b never equals a; the same bit flipped
      // twice would leave the file undamaged. With a = 10, a draw of 10 becomes 11 and the highest
      // draw, 134, becomes 135, which is bit 7 of byte 28.
      unsigned b = random() % 135;
      if (b >= a) ++b;
      SCOPED_TRACE("bits " + std::to_string(a) + " and " + std::to_string(b) + " of type and data");
      bytes damaged = original;
      damaged[12 + a / 8] ^= static_cast<std::uint8_t>(1U << (a % 8));
      damaged[12 + b / 8] ^= static_cast<std::uint8_t>(1U << (b % 8));
      write_file(dir / "damaged.png", damaged);
      const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
      EXPECT_EQ(r.status, 0x02) << r.err;
      EXPECT_TRUE(r.png == reference.png) << r.err;
      EXPECT_NE(r.err.find(" corrected, by CRC-32 alone (assumes at most 2 flipped bits in 21 bytes)\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// IHDR with its width and height (bytes 16 to 23) replaced, the CRC kept.
bytes with_dimensions(const bytes &png, std::uint32_t width, std::uint32_t height) {
  bytes damaged = png;
  for (int i = 0; i < 4; ++i) {
    damaged[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    damaged[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  return damaged;
}

TEST(CorrectHead, WidthAndHeightEditedAreRestoredFromTheCrcAndTheDataSize) {
  scratch_dir dir;
  const char *const names[] = {
      "real/kodim02.png",          "real/kodim17.png",         "real/exoplanet-diagram-indexed.png",
      "real/paletted-zune.png",    "real/transparency.png",    "real/lorem-ipsum-screenshot.png",
      "pngsuite/basi0g08.png",     "pngsuite/basi3p01.png",
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const std::string input = corpus(name);
    const bytes original = read_file(input);
    const file_outcome reference = check({}, input, dir / "reference.png");
    const std::uint32_t width = get32(original, 16), height = get32(original, 20);
    struct edit {
      std::uint32_t width, height;
    };
    // The subtraction is unsigned, so a file added to the list needs a height of more than 5.
    const edit edits[] = {{width, height / 3 + 1}, {width + 9, height - 5}, {1, 1}, {width * 2, height}};
    for (const edit &e : edits) {
      const std::string found = std::to_string(e.width) + "x" + std::to_string(e.height);
      SCOPED_TRACE(found);
      write_file(dir / "damaged.png", with_dimensions(original, e.width, e.height));
      const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
      EXPECT_EQ(r.status, 0x02) << r.err;
      EXPECT_TRUE(r.png == reference.png) << r.err;
      // An edit of one or two bits is two flipped bits, which the CRC
      // alone names.
      const int bits = std::popcount(width ^ e.width) + std::popcount(height ^ e.height);
      const std::string said = bits <= 2 ? " corrected, by CRC-32 alone (assumes at most 2 flipped bits in 21 bytes)\n"
                                         : ": IHDR: width and height restored (" + std::to_string(width) + "x" +
                                               std::to_string(height) + ", found " + found +
                                               "), proven by CRC-32 and the image data's size\n";
      EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    }
  }
}

TEST(CorrectHead, WidthAndHeightWithASecondSolutionAreNotTaken) {
  // 29049 by 951 and 1316174 by 21 pixels of one bit give IHDR the same CRC
  // and the image data the same size (3454983 bytes).
  scratch_dir dir;
  const std::uint32_t width = 29049, height = 951;
  // One filter byte per row plus the pixels rounded up to whole bytes: (1 + 3632) * 951 = 3454983.
  // The other solution gives (1 + 164522) * 21, the same number. As all bytes are zero, each row
  // starts with filter type 0 whichever width is assumed.
  const bytes raw((1 + (width + 7) / 8) * std::size_t{height}, 0);
  const bytes png = concat({bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, chunk("IHDR", ihdr_data(width, height, 1, 0)),
                            chunk("IDAT", deflate(raw)), chunk("IEND", {})});
  // The test rests on this collision; without it there would be a single solution and the message
  // expected below could not appear.
  ASSERT_EQ(crc32_of("IHDR", ihdr_data(width, height, 1, 0)), crc32_of("IHDR", ihdr_data(1316174, 21, 1, 0)));
  // 951 and 500 differ in 4 bits, more than the two-bit repair by CRC alone covers, so the search
  // by CRC and data size has to decide.
  write_file(dir / "damaged.png", with_dimensions(png, width, 500));
  const file_outcome r = check({"-e", "--correct"}, dir / "damaged.png", dir / "out.png");
  // The match covers the number of solutions and their order, with the smaller height first here.
  EXPECT_NE(r.err.find(": IHDR: width and height not restored: 2 give the CRC and the image data's size "
                       "(1316174x21, 29049x951)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("width and height restored"), std::string::npos) << r.err;
  EXPECT_TRUE(r.png != png);
}

} // namespace
