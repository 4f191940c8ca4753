// The base layer: unsigned multi-digit counts and the scrub.
#include "testutil.h"
#include "unit_helpers.h"

#include "input/byteio.h"
#include "input/view.h"
#include "report/diagnostics.h"
#include "base/records.h"
#include "decode/harness.h"
#include "base/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testutil::bytes;
using unit::capture;
using unit::errno_field;
using unit::field;
using unit::records;
using unit::to_string;


// ---------------------------------------------------------------------------
// uarb

std::vector<std::uint16_t> digits(const std::uint16_t *num, int count) {
  // A count of 0 or less gives an empty vector, so a result without digits equals D{}; a negative
  // count from uarb_inc has to be negated by the caller first.
  return count > 0 ? std::vector<std::uint16_t>(num, num + count) : std::vector<std::uint16_t>{};
}
using D = std::vector<std::uint16_t>;

std::string printed(const std::uint16_t *num, int count, bool hex) {
  return to_string([&](std::FILE *f) { hex ? uarb_printx(num, count, f) : uarb_print(num, count, f); });
}

TEST(Uarb, SetAndCopy) {
  std::uint16_t n[6] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
  EXPECT_EQ(uarb_set(n, 0), 0);
  EXPECT_EQ(n[0], 0xAAAA); // nothing written
  EXPECT_EQ(n[1], 0xAAAA);
  // Digits are 16 bits, lowest first: 65536 is 0x10000, so the low digit is 0, the next is 1 and
  // the count is 2.
  int c = uarb_set(n, 65536);
  EXPECT_EQ(digits(n, c), (D{0, 1}));
  c = uarb_set(n, 0x1234);
  EXPECT_EQ(digits(n, c), (D{0x1234}));
  c = uarb_set(n, 0xFFFFFFFF);
  EXPECT_EQ(digits(n, c), (D{0xFFFF, 0xFFFF}));

  const std::uint16_t from[3] = {5, 0, 0};
  std::uint16_t to[3] = {0xAAAA, 0xAAAA, 0xAAAA};
  EXPECT_EQ(uarb_copy(to, from, 3), 1);
  EXPECT_EQ(to[0], 5);
  EXPECT_EQ(to[1], 0); // the zero digits are copied too
  EXPECT_EQ(to[2], 0);
  const std::uint16_t zeros[2] = {0, 0};
  EXPECT_EQ(uarb_copy(to, zeros, 2), 0);
  // Only zeros above the highest nonzero digit are left out of the count: in {0, 7, 0} the low 0
  // is part of the value 0x70000, so 2 digits remain.
  const std::uint16_t mid[3] = {0, 7, 0};
  EXPECT_EQ(uarb_copy(to, mid, 3), 2);
  EXPECT_EQ(uarb_copy(to, mid, 0), 0);
}

