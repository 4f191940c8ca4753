#include "zlib/inflate.h"

#include "base/cpu.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// Decode tables.
//
// A table is indexed by the next bits of the stream (the first lowest) and
// tells in one look-up what the code there means.  An entry:
//   bits 0-7    the bits it takes: the code's length, and for a length or
//               distance its extra bits too, folded in so that one shift
//               takes both;
//   bits 8-11   the code's length (within its level of the table), which
//               the extra bits follow;
//   bit 12      no code of the set starts so;
//   bit 13      a subtable: bits 16-30 its place in the table, bits 8-11
//               the bits that index it (those after the main table's);
//   bit 14      the end of the block;
//   bit 15      a symbol that no valid stream uses;
//   bits 16-30  the literal byte, or the length or distance base;
//   bit 31      a literal (so that a literal is told by the sign).
// Codes longer than the main table's bits are in subtables placed after
// it, one for each run of codes that share the main table's bits; their
// entries are those of the whole codes.

constexpr std::uint32_t NO_CODE = 0x1000;
constexpr std::uint32_t SUBTABLE = 0x2000;
constexpr std::uint32_t END_OF_BLOCK = 0x4000;
constexpr std::uint32_t INVALID = 0x8000;
constexpr std::uint32_t LITERAL = 0x80000000U;
// Any entry that is neither a literal nor a length, or a distance.
constexpr std::uint32_t EXCEPTIONAL = NO_CODE | SUBTABLE | END_OF_BLOCK | INVALID;

constexpr int MAX_CODE_BITS = 15;
constexpr int LITLEN_TABLE_BITS = 11;
constexpr int DIST_TABLE_BITS = 9;
constexpr int CODELEN_TABLE_BITS = 7; // code length codes are at most 7 bits

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// What each symbol means, without its code length: the entry less the
// code's bits, with the extra bits' count in bits 0-7.
constexpr std::array<std::uint32_t, 288> make_litlen_meaning() {
  std::array<std::uint32_t, 288> m{};
  for (std::uint32_t s = 0; s < 256; ++s) m[s] = LITERAL | s << 16;
  m[256] = END_OF_BLOCK;
  for (std::uint32_t s = 257; s < 286; ++s) m[s] = std::uint32_t{length_base[s - 257]} << 16 | length_extra[s - 257];
  m[286] = m[287] = INVALID;
  return m;
}

constexpr std::array<std::uint32_t, 32> make_dist_meaning() {
  std::array<std::uint32_t, 32> m{};
  for (std::uint32_t s = 0; s < 30; ++s) m[s] = std::uint32_t{dist_base[s]} << 16 | dist_extra[s];
  m[30] = m[31] = INVALID;
  return m;
}

constexpr std::array<std::uint32_t, 19> make_codelen_meaning() {
  std::array<std::uint32_t, 19> m{};
  for (std::uint32_t s = 0; s < 19; ++s) m[s] = s << 16;
  return m;
}

constexpr auto litlen_meaning = make_litlen_meaning();
constexpr auto dist_meaning = make_dist_meaning();
constexpr auto codelen_meaning = make_codelen_meaning();

// Each byte with its bits in the opposite order.
constexpr std::array<std::uint8_t, 256> make_reversed_byte() {
  std::array<std::uint8_t, 256> r{};
  for (unsigned int v = 0; v < 256; ++v) {
    unsigned int x = 0;
    for (int b = 0; b < 8; ++b) x |= ((v >> b) & 1U) << (7 - b);
    r[v] = static_cast<std::uint8_t>(x);
  }
  return r;
}

constexpr auto reversed_byte = make_reversed_byte();

// The low len bits of code in the opposite order.
constexpr unsigned int reverse_bits(unsigned int code, int len) {
  return (static_cast<unsigned int>(reversed_byte[code & 0xFF]) << 8 | reversed_byte[(code >> 8) & 0xFF]) >> (16 - len);
}

// A code's table: the main table of 2^BITS entries and room for the
// subtables, each at most 2^(15 - BITS) entries and each holding at least
// one symbol's code.
template <int BITS, int SYMBOLS, int LONGEST = MAX_CODE_BITS> struct code_table {
  static constexpr std::uint64_t mask = (std::uint64_t{1} << BITS) - 1;
  std::uint32_t entry[(1U << BITS) + (BITS < LONGEST ? SYMBOLS << (LONGEST - BITS) : 0)];
};

using litlen_table = code_table<LITLEN_TABLE_BITS, 288>;
using dist_table = code_table<DIST_TABLE_BITS, 32>;
using codelen_table = code_table<CODELEN_TABLE_BITS, 19, CODELEN_TABLE_BITS>;

// How complete a code set is, as zlib judges it.
enum class code_set { complete, incomplete, single_bit, empty, oversubscribed };

