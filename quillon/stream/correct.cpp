#include "stream/correct.h"

#include "input/byteio.h"
#include "input/idatrun.h"
#include "report/diagnostics.h"
#include "input/patch.h"
#include "zlib/zscan.h"
#include "report/findings.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace {

// ---------------------------------------------------------------------------
// CRC-32 registers as polynomials over GF(2), reflected as the table is: the
// register after n zero bytes is the register times x^(8n) modulo the CRC
// polynomial.
// ---------------------------------------------------------------------------

constexpr std::uint32_t CRC_POLY = 0xEDB88320U;

constexpr std::uint32_t mult_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 0x80000000U; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ CRC_POLY : b >> 1;
  }
  return product;
}

// x^(2^k) for k = 0 to 63, x^0 being 0x80000000.
constexpr std::array<std::uint32_t, 64> make_x2k() {
  std::array<std::uint32_t, 64> t{};
  t[0] = 0x40000000U; // x^1
  for (int k = 1; k < 64; ++k) t[k] = mult_mod(t[k - 1], t[k - 1]);
  return t;
}
constexpr std::array<std::uint32_t, 64> x2k = make_x2k();

// For one zero byte undone: the byte that made the register's top byte.
constexpr std::array<std::uint8_t, 256> make_top_index() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned int x = 0; x < 256; ++x) t[crc_table[x] >> 24] = static_cast<std::uint8_t>(x);
  return t;
}
constexpr std::array<std::uint8_t, 256> top_index = make_top_index();

// ---------------------------------------------------------------------------
// A zlib stream inflated only to learn whether it reaches its end: the
// header is given the widest window and check bits that fit, so that only
// the data can fail, and nothing is printed.
// ---------------------------------------------------------------------------

struct quiet_inflate {
  z_stream z;
  int have; // header bytes seen
  std::uint8_t header[2];
  bool ended;
  bool failed;
};

bool quiet_init(quiet_inflate &q) {
  std::memset(&q, 0, sizeof q);
  return inflateInit2(&q.z, 15) == Z_OK;
}

void quiet_inflate_bytes(quiet_inflate &q, const std::uint8_t *in, std::size_t n) {
  // Static, not thread-local, so that the loader does not zero it at start.
  static std::uint8_t out[65536];
  q.z.next_in = const_cast<Bytef *>(in);
  q.z.avail_in = static_cast<uInt>(n);
  while (q.z.avail_in > 0 && !q.ended && !q.failed) {
    q.z.next_out = out;
    q.z.avail_out = sizeof out;
    const int rc = inflate(&q.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END)
      q.ended = true;
    else if (rc != Z_OK)
      q.failed = true;
  }
}

void quiet_feed(quiet_inflate &q, const std::uint8_t *in, std::size_t n) {
  while (n > 0 && q.have < 2) {
    q.header[q.have++] = *in++;
    --n;
    if (q.have == 2) {
      const unsigned int cmf = q.header[0], flg = q.header[1];
      if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0) {
        q.failed = true;
        return;
      }
      unsigned int f = flg & 0xE0U;
      f += 0x1F - ((0x78U << 8) + f) % 0x1F;
      const std::uint8_t fixed[2] = {0x78, static_cast<std::uint8_t>(f)};
      quiet_inflate_bytes(q, fixed, 2);
    }
  }
  if (n > 0 && !q.ended && !q.failed) quiet_inflate_bytes(q, in, n);
}

bool quiet_end(quiet_inflate &q) {
  (void)inflateEnd(&q.z);
  return q.ended && !q.failed;
}

// Feeds count bytes of the input from the current position; false when the
// input ends first.
bool quiet_feed_input(quiet_inflate &q, struct file *file, std::uint32_t count) {
  while (count > 0 && !q.ended && !q.failed) {
    const std::uint8_t *bytes;
    const std::size_t n = view_span(file, count, &bytes);
    if (n == 0) return false;
    quiet_feed(q, bytes, n);
    count -= static_cast<std::uint32_t>(n);
  }
  return true;
}

// The stream of a zTXt, iCCP or iTXt chunk whose data start at data_pos,
// read as the zlib check finds it: 1 inflates to its end, 0 an iTXt without
// compression, -1 no stream or one that fails.
int text_stream(struct file *file, std::uint32_t type, std::uint32_t length) {
  std::uint64_t saved;
  file_getpos(file, &saved);
  file_setpos(file, &file->data_pos);
  std::uint32_t remaining = length;
  auto next = [&]() {
    --remaining;
    return view_next(file);
  };
  auto skip_to_nul = [&](std::uint32_t limit) {
    while (remaining >= limit) {
      const int ch = next();
      if (ch == 0) return true;
      if (ch < 0) return false;
    }
    return false;
  };

  int result = -1;
  bool stream = false;
  if (type == png_iTXt) {
    if (skip_to_nul(5)) {
      if (next() == 0) {
        result = 0;
      } else {
        (void)next();
        stream = skip_to_nul(9) && skip_to_nul(8);
      }
    }
  } else if (skip_to_nul(9)) {
    (void)next();
    stream = true;
  }
  if (stream) {
    quiet_inflate q;
    if (quiet_init(q)) {
      const bool read = quiet_feed_input(q, file, remaining);
      result = quiet_end(q) && read ? 1 : -1;
    }
  }
  file_setpos(file, &saved);
  return result;
}

