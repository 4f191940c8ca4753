// Support: broken invariants, unsigned multi-digit counts and the scrubbing
// of records.
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A broken internal invariant: prints its text and ends the process, in
// every build.  Never given anything a file could make false.  Code that
// reads a file and can return a failure reports a broken invariant through
// fail_invariant (report/diagnostics.h) instead, so that a program calling
// the library goes on; this is for the places that cannot return one.
[[noreturn]] void invariant_failed(const char *text);
inline void invariant(bool ok, const char *text) {
  if (!ok) invariant_failed(text);
}

// uarb: every operation works in place and returns the new digit count.
int uarb_set(uarb result, std::uint32_t val);
int uarb_copy(uarb to, uarbc from, int idigits);
int uarb_inc(uarb num, int in_digits, std::int32_t add);
int uarb_add32(uarb num, int in_digits, std::uint32_t add);
// acc += num * val; the accumulator needs room for the result.
int uarb_mult_digit(uarb acc, int a_digits, uarbc num, int n_digits, std::uint16_t val);
int uarb_mult32(uarb acc, int a_digits, uarbc num, int n_digits, std::uint32_t val);
int uarb_shift(uarb inout, int ndigits, unsigned int right_shift);
int uarb_cmp(uarbc a, int adigits, uarbc b, int bdigits);
void uarb_printx(uarbc num, int digits, std::FILE *out);
void uarb_print(uarbc num, int digits, std::FILE *out);

// The scrub generator: a 64-bit shift register held as two words, low first.
void make_random_bytes(std::uint32_t *seed, void *pv, std::size_t size);
// Fills a record with the scrub bytes: the same pseudo-random bytes for
// every record of the same size, none of them made to be relied on.
void clear(void *pv, std::size_t size);