// Builds the table of the code whose lengths are given; the table is
// filled only for sets a decode can use (complete ones, and those of at
// most one code of one bit, whose missing codes get NO_CODE entries).
template <int BITS, int SYMBOLS, int LONGEST>
constexpr code_set table_build(code_table<BITS, SYMBOLS, LONGEST> &t, const std::uint8_t *length, int n, const std::uint32_t *meaning) {
  int count[MAX_CODE_BITS + 1] = {};
  for (int s = 0; s < n; ++s) ++count[length[s]];

  int left = 1, max = 0;
  for (int len = 1; len <= MAX_CODE_BITS; ++len) {
    left <<= 1;
    left -= count[len];
    if (left < 0) return code_set::oversubscribed;
    if (count[len] != 0) max = len;
  }
  const code_set set = left == 0 ? code_set::complete
                       : max == 0 ? code_set::empty
                       : max == 1 ? code_set::single_bit
                                  : code_set::incomplete;
  if (set == code_set::incomplete) return set;

  // The symbols in code order: by length, then by symbol.
  std::uint16_t sorted[SYMBOLS];
  int offs[MAX_CODE_BITS + 2];
  offs[1] = 0;
  for (int len = 1; len <= MAX_CODE_BITS; ++len) offs[len + 1] = offs[len] + count[len];
  for (int s = 0; s < n; ++s)
    if (length[s] != 0) sorted[offs[length[s]]++] = static_cast<std::uint16_t>(s);

  // Codes are sent most significant bit first into a stream read from the
  // least significant bit: the table is indexed by the reversed code.  The
  // main table grows with the codes' length: the codes of each length are
  // placed in a table of as many bits, once each, and the table is doubled
  // (its entries repeated above themselves) before the next length.
  t.entry[0] = t.entry[1] = NO_CODE;
  int table_bits = 1;
  const auto grow_to = [&t, &table_bits](int bits) {
    for (; table_bits < bits; ++table_bits)
      std::copy_n(t.entry, std::size_t{1} << table_bits, t.entry + (std::size_t{1} << table_bits));
  };
  unsigned int code = 0;
  unsigned int next_free = 1U << BITS;
  unsigned int prefix = ~0U, sub_at = 0;
  int sub_bits = 0;
  int i = 0;
  for (int len = 1; len <= max; ++len, code <<= 1) {
    if (len <= BITS) {
      grow_to(len);
      for (int k = count[len]; k > 0; --k, ++code, ++i)
        t.entry[reverse_bits(code, len)] =
            meaning[sorted[i]] + static_cast<std::uint32_t>(len) + (static_cast<std::uint32_t>(len) << 8);
      continue;
    }
    grow_to(BITS);
    for (int k = count[len]; k > 0; --k, ++code, ++i) {
      const std::uint32_t m = meaning[sorted[i]];
      const unsigned int reversed = reverse_bits(code, len);
      if ((reversed & ((1U << BITS) - 1)) != prefix) {
        // A new subtable, as wide as the codes that share this prefix
        // need: the rest of this length, then the longer ones.
        prefix = reversed & ((1U << BITS) - 1);
        sub_bits = len - BITS;
        int room = 1 << sub_bits;
        int remaining = k;
        for (int l = len;;) {
          room -= remaining;
          if (room <= 0 || l == max) break;
          ++l;
          ++sub_bits;
          room <<= 1;
          remaining = count[l];
        }
        sub_at = next_free;
        next_free += 1U << sub_bits;
        t.entry[prefix] = SUBTABLE | sub_at << 16 | static_cast<std::uint32_t>(sub_bits) << 8;
      }
      const std::uint32_t e = m + static_cast<std::uint32_t>(len) + (static_cast<std::uint32_t>(len) << 8);
      for (unsigned int j = reversed >> BITS; j < (1U << sub_bits); j += 1U << (len - BITS)) t.entry[sub_at + j] = e;
    }
  }
  grow_to(BITS);
  return set;
}

// The tables of the fixed codes, built when the program is compiled.
constexpr litlen_table make_fixed_litlen() {
  std::uint8_t lengths[288] = {};
  int s = 0;
  for (; s < 144; ++s) lengths[s] = 8;
  for (; s < 256; ++s) lengths[s] = 9;
  for (; s < 280; ++s) lengths[s] = 7;
  for (; s < 288; ++s) lengths[s] = 8;
  litlen_table t{};
  (void)table_build(t, lengths, 288, litlen_meaning.data());
  return t;
}

constexpr dist_table make_fixed_dist() {
  std::uint8_t lengths[32] = {};
  for (auto &l : lengths) l = 5;
  dist_table t{};
  (void)table_build(t, lengths, 32, dist_meaning.data());
  return t;
}

constexpr litlen_table fixed_litlen = make_fixed_litlen();
constexpr dist_table fixed_dist = make_fixed_dist();

// The entry of the code at the low bits of buf, through its subtable.
template <int BITS, int SYMBOLS, int LONGEST>
[[gnu::always_inline]] inline std::uint32_t resolve(const code_table<BITS, SYMBOLS, LONGEST> &t, std::uint64_t buf) {
  std::uint32_t e = t.entry[buf & t.mask];
  if ((e & SUBTABLE) != 0)
    e = t.entry[(e >> 16) + ((buf >> BITS) & ((1U << ((e >> 8) & 15)) - 1))];
  return e;
}

