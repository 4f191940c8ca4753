#include "zcheck.h"

#include "byteio.h"
#include "diagnostics.h"
#include "progress.h"
#include "verdict.h"
#include "support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// zlib's own text for the error this program repairs.
constexpr char too_far_back_message[] = "invalid distance too far back";

} // namespace

const char *zlib_flevel(const struct zlib *zlib) {
  switch (zlib->header[1] >> 6) {
  case 0:
    return "supfast";
  case 1:
    return "stdfast";
  case 2:
    return "default";
  case 3:
    return "maximum";
  default:
    invariant_failed("UNREACHED");
  }
}

const char *zlib_rc(const struct zlib *zlib) {
  switch (zlib->rc) {
  case Z_OK:
    return "Z_OK";
  case Z_STREAM_END:
    return "Z_STREAM_END";
  case Z_NEED_DICT:
    return "Z_NEED_DICT";
  case Z_ERRNO:
    return "Z_ERRNO";
  case Z_STREAM_ERROR:
    return "Z_STREAM_ERROR";
  case Z_DATA_ERROR:
    return "Z_DATA_ERROR";
  case Z_MEM_ERROR:
    return "Z_MEM_ERROR";
  case Z_BUF_ERROR:
    return "Z_BUF_ERROR";
  case Z_VERSION_ERROR:
    return "Z_VERSION_ERROR";
  default:
    return "Z_*INVALID_RC*";
  }
}

void zlib_message(struct zlib *zlib, int unexpected) {
  if (!zlib->global->errors) return;
  progress_hide();
  std::fputs(zlib->file->file_name, stderr);
  type_sep(stderr);
  type_name(zlib->chunk->chunk_type, stderr);
  std::fprintf(stderr, ": %szlib error: %d (%s) (%s)\n", unexpected ? "unexpected " : "", zlib->rc, zlib_rc(zlib),
               zlib->z.msg != nullptr ? zlib->z.msg : "[no message]");
}

int zlib_init(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk, int window_bits, std::uint32_t offset) {
  clear(zlib, sizeof *zlib);
  zlib->idat = idat;
  zlib->chunk = chunk;
  zlib->file = chunk->file;
  zlib->global = chunk->global;
  zlib->rewrite_offset = offset;

  zlib->z.next_in = nullptr;
  zlib->z.avail_in = 0;
  zlib->z.next_out = nullptr;
  zlib->z.avail_out = 0;
  zlib->z.msg = nullptr;
  zlib->z.zalloc = Z_NULL;
  zlib->z.zfree = Z_NULL;
  zlib->z.opaque = Z_NULL;

  zlib->state = ZSTATE_NONE;
  zlib->window_bits = window_bits;
  zlib->compressed_digits = 0;
  zlib->uncompressed_digits = 0;
  zlib->file_bits = 16;
  zlib->ok_bits = 16;
  zlib->cksum = 0;

  // Window bits 0: inflate takes the window size from the stream's header.
  zlib->rc = inflateInit2(&zlib->z, 0);
  if (zlib->rc != Z_OK) {
    zlib_message(zlib, 1);
    return 0;
  }
  zlib->state = ZSTATE_CMF;
  return 1;
}

int zlib_reset(struct zlib *zlib, int window_bits) {
  invariant(zlib->state >= 0, "zlib->state >= 0");
  zlib->z.next_in = nullptr;
  zlib->z.avail_in = 0;
  zlib->z.next_out = nullptr;
  zlib->z.avail_out = 0;
  zlib->window_bits = window_bits;
  zlib->compressed_digits = 0;
  zlib->uncompressed_digits = 0;
  zlib->state = ZSTATE_CMF;
  zlib->rc = inflateReset2(&zlib->z, 0);
  if (zlib->rc != Z_OK) {
    zlib_message(zlib, 1);
    return 0;
  }
  return 1;
}

namespace {

// At the end of the stream, in the zlib_advance call that fed nbytes of
// which in_bytes were taken: a pass with a smaller window than any before
// is the best so far, and the chunk will be emitted with its result.
void zlib_record(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t in_bytes) {
  if (zlib->window_bits >= zlib->ok_bits) return;
  struct chunk *chunk = zlib->chunk;
  chunk->uncompressed_digits = uarb_copy(chunk->uncompressed_bytes, zlib->uncompressed_bytes, zlib->uncompressed_digits);
  chunk->compressed_digits = uarb_copy(chunk->compressed_bytes, zlib->compressed_bytes, zlib->compressed_digits);
  chunk->rewrite_buffer[0] = zlib->header[0];
  chunk->rewrite_buffer[1] = zlib->header[1];
  if (zlib->window_bits != zlib->file_bits || zlib->cksum) {
    chunk->rewrite_offset = zlib->rewrite_offset;
    chunk->rewrite_length = 2;
  } else {
    chunk->rewrite_offset = 0;
    chunk->rewrite_length = 0;
  }
  if (in_bytes < nbytes) chunk_message(chunk, "extra compressed data");
  zlib->extra_bytes = nbytes - in_bytes;
  zlib->ok_bits = zlib->window_bits;
}

// The image data ended in entry i of block list, of the given length: the
// list is cut to end with the stream.
void zlib_cut_list(struct zlib *zlib, IDAT_list *list, unsigned int i, std::uint32_t length) {
  struct IDAT *idat = zlib->idat;
  if (zlib->global->errors && zlib->extra_bytes == 0) {
    // The stream ended with this chunk: any later chunk holding data
    // holds bytes after its end.
    const IDAT_list *l = list;
    unsigned int j = i + 1;
    for (;;) {
      bool found = false;
      for (; j < l->count; ++j) {
        if (l->lengths[j] != 0) {
          found = true;
          break;
        }
      }
      if (found) {
        chunk_message(zlib->chunk, "extra compressed data");
        break;
      }
      if (l == idat->idat_list_tail || l->next == nullptr) break;
      l = l->next;
      j = 0;
    }
  }
  list->lengths[i] = length - zlib->extra_bytes;
  list->count = i + 1;
  idat->idat_list_tail = list;
}

} // namespace

