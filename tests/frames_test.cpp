// The frames of an animation: each frame's zlib stream checked and
// repaired as the image data's is, and the animation's structure.
#include "testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// The offset of the n-th chunk (0 the first after the signature) of a type.
std::size_t nth(const bytes &png, const std::string &type, int n) {
  for (const auto &c : chunks_of(png))
    if (c.type == type && n-- == 0) return c.offset;
  return 0;
}

// Rewrites a chunk's CRC after its data were changed.
void fix_crc(bytes &png, std::size_t at) {
  const std::uint32_t length = get32(png, at);
  const bytes data(png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + length));
  const std::string type(png.begin() + static_cast<long>(at + 4), png.begin() + static_cast<long>(at + 8));
  const std::uint32_t crc = crc32_of(type, data);
  for (int i = 0; i < 4; ++i) png[at + 8 + length + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

apng_frame frame(std::uint32_t w, std::uint32_t h, std::uint32_t x = 0, std::uint32_t y = 0, int parts = 1,
                 std::uint8_t dispose = 0, std::uint8_t blend = 0) {
  apng_frame f;
  f.width = w;
  f.height = h;
  f.x = x;
  f.y = y;
  f.parts = parts;
  f.dispose = dispose;
  f.blend = blend;
  return f;
}

// Rows that match only 300 bytes back: too far for a window of 8 bits.
apng_frame far_back_frame() {
  apng_frame f;
  f.width = 299;
  f.height = 4;
  f.window_bits = 8;
  return f;
}

struct frame_case {
  const char *label;
  bytes input;
  std::string lines;   // expected in the -e --verdict standard output
  std::string clause;  // the verdict after "NAME: "
  int status;
  bool same_output;    // the output is the input
};

TEST(Frames, EveryFrameStreamIsCheckedAndRepaired) {
  scratch_dir dir;
  const bytes good = write_apng(300, 6, {{}, frame(5, 3, 2, 1, 3)});
  bytes flipped = good; // a flipped bit in the second frame's data under a good CRC
  {
    const std::size_t at = nth(flipped, "fdAT", 2);
    flipped[at + 8 + 4 + 1] ^= 0x10;
    fix_crc(flipped, at);
  }
  apng_frame wrong_check;
  wrong_check.wrong_check = true;
  apng_frame filter;
  filter.raw = bytes(4 * 9, 0);
  filter.raw[9] = 7; // the second row's filter type
  apng_frame small;
  small.raw = bytes(3 * 9, 0); // a row short
  const frame_case cases[] = {
      {"good, a frame over three fdAT chunks", good, "fdAT OK ", "good", 0, true},
      {"too far back", write_apng(300, 6, {far_back_frame()}), "fdAT TFB maximum 8 9 ",
       "repaired: fdAT window raised from 8 to 9 bits", 1, false},
      // As for IDAT, the search for the right check bits finds the smallest
      // window too.
      {"wrong check bits", write_apng(300, 6, {wrong_check}), "fdAT CHK maximum 15 8 ",
       "repaired: fdAT window lowered from 15 to 8 bits; wrong check bits in the zlib header of fdAT", 0, false},
      {"a filter type of 7", write_apng(300, 6, {filter}), "fdAT OK ",
       "repaired: animation: filter type 7 in row 1 of frame 1", 4, true},
      {"a row short", write_apng(300, 6, {small}), "fdAT OK ",
       "repaired: animation: frame 1 inflates to 27 bytes, 36 expected", 4, true},
      {"a flipped bit under a good CRC", flipped, "fdAT SKP ",
       "repaired: animation: unusable zlib stream in frame 2", 4, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, c.input);
    std::filesystem::remove(out);
    const run_result r = quillon({"-e", "--verdict", "--out=" + out, in});
    EXPECT_NE(r.out.find(c.lines), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(in + ": " + c.clause + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const bytes written = read_file(out);
    EXPECT_EQ(written == c.input, c.same_output);
    // The output is good, unless the fault is in the frame's rows.
    if (!c.same_output) {
      const run_result again = quillon({"-e", "--verdict", out});
      EXPECT_NE(again.out.find(out + ": good\n"), std::string::npos) << again.out << again.err;
      EXPECT_EQ(chunks_of(written).size(), chunks_of(c.input).size());
    }
  }
}

// Bytes after a frame's stream are cut; the fdAT chunks after it keep
// their sequence numbers alone.
TEST(Frames, BytesAfterAFrameStreamAreCut) {
  scratch_dir dir;
  bytes png = write_apng(8, 4, {frame(8, 4, 0, 0, 2)});
  // Three more bytes in the last fdAT, after the stream's end.
  const std::size_t at = nth(png, "fdAT", 1);
  const std::uint32_t length = get32(png, at);
  bytes data(png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + length));
  data.insert(data.end(), {1, 2, 3});
  bytes longer(png.begin(), png.begin() + static_cast<long>(at));
  const bytes c = chunk("fdAT", data);
  longer.insert(longer.end(), c.begin(), c.end());
  longer.insert(longer.end(), png.begin() + static_cast<long>(at + 12 + length), png.end());
  const std::string in = dir / "in.png", out = dir / "out.png";
  write_file(in, longer);
  const run_result r = quillon({"-e", "--verdict", "--json", "--out=" + out, in});
  EXPECT_NE(r.out.find("{\"kind\": \"extra_data\", \"chunk\": \"fdAT\", \"offset\": 161, \"bytes\": 3}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"chunk\": \"fdAT\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"frame\": 1"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(out), png);
}

// The animation's structure: each fault a problem with its place, the
// still image readable (no 0x10), the output as read.
TEST(Frames, TheAnimationsStructureIsChecked) {
  scratch_dir dir;
  const bytes good = write_apng(8, 4, {{}, {}});
  bytes no_fctl = good; // the second frame's fcTL removed
  {
    const std::size_t at = nth(no_fctl, "fcTL", 2);
    no_fctl.erase(no_fctl.begin() + static_cast<long>(at), no_fctl.begin() + static_cast<long>(at + 12 + 26));
  }
  bytes order = good; // two sequence numbers swapped
  {
    const std::size_t a = nth(order, "fcTL", 1), b = nth(order, "fdAT", 0);
    std::swap(order[a + 11], order[b + 11]);
    fix_crc(order, a);
    fix_crc(order, b);
  }
  bytes outside = write_apng(8, 4, {frame(4, 4, 5)});
  bytes dispose = write_apng(8, 4, {frame(8, 4, 0, 0, 1, 3, 2)});
  const frame_case cases[] = {
      {"a missing fcTL", no_fctl, "",
       "repaired: animation: sequence number 4 in fdAT, 3 expected; animation: frame data without an fcTL; "
       "animation: acTL declares 3 frames, 2 fcTL found", 4, true},
      {"sequence numbers out of order", order, "",
       "repaired: animation: sequence number 2 in fcTL, 1 expected", 4, true},
      {"a frame outside the canvas", outside, "",
       "repaired: animation: frame 1 (4x4 at 5,0) outside the image", 4, true},
      {"operations out of range", dispose, "",
       "repaired: animation: dispose op 3 in frame 1; animation: blend op 2 in frame 1", 4, true},
      {"a wrong frame count", write_apng(8, 4, {{}}, 5), "",
       "repaired: animation: acTL declares 5 frames, 2 fcTL found", 4, true},
      {"no frames", write_apng(8, 4, {{}}, 0), "", "repaired: animation: acTL declares 0 frames, 0 fcTL found", 4, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, c.input);
    std::filesystem::remove(out);
    const run_result r = quillon({"-e", "--verdict", "--out=" + out, in});
    EXPECT_NE(r.out.find(in + ": " + c.clause + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(read_file(out), c.input);
  }
}

// A frame whose fcTL gives no region to check its data against (outside
// the canvas here) is read unchecked, and the JSON counts it.
TEST(Frames, FramesReadWithoutACheckAreCounted) {
  scratch_dir dir;
  const struct {
    const char *label;
    bytes input;
    int unchecked;
  } cases[] = {
      {"every frame checked", write_apng(8, 4, {{}, {}}), 0},
      {"one frame outside the canvas", write_apng(8, 4, {frame(4, 4, 5)}), 1},
      {"two of three outside", write_apng(8, 4, {frame(4, 4, 5), {}, frame(2, 2, 0, 9)}), 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = dir / "in.png";
    write_file(in, c.input);
    const run_result r = quillon({"--json", in});
    EXPECT_NE(r.out.find("\"unchecked_frames\": " + std::to_string(c.unchecked) + "}"), std::string::npos) << r.out;
  }
}

// The bytes of a stream from..to.
bytes slice(const bytes &png, std::size_t from, std::size_t to) {
  return bytes(png.begin() + static_cast<long>(from), png.begin() + static_cast<long>(to));
}

// A salvaged animation keeps the still image and every whole, proven frame
// before the damage, with acTL's frame count set to the frames kept; with
// no frame kept beyond the image data's the animation is left out.  The
// frames kept are the input's chunks, byte for byte, and the output is a
// good file.
TEST(Frames, ASalvagedAnimationKeepsTheFramesBeforeTheDamage) {
  scratch_dir dir;
  // Five frames: the image data, then four of fdAT chunks, the third and
  // fourth frames' streams over three chunks each.
  apng_frame split;
  split.parts = 3;
  const bytes good = write_apng(8, 4, {{}, split, split, {}});
  const auto chunks = chunks_of(good);
  // The chunk that ends frame n (n from 1): its last fdAT.
  const auto frame_end = [&](int n) {
    int frame = 0;
    std::size_t end = 0;
    for (const auto &c : chunks) {
      if (c.type == "fcTL" && ++frame > n + 1) break;
      if (c.type == "fdAT" && frame == n + 1) end = c.offset + 12 + c.length;
    }
    return end;
  };
  const std::size_t third = nth(good, "fcTL", 2); // frame 2's fcTL
  const std::size_t third_data = nth(good, "fdAT", 1), third_middle = nth(good, "fdAT", 2);
  bytes broken = slice(good, 0, nth(good, "fdAT", 7) + 10); // cut in the fifth frame
  broken[third_middle + 8 + 4 + 1] ^= 0x40;                  // the third frame's stream broken under a good CRC
  fix_crc(broken, third_middle);
  bytes bad_crc = slice(good, 0, nth(good, "fdAT", 7) + 10);
  bad_crc[third_middle + 8 + 4 + 1] ^= 0x40; // a chunk of the third frame with a bad CRC
  struct salvage_case {
    const char *label;
    bytes input;
    std::uint64_t kept;   // frames, the still image's counted
    std::size_t kept_end; // where the input's bytes kept end
  };
  const salvage_case cases[] = {
      {"a cut in the third frame's stream", slice(good, 0, third_middle + 20), 2, frame_end(1)},
      {"a cut after the third frame's fcTL", slice(good, 0, third_data), 2, frame_end(1)},
      {"a cut in the third frame's fcTL", slice(good, 0, third + 20), 2, frame_end(1)},
      {"the third frame's stream broken, a cut after it", broken, 2, frame_end(1)},
      {"a bad CRC in the third frame, a cut after it", bad_crc, 2, frame_end(1)},
      {"a cut in the last frame", slice(good, 0, good.size() - 20), 4, frame_end(3)},
      {"a cut in the second frame", slice(good, 0, nth(good, "fdAT", 0) + 14), 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, c.input);
    std::filesystem::remove(out);
    const run_result r = quillon({"--salvage", "-e", "--verdict", "--out=" + out, in});
    const std::string kept = std::to_string(c.kept);
    const std::string clause = c.kept > 1 ? ", " + kept + " of 5 frames kept"
                                          : ", animation dropped: " + std::to_string(5 - c.kept) + " of 5 frames lost";
    EXPECT_NE(r.out.find(in + ": salvaged: every row kept after damaged PNG stream" + clause), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(clause + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no pixel lost"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("fdAT SAL frames " + kept + " 5 "), std::string::npos) << r.out;
    EXPECT_EQ(r.status & 0x10, 0x10);
    const bytes written = read_file(out);
    const run_result again = quillon({"-e", "--verdict", out});
    EXPECT_NE(again.out.find(out + ": good\n"), std::string::npos) << again.out << again.err;
    EXPECT_EQ(again.status, 0);
    if (c.kept == 1) {
      std::vector<std::string> types;
      for (const auto &k : chunks_of(written)) types.push_back(k.type);
      EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
      continue;
    }
    // The chunks before the image data as in the input, but for acTL's
    // count and CRC; the image data rebuilt; the frames after it the
    // input's up to the end of the last frame kept, then IEND.
    const std::size_t idat = nth(good, "IDAT", 0), idat_end = idat + 12 + get32(good, idat);
    bytes head = slice(good, 0, idat);
    const std::size_t actl = nth(good, "acTL", 0);
    head[actl + 11] = static_cast<std::uint8_t>(c.kept);
    fix_crc(head, actl);
    EXPECT_EQ(slice(written, 0, idat), head);
    const std::size_t written_idat_end = nth(written, "IDAT", 0) + 12 + get32(written, nth(written, "IDAT", 0));
    bytes frames = slice(good, idat_end, c.kept_end);
    const bytes iend = chunk("IEND", {});
    frames.insert(frames.end(), iend.begin(), iend.end());
    EXPECT_EQ(slice(written, written_idat_end, written.size()), frames);
  }
}

// A strip level that removes acTL, fcTL and fdAT says the animation was
// removed and how many frames it had; --max re-cuts the image data alone
// and, with the animation kept, leaves every fdAT chunk as it was.
TEST(Frames, AnAnimationRemovedByTheStripLevelIsSaid) {
  scratch_dir dir;
  const bytes good = write_apng(40, 8, {{}, {}});
  const std::string in = dir / "in.png", out = dir / "out.png";
  write_file(in, good);
  struct strip_case {
    std::vector<std::string> options;
    bool removed;
  };
  const strip_case cases[] = {
      {{"--strip=unsafe"}, true}, {{"--strip=all"}, true}, {{"--max=20"}, true},
      {{"--max=20", "--strip=none"}, false}, {{"--strip=crc"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
    std::vector<std::string> args = c.options;
    for (const char *a : {"-e", "--verdict"}) args.push_back(a);
    args.push_back("--out=" + out);
    args.push_back(in);
    std::filesystem::remove(out);
    const run_result r = quillon(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find(in + ": acTL: animation of 3 frames removed\n") != std::string::npos, c.removed) << r.err;
    EXPECT_NE(r.out.find(in + (c.removed ? ": good: animation of 3 frames removed\n" : ": good\n")), std::string::npos)
        << r.out;
    args.erase(args.begin() + static_cast<long>(c.options.size()), args.begin() + static_cast<long>(c.options.size()) + 2);
    args.insert(args.begin(), "--json");
    const run_result json = quillon(args);
    EXPECT_EQ(json.out.find("\"frames\": 3, \"unchecked_frames\": 0, \"removed\": true}") != std::string::npos,
              c.removed)
        << json.out;
    const bytes written = read_file(out);
    const auto frame_chunks = [](const bytes &png) {
      std::vector<bytes> found;
      for (const auto &k : chunks_of(png))
        if (k.type == "acTL" || k.type == "fcTL" || k.type == "fdAT")
          found.push_back(slice(png, k.offset, k.offset + 12 + k.length));
      return found;
    };
    // The frame chunks are gone, or all there as they were.
    EXPECT_EQ(frame_chunks(written), c.removed ? std::vector<bytes>{} : frame_chunks(good));
    const run_result again = quillon({"-e", "--verdict", out});
    EXPECT_NE(again.out.find(out + ": good\n"), std::string::npos) << again.out << again.err;
  }
}

// With --correct a flipped bit in an fcTL or fdAT chunk (a bad CRC) is
// restored as in any chunk: in fcTL's fields, in fdAT's sequence number
// and in its frame stream, fdAT's proven by the frame's stream; the output
// is the animation as written.
TEST(Frames, AFlippedBitInAFrameChunkIsCorrected) {
  scratch_dir dir;
  const bytes good = write_apng(8, 4, {{}, {}});
  struct flip_case {
    const char *label;
    std::size_t at; // the byte flipped
    std::string type;
    std::string proof;
  };
  const flip_case cases[] = {
      {"fcTL's width", nth(good, "fcTL", 1) + 8 + 6, "fcTL", "by CRC-32 alone"},
      {"fcTL's sequence number", nth(good, "fcTL", 2) + 8 + 3, "fcTL", "by CRC-32 alone"},
      {"fdAT's sequence number", nth(good, "fdAT", 0) + 8 + 3, "fdAT", "proven by frame 1's stream"},
      {"fdAT's frame stream", nth(good, "fdAT", 1) + 8 + 4 + 5, "fdAT", "proven by frame 2's stream"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    bytes input = good;
    input[c.at] ^= 0x04;
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, input);
    std::filesystem::remove(out);
    const run_result r = quillon({"--correct", "-e", "--verdict", "--out=" + out, in});
    EXPECT_NE(r.out.find(in + ": repaired: bad CRC in " + c.type + "; flipped bit in the data of " + c.type +
                         " restored, " + c.proof),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(read_file(out), good);
    // Without --correct the fault is reported, not restored.
    EXPECT_NE(quillon({"--verdict", in}).out.find("bad CRC in " + c.type), std::string::npos);
  }
}

// The rows of a width by height frame (filter type 0) of pseudo-random
// bytes of 4 bits each: its stream is Huffman-coded throughout, so that a
// flipped bit soon derails a decoder, and about half the rows' size.
bytes noisy_rows(std::uint32_t width, std::uint32_t height) {
  bytes raw;
  std::uint32_t r = 12345;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) {
      r = r * 1103515245U + 12345U;
      raw.push_back(static_cast<std::uint8_t>((r >> 16) & 0x0F));
    }
  }
  return raw;
}

// With --correct the flipped bits of an fdAT chunk with a bad CRC, of any
// size, are found as in IDAT and kept only when the frame's stream
// inflates to its end, to the frame's size with valid filter types: said
// with that proof, the output the animation as written.  Bits no candidate
// explains leave the chunk as read, with a new CRC.
TEST(Frames, FlippedBitsInALargeFdatAreProvenByTheFrameStream) {
  scratch_dir dir;
  apng_frame big;
  big.width = 400;
  big.height = 400;
  big.raw = noisy_rows(400, 400);
  const bytes good = write_apng(400, 400, {{}, big});
  const std::size_t at = nth(good, "fdAT", 1); // the second frame's one chunk
  ASSERT_GT(get32(good, at), 65536U);
  struct flip_case {
    const char *label;
    std::vector<std::pair<std::size_t, std::uint8_t>> flips; // data byte, mask
    std::string clause; // after "bad CRC in fdAT; "
  };
  const flip_case cases[] = {
      {"one bit in the frame's stream", {{40004, 0x08}},
       "flipped bit in the data of fdAT restored, proven by frame 2's stream"},
      {"two bits in one chunk", {{50004, 0x40}, {50090, 0x02}},
       "two flipped bits in the data of fdAT restored, proven by frame 2's stream"},
      {"one bit of the sequence number", {{3, 0x01}},
       "flipped bit in the data of fdAT restored, proven by frame 2's stream"},
      {"three bits: no candidate", {{30004, 0x01}, {30100, 0x10}, {30200, 0x80}}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    bytes input = good;
    for (const auto &[byte, mask] : c.flips) input[at + 8 + byte] ^= mask;
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, input);
    std::filesystem::remove(out);
    const run_result r = quillon({"--correct", "-e", "--verdict", "--out=" + out, in});
    const bytes written = read_file(out);
    if (c.clause.empty()) {
      // As read, with a new CRC; the frame's stream is at fault.
      bytes kept = input;
      fix_crc(kept, at);
      EXPECT_TRUE(written == kept);
      EXPECT_NE(r.out.find(in + ": repaired: bad CRC in fdAT, kept with a new CRC; its data may be damaged; animation: "),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ(r.out.find("proven by frame"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_TRUE(written == good);
    EXPECT_NE(r.out.find(in + ": repaired: bad CRC in fdAT; " + c.clause + "\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find(", proven by frame 2's stream\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    const run_result json = quillon({"--correct", "--json", in});
    EXPECT_NE(json.out.find("\"proof\": \"frame_stream\", \"frame\": 2"), std::string::npos) << json.out;
  }
}

// With --correct a wrong sequence number whose neighbours prove the right
// one (a single chunk out of a consecutive run, its CRC good) is restored
// and said with its proof; a number no later chunk vouches for is not.
TEST(Frames, ASequenceNumberProvenByItsNeighboursIsRestored) {
  scratch_dir dir;
  apng_frame split;
  split.parts = 3;
  const bytes good = write_apng(8, 4, {{}, split, {}});
  // Sets the sequence number of the chunk at `at`, with a good CRC.
  const auto renumber = [&good](std::size_t at, std::uint32_t n) {
    bytes png = good;
    for (int i = 0; i < 4; ++i) png[at + 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    fix_crc(png, at);
    return png;
  };
  struct sequence_case {
    const char *label;
    bytes input;
    std::string type;
    std::uint32_t found, expected;
    bool restored;
  };
  const std::size_t last = nth(good, "fdAT", 4);
  const sequence_case cases[] = {
      {"an fcTL", renumber(nth(good, "fcTL", 1), 7), "fcTL", 7, 1, true},
      {"a frame's one fdAT", renumber(nth(good, "fdAT", 0), 0x01000002), "fdAT", 0x01000002, 2, true},
      {"the middle fdAT of a frame", renumber(nth(good, "fdAT", 2), 40), "fdAT", 40, 5, true},
      {"the last fdAT: nothing after it", renumber(last, 12), "fdAT", 12, 8, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = dir / "in.png", out = dir / "out.png";
    write_file(in, c.input);
    const std::string found = std::to_string(c.found), expected = std::to_string(c.expected);
    const std::string restored = "sequence number " + found + " in " + c.type + " restored to " + expected +
                                 ", proven by the sequence numbers around it";
    const std::string fault = "sequence number " + found + " in " + c.type + ", " + expected + " expected";
    std::filesystem::remove(out);
    const run_result r = quillon({"--correct", "-e", "--verdict", "--out=" + out, in});
    EXPECT_NE(r.out.find(in + ": repaired: animation: " + (c.restored ? restored : fault) + "\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.err.find(in + ": " + c.type + ": sequence number " + found + " restored to " + expected +
                         ", proven by the sequence numbers around it\n") != std::string::npos,
              c.restored)
        << r.err;
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(read_file(out), c.restored ? good : c.input);
    if (c.restored) {
      const run_result again = quillon({"-e", "--verdict", out});
      EXPECT_NE(again.out.find(out + ": good\n"), std::string::npos) << again.out << again.err;
      const run_result json = quillon({"--correct", "--json", in});
      EXPECT_NE(json.out.find("\"sequence\": " + found + ", \"expected\": " + expected + ", \"restored\": true}"),
                std::string::npos)
          << json.out;
    }
    // Without --correct the number is a fault, as read (a frame cut short
    // by it too).
    const run_result plain = quillon({"--verdict", in});
    EXPECT_NE(plain.out.find("animation: " + fault), std::string::npos) << plain.out;
  }
}

} // namespace