// The value of a length or distance entry: its base and the extra bits
// that follow its code in buf (the bits as they were before it was taken).
// (An entry of a length or distance has none of the flags of bits 12-15, so
// that bits 8-13 are its code's length.)
[[gnu::always_inline]] inline std::uint32_t entry_value(std::uint32_t e, std::uint64_t buf) {
  const std::uint64_t taken = buf & ((std::uint64_t{1} << (e & 0xFF)) - 1);
  return (e >> 16) + static_cast<std::uint32_t>(taken >> ((e >> 8) & 63));
}

// Eight bytes as deflate's bit order reads them: the first lowest.
inline std::uint64_t load_le64(const std::uint8_t *p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[3]} << 24 |
         std::uint64_t{p[4]} << 32 | std::uint64_t{p[5]} << 40 | std::uint64_t{p[6]} << 48 | std::uint64_t{p[7]} << 56;
}

// ---------------------------------------------------------------------------
// The decoder's buffers, sized once.

// Compressed input, read in blocks; past the end of the stream's bytes the
// buffer holds zeros, of which the bit buffer may take up to INPUT_OVERRUN
// before the stream counts as cut short.
constexpr std::size_t INPUT_SIZE = 16384;
constexpr std::size_t INPUT_OVERRUN = 16;
constexpr std::size_t INPUT_PAD = 32;

// Output: the 32 KiB that matches can reach, then room for OUTPUT_RUN bytes
// before the window slides down, and room for the last match (258 bytes)
// written eight bytes at a time.
constexpr std::size_t WINDOW = 32768;
constexpr std::size_t OUTPUT_RUN = 131072;
constexpr std::size_t OUTPUT_SLACK = 258 + 8;

struct decoder_state {
  std::uint8_t input[INPUT_SIZE + INPUT_PAD];
  std::uint8_t window[WINDOW + OUTPUT_RUN + OUTPUT_SLACK];
  litlen_table litlen;
  dist_table dist;
  codelen_table codelen;
};


// Whether a literal/length or distance code set is one zlib accepts.
bool usable(code_set set) {
  return set == code_set::complete || set == code_set::single_bit || set == code_set::empty;
}

// The bit buffer and the input cursor: cnt bits in buf, the first lowest;
// ip the next input byte to load into it, limit the last place an
// eight-byte load may start.  Bits above cnt are those of the next input
// bytes, which the next refill puts there again.
struct bit_buffer {
  std::uint64_t buf;
  int cnt;
  std::uint8_t *ip;
  std::uint8_t *limit;

  [[gnu::always_inline]] void consume(int n) {
    buf >>= n;
    cnt -= n;
  }
};

// The whole decode.  Every way out that is not the end of the stream gives
// a result not vouched for.
class scan {
public:
  scan(decoder_state &state, const inflate_source &source, const inflate_sink *sink = nullptr)
      : src_(source), d_(state), sink_(sink) {}

  inflate_result run() {
    inflate_result r{};
    r.vouched = false;
    start();

    bit_buffer &b = bits_;
    (void)fetch(b);
    if (!refill(b)) return r;
    r.cmf = static_cast<std::uint8_t>(b.buf);
    r.flg = static_cast<std::uint8_t>(b.buf >> 8);
    b.consume(16);
    // Deflate, a window of at most 32 KiB, and no preset dictionary (which
    // is never in the file).
    if ((r.cmf & 0x0F) != 8 || (r.cmf >> 4) > 7 || (r.flg & 0x20) != 0) return r;

    if (!blocks()) return r;

    // The Adler-32 check, most significant byte first, from the next byte
    // boundary.
    b.consume(b.cnt & 7);
    if (b.cnt < 32 && !refill(b)) return r;
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored = stored << 8 | static_cast<std::uint32_t>((b.buf >> (8 * i)) & 0xFF);
    b.consume(32);
    const std::uint64_t end = in_base_ + static_cast<std::uint64_t>(b.ip - d_.input) - static_cast<std::uint64_t>(b.cnt >> 3);
    const std::uint64_t available = in_base_ + static_cast<std::uint64_t>(iend_ - d_.input);
    if (end > available) return r; // the stream's bytes ended first

    flush_adler();
    if (adler_ != stored) return r;
    r.vouched = true;
    r.compressed = end;
    r.uncompressed = dropped_ + static_cast<std::uint64_t>(op_ - d_.window);
    r.adler = adler_;
    r.max_distance = max_distance_;
    return r;
  }

  // The decode of inflate_decode: to the bit where the source's bytes end.
  inflate_decoded decode() {
    inflate_decoded r{inflate_stop::cut, 0};
    (void)run_exact(r);
    deliver();
    if (r.stop == inflate_stop::cut) r.taken = real_bits_ >> 3;
    return r;
  }

private:
  // A stream begins: nothing read, nothing written, the check at 1.
  void start() {
    bits_ = {0, 0, d_.input, d_.input};
    iend_ = d_.input;
    in_base_ = 0;
    eof_ = false;
    op_ = d_.window;
    adler_from_ = d_.window;
    dropped_ = 0;
    adler_ = 1;
    max_distance_ = 0;
    sink_from_ = d_.window;
  }

