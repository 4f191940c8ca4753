// Predicted zlib passes.
//
// A pass of the one-byte driver costs an inflate call per compressed byte.
// Its outcome can be known in advance: one pass of the program's own
// decoder over the stream (inflate.h) gives the stream's end, both its
// counts, its Adler-32 check and the largest match distance D.  On a stream
// the decoder vouches for, every distance lies within the data produced
// before it, so a pass with window bits w ends the stream with exactly those
// counts when D <= 2^w, and fails with "invalid distance too far back"
// otherwise.  Such passes are not run: their effects on the check record
// (its counts, and the piece of the source where the stream ends) are set
// as the driver would set them.
// A failed pass shows nothing but its verdict, and on a vouched stream the
// pass at 15 bits always succeeds, so no pass of such a stream runs byte by
// byte.  Streams the decoder does not vouch for run every pass byte by byte.
#pragma once

#include "base/records.h"
#include "zlib/zdrive.h"

#include <cstdint>
#include <cstdio>

// What the scan learnt of the stream.
struct zlib_scan_result {
  bool vouched;               // the passes can be predicted
  std::uint8_t cmf, flg;      // the header bytes as in the file
  std::uint64_t compressed;   // bytes of the stream, header and check included
  std::uint64_t uncompressed; // bytes it inflates to
  std::uint32_t max_distance; // the largest match distance
};

// Scans the stream that starts at the saved position start (where the
// input stands) and returns the input there; for the IDAT run a valid
// pass recorded for that start is taken (once) instead.  Never stops.
zlib_scan_result zlib_scan(struct zlib *zlib, const std::uint64_t *start);

// One pass of the own decoder over the file's IDAT run, whose first
// chunk's data are at the view's position (kept), recorded in
// file->idat_pass: the run's check takes it in place of a scan of its own
// when its stream starts there, as long as the caller keeps the record
// valid only while the run's bytes stay as they were.  Never stops.
const pass_record &zlib_scan_idat(struct file *file);

// One pass of the check with the record's window bits: predicted when the
// scan vouched for the stream, else zlib_run.  Fails as zlib_run does.
zlib_result zlib_pass(struct zlib *zlib, const zlib_scan_result &scan);

// The run's decoder buffers, made at the first call; null when memory
// cannot be had, and then no stream is vouched for (zlib checks each).
struct inflate_state *zlib_decoder(struct global *global);

// Whether the passes over a file's streams are predicted (the default)
// or every pass runs byte by byte (options.reference).
inline bool zlib_prediction(const struct global *global) { return !global->options.reference; }
