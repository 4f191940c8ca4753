#include "zlib/zdrive.h"

#include "input/idatrun.h"
#include "input/view.h"
#include "base/support.h"

#include <cstdio>
#include <cstring>

const char zlib_too_far_back_message[] = "invalid distance too far back";

const char *zlib_rc_name(int rc) {
  switch (rc) {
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

void zlib_error(struct zlib *zlib, int unexpected) {
  zlib->error = true;
  zlib->unexpected = unexpected != 0;
}

zlib_result zlib_broken(struct zlib *zlib, const char *text) {
  if (zlib->broken == nullptr) zlib->broken = text;
  return ZLIB_FATAL;
}

int zlib_init(struct zlib *zlib, const struct zlib_source &source, int window_bits) {
  clear(zlib, sizeof *zlib);
  zlib->source = source;
  zlib->in = source.run;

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
  zlib->compressed = 0;
  zlib->uncompressed = 0;
  zlib->file_bits = 16;
  zlib->ok_bits = 16;
  zlib->cksum = 0;
  zlib->best_compressed = 0;
  zlib->best_uncompressed = 0;
  zlib->best_header[0] = zlib->best_header[1] = 0;
  zlib->best_rewrite = false;
  zlib->end_at = 0;
  zlib->end_piece = 0;
  zlib->extra_bytes = 0;
  zlib->header[0] = zlib->header[1] = 0;
  zlib->error = false;
  zlib->unexpected = false;
  zlib->release_rc = Z_OK;
  zlib->lost = false;
  zlib->broken = nullptr;
  zlib->predicted = 0;

  // Window bits 0: inflate takes the window size from the stream's header.
  zlib->rc = inflateInit2(&zlib->z, 0);
  if (zlib->rc != Z_OK) {
    zlib_error(zlib, 1);
    return 0;
  }
  zlib->state = ZSTATE_CMF;
  return 1;
}

int zlib_reset(struct zlib *zlib, int window_bits) {
  if (zlib->state < ZSTATE_CMF) {
    (void)zlib_broken(zlib, "zlib->state >= 0");
    return 0;
  }
  zlib->in = zlib->source.run;
  zlib->z.next_in = nullptr;
  zlib->z.avail_in = 0;
  zlib->z.next_out = nullptr;
  zlib->z.avail_out = 0;
  zlib->window_bits = window_bits;
  zlib->compressed = 0;
  zlib->uncompressed = 0;
  zlib->state = ZSTATE_CMF;
  zlib->rc = inflateReset2(&zlib->z, 0);
  if (zlib->rc != Z_OK) {
    zlib_error(zlib, 1);
    return 0;
  }
  return 1;
}

// At the end of the stream, in the zlib_advance call that fed nbytes of
// which in_bytes were taken: a pass with a smaller window than any before
// is the best so far, and the stream will be written with its result.
void zlib_record(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t in_bytes, std::uint32_t piece) {
  if (zlib->window_bits >= zlib->ok_bits) return;
  zlib->best_uncompressed = zlib->uncompressed;
  zlib->best_compressed = zlib->compressed;
  zlib->best_header[0] = zlib->header[0];
  zlib->best_header[1] = zlib->header[1];
  zlib->best_rewrite = zlib->window_bits != zlib->file_bits || zlib->cksum;
  zlib->end_at = zlib->compressed;
  zlib->end_piece = piece;
  zlib->extra_bytes = nbytes - in_bytes;
  zlib->ok_bits = zlib->window_bits;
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

zlib_result zlib_advance(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t piece) {
  if (zlib->state < ZSTATE_CMF) return zlib_broken(zlib, "state >= 0");
  zlib_result endrc = ZLIB_OK;
  std::uint32_t in_bytes = 0;

  while (in_bytes < nbytes && endrc == ZLIB_OK) {
    const int ch = cursor_next(&zlib->in.at);
    if (ch < 0) {
      zlib->lost = true; // the source was read before: nothing more is fed or said
      endrc = ZLIB_FATAL;
      break;
    }
    Bytef bIn = static_cast<Bytef>(ch);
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
        if (zlib->z.avail_out != 0 && zlib->z.avail_in != 0) {
          endrc = zlib_broken(zlib, "zlib->z.avail_out == 0 || zlib->z.avail_in == 0");
          break;
        }
        give_room = true;
        break;
      case Z_BUF_ERROR:
        if (zlib->z.avail_out == 0) {
          give_room = true;
        } else if (zlib->z.avail_in == 0) {
          byte_done = true; // inflate needs more input
        } else {
          zlib_error(zlib, 1);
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
        zlib_error(zlib, 0);
        endrc = ZLIB_FATAL;
        break;
      default: // Z_NEED_DICT among them: a preset dictionary is not in the file
        zlib_error(zlib, 0);
        endrc = ZLIB_FATAL;
        break;
      }

      if (give_room) {
        zlib->z.next_out = &bOut;
        zlib->z.avail_out = 1;
        flush = Z_SYNC_FLUSH;
      }
    }

    zlib->uncompressed += out_bytes;
    if (zlib->z.avail_in != 0 && endrc == ZLIB_OK) endrc = zlib_broken(zlib, "zlib->z.avail_in == 0 || endrc != ZLIB_OK");
    in_bytes += 1 - zlib->z.avail_in;
  }

  if (in_bytes != nbytes && endrc == ZLIB_OK) endrc = zlib_broken(zlib, "in_bytes == nbytes || endrc != ZLIB_OK");
  zlib->compressed += in_bytes;

  if (endrc == ZLIB_STREAM_END) zlib_record(zlib, nbytes, in_bytes, piece);
  return endrc;
}

zlib_result zlib_run(struct zlib *zlib) {
  zlib->in = zlib->source.run;
  if (zlib->source.pieces) {
    // The chunks of the run in turn; the run crosses the CRC of one and the
    // header of the next.
    for (std::uint32_t piece = 0; idat_run_chunk(&zlib->in); ++piece) {
      const zlib_result rc = zlib_advance(zlib, zlib->in.length, piece);
      if (rc != ZLIB_OK) return rc;
    }
    return ZLIB_OK;
  }
  return zlib_advance(zlib, zlib->in.length);
}

void zlib_release(struct zlib *zlib) {
  if (zlib->state >= ZSTATE_CMF) {
    // The return code of the last pass stays for its summary.
    const int rc = inflateEnd(&zlib->z);
    zlib->state = ZSTATE_NONE;
    if (rc != Z_OK) zlib->release_rc = rc;
  }
}