  bool run_exact(inflate_decoded &r) {
    start();
    real_bits_ = ~std::uint64_t{0};
    mark_bits_ = sink_->mark != nullptr && sink_->mark_at < (real_bits_ >> 3) ? sink_->mark_at * 8 : real_bits_;
    marked_ = false;
    cut_ = false;
    fail_set_ = false;

    bit_buffer &b = bits_;
    (void)fetch(b);
    if (!refill(b) || !reach(16)) return end_cut();
    b.consume(16);
    if (!blocks()) {
      const std::uint64_t at = fail_set_ ? fail_bits_ : consumed();
      if (cut_ || !reach(at)) return end_cut();
      r.stop = inflate_stop::invalid;
      r.taken = (at + 7) >> 3;
      return false;
    }
    b.consume(b.cnt & 7);
    if (b.cnt < 32 && !refill(b)) return end_cut();
    std::uint32_t stored = 0;
    for (int i = 0; i < 4; ++i) stored = stored << 8 | static_cast<std::uint32_t>((b.buf >> (8 * i)) & 0xFF);
    b.consume(32);
    if (!reach(consumed())) return end_cut();
    flush_adler();
    r.stop = adler_ == stored ? inflate_stop::end : inflate_stop::check;
    r.taken = consumed() >> 3;
    return true;
  }

  // The source's bytes ended first: the mark, when not passed yet, is where
  // they end.
  bool end_cut() {
    if (!marked_ && mark_bits_ < real_bits_) {
      deliver();
      marked_ = true;
      sink_->mark(sink_->context);
    }
    return false;
  }

  bool starve() {
    cut_ = true;
    return false;
  }

  // Bits of the stream taken so far.
  std::uint64_t consumed() const {
    return (in_base_ + static_cast<std::uint64_t>(bits_.ip - d_.input)) * 8 - static_cast<std::uint64_t>(bits_.cnt);
  }

  // The output so far to the sink.
  void deliver() {
    if (sink_ == nullptr || op_ == sink_from_) return;
    sink_->write(sink_->context, sink_from_, static_cast<std::size_t>(op_ - sink_from_));
    sink_from_ = op_;
  }

  // Whether what needs the bits up to end (a stream bit count) may go on:
  // the mark is passed first; past the source's bytes the decode is cut.
  bool reach(std::uint64_t end) {
    if (!marked_ && end > mark_bits_) {
      deliver();
      marked_ = true;
      sink_->mark(sink_->context);
    }
    if (end > real_bits_) return starve();
    return true;
  }

  bool fail_at(std::uint64_t end) {
    fail_bits_ = end;
    fail_set_ = true;
    return false;
  }

  // The symbols of one block for inflate_decode, one at a time: each
  // literal, match or end of block is taken only once its bits are all in
  // the source's bytes.
  bool exact_codes(const litlen_table &lit, const dist_table &dst) {
    constexpr int MAX_PAIR_BITS = 15 + 5 + 15 + 13;
    bit_buffer &b = bits_;
    std::uint8_t *const window = d_.window;
    std::uint8_t *const slide_at = window + WINDOW + OUTPUT_RUN;
    for (;;) {
      if (b.cnt < MAX_PAIR_BITS && !refill(b)) return starve();
      if (op_ >= slide_at) slide();
      const std::uint64_t start = consumed();
      std::uint32_t e = resolve(lit, b.buf);
      // A code of no symbol: zlib takes one bit for it.
      if ((e & NO_CODE) != 0) return fail_at(start + 1);
      if ((e & LITERAL) != 0) {
        b.consume(static_cast<int>(e & 0xFF));
        if (!reach(consumed())) return false;
        *op_++ = static_cast<std::uint8_t>(e >> 16);
        continue;
      }
      if ((e & INVALID) != 0) return fail_at(start + (e & 0xFF));
      if ((e & END_OF_BLOCK) != 0) {
        b.consume(static_cast<int>(e & 0xFF));
        return reach(consumed());
      }
      std::uint64_t before = b.buf;
      b.consume(static_cast<int>(e & 0xFF));
      const std::uint32_t length = entry_value(e, before);
      const std::uint64_t at = consumed();
      e = resolve(dst, b.buf);
      if ((e & NO_CODE) != 0) return fail_at(at + 1);
      if ((e & INVALID) != 0) return fail_at(at + ((e >> 8) & 15));
      before = b.buf;
      b.consume(static_cast<int>(e & 0xFF));
      const std::uint32_t distance = entry_value(e, before);
      if (distance > static_cast<std::uint32_t>(op_ - window)) return fail_at(consumed());
      if (!reach(consumed())) return false;
      if (distance > max_distance_) max_distance_ = distance;
      const std::uint8_t *from = op_ - distance;
      for (std::uint32_t i = 0; i < length; ++i) op_[i] = from[i];
      op_ += length;
    }
  }