TEST(Uarb, IncAndAdd32) {
  struct inc_case {
    D in;
    std::int32_t add;
    int count;
    D out;
  };
  // The addend is signed, and a sum below zero comes back as a negated count with its digits in
  // two's complement: 5 - 6 is -1, hence count -1 and the digit 0xFFFF. A borrow can shorten the
  // number, {0, 1} - 1 = {0xFFFF}, and a carry can lengthen it, {0xFFFF} + 1 = {0, 1}.
  const std::vector<inc_case> incs = {
      {{5}, -6, -1, {0xFFFF}},
      {{0, 1}, -1, 1, {0xFFFF}},
      {{5}, -5, 0, {}},
      {{0, 1}, -0x10001, -1, {0xFFFF}}, // -1: the top 0xFFFF digit is dropped
      {{0xFFFF}, 1, 2, {0, 1}},
      {{}, 5, 1, {5}},
      {{}, 0, 0, {}},
      {{0xFFFF, 0xFFFF}, 0x7FFFFFFF, 3, {0xFFFE, 0x7FFF, 1}},
      {{0, 0, 1}, -1, 2, {0xFFFF, 0xFFFF}},
      {{1, 0, 1}, -1, 3, {0, 0, 1}},
  };
  for (const inc_case &c : incs) {
    std::uint16_t n[6] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA}; // digits above the count hold anything
    std::copy(c.in.begin(), c.in.end(), n);
    const int got = uarb_inc(n, static_cast<int>(c.in.size()), c.add);
    EXPECT_EQ(got, c.count) << testing::PrintToString(c.in) << " + " << c.add;
    // The sign only marks a negative sum; the magnitude says how many digits to compare.
    EXPECT_EQ(digits(n, got < 0 ? -got : got), c.out) << testing::PrintToString(c.in) << " + " << c.add;
  }

  struct add_case {
    D in;
    std::uint32_t add;
    D out;
  };
  // The addend is unsigned and may fill two digits, with the carry running on above them:
  // 0xFFFFFFFFFFFF + 0xFFFFFFFF is 0x10000FFFFFFFE, or {0xFFFE, 0xFFFF, 0, 1}, one digit longer
  // than the input.
  const std::vector<add_case> adds = {
      {{0xFFFF, 0xFFFF}, 1, {0, 0, 1}},
      {{}, 0, {}},
      {{}, 0x12345678, {0x5678, 0x1234}},
      {{1}, 0xFFFF0000, {1, 0xFFFF}},
      {{0xFFFF}, 0xFFFFFFFF, {0xFFFE, 0, 1}},
      {{0xFFFF, 0xFFFF, 0xFFFF}, 0xFFFFFFFF, {0xFFFE, 0xFFFF, 0, 1}},
      {{7}, 0, {7}},
      {{0, 0, 1}, 0x10000, {0, 1, 1}},
  };
  for (const add_case &c : adds) {
    std::uint16_t n[6] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    std::copy(c.in.begin(), c.in.end(), n);
    const int got = uarb_add32(n, static_cast<int>(c.in.size()), c.add);
    EXPECT_EQ(digits(n, got), c.out) << testing::PrintToString(c.in) << " + " << c.add;
  }

  // Two full digits still print in decimal. Adding 1 takes a third digit, for which the array has
  // room, and then uarb_print gives the same hexadecimal text as uarb_printx.
  std::uint16_t n[6] = {0xFFFF, 0xFFFF};
  EXPECT_EQ(printed(n, 2, false), "4294967295");
  const int c = uarb_add32(n, 2, 1);
  EXPECT_EQ(c, 3);
  EXPECT_EQ(printed(n, c, true), "0x100000000");
  EXPECT_EQ(printed(n, c, false), "0x100000000");
}

TEST(Uarb, Multiply) {
  struct mult_case {
    D acc, num;
    std::uint32_t val;
    D out;
  };
  // The expected value is acc + num * val. For example 0xFFFFFFFF + 0xFFFF * 0xFFFF is 0xFFFFFFFF
  // + 0xFFFE0001 = 0x1FFFE0000, that is {0x0000, 0xFFFE, 0x0001}. With val 0 or an empty num, acc
  // and its count stay as they were.
  const std::vector<mult_case> cases = {
      {{}, {3}, 65536, {0, 3}},
      {{}, {3}, 65537, {3, 3}},
      {{1}, {3}, 65536, {1, 3}},
      {{}, {3}, 0, {}},
      {{9}, {3}, 0, {9}},
      {{9}, {}, 5, {9}},
      {{}, {0xFFFF, 0xFFFF}, 0xFFFFFFFF, {0x0001, 0x0000, 0xFFFE, 0xFFFF}},
      {{}, {0xFFFF, 0xFFFF}, 0xFFFF, {0x0001, 0xFFFF, 0xFFFE}},
      {{0xFFFF, 0xFFFF}, {0xFFFF}, 0xFFFF, {0x0000, 0xFFFE, 0x0001}},
      {{5}, {2}, 3, {11}},
      {{}, {0x1234, 0x5678}, 0x10000, {0, 0x1234, 0x5678}},
  };
  for (const mult_case &c : cases) {
    std::uint16_t acc[8] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    std::copy(c.acc.begin(), c.acc.end(), acc);
    const int got = uarb_mult32(acc, static_cast<int>(c.acc.size()), c.num.data(), static_cast<int>(c.num.size()), c.val);
    EXPECT_EQ(digits(acc, got), c.out) << testing::PrintToString(c.acc) << " + " << testing::PrintToString(c.num)
                                       << " * " << c.val;
  }
  // uarb_mult_digit directly, the largest step.
  std::uint16_t acc[4] = {0xFFFF, 0xFFFF, 0, 0};
  const std::uint16_t num[2] = {0xFFFF, 0xFFFF};
  // Adding the number once more to its product by 0xFFFF makes a product by 0x10000, so the sum is
  // num moved up one digit: the count grows from 2 to 3 and the low digit is 0.
  const int got = uarb_mult_digit(acc, 2, num, 2, 0xFFFF);
  // 0xFFFFFFFF + 0xFFFFFFFF * 0xFFFF = 0xFFFF_FFFF_0000
  EXPECT_EQ(digits(acc, got), (D{0x0000, 0xFFFF, 0xFFFF}));
  EXPECT_EQ(uarb_mult_digit(acc, 3, num, 2, 0), 3);
}