// The byte and bit of a single flipped bit with this syndrome (stored CRC
// XOR computed CRC) in a message of n bytes: one step back per byte.
bool find_flip(std::uint32_t syndrome, std::uint64_t n, std::uint64_t *index, int *bit) {
  std::uint32_t v = syndrome;
  for (std::uint64_t back = 0; back < n; ++back) {
    // A flip of bit b of the last byte leaves the register of the byte 1 << b.
    for (int b = 0; b < 8; ++b) {
      if (v == crc_table[1U << b]) {
        *index = n - 1 - back;
        *bit = b;
        return true;
      }
    }
    v = crc_unshift1(v);
  }
  return false;
}

bool zlib_type(std::uint32_t type) { return type == png_IDAT || type == png_zTXt || type == png_iCCP; }

// The largest chunk, other than one with a zlib stream, whose single-bit
// syndromes are trusted: a damage of several bits then matches one of them
// with a probability below 2^-13.
constexpr std::uint32_t CORRECT_MAX_PLAIN = 65536;

} // namespace

std::uint32_t crc_shift(std::uint32_t reg, std::uint64_t n) {
  // x^(8n) from the powers x^(2^k), k from 3 up.
  std::uint32_t p = 0x80000000U;
  for (int k = 3; n != 0; ++k, n >>= 1)
    if ((n & 1) != 0) p = mult_mod(x2k[k], p);
  return mult_mod(p, reg);
}

std::uint32_t crc_unshift1(std::uint32_t reg) {
  const std::uint8_t x = top_index[reg >> 24];
  return ((reg ^ crc_table[x]) << 8) | x;
}

correct_result correct_chunk(struct file *file, std::uint32_t file_crc, char *message, flip_place *place) {
  const std::uint32_t syndrome = (file->crc ^ 0xFFFFFFFF) ^ file_crc;
  const std::uint32_t type = file->type, length = file->length;

  if (std::popcount(syndrome) == 1) {
    std::snprintf(message, CORRECT_MESSAGE_SIZE, "stored CRC damaged, data intact");
    *place = FLIP_CRC;
    return CORRECT_PROVEN;
  }

  std::uint64_t index;
  int bit;
  if (!find_flip(syndrome, 4 + std::uint64_t{length}, &index, &bit)) return CORRECT_NONE;
  const std::uint8_t mask = static_cast<std::uint8_t>(1U << bit);

  if (index < 4) {
    const std::uint32_t fixed = type ^ (std::uint32_t{mask} << (24 - 8 * index));
    if (!chunk_type_valid(fixed)) return CORRECT_NONE;
    int stream = 0;
    if (fixed == png_zTXt || fixed == png_iCCP || fixed == png_iTXt) {
      stream = text_stream(file, fixed, length);
      if (stream < 0) return CORRECT_NONE;
    }
    if (fixed != png_IDAT && stream == 0 && length > CORRECT_MAX_PLAIN) return CORRECT_NONE;
    file->type = fixed;
    std::snprintf(message, CORRECT_MESSAGE_SIZE, "bit %d of type byte %u corrected", bit, static_cast<unsigned>(index));
    *place = FLIP_TYPE;
    return CORRECT_PROVEN;
  }

  const std::uint32_t data_index = static_cast<std::uint32_t>(index - 4);
  if (!zlib_type(type) && type != png_iTXt && length > CORRECT_MAX_PLAIN) return CORRECT_NONE;

  // The data start before the CRC and, except after IEND, the next header.
  const std::uint64_t here = patch_tell(file);
  const std::uint64_t after = (type == png_IEND ? 4U : 12U) + std::uint64_t{length};
  if (here < after) return CORRECT_NONE;
  patch_flip flip{};
  flip.offset = here - after + data_index;
  flip.mask = mask;
  flip.tentative = 1;
  flip.bit = static_cast<std::uint8_t>(bit);
  flip.index = data_index;
  if (!patch_add_flip(file, flip)) return CORRECT_NONE;
  *place = FLIP_DATA;
  std::snprintf(message, CORRECT_MESSAGE_SIZE, "bit %d of data byte %lu corrected", bit,
                static_cast<unsigned long>(data_index));

  if (type == png_IDAT) return CORRECT_TENTATIVE;

  bool keep = true;
  if (type == png_zTXt || type == png_iCCP || type == png_iTXt) {
    const int stream = text_stream(file, type, length);
    keep = stream > 0 || (stream == 0 && length <= CORRECT_MAX_PLAIN);
  }
  patch_settle(file, keep ? 1 : 0);
  return keep ? CORRECT_PROVEN : CORRECT_NONE;
}