  // More input once fewer than eight bytes are left to load, or the zeros
  // after the end; false once the bit buffer has run too far past the end.
  bool fetch(bit_buffer &b) {
    if (!eof_) {
      const std::size_t keep = static_cast<std::size_t>(iend_ - b.ip);
      in_base_ += static_cast<std::uint64_t>(b.ip - d_.input);
      std::memmove(d_.input, b.ip, keep);
      b.ip = d_.input;
      iend_ = d_.input + keep;
      while (iend_ - b.ip < 8) {
        const std::size_t got = src_.read(src_.context, iend_, static_cast<std::size_t>(d_.input + INPUT_SIZE - iend_));
        if (got == 0) {
          eof_ = true;
          real_bits_ = (in_base_ + static_cast<std::uint64_t>(iend_ - d_.input)) * 8;
          std::memset(iend_, 0, INPUT_PAD);
          break;
        }
        iend_ += got;
      }
      b.limit = eof_ ? iend_ + INPUT_OVERRUN : iend_ - 8;
    }
    return b.ip <= b.limit;
  }

  // At least 56 bits in the buffer.
  [[gnu::always_inline]] bool refill(bit_buffer &b) {
    if (b.ip > b.limit && !fetch(b)) return false;
    b.buf |= load_le64(b.ip) << b.cnt;
    b.ip += (63 - b.cnt) >> 3;
    b.cnt |= 56;
    return true;
  }

  void flush_adler() {
    adler_ = inflate_adler32(adler_, adler_from_, static_cast<std::size_t>(op_ - adler_from_));
    adler_from_ = op_;
  }

  // The window slides down to its last 32 KiB once OUTPUT_RUN bytes follow
  // them.
  void slide() {
    flush_adler();
    deliver();
    std::uint8_t *const keep = op_ - WINDOW;
    dropped_ += static_cast<std::uint64_t>(keep - d_.window);
    std::memmove(d_.window, keep, WINDOW);
    op_ = d_.window + WINDOW;
    adler_from_ = op_;
    sink_from_ = op_;
  }

  bool blocks() {
    bit_buffer &b = bits_;
    for (;;) {
      if (b.cnt < 3 && !refill(b)) return false;
      const std::uint32_t last = static_cast<std::uint32_t>(b.buf & 1);
      const std::uint32_t type = static_cast<std::uint32_t>((b.buf >> 1) & 3);
      b.consume(3);
      bool ok;
      switch (type) {
      case 0:
        ok = stored();
        break;
      case 1:
        ok = sink_ != nullptr ? exact_codes(fixed_litlen, fixed_dist) : codes(fixed_litlen, fixed_dist);
        break;
      case 2:
        ok = dynamic() && (sink_ != nullptr ? exact_codes(d_.litlen, d_.dist) : codes(d_.litlen, d_.dist));
        break;
      default:
        ok = false;
      }
      if (!ok) return false;
      if (last != 0) return true;
    }
  }

  bool stored() {
    bit_buffer &b = bits_;
    std::uint8_t *const slide_at = d_.window + WINDOW + OUTPUT_RUN;
    // To the next byte boundary, then LEN and its complement.
    b.consume(b.cnt & 7);
    if (b.cnt < 32 && !refill(b)) return false;
    std::uint32_t len = static_cast<std::uint32_t>(b.buf & 0xFFFF);
    const std::uint32_t nlen = static_cast<std::uint32_t>((b.buf >> 16) & 0xFFFF);
    b.consume(32);
    if ((len ^ 0xFFFF) != nlen) return false;
    // Whole bytes still in the bit buffer come first, then the input.
    while (len > 0 && b.cnt > 0) {
      if (sink_ != nullptr && !reach(consumed() + 8)) return false;
      if (op_ >= slide_at) slide();
      *op_++ = static_cast<std::uint8_t>(b.buf);
      b.consume(8);
      --len;
    }
    if (len == 0) return true;
    b.buf = 0;
    b.cnt = 0;
    while (len > 0) {
      if (b.ip >= iend_) {
        if (b.ip > iend_ || eof_) return starve(); // into the zeros after the end
        (void)fetch(b);
        if (b.ip == iend_) return starve();
      }
      if (op_ >= slide_at) slide();
      std::size_t n = static_cast<std::size_t>(iend_ - b.ip);
      if (sink_ != nullptr && !marked_) {
        // Up to the mark, then the mark.
        const std::uint64_t at = in_base_ + static_cast<std::uint64_t>(b.ip - d_.input);
        if (at * 8 >= mark_bits_)
          (void)reach(at * 8 + 8);
        else if (n > (mark_bits_ >> 3) - at)
          n = static_cast<std::size_t>((mark_bits_ >> 3) - at);
      }
      const std::size_t room = static_cast<std::size_t>(slide_at - op_);
      if (n > room) n = room;
      if (n > len) n = len;
      std::memcpy(op_, b.ip, n);
      op_ += n;
      b.ip += n;
      len -= static_cast<std::uint32_t>(n);
    }
    return true;
  }

