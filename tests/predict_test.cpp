// The predicted zlib passes against the reference driver that runs every
// pass byte by byte: over every file of the corpus and over generated
// streams of every compression level, strategy and window size, intact and
// damaged, with and without --optimize, the two programs must print the
// same lines, exit with the same status and write the same bytes.
#include "testutil.h"

#include "records.h"
#include "run.h"
#include "zscan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <zlib.h>

using namespace testutil;

namespace {

struct outcome {
  run_result result;
  std::vector<bytes> outputs;
};

// Runs one program over the files, each with its own output file.
outcome run_batch(const std::string &program, const std::vector<std::string> &options,
                  const std::vector<std::string> &files, const scratch_dir &dir) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), options.begin(), options.end());
  for (std::size_t i = 0; i < files.size(); ++i) {
    argv.push_back("--out=" + dir / ("out" + std::to_string(i) + ".png"));
    argv.push_back(files[i]);
  }
  outcome o;
  o.result = run(argv);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string out = dir / ("out" + std::to_string(i) + ".png");
    o.outputs.push_back(read_file(out));
    std::filesystem::remove(out);
  }
  return o;
}

// Both programs over the files, in batches; every difference is reported.
void expect_same(const std::vector<std::string> &files, const std::vector<std::string> &options) {
  constexpr std::size_t batch = 150;
  scratch_dir dir;
  for (std::size_t start = 0; start < files.size(); start += batch) {
    const std::vector<std::string> part(files.begin() + static_cast<long>(start),
                                        files.begin() + static_cast<long>(std::min(files.size(), start + batch)));
    const outcome predicted = run_batch(QUILLON_BIN, options, part, dir);
    const outcome reference = run_batch(QUILLON_REFERENCE_BIN, options, part, dir);
    const std::string where = "files " + part.front() + " ... " + part.back();
    EXPECT_EQ(predicted.result.status, reference.result.status) << where;
    EXPECT_EQ(predicted.result.out, reference.result.out) << where;
    EXPECT_EQ(predicted.result.err, reference.result.err) << where;
    for (std::size_t i = 0; i < part.size(); ++i)
      EXPECT_TRUE(predicted.outputs[i] == reference.outputs[i]) << part[i];
  }
}

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const char *dir : {"pngsuite", "real", "random"})
    for (const auto &entry : std::filesystem::directory_iterator(corpus(dir)))
      if (entry.path().extension() == ".png") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

const std::vector<std::vector<std::string>> option_sets = {{"-e"}, {"-e", "--optimize"}, {"-e", "-o", "--max=1000"}};

TEST(Prediction, CorpusMatchesReference) {
  const auto files = corpus_files();
  ASSERT_GT(files.size(), 3000U);
  for (const auto &options : option_sets) expect_same(files, options);
}

// Image rows whose bytes repeat at chosen distances, so that the matches a
// compressor finds reach that far back.
bytes raw_image(std::uint32_t width, std::uint32_t height, std::uint32_t period, std::uint32_t seed) {
  bytes raw;
  std::uint32_t state = seed;
  bytes pattern(period);
  for (auto &b : pattern) {
    state = state * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1103515245 + 12345;
      // Mostly the pattern, now and then a byte of noise.
      raw.push_back((state >> 28) == 0 ? static_cast<std::uint8_t>(state >> 8) : pattern[i++ % period]);
    }
  }
  return raw;
}

bytes rewrite_window(bytes stream, int bits, bool fix_check) {
  stream[0] = static_cast<std::uint8_t>((stream[0] & 0x0F) | ((bits - 8) << 4));
  if (fix_check) {
    unsigned flg = stream[1] & 0xE0U;
    flg += 31 - ((stream[0] * 256U + flg) % 31);
    stream[1] = static_cast<std::uint8_t>(flg);
  }
  return stream;
}

// A greyscale 8-bit image whose IDAT stream is given, cut into chunks of
// the given lengths (the last takes the rest), with text chunks before it.
bytes png_with_stream(std::uint32_t width, std::uint32_t height, const bytes &stream,
                      const std::vector<std::size_t> &cuts, const std::vector<bytes> &middle) {
  bytes png = png_signature;
  const bytes h = testutil::chunk("IHDR", ihdr_data(width, height, 8, 0));
  png.insert(png.end(), h.begin(), h.end());
  for (const auto &m : middle) png.insert(png.end(), m.begin(), m.end());
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, stream.size() - at);
    const bytes c = testutil::chunk("IDAT", bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)));
    png.insert(png.end(), c.begin(), c.end());
    at += n;
  }
  const bytes last = testutil::chunk("IDAT", bytes(stream.begin() + static_cast<long>(at), stream.end()));
  png.insert(png.end(), last.begin(), last.end());
  const bytes e = testutil::chunk("IEND", {});
  png.insert(png.end(), e.begin(), e.end());
  return png;
}

