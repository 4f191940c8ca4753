#include "input/byteio.h"

#include "base/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

int read_byte_slow(struct file *file) {
  if (view_fill(file) != 0) {
    ++file->input.read_count;
    return *file->cursor.cur++;
  }
  file->read_errno = file->view.end_errno;
  if (file->view.end_errno != 0) errno = file->view.end_errno;
  file->status_code |= TRUNCATED;
  return -1;
}

int read_4(struct file *file, std::uint32_t *value) {
  std::uint32_t result = 0;
  int count = 0;
  while (count < 4) {
    const int ch = read_byte(file);
    if (ch == -1) return count;
    result = (result << 8) | static_cast<std::uint32_t>(ch);
    ++count;
  }
  *value = result;
  return count;
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
inline __m128i load16(const std::uint8_t *bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes)); }

// x times x^(64*k) reduced, split into its two halves by the constants of
// k (the low half folded by the low constant, the high by the high one),
// plus next.
[[gnu::target("pclmul,sse4.1")]] inline __m128i crc_fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The register after n bytes (at least 64, a multiple of 16), folded with
// carry-less multiplies: four 16-byte lanes, 64 bytes a step, then one
// lane, then 128 bits to 64 and a Barrett reduction to 32.  The constants
// are powers of x modulo the polynomial, bit-reflected as the CRC is:
// x^(4*128+32) and x^(4*128-32) for the four-lane step, x^(128+32) and
// x^(128-32) for one lane, x^64 for the 64-bit step, and the polynomial
// with its Barrett quotient x^64 / P.
[[gnu::target("pclmul,sse4.1")]] std::uint32_t crc_folded(std::uint32_t crc, const std::uint8_t *bytes, std::size_t n) {
  const __m128i four = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i one = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i x64 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x1 = _mm_xor_si128(load16(bytes), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load16(bytes + 16), x3 = load16(bytes + 32), x4 = load16(bytes + 48);
  bytes += 64;
  n -= 64;
  for (; n >= 64; bytes += 64, n -= 64) {
    x1 = crc_fold(x1, four, load16(bytes));
    x2 = crc_fold(x2, four, load16(bytes + 16));
    x3 = crc_fold(x3, four, load16(bytes + 32));
    x4 = crc_fold(x4, four, load16(bytes + 48));
  }
  x1 = crc_fold(x1, one, x2);
  x1 = crc_fold(x1, one, x3);
  x1 = crc_fold(x1, one, x4);
  for (; n >= 16; bytes += 16, n -= 16) x1 = crc_fold(x1, one, load16(bytes));
  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, one, 0x10));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), x64, 0x00));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}
#endif

// zlib's crc32 takes and gives the complemented register.
std::uint32_t crc_zlib(std::uint32_t crc, const std::uint8_t *bytes, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(crc ^ 0xFFFFFFFFUL, bytes, n)) ^ 0xFFFFFFFFU;
}

} // namespace

std::uint32_t crc_many_with(std::uint32_t crc, const std::uint8_t *bytes, std::size_t n, bool folded) {
#if defined(__x86_64__) || defined(__i386__)
  if (folded && n >= 64 && cpu_has(cpu_feature::pclmul_sse41)) {
    const std::size_t whole = n & ~std::size_t{15};
    crc = crc_folded(crc, bytes, whole);
    bytes += whole;
    n -= whole;
  }
#else
  (void)folded;
#endif
  return crc_zlib(crc, bytes, n);
}

std::uint32_t crc_many(std::uint32_t crc, const std::uint8_t *bytes, std::size_t n) { return crc_many_with(crc, bytes, n, true); }

int crc_read_many(struct file *file, std::uint32_t length) {
  // The stretches of the view without an edit are taken in place.
  std::uint32_t crc = file->input.crc;
  while (length > 0) {
    const std::uint8_t *bytes;
    const std::size_t got = view_span(file, length, &bytes);
    if (got == 0) {
      (void)read_byte_slow(file); // the end: TRUNCATED and its reason
      return 0;
    }
    file->input.read_count += static_cast<std::uint32_t>(got);
    crc = crc_many(crc, bytes, got);
    length -= static_cast<std::uint32_t>(got);
  }
  file->input.crc = crc;
  return 1;
}

std::uint64_t crc_view(struct view_cursor *c, std::uint32_t *crc, std::uint64_t length) {
  std::uint64_t left = length;
  while (left > 0) {
    const std::uint8_t *bytes;
    const std::size_t n = cursor_span(c, left < 65536 ? static_cast<std::size_t>(left) : 65536, &bytes);
    if (n == 0) break;
    *crc = crc_many(*crc, bytes, n);
    left -= n;
  }
  return length - left;
}

int reread_failed(struct file *file) {
  (void)fail(file, CODE_UNEXPECTED, "reread");
  return 0;
}

stop_code write_failed(struct file *file) {
  file->write_errno = errno;
  file->status_code |= WRITE_ERROR;
  return fail(file, CODE_WRITE, "write byte");
}

std::uint32_t reread_4(struct file *file, struct view_cursor *c) {
  std::uint32_t result = 0;
  for (int i = 0; i < 4; ++i) result = (result << 8) | static_cast<std::uint32_t>(reread_byte(file, c));
  return result;
}

void getpos(struct file *file) { file_getpos(file, &file->input.data_pos); }