  bool dynamic() {
    static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    bit_buffer &b = bits_;
    if (b.cnt < 14 && !refill(b)) return false;
    const std::uint32_t nlen = static_cast<std::uint32_t>(b.buf & 0x1F) + 257;
    const std::uint32_t ndist = static_cast<std::uint32_t>((b.buf >> 5) & 0x1F) + 1;
    const std::uint32_t ncode = static_cast<std::uint32_t>((b.buf >> 10) & 0xF) + 4;
    b.consume(14);
    if (nlen > 286 || ndist > 30) return false;

    std::uint8_t lengths[320] = {};
    for (std::uint32_t i = 0; i < ncode; ++i) {
      if (b.cnt < 3 && !refill(b)) return false;
      lengths[order[i]] = static_cast<std::uint8_t>(b.buf & 7);
      b.consume(3);
    }
    if (table_build(d_.codelen, lengths, 19, codelen_meaning.data()) != code_set::complete) return false;
    for (auto &l : lengths) l = 0;

    std::uint32_t index = 0;
    while (index < nlen + ndist) {
      // A code of at most 7 bits and at most 7 extra bits.
      if (b.cnt < 14 && !refill(b)) return false;
      const std::uint32_t e = d_.codelen.entry[b.buf & codelen_table::mask];
      b.consume(static_cast<int>(e & 0xFF));
      const std::uint32_t sym = e >> 16;
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t len = 0;
      std::uint32_t repeat;
      if (sym == 16) {
        repeat = 3 + static_cast<std::uint32_t>(b.buf & 3);
        b.consume(2); // taken before the test, as zlib takes them
        if (index == 0) return false;
        len = lengths[index - 1];
      } else if (sym == 17) {
        repeat = 3 + static_cast<std::uint32_t>(b.buf & 7);
        b.consume(3);
      } else {
        repeat = 11 + static_cast<std::uint32_t>(b.buf & 0x7F);
        b.consume(7);
      }
      if (index + repeat > nlen + ndist) return false;
      while (repeat-- > 0) lengths[index++] = len;
    }
    if (lengths[256] == 0) return false; // no end-of-block code

    if (!usable(table_build(d_.litlen, lengths, static_cast<int>(nlen), litlen_meaning.data()))) return false;
    return usable(table_build(d_.dist, lengths + nlen, static_cast<int>(ndist), dist_meaning.data()));
  }

  // The symbols of one block, with the bit buffer and the output cursor in
  // locals: one load here, one store at the end.  Each step starts with at
  // least 56 bits in the buffer, more than the longest length and distance
  // pair takes (15 + 5 + 15 + 13 bits) and more than four literals whose
  // codes are in the main table (at most 11 bits each).
  // The entry of the next code is looked up as soon as the symbol before it
  // is taken, while at least 11 bits are left: the refill only adds bits
  // above those, so the look-up does not wait for it.  A match refills
  // again between its length and its distance, so that its end leaves
  // enough bits for that look-up too.
  // While eight bytes can be loaded without reading past the input and the
  // window has room (for a count of steps worked out from the room on both
  // sides, each step refilling at most twice), the refills run without a
  // test (and without a branch: the cursor moves by the whole bytes the
  // buffer has room for); near either end a step takes the careful way,
  // which fetches more input or slides the window, and refills only once.
  // The same loop is built twice, for processors with the bit manipulation
  // instructions (shifts by a register other than CL, and a mask of the
  // low bits in one step) and for those without.
  bool codes(const litlen_table &lit, const dist_table &dst) {
#if defined(__x86_64__) && !defined(__BMI2__)
    if (cpu_has(cpu_feature::bmi2)) return codes_bmi2(lit, dst);
#endif
    return codes_loop(lit, dst);
  }

#if defined(__x86_64__) && !defined(__BMI2__)
  [[gnu::target("bmi2")]] bool codes_bmi2(const litlen_table &lit, const dist_table &dst) {
    return codes_loop(lit, dst);
  }
#endif

