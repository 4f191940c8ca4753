// The predicted zlib passes against the reference driver that runs every
// pass byte by byte: over every file of the corpus and over generated
// streams of every compression level, strategy and window size, intact and
// damaged, with and without --optimize, the two programs must print the
// same lines, exit with the same status and write the same bytes.
#include "testutil.h"

#include "base/records.h"
#include "decode/harness.h"
#include "run/options.h"
#include "output/outputs.h"
#include "run/run.h"
#include "zlib/zscan.h"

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

// ---------------------------------------------------------------------------
// Streams written symbol by symbol, so that every kind of block and code the
// decoder meets is there: stored, fixed and dynamic blocks of every size,
// every length and distance code (distance code 29, the last, reaching the
// whole 32 KiB), distances exactly at and one beyond each window size,
// complete and incomplete code sets, and the codes and fields no valid
// stream holds.  The data is all zero bytes, so that any sequence of
// matches within it is valid image data.

// A match, or a literal zero byte when length is 0.
struct token {
  std::uint32_t length;
  std::uint32_t distance;
};

// The canonical code of each symbol for the given code lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<std::uint8_t> &lengths) {
  std::uint32_t count[16] = {}, next[16] = {};
  for (std::uint8_t l : lengths) ++count[l];
  count[0] = 0;
  std::uint32_t code = 0;
  for (int len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

constexpr std::uint32_t length_bases[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                            31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int length_extras[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint32_t distance_bases[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                              33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                              1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int distance_extras[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

int code_index(const std::uint32_t *bases, int n, std::uint32_t value) {
  int i = 0;
  while (i + 1 < n && bases[i + 1] <= value) ++i;
  return i;
}

// The code lengths of a block: 286 literal/length and 30 distance codes.
struct code_lengths {
  std::vector<std::uint8_t> litlen;
  std::vector<std::uint8_t> dist;
};

// Complete codes over every symbol: 226 of 8 bits and 60 of 9; 2 of 4
// bits and 28 of 5.
code_lengths full_codes() {
  code_lengths c;
  c.litlen.assign(286, 9);
  for (int s = 0; s < 226; ++s) c.litlen[static_cast<std::size_t>(s)] = 8;
  c.dist.assign(30, 5);
  c.dist[0] = c.dist[1] = 4;
  return c;
}

class zero_deflate {
public:
  explicit zero_deflate(int window_bits) {
    const std::uint8_t cmf = static_cast<std::uint8_t>(0x08 | ((window_bits - 8) << 4));
    unsigned flg = 0x80;
    flg += 31 - ((cmf * 256U + flg) % 31);
    w_.byte(cmf);
    w_.byte(static_cast<std::uint8_t>(flg));
  }

  void stored(std::uint32_t n, bool last, std::uint32_t nlen_flip = 0) {
    w_.bits(last ? 1 : 0, 1);
    w_.bits(0, 2);
    w_.align();
    w_.bits(n, 16);
    w_.bits((n ^ 0xFFFF) ^ nlen_flip, 16);
    for (std::uint32_t i = 0; i < n; ++i) w_.byte(0);
    total_ += n;
  }

  void fixed(const std::vector<token> &tokens, bool last) {
    w_.bits(last ? 1 : 0, 1);
    w_.bits(1, 2);
    std::vector<std::uint8_t> lit(288, 8), dist(30, 5);
    for (int s = 144; s < 256; ++s) lit[static_cast<std::size_t>(s)] = 9;
    for (int s = 256; s < 280; ++s) lit[static_cast<std::size_t>(s)] = 7;
    symbols(tokens, lit, dist);
  }

  // The code lengths sent with the 16 length codes alone, or with runs
  // (codes 16, 17, 18) where they fit.
  void dynamic(const std::vector<token> &tokens, const code_lengths &c, bool last, bool runs,
               std::size_t nlit = 286, std::size_t ndist = 30) {
    w_.bits(last ? 1 : 0, 1);
    w_.bits(2, 2);
    w_.bits(static_cast<unsigned>(nlit - 257), 5);
    w_.bits(static_cast<unsigned>(ndist - 1), 5);
    w_.bits(19 - 4, 4);
    // The code length code: 0 to 15 of 4 bits, or with runs 16, 17, 18,
    // 13, 14 and 15 of 5 bits and the rest of 4; complete either way.
    std::vector<std::uint8_t> cl(19, runs ? 4 : 0);
    for (int s = 0; s < 16; ++s) cl[static_cast<std::size_t>(s)] = 4;
    if (runs) cl[16] = cl[17] = cl[18] = cl[13] = cl[14] = cl[15] = 5;
    static constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int i : order) w_.bits(cl[static_cast<std::size_t>(i)], 3);
    const auto clc = canonical_codes(cl);
    std::vector<std::uint8_t> all(c.litlen.begin(), c.litlen.begin() + static_cast<long>(nlit));
    all.insert(all.end(), c.dist.begin(), c.dist.begin() + static_cast<long>(ndist));
    for (std::size_t i = 0; i < all.size();) {
      std::size_t run = 1;
      while (i + run < all.size() && all[i + run] == all[i]) ++run;
      if (runs && all[i] == 0 && run >= 11) {
        const std::size_t n = std::min<std::size_t>(run, 138);
        w_.code(clc[18], cl[18]);
        w_.bits(static_cast<unsigned>(n - 11), 7);
        i += n;
      } else if (runs && all[i] == 0 && run >= 3) {
        w_.code(clc[17], cl[17]);
        w_.bits(static_cast<unsigned>(run - 3), 3);
        i += run;
      } else if (runs && i > 0 && all[i] == all[i - 1] && run >= 3) {
        const std::size_t n = std::min<std::size_t>(run, 6);
        w_.code(clc[16], cl[16]);
        w_.bits(static_cast<unsigned>(n - 3), 2);
        i += n;
      } else {
        w_.code(clc[all[i]], cl[all[i]]);
        ++i;
      }
    }
    symbols(tokens, c.litlen, c.dist);
  }

  // A symbol by its number, for the codes no valid stream holds.
  void fixed_raw(std::uint32_t litlen_symbol, std::uint32_t dist_symbol) {
    w_.bits(1, 1);
    w_.bits(1, 2);
    std::vector<std::uint8_t> lit(288, 8);
    for (int s = 144; s < 256; ++s) lit[static_cast<std::size_t>(s)] = 9;
    for (int s = 256; s < 280; ++s) lit[static_cast<std::size_t>(s)] = 7;
    const auto lc = canonical_codes(lit);
    w_.code(lc[0], 8); // one literal first
    ++total_;
    w_.code(lc[litlen_symbol], lit[litlen_symbol]);
    if (dist_symbol < 32) w_.code(dist_symbol, 5);
    w_.code(lc[256], 7);
  }

  void block_type_3() {
    w_.bits(1, 1);
    w_.bits(3, 2);
  }

  bytes finish(std::uint32_t adler_flip = 0) {
    bytes out = w_.take();
    const bytes zeros(total_, 0);
    const std::uint32_t adler =
        static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), zeros.data(), static_cast<uInt>(zeros.size()))) ^
        adler_flip;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(adler >> (8 * i)));
    return out;
  }

  std::uint64_t total() const { return total_; }

private:
  void symbols(const std::vector<token> &tokens, const std::vector<std::uint8_t> &lit,
               const std::vector<std::uint8_t> &dist) {
    const auto lc = canonical_codes(lit);
    const auto dc = canonical_codes(dist);
    for (const token &t : tokens) {
      if (t.length == 0) {
        w_.code(lc[0], lit[0]);
        ++total_;
        continue;
      }
      const int li = code_index(length_bases, 29, t.length);
      w_.code(lc[static_cast<std::size_t>(257 + li)], lit[static_cast<std::size_t>(257 + li)]);
      w_.bits(t.length - length_bases[li], length_extras[li]);
      const int di = code_index(distance_bases, 30, t.distance);
      w_.code(dc[static_cast<std::size_t>(di)], dist[static_cast<std::size_t>(di)]);
      w_.bits(t.distance - distance_bases[di], distance_extras[di]);
      total_ += t.length;
    }
    w_.code(lc[256], lit[256]);
  }

  bit_writer w_;
  std::uint64_t total_ = 0;
};

