#include "zlib/zscan.h"

#include "input/byteio.h"
#include "zlib/inflate.h"
#include "zlib/zdrive.h"

#include <cstdio>

bool zlib_prediction =
#ifdef QUILLON_REFERENCE_DRIVER
    false;
#else
    true;
#endif

unsigned long zlib_predicted_passes = 0;

namespace {

// The bytes of the stream, straight from the input: the rest of one chunk's
// data, or the data of the IDAT chunks of the run in turn.
struct scan_source {
  struct file *file;
  const IDAT_list *list; // null for a single chunk
  const IDAT_list *tail;
  unsigned int index;
  std::uint32_t left; // bytes of the current chunk not yet read
  bool failed;        // the input could not be read as the list says
};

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
    skip_12(s.file);
    s.left = s.list->lengths[s.index];
    if (s.left > 0) return true;
  }
}

std::size_t scan_read(void *context, std::uint8_t *buf, std::size_t size) {
  scan_source &s = *static_cast<scan_source *>(context);
  std::size_t done = 0;
  while (done < size && !s.failed) {
    if (s.left == 0 && !scan_next_chunk(s)) break;
    std::size_t n = size - done;
    if (n > s.left) n = s.left;
    if (view_read(s.file, buf + done, n) != n) {
      s.failed = true;
      break;
    }
    done += n;
    s.left -= static_cast<std::uint32_t>(n);
  }
  return s.failed ? 0 : done;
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
int zlib_predicted_end(struct zlib *zlib, const zlib_scan_result &scan) {
  zlib->extra_bytes = 0;
  zlib_header_cmf(zlib, scan.cmf);
  zlib_header_flg(zlib, scan.flg);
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

// A pass predicted to fail too far back: the header as the driver feeds it
// (which may find the check bits wrong) and zlib's verdict.  Its partial
// counts are never shown.
int zlib_predicted_too_far_back(struct zlib *zlib, const zlib_scan_result &scan) {
  zlib->extra_bytes = 0;
  zlib_header_cmf(zlib, scan.cmf);
  zlib_header_flg(zlib, scan.flg);
  zlib->rc = Z_DATA_ERROR;
  zlib->z.msg = const_cast<char *>(zlib_too_far_back_message);
  return ZLIB_TOO_FAR_BACK;
}

} // namespace

zlib_scan_result zlib_scan(struct zlib *zlib, const std::uint64_t *start) {
  scan_source src{};
  src.file = zlib->file;
  if (zlib->idat != nullptr) {
    src.list = zlib->idat->idat_list_head;
    src.tail = zlib->idat->idat_list_tail;
    src.index = 0;
    src.left = src.list->count > 0 ? src.list->lengths[0] : 0;
  } else {
    src.left = zlib->chunk->chunk_length - zlib->rewrite_offset;
  }

  const inflate_result r = inflate_scan({scan_read, &src});
  zlib_scan_result result{};
  result.vouched = r.vouched && !src.failed;
  result.cmf = r.cmf;
  result.flg = r.flg;
  result.compressed = r.compressed;
  result.uncompressed = r.uncompressed;
  result.max_distance = r.max_distance;
  file_setpos(zlib->file, start);
  return result;
}

int zlib_pass(struct zlib *zlib, const zlib_scan_result &scan) {
  if (!scan.vouched) return zlib_run(zlib);
  ++zlib_predicted_passes;
  // The header of a vouched stream records at most 15 bits.
  const int bits = zlib->window_bits != 0 ? zlib->window_bits : (scan.cmf >> 4) + 8;
  if (scan.max_distance <= (1U << bits)) return zlib_predicted_end(zlib, scan);
  return zlib_predicted_too_far_back(zlib, scan);
}