  [[gnu::always_inline]] bool codes_loop(const litlen_table &lit, const dist_table &dst) {
    std::uint64_t buf = bits_.buf;
    // The count of bits is the low six bits of left: whole entries are
    // taken from it (their low byte the bits they take), which leaves the
    // bits above the count's as they fall.
    std::uint32_t left = static_cast<std::uint32_t>(bits_.cnt);
    std::uint8_t *ip = bits_.ip;
    std::uint8_t *limit = bits_.limit;
    std::uint8_t *op = op_;
    std::uint32_t max_distance = max_distance_;
    std::uint8_t *const slide_at = d_.window + WINDOW + OUTPUT_RUN;
    bool ok = false;
    // Steps, this one included, that may refill twice without a test: each
    // moves the input cursor by at most 14 bytes and the output one by at
    // most 258.
    std::size_t steps = 0;
    std::uint32_t e = 0;

    const auto refill_fast = [&buf, &left, &ip] {
      buf |= load_le64(ip) << (left & 63);
      ip += 7 - ((left >> 3) & 7);
      left |= 56;
    };

    for (;;) {
      if (steps > 1) [[likely]] {
        --steps;
        refill_fast();
      } else {
        bits_ = {buf, static_cast<int>(left & 63), ip, limit};
        const bool more = bits_.cnt >= 56 || refill(bits_);
        if (more && op >= slide_at) {
          op_ = op;
          slide();
          op = op_;
        }
        buf = bits_.buf;
        left = static_cast<unsigned int>(bits_.cnt);
        ip = bits_.ip;
        limit = bits_.limit;
        if (!more) break;
        steps = 0;
        if (ip <= limit && op < slide_at) {
          const std::size_t by_input = static_cast<std::size_t>(limit - ip) >> 4;
          const std::size_t by_output = static_cast<std::size_t>(slide_at - 1 - op) >> 9;
          steps = by_input < by_output ? by_input : by_output;
        }
        e = lit.entry[buf & litlen_table::mask];
      }

      if ((e & LITERAL) != 0) {
        // A literal whose code is in the main table, and up to three more.
        buf >>= e & 63;
        left -= e;
        *op++ = static_cast<std::uint8_t>(e >> 16);
        e = lit.entry[buf & litlen_table::mask];
        if ((e & LITERAL) == 0) continue;
        buf >>= e & 63;
        left -= e;
        *op++ = static_cast<std::uint8_t>(e >> 16);
        e = lit.entry[buf & litlen_table::mask];
        if ((e & LITERAL) == 0) continue;
        buf >>= e & 63;
        left -= e;
        *op++ = static_cast<std::uint8_t>(e >> 16);
        e = lit.entry[buf & litlen_table::mask];
        if ((e & LITERAL) == 0) continue;
        buf >>= e & 63;
        left -= e;
        *op++ = static_cast<std::uint8_t>(e >> 16);
        e = lit.entry[buf & litlen_table::mask];
        continue;
      }
      if ((e & EXCEPTIONAL) != 0) [[unlikely]] {
        if ((e & SUBTABLE) != 0)
          e = lit.entry[(e >> 16) + ((buf >> LITLEN_TABLE_BITS) & ((1U << ((e >> 8) & 15)) - 1))];
        if ((e & LITERAL) != 0) {
          // A literal of a code longer than the main table.
          buf >>= e & 63;
          left -= e;
          *op++ = static_cast<std::uint8_t>(e >> 16);
          e = lit.entry[buf & litlen_table::mask];
          continue;
        }
        if ((e & (NO_CODE | END_OF_BLOCK | INVALID)) != 0) {
          ok = (e & (NO_CODE | INVALID)) == 0;
          buf >>= e & 63;
          left -= e;
          break;
        }
      }
      // A length, its extra bits taken with its code.
      std::uint64_t before = buf;
      buf >>= e & 63;
      left -= e;
      const std::uint32_t length = entry_value(e, before);
      if (steps != 0) [[likely]]
        refill_fast();

      e = dst.entry[buf & dist_table::mask];
      if ((e & EXCEPTIONAL) != 0) [[unlikely]] {
        if ((e & SUBTABLE) != 0)
          e = dst.entry[(e >> 16) + ((buf >> DIST_TABLE_BITS) & ((1U << ((e >> 8) & 15)) - 1))];
        if ((e & (NO_CODE | INVALID)) != 0) break;
      }
      before = buf;
      buf >>= e & 63;
      left -= e;
      const std::uint32_t distance = entry_value(e, before);
      e = lit.entry[buf & litlen_table::mask];

      // A distance no farther than the largest so far is within the data
      // (the largest was, at an earlier place); one before the start of
      // the data is refused by zlib with any window.
      if (distance > max_distance) [[unlikely]] {
        if (distance > static_cast<std::uint32_t>(op - d_.window)) break;
        max_distance = distance;
      }

      const std::uint8_t *from = op - distance;
      std::uint8_t *const end = op + length;
      if (distance >= 8) [[likely]] {
        // Sixteen bytes whatever the length (most matches are shorter),
        // then eight at a time.
        std::memcpy(op, from, 8);
        std::memcpy(op + 8, from + 8, 8);
        if (length > 16) {
          op += 16;
          from += 16;
          do {
            std::memcpy(op, from, 8);
            op += 8;
            from += 8;
          } while (op < end);
        }
      } else if (distance == 1) {
        std::memset(op, *from, length);
      } else {
        // 2 to 7 back: the first eight bytes one at a time (each reads a
        // byte already written), then eight at a time from the smallest
        // multiple of the distance of at least 8 back, which repeats the
        // same bytes and reads only bytes already written.
        for (int i = 0; i < 8; ++i) op[i] = from[i];
        const std::uint32_t step = distance * ((8 + distance - 1) / distance);
        for (std::uint8_t *p = op + 8; p < end; p += 8) {
          std::uint64_t v;
          std::memcpy(&v, p - step, 8);
          std::memcpy(p, &v, 8);
        }
      }
      op = end;
    }

    bits_ = {buf, static_cast<int>(left & 63), ip, limit};
    op_ = op;
    max_distance_ = max_distance;
    return ok;
  }

  const inflate_source &src_;
  decoder_state &d_;
  const inflate_sink *sink_; // null: the output is only checksummed (inflate_scan)
  // For inflate_decode: the output not yet written, the stream bits the
  // source gave (all of them until it ends), the mark's, whether the mark
  // was passed, whether the source's bytes ran out, and the end of the bits
  // an invalid symbol was found in.
  const std::uint8_t *sink_from_ = nullptr;
  std::uint64_t real_bits_ = ~std::uint64_t{0};
  std::uint64_t mark_bits_ = ~std::uint64_t{0};
  bool marked_ = false;
  bool cut_ = false;
  bool fail_set_ = false;
  std::uint64_t fail_bits_ = 0;