TEST(Uarb, ShiftCmpPrint) {
  struct shift_case {
    D in;
    unsigned s;
    D out;
  };
  // The low bits of one digit move into the top of the one below: 0x56781234 >> 4 is 0x05678123,
  // or {0x8123, 0x0567}. A top digit that becomes 0 leaves the count, so {1, 1} >> 1 has one digit
  // and {1} >> 1 has none.
  const std::vector<shift_case> shifts = {
      {{1, 1}, 1, {0x8000}},
      {{0, 0x8000}, 15, {0, 1}},
      {{1}, 1, {}},
      {{0x1234, 0x5678}, 4, {0x8123, 0x0567}},
      {{0, 0, 1}, 1, {0, 0x8000}},
      {{0xFFFF, 0xFFFF, 0xFFFF}, 15, {0xFFFF, 0xFFFF, 0x0001}},
  };
  for (const shift_case &c : shifts) {
    std::uint16_t n[6] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    std::copy(c.in.begin(), c.in.end(), n);
    const int got = uarb_shift(n, static_cast<int>(c.in.size()), c.s);
    EXPECT_EQ(digits(n, got), c.out) << testing::PrintToString(c.in) << " >> " << c.s;
  }

  // The single digit 0xFFFF is below 0x70005 although it is larger than either digit of that
  // number, so the count has to weigh more than the digits.
  const std::uint16_t a[2] = {5, 7}, b[2] = {5, 7}, low[2] = {4, 7}, high[2] = {5, 8}, one[1] = {0xFFFF};
  EXPECT_EQ(uarb_cmp(a, 2, b, 2), 0);
  EXPECT_EQ(uarb_cmp(a, 2, low, 2), 1);
  EXPECT_EQ(uarb_cmp(low, 2, a, 2), -1);
  EXPECT_EQ(uarb_cmp(a, 2, high, 2), -1);
  EXPECT_EQ(uarb_cmp(one, 1, a, 2), -1);
  EXPECT_EQ(uarb_cmp(a, 2, one, 1), 1);
  EXPECT_EQ(uarb_cmp(a, 0, b, 0), 0);

  // Digits below the top one are padded to four hexadecimal places, the top one is not: {0x1234,
  // 0, 1} prints as 1, 0000 and 1234 run together. With a count of 0 the hexadecimal form prints
  // nothing, while the decimal form prints 0.
  const std::uint16_t x[3] = {0x1234, 0, 1}, zeros[2] = {0, 0}, abc[1] = {0xabc}, seven[1] = {7};
  EXPECT_EQ(printed(x, 3, true), "0x100001234");
  EXPECT_EQ(printed(zeros, 2, true), "0x0");
  EXPECT_EQ(printed(zeros, 0, true), "");
  EXPECT_EQ(printed(abc, 1, true), "0xabc");
  EXPECT_EQ(printed(zeros, 0, false), "0");
  EXPECT_EQ(printed(seven, 1, false), "7");
  EXPECT_EQ(printed(x, 2, false), "4660"); // 0x00001234
  EXPECT_EQ(printed(x, 3, false), "0x100001234");
}

// ---------------------------------------------------------------------------
// the scrub generator