TEST(Prediction, GeneratedStreamsMatchReference) {
  scratch_dir dir;
  std::vector<std::string> files;
  int n = 0;
  auto add = [&](const bytes &png) {
    const std::string name = dir / ("gen" + std::to_string(n++) + ".png");
    write_file(name, png);
    files.push_back(name);
  };

  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const std::uint32_t periods[] = {7, 300, 3000, 20000};
  std::uint32_t seed = 1;
  for (int level = 0; level <= 9; ++level) {
    for (int strategy : strategies) {
      for (int bits = 8; bits <= 15; ++bits) {
        const std::uint32_t period = periods[(level + bits + strategy) % 4];
        const std::uint32_t width = 64 + (seed * 37) % 200, height = 8 + (seed * 11) % 40;
        const bytes raw = raw_image(width, height, period, seed++);
        const bytes stream = deflate(raw, level, bits, strategy);
        const std::vector<std::size_t> cuts = {1, 0, stream.size() / 3, 0};

        add(png_with_stream(width, height, stream, {}, {}));
        if ((level + bits) % 3 == 0) add(png_with_stream(width, height, stream, cuts, {}));
        // Header windows lowered: too far back wherever the data reach
        // further than the recorded window.
        if (bits > 8) add(png_with_stream(width, height, rewrite_window(stream, 8, true), {}, {}));
        if (bits > 9) add(png_with_stream(width, height, rewrite_window(stream, bits - 2, true), cuts, {}));
        // Check bits wrong, alone and with a lowered window.
        bytes bad_check = stream;
        bad_check[1] ^= 0x01;
        add(png_with_stream(width, height, bad_check, {}, {}));
        add(png_with_stream(width, height, rewrite_window(stream, 8, false), {}, {}));
        // Cut short, bytes flipped, bytes after the end.
        if (stream.size() > 20) {
          add(png_with_stream(width, height, bytes(stream.begin(), stream.end() - 7), {}, {}));
          bytes flipped = stream;
          flipped[2 + (seed * 13) % (stream.size() - 6)] ^= static_cast<std::uint8_t>(1 + seed % 255);
          add(png_with_stream(width, height, flipped, {}, {}));
        }
        bytes extra = stream;
        extra.insert(extra.end(), {1, 2, 3, 4, 5});
        add(png_with_stream(width, height, extra, {stream.size()}, {}));
      }
    }
  }

  // The streams of text and profile chunks, intact and damaged.
  const bytes text = raw_image(400, 20, 600, 99);
  for (int bits = 9; bits <= 15; bits += 3) {
    const bytes z = deflate(text, 9, bits);
    for (const bytes &s : {z, rewrite_window(z, 8, true), bytes(z.begin(), z.end() - 3)}) {
      const bytes ztxt = testutil::concat({{'k', 0, 0}, s});
      const bytes iccp = testutil::concat({{'p', 'r', 'o', 0, 0}, s});
      const bytes itxt = testutil::concat({{'k', 0, 1, 0, 'e', 'n', 0, 0}, s});
      add(tiny_png(5, 5, {testutil::chunk("zTXt", ztxt), testutil::chunk("iCCP", iccp), testutil::chunk("iTXt", itxt)}));
    }
  }

  ASSERT_GT(files.size(), 1000U);
  for (const auto &options : option_sets) expect_same(files, options);
}

// The comparisons above mean something only if passes are predicted: the
// kinds of stream the corpus and the generator hold are, in-process.
TEST(Prediction, PassesArePredicted) {
  const std::vector<std::string> files = {corpus("pngsuite/basn0g08.png"), corpus("pngsuite/ctzn0g04.png"),
                                          corpus("pngsuite/basn3p01.png"), corpus("real/kodim23.png"),
                                          std::string(EXAMPLES_DIR) + "/too-far-back.png"};
  for (const bool optimize : {false, true}) {
    for (const auto &file : files) {
      struct global global;
      global_init(&global);
      global.quiet = 2;
      global.optimize_zlib = optimize ? 1 : 0;
      const unsigned long before = zlib_predicted_passes;
      zlib_prediction = false;
      one_file(&global, file.c_str(), nullptr);
      EXPECT_EQ(zlib_predicted_passes, before) << file;
      zlib_prediction = true;
      one_file(&global, file.c_str(), nullptr);
      EXPECT_GT(zlib_predicted_passes, before) << file;
      global_end(&global);
    }
  }
}

} // namespace
