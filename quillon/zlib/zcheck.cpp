/*
 * Finds out whether a zlib stream decodes and with which window, by repeated passes over one
 * shared record. The first pass takes the window from the header, and its result sets the search:
 * downwards after a stream end, upwards after a distance too far back. The search bisects the
 * window bits, with zlib_reset before each further pass, while the record keeps the smallest
 * window that worked. Every way out goes through finish, which turns the record into the outcome.
 */
#include "zlib/zcheck.h"

#include "base/support.h"
#include "zlib/zdrive.h"
#include "zlib/zscan.h"

#include <zlib.h>

const char *zlib_flevel(int flg) {
  // The level is the top two bits of the byte: 0x9C gives 2, "default".
  switch ((flg >> 6) & 3) {
  case 0:
    return "supfast";
  case 1:
    return "stdfast";
  case 2:
    return "default";
  default:
    return "maximum";
  }
}

int max_window_bits(std::uint64_t size) {
  // A distance cannot exceed the bytes already output, so 300 bytes need 9 bits (512), while 256
  // still fit in 8.
  int bits = 8;
  while (bits < 15 && size > (std::uint64_t{1} << bits)) ++bits;
  return bits;
}

namespace {

// The record's findings as the check's result; inflate is released first,
// so that a failure of its tear-down is in the result too.
zlib_outcome finish(struct zlib *zlib, bool usable, bool too_far_back, bool check_noted) {
  zlib_release(zlib);
  zlib_outcome r;
  clear(&r, sizeof r);
  r.usable = usable;
  r.too_far_back = too_far_back;
  r.check_noted = check_noted;
  r.file_bits = zlib->file_bits;
  r.ok_bits = zlib->ok_bits;
  r.cksum = zlib->cksum != 0;
  r.level = zlib_flevel(zlib->header[1]);
  // ok_bits starts at 16, so a smaller value means that some pass reached the stream's end.
  if (zlib->ok_bits < 16) {
    r.rewrite = zlib->best_rewrite;
    r.header_out[0] = zlib->best_header[0];
    r.header_out[1] = zlib->best_header[1];
    // The stream's own counts: those of the pass whose window is written,
    // whatever passes failed after it.
    r.compressed = zlib->best_compressed;
    r.uncompressed = zlib->best_uncompressed;
    r.end_at = zlib->end_at;
    r.end_piece = zlib->end_piece;
    r.extra = zlib->extra_bytes;
  } else {
    // Where the last pass failed.
    r.compressed = zlib->compressed;
    r.uncompressed = 0;
  }
  r.error = zlib->error;
  r.unexpected = zlib->unexpected;
  r.rc = zlib->rc;
  r.rc_name = zlib_rc_name(zlib->rc);
  r.message = zlib->z.msg;
  r.release_rc = zlib->release_rc;
  r.release_name = zlib_rc_name(zlib->release_rc);
  r.lost = zlib->lost;
  r.broken = zlib->broken;
  r.predicted = zlib->predicted;
  // The record is wiped here, so the caller must not use it after this call.
  clear(zlib, sizeof *zlib);
  return r;
}

} // namespace

zlib_outcome zlib_check(const struct zlib_source &source, const zlib_check_options &options) {
  struct zlib zlib;
  if (!zlib_init(&zlib, source, 0)) return finish(&zlib, false, false, false);

  zlib_scan_result scan{};
  scan.vouched = false;
  if (options.predict) scan = zlib_scan(&zlib, options.decoder, options.known);

  int min_bits = 8, max_bits = 15; // set by every case of the first pass
  bool exhausted = false, too_far_back = false, check_noted = false;
  switch (zlib_pass(&zlib, scan)) {
  case ZLIB_STREAM_END:
    if (!options.optimize && zlib.window_bits == zlib.file_bits && !zlib.cksum) return finish(&zlib, true, false, false);
    // Search downwards, from the window the inflated size can need.
    max_bits = max_window_bits(zlib.uncompressed);
    // A window that already worked bounds the search, even when the size would allow a larger one.
    if (zlib.ok_bits < max_bits) max_bits = zlib.ok_bits;
    min_bits = 8;
    check_noted = zlib.cksum != 0;
    break;

  case ZLIB_TOO_FAR_BACK:
    // The header records too small a window: search upwards.
    too_far_back = true;
    min_bits = zlib.window_bits + 1;
    max_bits = 15;
    // With 15 bits already failed no larger window exists, and the loop is skipped.
    exhausted = min_bits > 15;
    break;

  case ZLIB_OK:
    zlib.z.msg = const_cast<char *>("[truncated]");
    zlib_error(&zlib, 0);
    return finish(&zlib, false, false, false);

  case ZLIB_FATAL:
    return finish(&zlib, false, false, false);
  }

  // The second condition forces a pass at max_bits when none has succeeded there. For a 300-byte
  // stream with 15 file bits, 8 failing leaves min and max at 9, yet 9 must still run to be
  // recorded.
  while (!exhausted && (min_bits < max_bits || max_bits < zlib.ok_bits)) {
    const int test_bits = (min_bits + max_bits) >> 1;
    if (!zlib_reset(&zlib, test_bits)) return finish(&zlib, false, too_far_back, check_noted);
    switch (zlib_pass(&zlib, scan)) {
    case ZLIB_STREAM_END:
      max_bits = test_bits;
      break;
    case ZLIB_TOO_FAR_BACK:
      min_bits = test_bits + 1;
      // Only a failure at 15 may empty the range, since any lower max_bits is expected to work.
      if (min_bits > max_bits) {
        if (test_bits != 15) {
          (void)zlib_broken(&zlib, "test_bits == 15");
          return finish(&zlib, false, too_far_back, check_noted);
        }
        exhausted = true;
      }
      break;
    case ZLIB_OK:
    case ZLIB_FATAL:
      return finish(&zlib, false, too_far_back, check_noted);
    }
  }

  if (exhausted) {
    if (zlib.z.msg == nullptr) zlib.z.msg = const_cast<char *>(zlib_too_far_back_message);
    zlib_error(&zlib, 0);
    return finish(&zlib, false, too_far_back, check_noted);
  }

  if (zlib.ok_bits != max_bits) {
    (void)zlib_broken(&zlib, "zlib.ok_bits == max_bits");
    return finish(&zlib, false, too_far_back, check_noted);
  }
  return finish(&zlib, true, too_far_back, check_noted);
}