int zlib_advance(struct zlib *zlib, std::uint32_t nbytes) {
  invariant(zlib->state >= 0, "state >= 0");
  struct file *file = zlib->file;
  int endrc = ZLIB_OK;
  std::uint32_t in_bytes = 0;

  while (in_bytes < nbytes && endrc == ZLIB_OK) {
    Bytef bIn = static_cast<Bytef>(reread_byte(file));
    Bytef bOut;

    switch (zlib->state) {
    case ZSTATE_CMF: {
      // CINFO, the upper four bits, records the window as bits - 8.
      zlib->file_bits = (bIn >> 4) + 8;
      if (zlib->window_bits == 0)
        zlib->window_bits = zlib->file_bits;
      else if (zlib->window_bits != zlib->file_bits)
        bIn = static_cast<Bytef>((bIn & 0x0F) | ((zlib->window_bits - 8) << 4));
      zlib->header[0] = bIn;
      zlib->state = ZSTATE_FLG;
      break;
    }
    case ZSTATE_FLG: {
      // FCHECK makes CMF * 256 + FLG a multiple of 31; the value computed
      // here lies in 1 to 31, so a remainder of 0 gives 31.
      const unsigned int b0 = zlib->header[0];
      unsigned int b1 = bIn & 0xE0U;
      b1 += 0x1F - ((b0 << 8) + b1) % 0x1F;
      if (b1 != bIn) {
        if (zlib->file_bits == zlib->window_bits) zlib->cksum = 1;
        bIn = static_cast<Bytef>(b1);
      }
      zlib->header[1] = bIn;
      zlib->state = ZSTATE_DATA;
      break;
    }
    default:
      break;
    }

    // One byte in, and an output buffer of one byte: only so does inflate
    // compare every match distance with the window.
    zlib->z.next_in = &bIn;
    zlib->z.avail_in = 1;
    zlib->z.next_out = &bOut;
    zlib->z.avail_out = 0;
    int flush = Z_NO_FLUSH;
    std::uint32_t out_bytes = 0;
    bool byte_done = false;

    while (!byte_done && endrc == ZLIB_OK) {
      const uInt room = zlib->z.avail_out;
      zlib->rc = inflate(&zlib->z, flush);
      out_bytes += room - zlib->z.avail_out;
      bool give_room = false;

      switch (zlib->rc) {
      case Z_OK:
        invariant(zlib->z.avail_out == 0 || zlib->z.avail_in == 0,
                  "zlib->z.avail_out == 0 || zlib->z.avail_in == 0");
        give_room = true;
        break;
      case Z_BUF_ERROR:
        if (zlib->z.avail_out == 0) {
          give_room = true;
        } else if (zlib->z.avail_in == 0) {
          byte_done = true; // inflate needs more input
        } else {
          zlib_message(zlib, 1);
          endrc = ZLIB_FATAL;
        }
        break;
      case Z_STREAM_END:
        zlib->state = ZSTATE_END;
        endrc = ZLIB_STREAM_END;
        break;
      case Z_DATA_ERROR:
        if (zlib->z.msg != nullptr && std::strcmp(zlib->z.msg, too_far_back_message) == 0) {
          endrc = ZLIB_TOO_FAR_BACK;
          break;
        }
        zlib_message(zlib, 0);
        endrc = ZLIB_FATAL;
        break;
      default: // Z_NEED_DICT among them: a preset dictionary is not in the file
        zlib_message(zlib, 0);
        endrc = ZLIB_FATAL;
        break;
      }

      if (give_room) {
        zlib->z.next_out = &bOut;
        zlib->z.avail_out = 1;
        flush = Z_SYNC_FLUSH;
      }
    }

    zlib->uncompressed_digits = uarb_add32(zlib->uncompressed_bytes, zlib->uncompressed_digits, out_bytes);
    invariant(zlib->z.avail_in == 0 || endrc != ZLIB_OK, "zlib->z.avail_in == 0 || endrc != ZLIB_OK");
    in_bytes += 1 - zlib->z.avail_in;
  }

  invariant(in_bytes == nbytes || endrc != ZLIB_OK, "in_bytes == nbytes || endrc != ZLIB_OK");
  zlib->compressed_digits = uarb_add32(zlib->compressed_bytes, zlib->compressed_digits, in_bytes);

  if (endrc == ZLIB_STREAM_END) zlib_record(zlib, nbytes, in_bytes);
  return endrc;
}

