#include "base/support.h"


#include <cstdlib>
#include <cstring>

void invariant_failed(const char *text) {
  std::fflush(stdout);
  std::fprintf(stderr, "quillon: internal error: assertion failed: %s\n", text);
  std::abort();
}

int uarb_set(uarb result, std::uint32_t val) {
  int ndigits = 0;
  if (val > 0) {
    result[ndigits++] = static_cast<std::uint16_t>(val);
    if (val > 0xFFFF) result[ndigits++] = static_cast<std::uint16_t>(val >> 16);
  }
  return ndigits;
}

int uarb_copy(uarb to, uarbc from, int idigits) {
  int d, odigits = 0;
  for (d = 0; d < idigits; ++d)
    if ((to[d] = from[d]) != 0) odigits = d + 1;
  return odigits;
}

int uarb_inc(uarb num, int in_digits, std::int32_t add) {
  // The carry is wider than the addend so that adding a digit to a large
  // addend cannot overflow; its arithmetic right shift keeps the sign.
  std::int64_t carry = add;
  int out_digits = 0;
  while (out_digits < in_digits) {
    carry += num[out_digits];
    num[out_digits++] = static_cast<std::uint16_t>(carry);
    carry >>= 16;
  }
  while (carry != 0 && carry != -1) {
    num[out_digits++] = static_cast<std::uint16_t>(carry);
    carry >>= 16;
  }
  if (carry == 0) {
    while (out_digits > 0 && num[out_digits - 1] == 0) --out_digits;
    return out_digits;
  }
  // Negative: two's complement over the digits.
  while (out_digits > 1 && num[out_digits - 1] == 0xFFFF) --out_digits;
  return -out_digits;
}

int uarb_add32(uarb num, int in_digits, std::uint32_t add) {
  // Added as two 16-bit halves so that each stays within uarb_inc's range.
  if (in_digits > 0) {
    in_digits = uarb_inc(num, in_digits, static_cast<std::int32_t>(add & 0xFFFF));
    return uarb_inc(num + 1, in_digits - 1, static_cast<std::int32_t>(add >> 16)) + 1;
  }
  return uarb_set(num, add);
}

int uarb_mult_digit(uarb acc, int a_digits, uarbc num, int n_digits, std::uint16_t val) {
  if (val > 0 && n_digits > 0) {
    // 0xFFFF + 0xFFFF * 0xFFFF + 0xFFFF fits 32 bits exactly.
    std::uint32_t carry = 0;
    int out_digits = 0;
    while (out_digits < n_digits || carry > 0) {
      if (out_digits < a_digits) carry += acc[out_digits];
      if (out_digits < n_digits) carry += std::uint32_t{val} * num[out_digits];
      acc[out_digits++] = static_cast<std::uint16_t>(carry);
      carry >>= 16;
    }
    if (out_digits > a_digits) return out_digits;
  }
  return a_digits;
}

int uarb_mult32(uarb acc, int a_digits, uarbc num, int n_digits, std::uint32_t val) {
  if (n_digits > 0 && val > 0) {
    a_digits = uarb_mult_digit(acc, a_digits, num, n_digits, static_cast<std::uint16_t>(val));
    val >>= 16;
    if (val > 0) {
      // The high half goes in one digit up, which needs a digit below it.
      if (a_digits == 0) {
        acc[0] = 0;
        a_digits = 1;
      }
      a_digits = uarb_mult_digit(acc + 1, a_digits - 1, num, n_digits, static_cast<std::uint16_t>(val)) + 1;
    }
  }
  return a_digits;
}

int uarb_shift(uarb inout, int ndigits, unsigned int right_shift) {
  invariant(right_shift >= 1 && right_shift <= 15, "right_shift >= 1 && right_shift <= 15");
  int i = ndigits;
  std::uint16_t carry = 0;
  while (--i >= 0) {
    const std::uint16_t temp = static_cast<std::uint16_t>(carry | (inout[i] >> right_shift));
    carry = static_cast<std::uint16_t>(inout[i] << (16 - right_shift));
    inout[i] = temp;
    if (i == ndigits - 1 && temp == 0) ndigits = i;
  }
  return ndigits;
}

int uarb_cmp(uarbc a, int adigits, uarbc b, int bdigits) {
  if (adigits < bdigits) return -1;
  if (adigits > bdigits) return 1;
  while (adigits-- > 0) {
    if (a[adigits] < b[adigits]) return -1;
    if (a[adigits] > b[adigits]) return 1;
  }
  return 0;
}

void uarb_printx(uarbc num, int digits, std::FILE *out) {
  if (digits <= 0) return;
  while (digits > 0 && num[digits - 1] == 0) --digits;
  if (digits == 0) {
    std::fputs("0x0", out);
    return;
  }
  std::fprintf(out, "0x%x", unsigned{num[--digits]});
  while (digits > 0) std::fprintf(out, "%.4x", unsigned{num[--digits]});
}

void uarb_print(uarbc num, int digits, std::FILE *out) {
  if (digits <= 2) {
    unsigned long n = 0;
    if (digits > 0) n = num[0];
    if (digits > 1) n |= static_cast<unsigned long>(num[1]) << 16;
    std::fprintf(out, "%lu", n);
  } else {
    uarb_printx(num, digits, out);
  }
}

namespace {

// One step of the scrub generator: the next byte, the state advanced.
constexpr std::uint8_t scrub_step(std::uint32_t &u0, std::uint32_t &u1) {
  // Bits 12 to 19 of the 64-bit state exclusive-or bits 25 to 32; the
  // result is shifted in at the bottom.
  const std::uint32_t out = ((u0 >> 12) ^ ((u1 << 7) | (u0 >> 25))) & 0xFF;
  u1 = (u1 << 8) | (u0 >> 24);
  u0 = (u0 << 8) | out;
  return static_cast<std::uint8_t>(out);
}

constexpr std::uint32_t SCRUB_SEED[2] = {0x12345678, 0x9abcdef0};

// The first bytes of the sequence, more than any record holds, made at
// compile time: a scrub is a copy, not a byte-by-byte loop.
constexpr std::size_t SCRUB_TABLE = 16384;

struct scrub_table {
  std::uint8_t bytes[SCRUB_TABLE];
  std::uint32_t after[2]; // the state after them
};

constexpr scrub_table make_scrub_table() {
  scrub_table t{};
  std::uint32_t u0 = SCRUB_SEED[0], u1 = SCRUB_SEED[1];
  for (std::size_t i = 0; i < SCRUB_TABLE; ++i) t.bytes[i] = scrub_step(u0, u1);
  t.after[0] = u0;
  t.after[1] = u1;
  return t;
}

constexpr scrub_table scrub = make_scrub_table();

} // namespace

void make_random_bytes(std::uint32_t *seed, void *pv, std::size_t size) {
  std::uint32_t u0 = seed[0], u1 = seed[1];
  auto *bytes = static_cast<std::uint8_t *>(pv);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = scrub_step(u0, u1);
  seed[0] = u0;
  seed[1] = u1;
}

// Every record is scrubbed with the same bytes, the sequence from its
// first state: what matters is that they are not zero, and a state carried
// from one record to the next would be shared by every thread.
void clear(void *pv, std::size_t size) {
  const std::size_t n = size < SCRUB_TABLE ? size : SCRUB_TABLE;
  if (n > 0) std::memcpy(pv, scrub.bytes, n);
  if (size > n) {
    std::uint32_t seed[2] = {scrub.after[0], scrub.after[1]};
    make_random_bytes(seed, static_cast<std::uint8_t *>(pv) + n, size - n);
  }
}
