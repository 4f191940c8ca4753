#include "zlib/zscan.h"

#include "base/support.h"
#include "input/idatrun.h"
#include "zlib/inflate.h"
#include "zlib/zdrive.h"

#include <cstdio>

namespace {

// A pass predicted to reach the end of the stream, with the effects of
// zlib_run on the record.
zlib_result zlib_predicted_end(struct zlib *zlib, const zlib_scan_result &scan) {
  zlib_header_cmf(zlib, scan.cmf);
  zlib_header_flg(zlib, scan.flg);
  zlib->state = ZSTATE_END;
  zlib->rc = Z_STREAM_END;
  zlib->compressed = scan.compressed;
  zlib->uncompressed = scan.uncompressed;

  if (!zlib->source.pieces) {
    zlib_record(zlib, zlib->source.run.length, static_cast<std::uint32_t>(scan.compressed), 0);
    return ZLIB_STREAM_END;
  }

  // The IDAT chunk in which the stream ends, found by the lengths alone
  // (the scan found the end within the run), on a copy of the source.
  struct idat_run run = zlib->source.run;
  std::uint32_t piece = 0;
  std::uint64_t passed = 0;
  // Chunk by chunk, as the driver enters them: the piece is counted.
  while (passed < scan.compressed && idat_run_chunk(&run)) {
    const std::uint64_t want = scan.compressed - passed;
    if (want <= run.length) {
      passed += want;
      zlib_record(zlib, run.length, static_cast<std::uint32_t>(want), piece);
      break;
    }
    passed += run.length;
    ++piece;
  }
  if (passed != scan.compressed) return zlib_broken(zlib, "passed == scan.compressed");
  return ZLIB_STREAM_END;
}

// A pass predicted to fail too far back: the header as the driver feeds it
// (which may find the check bits wrong) and zlib's verdict.  Its partial
// counts are never shown.
zlib_result zlib_predicted_too_far_back(struct zlib *zlib, const zlib_scan_result &scan) {
  zlib_header_cmf(zlib, scan.cmf);
  zlib_header_flg(zlib, scan.flg);
  zlib->rc = Z_DATA_ERROR;
  zlib->z.msg = const_cast<char *>(zlib_too_far_back_message);
  return ZLIB_TOO_FAR_BACK;
}

// What one pass of the own decoder over the stream from start found.
pass_record pass_of(const inflate_result &r, bool failed, std::uint64_t start) {
  pass_record pass;
  pass.valid = true;
  pass.vouched = r.vouched && !failed;
  pass.cmf = r.cmf;
  pass.flg = r.flg;
  pass.start = start;
  pass.compressed = r.compressed;
  pass.uncompressed = r.uncompressed;
  pass.adler = r.adler;
  pass.max_distance = r.max_distance;
  return pass;
}

zlib_scan_result scan_of(const pass_record &pass) {
  zlib_scan_result result{};
  result.vouched = pass.vouched;
  result.cmf = pass.cmf;
  result.flg = pass.flg;
  result.compressed = pass.compressed;
  result.uncompressed = pass.uncompressed;
  result.max_distance = pass.max_distance;
  return result;
}

// One pass of the decoder; not vouched for without its buffers.
inflate_result scan_stream(struct inflate_state *state, const inflate_source &source) {
  if (state == nullptr) {
    inflate_result none{};
    none.vouched = false;
    return none;
  }
  return inflate_scan(state, source);
}

} // namespace

pass_record zlib_scan_run(struct inflate_state *state, const struct idat_run &run) {
  struct idat_run src = run;
  const inflate_result r = scan_stream(state, {idat_run_read, &src});
  return pass_of(r, src.failed, run.data_at);
}

zlib_scan_result zlib_scan(struct zlib *zlib, struct inflate_state *state, struct pass_record *known) {
  const std::uint64_t start = zlib->source.run.data_at;
  if (zlib->source.pieces && known != nullptr && known->valid && known->start == start) {
    // The pass --correct made over the same bytes.
    known->valid = false;
    return scan_of(*known);
  }
  return scan_of(zlib_scan_run(state, zlib->source.run));
}

zlib_result zlib_pass(struct zlib *zlib, const zlib_scan_result &scan) {
  if (!scan.vouched) return zlib_run(zlib);
  ++zlib->predicted;
  // The header of a vouched stream records at most 15 bits.
  const int bits = zlib->window_bits != 0 ? zlib->window_bits : (scan.cmf >> 4) + 8;
  if (scan.max_distance <= (1U << bits)) return zlib_predicted_end(zlib, scan);
  return zlib_predicted_too_far_back(zlib, scan);
}