int zlib_run(struct zlib *zlib) {
  zlib->extra_bytes = 0;

  if (zlib->idat != nullptr) {
    struct IDAT *idat = zlib->idat;
    invariant(zlib->rewrite_offset == 0, "zlib->rewrite_offset == 0");
    IDAT_list *list = idat->idat_list_head;
    const IDAT_list *last = idat->idat_list_tail;
    bool first = true;

    for (;;) {
      const unsigned int count = list->count;
      for (unsigned int i = 0; i < count; ++i) {
        // Between chunks: the CRC of one and the header of the next.
        if (!first) skip_12(zlib->file);
        first = false;
        const std::uint32_t length = list->lengths[i];
        const int rc = zlib_advance(zlib, length);
        if (rc == ZLIB_OK) continue;
        if (rc != ZLIB_STREAM_END) return rc;

        zlib_cut_list(zlib, list, i, length);
        return ZLIB_STREAM_END;
      }
      if (list == last) return ZLIB_OK;
      list = list->next;
    }
  }

  struct chunk *chunk = zlib->chunk;
  invariant(zlib->rewrite_offset < chunk->chunk_length, "zlib->rewrite_offset < chunk->chunk_length");
  const int rc = zlib_advance(zlib, chunk->chunk_length - zlib->rewrite_offset);
  chunk->chunk_length -= zlib->extra_bytes;
  return rc;
}

void zlib_end(struct zlib *zlib) {
  if (zlib->global->quiet == 0) {
    const int saved_errno = errno;
    std::FILE *out = stdout;
    progress_hide(); // standard output may be the same terminal
    if (zlib->ok_bits < 16) {
      const char *reason;
      if (zlib->cksum)
        reason = "CHK";
      else if (zlib->ok_bits > zlib->file_bits)
        reason = "TFB";
      else if (zlib->ok_bits == zlib->file_bits)
        reason = "OK ";
      else
        reason = "OPT";
      type_name(zlib->chunk->chunk_type, out);
      std::fprintf(out, " %s %s %d %d ", reason, zlib_flevel(zlib), zlib->file_bits, zlib->ok_bits);
      uarb_print(zlib->compressed_bytes, zlib->compressed_digits, out);
      std::putc(' ', out);
      uarb_print(zlib->uncompressed_bytes, zlib->uncompressed_digits, out);
      std::putc(' ', out);
    } else {
      type_name(zlib->chunk->chunk_type, out);
      std::fprintf(out, " SKP %s %d %s ", zlib_flevel(zlib), zlib->file_bits, zlib_rc(zlib));
      uarb_print(zlib->compressed_bytes, zlib->compressed_digits, out);
      std::putc(' ', out);
      emit_string(zlib->z.msg != nullptr ? zlib->z.msg : "[no_message]", out);
      std::putc(' ', out);
    }
    emit_name(zlib->file->file_name, out);
    end_line(out);
    stdout_check(zlib->global, saved_errno);
  }

  if (zlib->state >= 0) {
    zlib->rc = inflateEnd(&zlib->z);
    if (zlib->rc != Z_OK) zlib_message(zlib, 1);
  }
  clear(zlib, sizeof *zlib);
}

int max_window_bits(uarbc size, int ndigits) {
  if (ndigits > 1) return 15; // at least 65536
  if (ndigits == 0) return 8;
  const std::uint32_t n = size[0];
  int bits = 8;
  while (bits < 15 && n > (std::uint32_t{1} << bits)) ++bits;
  return bits;
}