  bit_buffer bits_;
  // The end of the input read, and the bytes dropped from the buffer's
  // front so far.
  std::uint8_t *iend_;
  std::uint64_t in_base_;
  bool eof_;
  // Output: the next byte, where the check has reached, and the bytes that
  // slid out of the window.
  std::uint8_t *op_;
  const std::uint8_t *adler_from_;
  std::uint64_t dropped_;
  std::uint32_t adler_;
  std::uint32_t max_distance_;
};

} // namespace

namespace {

constexpr std::uint32_t ADLER_BASE = 65521;
// The most bytes whose sums fit the vector lanes before the reduction.
constexpr std::size_t ADLER_RUN = 5552;

#if defined(__x86_64__)
// Thirty-two bytes at a time, for processors with AVX2: as the sixteen-byte
// loop below, with each byte weighted by its distance from the end of its
// 32 bytes in one multiply-add of bytes (32 down to 1, pairs summed to 16
// bits) and the pairs summed to 32 bits in a second.  Takes the whole runs
// of 32 bytes from the front of n and leaves the rest.
[[gnu::target("avx2")]] void adler32_avx2(std::uint64_t &a, std::uint64_t &b, const std::uint8_t *&bytes, std::size_t &n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12,
                                           11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  while (n >= 32) {
    const std::size_t run = (n < ADLER_RUN ? n : ADLER_RUN) & ~std::size_t{31};
    n -= run;
    __m256i s1 = zero, ps = zero, s2 = zero;
    for (std::size_t i = 0; i < run; i += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + i));
      ps = _mm256_add_epi64(ps, s1);
      s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(v, zero));
      s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
    }
    bytes += run;
    alignas(32) std::uint64_t l1[4], lp[4];
    alignas(32) std::uint32_t l2[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(l1), s1);
    _mm256_store_si256(reinterpret_cast<__m256i *>(lp), ps);
    _mm256_store_si256(reinterpret_cast<__m256i *>(l2), s2);
    std::uint64_t sum2 = 0;
    for (const std::uint32_t v : l2) sum2 += v;
    b = (b + a * run + 32 * (lp[0] + lp[1] + lp[2] + lp[3]) + sum2) % ADLER_BASE;
    a = (a + l1[0] + l1[1] + l1[2] + l1[3]) % ADLER_BASE;
  }
}
#endif

std::uint32_t adler32_with(std::uint32_t adler, const std::uint8_t *bytes, std::size_t n, bool wide) {
#if defined(__SSE2__)
  std::uint64_t a = adler & 0xFFFF, b = adler >> 16;
#if defined(__x86_64__)
  if (wide && n >= 64 && cpu_has(cpu_feature::avx2)) adler32_avx2(a, b, bytes, n);
#else
  (void)wide;
#endif
  // Sixteen bytes at a time.  Over a run of n bytes, A grows by their sum
  // and B by n times the A it started with plus each byte times its
  // distance from the run's end (16 down to 1 within each 16 bytes).  The
  // lanes of s2 take at most 8160 per 16 bytes and so hold 5552 bytes'
  // worth; the sums of s1 and ps are 64-bit.
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 16) {
    const std::size_t run = (n < ADLER_RUN ? n : ADLER_RUN) & ~std::size_t{15};
    n -= run;
    __m128i s1 = zero, ps = zero, s2 = zero;
    for (std::size_t i = 0; i < run; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
      ps = _mm_add_epi64(ps, s1);
      s1 = _mm_add_epi64(s1, _mm_sad_epu8(v, zero));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_lo));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_hi));
    }
    bytes += run;
    std::uint64_t l1[2], lp[2];
    std::uint32_t l2[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(l1), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lp), ps);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(l2), s2);
    b = (b + a * run + 16 * (lp[0] + lp[1]) + l2[0] + l2[1] + l2[2] + l2[3]) % ADLER_BASE;
    a = (a + l1[0] + l1[1]) % ADLER_BASE;
  }
  for (; n > 0; --n) {
    a += *bytes++;
    b += a;
  }
  return static_cast<std::uint32_t>((b % ADLER_BASE) << 16 | (a % ADLER_BASE));
#else
  (void)wide;
  return static_cast<std::uint32_t>(adler32_z(adler, bytes, n));
#endif
}

} // namespace

std::uint32_t inflate_adler32(std::uint32_t adler, const std::uint8_t *bytes, std::size_t n) {
  return adler32_with(adler, bytes, n, true);
}

std::uint32_t inflate_adler32_narrow(std::uint32_t adler, const std::uint8_t *bytes, std::size_t n) {
  return adler32_with(adler, bytes, n, false);
}

// The decoder's buffers and tables, one set for whoever holds it.
struct inflate_state {
  decoder_state d;
};

struct inflate_state *inflate_state_new() {
  // Left as malloc gives it: every byte is written before it is read, and
  // pages the decode does not touch are never made.
  return static_cast<struct inflate_state *>(std::malloc(sizeof(struct inflate_state)));
}

void inflate_state_free(struct inflate_state *state) { std::free(state); }

inflate_result inflate_scan(struct inflate_state *state, const inflate_source &source) {
  return scan(state->d, source).run();
}

inflate_decoded inflate_decode(struct inflate_state *state, const inflate_source &source, const inflate_sink &sink) {
  return scan(state->d, source, &sink).decode();
}
