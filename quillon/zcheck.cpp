#include "zcheck.h"

#include "byteio.h"
#include "diagnostics.h"
#include "progress.h"
#include "findings.h"
#include "support.h"
#include "zscan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

const char zlib_too_far_back_message[] = "invalid distance too far back";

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
  emit_name(zlib->file->file_name, stderr);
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
  file_hold(zlib->file, [](void *z) { zlib_release(static_cast<struct zlib *>(z)); }, zlib);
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

Bytef zlib_header_cmf(struct zlib *zlib, Bytef cmf) {
  // CINFO, the upper four bits, records the window as bits - 8.
  zlib->file_bits = (cmf >> 4) + 8;
  if (zlib->window_bits == 0)
    zlib->window_bits = zlib->file_bits;
  else if (zlib->window_bits != zlib->file_bits)
    cmf = static_cast<Bytef>((cmf & 0x0F) | ((zlib->window_bits - 8) << 4));
  zlib->header[0] = cmf;
  zlib->state = ZSTATE_FLG;
  return cmf;
}

Bytef zlib_header_flg(struct zlib *zlib, Bytef flg) {
  // FCHECK makes CMF * 256 + FLG a multiple of 31; the value computed here
  // lies in 1 to 31, so a remainder of 0 gives 31.
  const unsigned int b0 = zlib->header[0];
  unsigned int b1 = flg & 0xE0U;
  b1 += 0x1F - ((b0 << 8) + b1) % 0x1F;
  if (b1 != flg) {
    if (zlib->file_bits == zlib->window_bits) zlib->cksum = 1;
    flg = static_cast<Bytef>(b1);
  }
  zlib->header[1] = flg;
  zlib->state = ZSTATE_DATA;
  return flg;
}

int zlib_advance(struct zlib *zlib, std::uint32_t nbytes) {
  invariant(zlib->state >= 0, "state >= 0");
  struct file *file = zlib->file;
  int endrc = ZLIB_OK;
  std::uint32_t in_bytes = 0;

  while (in_bytes < nbytes && endrc == ZLIB_OK) {
    Bytef bIn = static_cast<Bytef>(reread_byte(file));
    Bytef bOut;

    if (zlib->state == ZSTATE_CMF)
      bIn = zlib_header_cmf(zlib, bIn);
    else if (zlib->state == ZSTATE_FLG)
      bIn = zlib_header_flg(zlib, bIn);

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
        if (zlib->z.msg != nullptr && std::strcmp(zlib->z.msg, zlib_too_far_back_message) == 0) {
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
    std::FILE *out = report_stream(zlib->global);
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
      // The stream's own counts: those of the pass whose window is written,
      // kept in the chunk record, whatever passes failed after it.
      const struct chunk *chunk = zlib->chunk;
      uarb_print(chunk->compressed_bytes, chunk->compressed_digits, out);
      std::putc(' ', out);
      uarb_print(chunk->uncompressed_bytes, chunk->uncompressed_digits, out);
      std::putc(' ', out);
    } else {
      type_name(zlib->chunk->chunk_type, out);
      std::fprintf(out, " SKP %s %d %s ", zlib_flevel(zlib), zlib->file_bits, zlib_rc(zlib));
      // Where the last pass failed.
      uarb_print(zlib->compressed_bytes, zlib->compressed_digits, out);
      std::putc(' ', out);
      emit_string(zlib->z.msg != nullptr ? zlib->z.msg : "[no_message]", out);
      std::putc(' ', out);
    }
    end_name_line(zlib->global, zlib->file->file_name, saved_errno);
  }

  zlib_release(zlib);
  clear(zlib, sizeof *zlib);
}

void zlib_release(struct zlib *zlib) {
  if (zlib->state >= 0) {
    zlib->rc = inflateEnd(&zlib->z);
    zlib->state = ZSTATE_NONE;
    if (zlib->rc != Z_OK) zlib_message(zlib, 1);
  }
  file_drop(zlib->file, zlib);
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
  scan.vouched = false;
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
    if (zlib.z.msg == nullptr) zlib.z.msg = const_cast<char *>(zlib_too_far_back_message);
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