namespace {

int give_up(struct zlib *zlib) {
  zlib_end(zlib);
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Predicted passes.
//
// A pass of the one-byte driver costs an inflate call per byte.  Its outcome
// can be known in advance: one scan of the stream with zlib at full window
// and large buffers gives the stream's end, its counts and its Adler-32
// check, and beside it a deflate decoder of our own walks the same bytes,
// without producing output, for the largest match distance D.  On a stream
// zlib accepts every distance is within the data produced before it, so a
// pass with window bits w ends the stream with exactly those counts when
// D <= 2^w, and fails with "invalid distance too far back" otherwise.  Passes
// predicted to succeed are not run; the others run for real, so that their
// partial counts and messages are zlib's own.  Where the scan fails, or the
// decoder disagrees with zlib in any count, nothing is predicted.

bool zlib_prediction =
#ifdef QUILLON_REFERENCE_DRIVER
    false;
#else
    true;
#endif

unsigned long zlib_predicted_passes = 0;

namespace {

// What the scan learnt of the stream.
struct zlib_scan_result {
  bool ok;                     // the prediction can be used
  std::uint8_t cmf, flg;       // the header bytes as in the file
  std::uint64_t compressed;    // bytes of the stream, header and check included
  std::uint64_t uncompressed;  // bytes it inflates to
  std::uint32_t max_distance;  // the largest match distance
};

constexpr std::size_t SCAN_IN_SIZE = 65536;
constexpr std::size_t SCAN_OUT_SIZE = 65536;

// The bytes of the stream, read from the input in blocks (across the IDAT
// chunks of the run); each block is walked by the decoder, then inflated.
struct scan_source {
  struct file *file;
  const IDAT_list *list; // null for a single chunk
  const IDAT_list *tail;
  unsigned int index;
  std::uint32_t left;    // bytes of the current chunk not yet read
  bool failed;           // the input could not be read as the list says

  std::uint8_t *in;      // the block
  std::size_t size;      // bytes in it
  std::size_t pos;       // the next one for the decoder
  std::uint64_t before;  // bytes of the stream in earlier blocks
  bool first_block;

  z_stream *z;
  bool z_end;            // zlib reported the end of the stream
  bool z_error;          // zlib failed
  std::uint8_t *out;
  std::uint8_t header[2]; // what zlib is given for the two header bytes
};

// zlib inflates the block the decoder has walked.
void scan_feed(scan_source &s) {
  if (s.size == 0 || s.z_end || s.z_error) return;
  if (s.first_block && s.size >= 2) {
    s.in[0] = s.header[0];
    s.in[1] = s.header[1];
  }
  s.first_block = false;
  s.z->next_in = s.in;
  s.z->avail_in = static_cast<uInt>(s.size);
  while (s.z->avail_in > 0) {
    s.z->next_out = s.out;
    s.z->avail_out = static_cast<uInt>(SCAN_OUT_SIZE);
    const int rc = inflate(s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.z_end = true;
      break;
    }
    if (rc != Z_OK) {
      s.z_error = true;
      break;
    }
  }
}

// Moves to the next IDAT chunk of the run that holds data; false at the end
// of the list.
bool scan_next_chunk(scan_source &s) {
  if (s.list == nullptr) return false;
  for (;;) {
    if (++s.index >= s.list->count) {
      if (s.list == s.tail || s.list->next == nullptr) return false;
      s.list = s.list->next;
      s.index = 0;
      if (s.list->count == 0) return false;
    }
    // Over the CRC of the chunk used up and the header of the next.
    if (std::fseek(s.file->file, 12, SEEK_CUR) != 0) {
      s.failed = true;
      return false;
    }
    s.left = s.list->lengths[s.index];
    if (s.left > 0) return true;
  }
}

// Hands the walked block to zlib and reads the next; false when the stream's
// bytes are used up.
bool scan_next_block(scan_source &s) {
  scan_feed(s);
  s.before += s.size;
  s.size = 0;
  s.pos = 0;
  while (s.size < SCAN_IN_SIZE && !s.failed) {
    if (s.left == 0 && !scan_next_chunk(s)) break;
    std::size_t n = SCAN_IN_SIZE - s.size;
    if (n > s.left) n = s.left;
    if (std::fread(s.in + s.size, 1, n, s.file->file) != n) {
      s.failed = true;
      break;
    }
    s.size += n;
    s.left -= static_cast<std::uint32_t>(n);
  }
  return s.size > 0 && !s.failed;
}

inline int scan_pull(scan_source &s) {
  if (s.pos == s.size && !scan_next_block(s)) return -1;
  return s.in[s.pos++];
}

// A canonical Huffman code: the count of codes of each length, the symbols
// in code order, and a table that decodes codes of up to FAST_BITS bits in
// one look-up.
constexpr int MAX_CODE_BITS = 15;
constexpr int FAST_BITS = 10;

struct huffman {
  std::uint16_t count[MAX_CODE_BITS + 1];
  std::uint16_t symbol[288];
  std::uint16_t fast[1 << FAST_BITS]; // symbol << 4 | length; 0: not in the table
};

// 0: complete; > 0: incomplete; < 0: over-subscribed.
int huffman_build(huffman &h, const std::uint8_t *length, int n) {
  for (auto &c : h.count) c = 0;
  for (int s = 0; s < n; ++s) ++h.count[length[s]];
  for (auto &f : h.fast) f = 0;
  if (h.count[0] == n) return 0; // no codes: complete, but nothing decodes

  int left = 1;
  for (int len = 1; len <= MAX_CODE_BITS; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return left;
  }

  std::uint16_t offs[MAX_CODE_BITS + 1];
  std::uint16_t next_code[MAX_CODE_BITS + 1];
  offs[1] = 0;
  next_code[1] = 0;
  for (int len = 1; len < MAX_CODE_BITS; ++len) {
    offs[len + 1] = static_cast<std::uint16_t>(offs[len] + h.count[len]);
    next_code[len + 1] = static_cast<std::uint16_t>((next_code[len] + h.count[len]) << 1);
  }
  for (int s = 0; s < n; ++s) {
    const int len = length[s];
    if (len == 0) continue;
    h.symbol[offs[len]++] = static_cast<std::uint16_t>(s);
    if (len <= FAST_BITS) {
      // Codes are sent most significant bit first into a stream read from
      // the least significant bit: index the table by the reversed code.
      unsigned int code = next_code[len], reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
      for (unsigned int j = reversed; j < (1U << FAST_BITS); j += 1U << len)
        h.fast[j] = static_cast<std::uint16_t>((s << 4) | len);
    }
    ++next_code[len];
  }
  return left;
}

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Eight bytes as deflate's bit order reads them: the first lowest.
constexpr std::uint64_t load_le64(const std::uint8_t *p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[3]} << 24 |
         std::uint64_t{p[4]} << 32 | std::uint64_t{p[5]} << 40 | std::uint64_t{p[6]} << 48 | std::uint64_t{p[7]} << 56;
}

// The deflate data after the two header bytes: their blocks walked symbol
// by symbol, counting the output and recording the largest distance.
struct deflate_walk {
  scan_source &src;
  std::uint64_t bitbuf = 0;
  int bitcnt = 0;
  std::uint64_t out = 0;
  std::uint32_t max_distance = 0;
  huffman lencode{}, distcode{};

  // Tops the bit buffer up to at least 57 bits where the input allows.
  [[gnu::always_inline]] void refill() {
    if (src.size - src.pos >= 8) {
      const std::uint64_t word = load_le64(src.in + src.pos);
      const int n = (63 - bitcnt) >> 3;
      bitbuf |= word << bitcnt;
      src.pos += static_cast<std::size_t>(n);
      bitcnt += n * 8;
      bitbuf &= (std::uint64_t{1} << bitcnt) - 1; // n is at most 7
      return;
    }
    while (bitcnt <= 56) {
      const int b = scan_pull(src);
      if (b < 0) return;
      bitbuf |= static_cast<std::uint64_t>(b) << bitcnt;
      bitcnt += 8;
    }
  }

  // At least n bits in the buffer; false when the input ends first.
  bool need(int n) {
    if (bitcnt < n) refill();
    return bitcnt >= n;
  }

  bool bits(int n, std::uint32_t &value) {
    if (!need(n)) return false;
    value = static_cast<std::uint32_t>(bitbuf & ((std::uint64_t{1} << n) - 1));
    bitbuf >>= n;
    bitcnt -= n;
    return true;
  }

  // A code read bit by bit over the canonical code: codes longer than the
  // table's, and any code near the end of the input.
  int decode_slow(const huffman &h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_CODE_BITS; ++len) {
      std::uint32_t bit;
      if (!bits(1, bit)) return -1;
      code |= static_cast<int>(bit);
      const int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }

  // A code when the buffer holds at least MAX_CODE_BITS bits.
  [[gnu::always_inline]] int decode_buffered(const huffman &h) {
    const std::uint16_t e = h.fast[bitbuf & ((1U << FAST_BITS) - 1)];
    if (e == 0) return decode_slow(h);
    const int len = e & 15;
    bitbuf >>= len;
    bitcnt -= len;
    return e >> 4;
  }

  [[gnu::always_inline]] int decode(const huffman &h) {
    return need(MAX_CODE_BITS) ? decode_buffered(h) : decode_slow(h);
  }

  bool stored() {
    // To the next byte boundary, then LEN and its complement.
    bitbuf >>= bitcnt & 7;
    bitcnt -= bitcnt & 7;
    std::uint32_t len, nlen;
    if (!bits(16, len) || !bits(16, nlen) || (len ^ 0xFFFF) != nlen) return false;
    out += len;
    while (len > 0 && bitcnt > 0) {
      bitbuf >>= 8;
      bitcnt -= 8;
      --len;
    }
    while (len > 0) {
      if (src.pos == src.size && !scan_next_block(src)) return false;
      std::size_t n = src.size - src.pos;
      if (n > len) n = len;
      src.pos += n;
      len -= static_cast<std::uint32_t>(n);
    }
    return true;
  }

  // One length and distance pair, when the buffer holds enough bits for it.
  static constexpr int MAX_SYMBOL_BITS = 15 + 5 + 15 + 13;

  // The symbols of one block.  The bit buffer and the output count live in
  // locals while whole length and distance pairs fit the buffer, and go
  // back to the members for the careful path near the end of the input.
  bool codes() {
    std::uint64_t bb = bitbuf;
    int bc = bitcnt;
    std::uint64_t n_out = out;
    std::uint32_t max_dist = max_distance;
    const std::uint16_t *const lfast = lencode.fast;
    const std::uint16_t *const dfast = distcode.fast;
    constexpr std::uint64_t fast_mask = (1U << FAST_BITS) - 1;

    for (;;) {
      if (bc < MAX_SYMBOL_BITS && src.size - src.pos >= 8) {
        const std::uint64_t word = load_le64(src.in + src.pos);
        const int n = (63 - bc) >> 3;
        bb |= word << bc;
        src.pos += static_cast<std::size_t>(n);
        bc += n * 8;
        bb &= (std::uint64_t{1} << bc) - 1;
      }

      int sym, dsym;
      std::uint32_t len, dist;
      std::uint16_t e;
      if (bc >= MAX_SYMBOL_BITS && (e = lfast[bb & fast_mask]) != 0) {
        bb >>= e & 15;
        bc -= e & 15;
        sym = e >> 4;
        if (sym < 256) {
          ++n_out;
          continue;
        }
        if (sym == 256) break;
        sym -= 257;
        if (sym >= 29) return false;
        len = length_base[sym] + static_cast<std::uint32_t>(bb & ((1U << length_extra[sym]) - 1));
        bb >>= length_extra[sym];
        bc -= length_extra[sym];
        e = dfast[bb & fast_mask];
        if (e != 0) {
          bb >>= e & 15;
          bc -= e & 15;
          dsym = e >> 4;
        } else {
          bitbuf = bb;
          bitcnt = bc;
          dsym = decode_slow(distcode);
          bb = bitbuf;
          bc = bitcnt;
        }
        if (dsym < 0 || dsym >= 30) return false;
        dist = dist_base[dsym] + static_cast<std::uint32_t>(bb & ((1U << dist_extra[dsym]) - 1));
        bb >>= dist_extra[dsym];
        bc -= dist_extra[dsym];
      } else {
        // A long code, or the end of the input near: every field checked.
        bitbuf = bb;
        bitcnt = bc;
        sym = decode(lencode);
        if (sym < 0) return false;
        if (sym < 256) {
          ++n_out;
          bb = bitbuf;
          bc = bitcnt;
          continue;
        }
        if (sym == 256) {
          bb = bitbuf;
          bc = bitcnt;
          break;
        }
        sym -= 257;
        if (sym >= 29) return false;
        std::uint32_t extra;
        if (!bits(length_extra[sym], extra)) return false;
        len = length_base[sym] + extra;
        dsym = decode(distcode);
        if (dsym < 0 || dsym >= 30) return false;
        if (!bits(dist_extra[dsym], extra)) return false;
        dist = dist_base[dsym] + extra;
        bb = bitbuf;
        bc = bitcnt;
      }
      if (dist > n_out) return false;
      if (dist > max_dist) max_dist = dist;
      n_out += len;
    }
    bitbuf = bb;
    bitcnt = bc;
    out = n_out;
    max_distance = max_dist;
    return true;
  }

  bool fixed() {
    std::uint8_t lengths[288];
    int s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < 288; ++s) lengths[s] = 8;
    huffman_build(lencode, lengths, 288);
    for (s = 0; s < 30; ++s) lengths[s] = 5;
    huffman_build(distcode, lengths, 30);
    return codes();
  }

  bool dynamic() {
    static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::uint32_t nlen, ndist, ncode;
    if (!bits(5, nlen) || !bits(5, ndist) || !bits(4, ncode)) return false;
    nlen += 257;
    ndist += 1;
    ncode += 4;
    if (nlen > 286 || ndist > 30) return false;

    std::uint8_t lengths[320] = {};
    for (std::uint32_t i = 0; i < ncode; ++i) {
      std::uint32_t v;
      if (!bits(3, v)) return false;
      lengths[order[i]] = static_cast<std::uint8_t>(v);
    }
    if (huffman_build(lencode, lengths, 19) != 0) return false;

    std::uint32_t index = 0;
    while (index < nlen + ndist) {
      const int sym = decode(lencode);
      if (sym < 0) return false;
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t len = 0;
      std::uint32_t repeat;
      if (sym == 16) {
        if (index == 0) return false;
        len = lengths[index - 1];
        if (!bits(2, repeat)) return false;
        repeat += 3;
      } else if (sym == 17) {
        if (!bits(3, repeat)) return false;
        repeat += 3;
      } else {
        if (!bits(7, repeat)) return false;
        repeat += 11;
      }
      if (index + repeat > nlen + ndist) return false;
      while (repeat-- > 0) lengths[index++] = len;
    }
    if (lengths[256] == 0) return false; // no end-of-block code

    int err = huffman_build(lencode, lengths, static_cast<int>(nlen));
    if (err < 0 || (err > 0 && nlen - lencode.count[0] != 1)) return false;
    err = huffman_build(distcode, lengths + nlen, static_cast<int>(ndist));
    if (err < 0 || (err > 0 && ndist - distcode.count[0] != 1)) return false;
    return codes();
  }

  bool run() {
    std::uint32_t last, type;
    do {
      if (!bits(1, last) || !bits(2, type)) return false;
      bool ok;
      switch (type) {
      case 0:
        ok = stored();
        break;
      case 1:
        ok = fixed();
        break;
      case 2:
        ok = dynamic();
        break;
      default:
        ok = false;
      }
      if (!ok) return false;
    } while (last == 0);
    return true;
  }
};

// Scans the stream that starts at the current input position and returns the
// input there.  Any failure, or disagreement with zlib, leaves ok false.
zlib_scan_result zlib_scan(struct zlib *zlib, const std::fpos_t *start) {
  zlib_scan_result result{};
  result.ok = false;
  struct file *file = zlib->file;

  z_stream z{};
  if (inflateInit2(&z, 15) != Z_OK) return result;
  static std::uint8_t in[SCAN_IN_SIZE], out[SCAN_OUT_SIZE];
  scan_source src{};
  src.file = file;
  src.in = in;
  src.out = out;
  src.z = &z;
  src.first_block = true;
  if (zlib->idat != nullptr) {
    src.list = zlib->idat->idat_list_head;
    src.tail = zlib->idat->idat_list_tail;
    src.index = 0;
    src.left = src.list->count > 0 ? src.list->lengths[0] : 0;
  } else {
    src.left = zlib->chunk->chunk_length - zlib->rewrite_offset;
  }

  const int cmf = scan_pull(src);
  const int flg = cmf < 0 ? -1 : scan_pull(src);
  // Deflate with a window; no preset dictionary, which is not in the file.
  if (flg >= 0 && (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0) {
    // zlib is given the header of the widest window, with check bits that
    // fit it, so that only the data can fail.
    const unsigned int c = 0x78;
    unsigned int f = static_cast<unsigned int>(flg) & 0xE0U;
    f += 0x1F - ((c << 8) + f) % 0x1F;
    src.header[0] = static_cast<std::uint8_t>(c);
    src.header[1] = static_cast<std::uint8_t>(f);

    deflate_walk walk{src};
    if (walk.run()) {
      // The Adler-32 check follows at the next byte boundary; whole bytes
      // already in the bit buffer are its first ones.
      walk.bitcnt -= walk.bitcnt & 7;
      int have = walk.bitcnt / 8;
      while (have < 4 && scan_pull(src) >= 0) ++have;
      if (have >= 4) {
        const std::uint64_t compressed = src.before + src.pos - static_cast<std::uint64_t>(have - 4);
        scan_feed(src);
        if (!src.failed && !src.z_error && src.z_end && z.total_in == compressed && z.total_out == walk.out) {
          result.ok = true;
          result.cmf = static_cast<std::uint8_t>(cmf);
          result.flg = static_cast<std::uint8_t>(flg);
          result.compressed = compressed;
          result.uncompressed = walk.out;
          result.max_distance = walk.max_distance;
        }
      }
    }
  }
  (void)inflateEnd(&z);
  file_setpos(file, start);
  return result;
}

int uarb_set64(uarb num, std::uint64_t value) {
  int digits = 0;
  while (value > 0) {
    num[digits++] = static_cast<std::uint16_t>(value);
    value >>= 16;
  }
  return digits;
}

// A pass predicted to reach the end of the stream, with the effects of
// zlib_run on the record, the chunk and the IDAT list.
int zlib_predicted_run(struct zlib *zlib, const zlib_scan_result &scan) {
  zlib->extra_bytes = 0;

  // The two header bytes, rewritten as zlib_advance does.
  Bytef b0 = scan.cmf;
  zlib->file_bits = (b0 >> 4) + 8;
  if (zlib->window_bits == 0)
    zlib->window_bits = zlib->file_bits;
  else if (zlib->window_bits != zlib->file_bits)
    b0 = static_cast<Bytef>((b0 & 0x0F) | ((zlib->window_bits - 8) << 4));
  zlib->header[0] = b0;
  unsigned int b1 = scan.flg & 0xE0U;
  b1 += 0x1F - ((static_cast<unsigned int>(b0) << 8) + b1) % 0x1F;
  if (b1 != scan.flg && zlib->file_bits == zlib->window_bits) zlib->cksum = 1;
  zlib->header[1] = static_cast<std::uint8_t>(b1);

  zlib->state = ZSTATE_END;
  zlib->rc = Z_STREAM_END;
  zlib->compressed_digits = uarb_set64(zlib->compressed_bytes, scan.compressed);
  zlib->uncompressed_digits = uarb_set64(zlib->uncompressed_bytes, scan.uncompressed);

  if (zlib->idat == nullptr) {
    const std::uint32_t nbytes = zlib->chunk->chunk_length - zlib->rewrite_offset;
    zlib_record(zlib, nbytes, static_cast<std::uint32_t>(scan.compressed));
    zlib->chunk->chunk_length -= zlib->extra_bytes;
    return ZLIB_STREAM_END;
  }

  // The IDAT chunk in which the stream ends.
  IDAT_list *list = zlib->idat->idat_list_head;
  std::uint64_t before = 0;
  for (;;) {
    for (unsigned int i = 0; i < list->count; ++i) {
      const std::uint32_t length = list->lengths[i];
      if (before + length >= scan.compressed) {
        zlib_record(zlib, length, static_cast<std::uint32_t>(scan.compressed - before));
        zlib_cut_list(zlib, list, i, length);
        return ZLIB_STREAM_END;
      }
      before += length;
    }
    list = list->next; // the scan found the end within the list
  }
}

// One pass: predicted when the scan allows and the pass would succeed, else
// the one-byte driver.
int zlib_pass(struct zlib *zlib, const zlib_scan_result &scan) {
  if (scan.ok) {
    const int bits = zlib->window_bits != 0 ? zlib->window_bits : (scan.cmf >> 4) + 8;
    if (bits >= 8 && bits <= 15 && scan.max_distance <= (1U << bits)) {
      ++zlib_predicted_passes;
      return zlib_predicted_run(zlib, scan);
    }
  }
  return zlib_run(zlib);
}

// The compressed bytes the check works on: the chunk's data, or the whole
// IDAT run as its length list holds it.
std::uint64_t stream_bytes(const struct file *file) {
  if (file->idat == nullptr) return file->chunk->chunk_length;
  std::uint64_t total = 0;
  for (const IDAT_list *list = file->idat->idat_list_head;; list = list->next) {
    for (unsigned int i = 0; i < list->count; ++i) total += list->lengths[i];
    if (list == file->idat->idat_list_tail || list->next == nullptr) break;
  }
  return total;
}

// What a usable stream's check found and the output will carry: a window
// changed in its header, check bits made right, bytes after its end cut.
void zlib_note(struct zlib *zlib, std::uint64_t before) {
  struct file *file = zlib->file;
  const std::uint32_t type = zlib->chunk->chunk_type;
  if (zlib->ok_bits > zlib->file_bits) {
    // Too far back: the summary line tells, and --errors leaves it out.
    findings_note(file, PROBLEM_WINDOW_RAISED, type, static_cast<std::uint32_t>(zlib->file_bits),
                  static_cast<std::uint64_t>(zlib->ok_bits));
  } else if (zlib->ok_bits < zlib->file_bits) {
    findings_note(file, PROBLEM_WINDOW_LOWERED, type, static_cast<std::uint32_t>(zlib->file_bits),
                  static_cast<std::uint64_t>(zlib->ok_bits));
    char text[64];
    std::snprintf(text, sizeof text, "window lowered from %d to %d bits", zlib->file_bits, zlib->ok_bits);
    chunk_message(zlib->chunk, text);
  }
  if (zlib->cksum) findings_note(file, PROBLEM_CHECK_BITS, type);
  const std::uint64_t after = stream_bytes(file);
  if (after < before) findings_note(file, PROBLEM_EXTRA_DATA, type, 0, before - after);
}

} // namespace

int zlib_check(struct file *file, std::uint32_t offset) {
  std::fpos_t start_pos;
  struct zlib zlib;
  file_getpos(file, &start_pos);
  const std::uint64_t before = stream_bytes(file);

  if (!zlib_init(&zlib, file->idat, file->chunk, 0, offset)) return give_up(&zlib);

  zlib_scan_result scan{};
  scan.ok = false;
  if (zlib_prediction) scan = zlib_scan(&zlib, &start_pos);

  int min_bits, max_bits;
  bool exhausted = false;
  switch (zlib_pass(&zlib, scan)) {
  case ZLIB_STREAM_END:
    if (!file->global->optimize_zlib && zlib.window_bits == zlib.file_bits && !zlib.cksum) {
      zlib_note(&zlib, before);
      zlib_end(&zlib);
      return 1;
    }
    // Search downwards, from the window the inflated size can need.
    max_bits = max_window_bits(zlib.uncompressed_bytes, zlib.uncompressed_digits);
    if (zlib.ok_bits < max_bits) max_bits = zlib.ok_bits;
    min_bits = 8;
    if (zlib.cksum) chunk_message(zlib.chunk, "zlib checkum");
    break;

  case ZLIB_TOO_FAR_BACK:
    // The header records too small a window: search upwards.
    file->status_code |= TOO_FAR_BACK;
    min_bits = zlib.window_bits + 1;
    max_bits = 15;
    exhausted = min_bits > 15;
    break;

  case ZLIB_OK:
    zlib.z.msg = const_cast<char *>("[truncated]");
    zlib_message(&zlib, 0);
    return give_up(&zlib);

  default:
    return give_up(&zlib);
  }

  while (!exhausted && (min_bits < max_bits || max_bits < zlib.ok_bits)) {
    const int test_bits = (min_bits + max_bits) >> 1;
    if (!zlib_reset(&zlib, test_bits)) return give_up(&zlib);
    file_setpos(file, &start_pos);
    switch (zlib_pass(&zlib, scan)) {
    case ZLIB_STREAM_END:
      max_bits = test_bits;
      break;
    case ZLIB_TOO_FAR_BACK:
      min_bits = test_bits + 1;
      if (min_bits > max_bits) {
        invariant(test_bits == 15, "test_bits == 15");
        exhausted = true;
      }
      break;
    default:
      return give_up(&zlib);
    }
  }

  if (exhausted) {
    if (zlib.z.msg == nullptr) zlib.z.msg = const_cast<char *>(too_far_back_message);
    zlib_message(&zlib, 0);
    return give_up(&zlib);
  }

  invariant(zlib.ok_bits == max_bits, "zlib.ok_bits == max_bits");
  zlib_note(&zlib, before);
  zlib_end(&zlib);
  return 1;
}

namespace {

// Walks the chunk data from its start; remaining counts the bytes still in
// the chunk, offset the position of the next byte.
struct text_walk {
  struct file *file;
  std::uint32_t remaining;
  std::uint32_t offset;