// One row holding the data: width total - 1, height 1.
bytes zero_png(const bytes &stream, std::uint64_t total, const std::vector<std::size_t> &cuts = {}) {
  const std::uint32_t width = total >= 2 ? static_cast<std::uint32_t>(total - 1) : 1;
  return png_with_stream(width, 1, stream, cuts, {});
}

TEST(Prediction, HandWrittenStreamsMatchReference) {
  scratch_dir dir;
  std::vector<std::string> files;
  std::vector<bool> valid; // zlib inflates the stream to its end
  auto add = [&](const bytes &png, bool is_valid = true) {
    const std::string name = dir / ("hand" + std::to_string(files.size()) + ".png");
    write_file(name, png);
    files.push_back(name);
    valid.push_back(is_valid);
  };
  auto add_stream = [&](zero_deflate &z, const std::vector<std::size_t> &cuts = {}, bool is_valid = true) {
    const bytes s = z.finish();
    add(zero_png(s, z.total(), cuts), is_valid);
    return s;
  };

  // Stored blocks of every size that matters, alone, after a block that
  // ends within a byte, and over chunk boundaries.
  for (std::uint32_t n : {0U, 1U, 2U, 3U, 7U, 8U, 9U, 255U, 256U, 1000U, 32768U, 65535U}) {
    zero_deflate a(15);
    a.stored(n, true);
    add_stream(a);
    zero_deflate b(15);
    b.fixed({{0, 0}, {0, 0}, {0, 0}}, false);
    b.stored(n, false);
    b.stored(0, true);
    add_stream(b, {3, 4, 5, 6});
  }

  // Fixed and dynamic blocks of every size: n literals, or a literal and
  // matches of every length.
  for (std::uint32_t n : {0U, 1U, 2U, 5U, 100U, 5000U}) {
    std::vector<token> literals(n, token{0, 0});
    zero_deflate a(15);
    a.fixed(literals, true);
    add_stream(a);
    for (const bool runs : {false, true}) {
      zero_deflate b(15);
      b.dynamic(literals, full_codes(), true, runs);
      add_stream(b);
    }
  }
  {
    std::vector<token> every_length = {{0, 0}};
    for (std::uint32_t len = 3; len <= 258; ++len) every_length.push_back({len, 1});
    zero_deflate a(15);
    a.fixed(every_length, true);
    add_stream(a);
    zero_deflate b(15);
    b.dynamic(every_length, full_codes(), true, true);
    add_stream(b, {100});
  }

  // Every distance code, the smallest and largest distance of each, after
  // 32 KiB of data.
  std::vector<token> every_distance;
  for (int i = 0; i < 30; ++i) {
    every_distance.push_back({3, distance_bases[i]});
    const std::uint32_t top = i == 29 ? 32768 : distance_bases[i + 1] - 1;
    every_distance.push_back({258, top});
  }
  for (int kind = 0; kind < 2; ++kind) {
    zero_deflate z(15);
    z.stored(32768, false);
    if (kind == 0)
      z.fixed(every_distance, true);
    else
      z.dynamic(every_distance, full_codes(), true, true);
    const bytes s = add_stream(z);
    add(zero_png(rewrite_window(s, 12, true), z.total()));
  }

  // Distances at each window size and one beyond it, in a stream whose
  // header records that window: the first works as it is, the second needs
  // a larger window.
  for (int bits = 8; bits <= 15; ++bits) {
    const std::uint32_t size = 1U << bits;
    for (const std::uint32_t distance : {size, size + 1}) {
      if (distance > 32768) continue;
      zero_deflate z(bits);
      z.stored(distance, false);
      z.fixed({{10, distance}, {0, 0}}, true);
      bytes s = add_stream(z);
      s[1] ^= 0x01; // and with wrong check bits
      add(zero_png(s, z.total()));
    }
  }

  // Incomplete and over-full code sets: a single distance code of one bit
  // (zlib accepts it), a single one of two bits (it does not), no distance
  // codes with literals only (accepted) and with a match (refused), an
  // end-of-block code alone, and a literal/length set one code too full.
  {
    code_lengths one_bit = full_codes();
    one_bit.dist.assign(30, 0);
    one_bit.dist[0] = 1;
    code_lengths two_bits = one_bit;
    two_bits.dist[0] = 2;
    code_lengths none = one_bit;
    none.dist[0] = 0;
    code_lengths eob_only;
    eob_only.litlen.assign(286, 0);
    eob_only.litlen[256] = 1;
    eob_only.dist.assign(30, 0);
    code_lengths over = full_codes();
    over.litlen[230] = 8;
    const std::vector<token> match = {{0, 0}, {5, 1}, {0, 0}};
    const std::vector<token> literals = {{0, 0}, {0, 0}, {0, 0}};
    const std::vector<token> nothing;
    const struct {
      const code_lengths &codes;
      const std::vector<token> &tokens;
      bool valid;
    } sets[] = {{one_bit, match, true},  {two_bits, match, false},    {none, literals, true},
                {none, match, false},    {eob_only, nothing, true},   {over, literals, false}};
    for (const auto &set : sets) {
      for (const bool runs : {false, true}) {
        zero_deflate z(15);
        z.fixed({{0, 0}, {0, 0}}, false);
        z.dynamic(set.tokens, set.codes, true, runs);
        add_stream(z, {}, set.valid);
      }
    }
    // Too few literal/length codes for the symbols sent.
    zero_deflate y(15);
    y.fixed({{0, 0}, {0, 0}}, false);
    y.dynamic({{0, 0}}, full_codes(), true, false, 257, 1);
    add_stream(y, {}, false);
  }

  // What no valid stream holds: length codes 286 and 287, distance codes
  // 30 and 31, block type 3, a stored length whose complement is wrong, a
  // distance before the start of the data, a wrong check, a preset
  // dictionary, another method, a window over 32 KiB.
  for (const std::uint32_t sym : {286U, 287U}) {
    zero_deflate z(15);
    z.fixed_raw(sym, 99);
    add_stream(z, {}, false);
  }
  for (const std::uint32_t dsym : {30U, 31U}) {
    zero_deflate z(15);
    z.fixed_raw(257, dsym);
    add_stream(z, {}, false);
  }
  {
    zero_deflate a(15);
    a.fixed({{0, 0}}, false);
    a.block_type_3();
    add_stream(a, {}, false);
    zero_deflate b(15);
    b.stored(10, true, 0x0100);
    add_stream(b, {}, false);
    zero_deflate c(15);
    c.fixed({{0, 0}, {0, 0}, {3, 3}}, true);
    add_stream(c, {}, false);
    zero_deflate d(15);
    d.fixed({{0, 0}, {0, 0}, {20, 2}}, true);
    const bytes good = d.finish();
    add(zero_png(d.finish(1), d.total()), false);
    bytes dict = good;
    dict[1] = static_cast<std::uint8_t>((dict[1] | 0x20) & 0xE0);
    dict[1] = static_cast<std::uint8_t>(dict[1] + 31 - ((dict[0] * 256U + dict[1]) % 31));
    add(zero_png(dict, d.total()), false);
    bytes method = good;
    method[0] = static_cast<std::uint8_t>((method[0] & 0xF0) | 7);
    add(zero_png(method, d.total()), false);
    add(zero_png(rewrite_window(good, 16, true), d.total()), false);
  }

  // A stream of all three kinds cut short by one to six bytes, ending
  // exactly at a chunk boundary with an empty chunk or more data after it,
  // and with its check split over two chunks.
  {
    zero_deflate z(15);
    z.stored(300, false);
    z.fixed({{0, 0}, {100, 300}, {0, 0}}, false);
    z.dynamic({{258, 1}, {0, 0}, {40, 200}}, full_codes(), true, true);
    const bytes s = z.finish();
    for (std::size_t cut = 1; cut <= 6; ++cut)
      add(zero_png(bytes(s.begin(), s.end() - static_cast<long>(cut)), z.total()), false);
    add(zero_png(s, z.total(), {s.size()}));
    add(zero_png(concat({s, bytes{1, 2, 3}}), z.total(), {s.size()}));
    add(zero_png(s, z.total(), {s.size() - 2}));
    add(zero_png(s, z.total(), {s.size() - 4, 1, 0, 1}));
  }

  for (const auto &options : option_sets) expect_same(files, options);

  // The decoder vouches for exactly the streams zlib inflates: their
  // passes are predicted, and no pass of the others is.
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct global global;
    global_init(&global);
    global.options.quiet = 2;
    global.options.optimize_zlib = 1;
    one_file(&global, files[i].c_str(), nullptr);
    EXPECT_EQ(global.predicted_passes > 0, valid[i]) << files[i];
    global_end(&global);
  }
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
      global.options.quiet = 2;
      global.options.optimize_zlib = optimize ? 1 : 0;
      global.options.reference = 1;
      one_file(&global, file.c_str(), nullptr);
      EXPECT_EQ(global.predicted_passes, 0u) << file;
      global.options.reference = 0;
      one_file(&global, file.c_str(), nullptr);
      EXPECT_GT(global.predicted_passes, 0u) << file;
      global_end(&global);
    }
  }
}

} // namespace