std::uint32_t correct_next_type(struct file *file, std::uint32_t next_length, std::uint32_t next_type) {
  if (std::popcount(next_type ^ png_IDAT) != 1) return next_type;
  std::uint64_t saved;
  file_getpos(file, &saved);
  std::uint32_t crc = crc_init_4(png_IDAT), stored = 0;
  bool whole = true;
  for (std::uint32_t i = 0; i < next_length && whole; ++i) {
    const int ch = view_next(file);
    if (ch < 0) whole = false;
    crc = crc_one_byte(crc, ch);
  }
  for (int i = 0; i < 4 && whole; ++i) {
    const int ch = view_next(file);
    if (ch < 0) whole = false;
    stored = (stored << 8) | static_cast<std::uint32_t>(ch & 0xFF);
  }
  file_setpos(file, &saved);
  if (!whole || (crc ^ 0xFFFFFFFF) != stored) return next_type;

  const std::uint32_t diff = next_type ^ png_IDAT;
  const int byte = 3 - std::countr_zero(diff) / 8;
  const int bit = std::countr_zero(diff) % 8;
  char message[CORRECT_MESSAGE_SIZE];
  std::snprintf(message, sizeof message, "bit %d of type byte %d corrected", bit, byte);
  file->status_code |= CRC_ERROR;
  findings_note(file, PROBLEM_BAD_CRC, png_IDAT, 0);
  findings_note(file, PROBLEM_BIT_FLIP, png_IDAT, FLIP_TYPE);
  type_message(file, png_IDAT, "bad CRC");
  type_message(file, png_IDAT, message);
  return png_IDAT;
}

int correct_IEND(struct file *file, std::uint32_t file_crc, int status) {
  const std::uint32_t diff = file->type ^ png_IEND;
  if (std::popcount(diff) != 1) return 0;
  std::uint64_t index;
  int bit;
  const std::uint32_t syndrome = (file->crc ^ 0xFFFFFFFF) ^ file_crc;
  if (!find_flip(syndrome, 4 + std::uint64_t{file->length}, &index, &bit) || index >= 4 ||
      (std::uint32_t{1U << bit} << (24 - 8 * index)) != diff)
    return 0;

  // Back to just after the CRC, where IEND ends.
  view_seek(file, file->data_pos + file->length + 4);
  file->read_count = file->length + 12;
  file->status_code = status | CRC_ERROR;
  file->type = png_IEND;
  file->crc = file_crc ^ 0xFFFFFFFF;
  char message[CORRECT_MESSAGE_SIZE];
  std::snprintf(message, sizeof message, "bit %d of type byte %u corrected", bit, static_cast<unsigned>(index));
  findings_note(file, PROBLEM_BAD_CRC, png_IEND, 0);
  findings_note(file, PROBLEM_BIT_FLIP, png_IEND, FLIP_TYPE);
  type_message(file, png_IEND, "bad CRC");
  type_message(file, png_IEND, message);
  return 1;
}

void correct_IDAT_run(struct file *file) {
  struct patch *p = file->patch;
  if (p == nullptr) return;
  bool pending = false;
  for (std::size_t i = p->tentative_from; i < p->flip_count; ++i) pending = pending || p->flips[i].tentative;
  if (!pending) return;

  // The run as the zlib check reads it (input/idatrun.h).  First the own
  // decoder's pass over it, which the run's zlib check then takes as its
  // own: a stream it vouches for inflates to its end.  Only when it cannot
  // vouch does zlib decide, quietly.  Nothing between quiet_init and
  // quiet_end can stop the file, so the z_stream is never left held.
  file_setpos(file, &file->chunk->chunk_data_pos);
  const bool vouched = zlib_prediction && zlib_scan_idat(file).vouched;
  quiet_inflate q;
  bool ok = vouched || quiet_init(q);
  if (ok && !vouched) {
    file_setpos(file, &file->chunk->chunk_data_pos);
    struct idat_run run;
    idat_run_start(&run, file, file->idat);
    while (!q.ended && !q.failed) {
      const std::uint8_t *bytes;
      const std::size_t n = idat_run_span(&run, 65536, &bytes);
      if (n == 0) break;
      quiet_feed(q, bytes, n);
    }
    ok = quiet_end(q) && !run.failed;
  }

  // With --strip=crc the chunks' bad CRCs were not reported yet: without
  // the corrections they are bad CRCs in a critical chunk.
  const bool strip_crc = file->global->options.skip == SKIP_BAD_CRC;
  if (!ok && strip_crc) stop(file, CODE_READ, "bad CRC in critical chunk");
  if (ok) {
    for (std::size_t i = p->tentative_from; i < p->flip_count; ++i) {
      if (!p->flips[i].tentative) continue;
      if (strip_crc) {
        findings_note(file, PROBLEM_BAD_CRC, png_IDAT, 0);
        type_message(file, png_IDAT, "bad CRC");
      }
      findings_note(file, PROBLEM_BIT_FLIP, png_IDAT, FLIP_DATA);
      char message[CORRECT_MESSAGE_SIZE];
      std::snprintf(message, sizeof message, "bit %d of data byte %lu corrected", p->flips[i].bit,
                    static_cast<unsigned long>(p->flips[i].index));
      type_message(file, png_IDAT, message);
    }
  }
  // Flips dropped change the run's bytes: the pass no longer holds.
  if (!ok) file->idat_pass.valid = false;
  patch_settle(file, ok ? 1 : 0);
}