  int next() {
    --remaining;
    ++offset;
    return reread_byte(file);
  }
};

// Reads up to and including a 0 byte while at least limit bytes remain;
// 0 when the limit is reached first.
int skip_to_nul(text_walk &w, std::uint32_t limit) {
  while (w.remaining >= limit)
    if (w.next() == 0) return 1;
  return 0;
}

} // namespace

int process_zTXt_iCCP(struct file *file) {
  struct chunk *chunk = file->chunk;
  invariant(chunk != nullptr && file->idat == nullptr, "chunk != NULL && file->idat == NULL");
  setpos(chunk);
  text_walk w{file, chunk->chunk_length, 0};

  // Keyword or profile name, its 0 byte, the compression method, and at
  // least 7 bytes for a stream (two header bytes, an empty block, Adler-32).
  if (skip_to_nul(w, 9)) {
    (void)w.next();
    if (zlib_check(file, w.offset)) return 1;
    findings_note(file, PROBLEM_BAD_STREAM, chunk->chunk_type);
    return 0;
  }
  findings_note(file, PROBLEM_BAD_LAYOUT, chunk->chunk_type);
  chunk_message(chunk, "too short");
  return 0;
}

int process_iTXt(struct file *file) {
  struct chunk *chunk = file->chunk;
  invariant(chunk != nullptr && file->idat == nullptr, "chunk != NULL && file->idat == NULL");
  setpos(chunk);
  text_walk w{file, chunk->chunk_length, 0};

  if (skip_to_nul(w, 5)) { // keyword; at least 4 bytes follow its 0
    if (w.next() == 0) return 1; // not compressed: nothing to inflate
    (void)w.next();              // compression method
    if (skip_to_nul(w, 9) && skip_to_nul(w, 8)) { // language tag, translated keyword
      if (zlib_check(file, w.offset)) return 1;
      findings_note(file, PROBLEM_BAD_STREAM, chunk->chunk_type);
      return 0;
    }
  }
  findings_note(file, PROBLEM_BAD_LAYOUT, chunk->chunk_type);
  log_error(file, CODE_INVALID, "iTXt chunk length");
  return 0;
}
