#include "zlib/zscan.h"

#include "base/support.h"
#include "input/byteio.h"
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

  if (zlib->source.idat == nullptr) {
    zlib_record(zlib, zlib->source.length, static_cast<std::uint32_t>(scan.compressed), 0);
    return ZLIB_STREAM_END;
  }

  // The IDAT chunk in which the stream ends, found by the lengths alone
  // (the scan found the end within the run); the input stays where it is.
  struct file *file = zlib->file;
  const std::uint64_t here = view_tell(file);
  struct idat_run run;
  idat_run_start(&run, file, zlib->source.idat);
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
  invariant(passed == scan.compressed, "passed == scan.compressed");
  view_seek(file, here);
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

// One pass of the run's decoder; not vouched for without its buffers.
inflate_result scan_stream(struct global *global, const inflate_source &source) {
  struct inflate_state *state = zlib_decoder(global);
  if (state == nullptr) {
    inflate_result none{};
    none.vouched = false;
    return none;
  }
  return inflate_scan(state, source);
}

} // namespace

struct inflate_state *zlib_decoder(struct global *global) {
  if (global->decoder == nullptr) global->decoder = inflate_state_new();
  return global->decoder;
}

const pass_record &zlib_scan_idat(struct file *file) {
  const std::uint64_t start = view_tell(file);
  struct idat_run src;
  idat_run_start(&src, file, file->idat);
  const inflate_result r = scan_stream(file->global, {idat_run_read, &src});
  file->idat_pass = pass_of(r, src.failed, start);
  view_seek(file, start);
  return file->idat_pass;
}

zlib_scan_result zlib_scan(struct zlib *zlib, const std::uint64_t *start) {
  struct file *file = zlib->file;
  if (zlib->source.idat != nullptr && file->idat_pass.valid && file->idat_pass.start == *start) {
    // The pass --correct made over the same bytes.
    file->idat_pass.valid = false;
    return scan_of(file->idat_pass);
  }

  struct idat_run src;
  if (zlib->source.idat != nullptr)
    idat_run_start(&src, file, zlib->source.idat);
  else
    idat_run_stretch(&src, file, zlib->source.length);

  const inflate_result r = scan_stream(file->global, {idat_run_read, &src});
  file_setpos(file, start);
  return scan_of(pass_of(r, src.failed, *start));
}

zlib_result zlib_pass(struct zlib *zlib, const zlib_scan_result &scan) {
  if (!scan.vouched) return zlib_run(zlib);
  ++zlib->global->predicted_passes;
  // The header of a vouched stream records at most 15 bits.
  const int bits = zlib->window_bits != 0 ? zlib->window_bits : (scan.cmf >> 4) + 8;
  if (scan.max_distance <= (1U << bits)) return zlib_predicted_end(zlib, scan);
  return zlib_predicted_too_far_back(zlib, scan);
}