TEST(Scrub, SequenceFromTheInitialState) {
  // The first byte worked out: the state is the 64-bit number 0x9abcdef012345678, its bits 12 to
  // 19 are 0x45, its bits 25 to 32 are 0x09, and their exclusive or is 0x4c.
  const std::uint8_t want[16] = {0x4c, 0x7d, 0xaf, 0xfb, 0xfc, 0xc1, 0x68, 0x31,
                                 0xe8, 0xe3, 0xaa, 0x96, 0xce, 0xd8, 0xb9, 0xa6};
  std::uint32_t state[2] = {0x12345678, 0x9abcdef0};
  std::uint8_t got[16] = {0};
  make_random_bytes(state, got, 16);
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 16), std::vector<std::uint8_t>(want, want + 16));

  // After 8 bytes the state is made of those 8 bytes, the first on top.
  std::uint32_t s8[2] = {0x12345678, 0x9abcdef0};
  std::uint8_t eight[8];
  make_random_bytes(s8, eight, 8);
  EXPECT_EQ(s8[1], 0x4c7daffbu);
  EXPECT_EQ(s8[0], 0xfcc16831u);

  // 3 + 5 bytes equal 8.
  std::uint32_t split[2] = {0x12345678, 0x9abcdef0};
  std::uint8_t parts[8];
  make_random_bytes(split, parts, 3);
  make_random_bytes(split, parts + 3, 5);
  EXPECT_EQ(std::vector<std::uint8_t>(parts, parts + 8), std::vector<std::uint8_t>(eight, eight + 8));
  EXPECT_EQ(split[0], s8[0]);
  EXPECT_EQ(split[1], s8[1]);

  // Count 0: nothing written, state unchanged.
  std::uint32_t zero[2] = {0x12345678, 0x9abcdef0};
  std::uint8_t untouched = 0x5A;
  make_random_bytes(zero, &untouched, 0);
  EXPECT_EQ(untouched, 0x5A);
  EXPECT_EQ(zero[0], 0x12345678u);
  EXPECT_EQ(zero[1], 0x9abcdef0u);
}

TEST(Scrub, AgreesWithTheSixtyFourBitModel) {
  std::uint32_t state[2] = {0xdeadbeef, 0x01234567};
  // state[1] is the high word. The model needs one 64-bit number because the byte at s >> 25 takes
  // seven bits from the low word and one, bit 32, from the high word.
  std::uint64_t s = (std::uint64_t{state[1]} << 32) | state[0];
  std::vector<std::uint8_t> got(5000);
  make_random_bytes(state, got.data(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::uint8_t out = static_cast<std::uint8_t>(((s >> 12) ^ (s >> 25)) & 0xFF);
    ASSERT_EQ(got[i], out) << i;
    // The byte put out is fed back in at the bottom, so one wrong byte alters later ones; the
    // ASSERT above therefore stops at the first mismatch.
    s = (s << 8) | out;
  }
  EXPECT_EQ(state[0], static_cast<std::uint32_t>(s));
  EXPECT_EQ(state[1], static_cast<std::uint32_t>(s >> 32));
}

TEST(Scrub, ClearGivesTheSameBytesWithoutSharedState) {
  // A scrub keeps no state between calls, so that records made on
  // different threads never share one: every clear of a size gives the
  // same bytes, a longer one begins with those of a shorter, and they are
  // not all zero (a field read before it is set must not look set).
  std::uint8_t a[64], b[64], c[8];
  clear(a, sizeof a);
  // This shorter clear runs between the two of 64 bytes: if state carried over, b would start at
  // another place in the sequence than a.
  clear(c, sizeof c);
  clear(b, sizeof b);
  EXPECT_EQ(std::vector<std::uint8_t>(a, a + 64), std::vector<std::uint8_t>(b, b + 64));
  EXPECT_EQ(std::vector<std::uint8_t>(a, a + 8), std::vector<std::uint8_t>(c, c + 8));
  EXPECT_NE(std::count(a, a + 64, 0), 64);
  std::uint8_t untouched = 0x5A;
  clear(&untouched, 0);
  EXPECT_EQ(untouched, 0x5A);
  // They are the generator's sequence from its first state, also past the
  // bytes made once for the records' sizes.
  std::vector<std::uint8_t> long_clear(40000), sequence(40000);
  clear(long_clear.data(), long_clear.size());
  // clear takes no state from its caller, so the comparison ties its starting point to these two
  // words; a different start there fails this test.
  std::uint32_t seed[2] = {0x12345678, 0x9abcdef0};
  make_random_bytes(seed, sequence.data(), sequence.size());
  EXPECT_EQ(long_clear, sequence);
}


} // namespace
