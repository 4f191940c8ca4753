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

struct inflate_state;

// What the scan learnt of the stream.
struct zlib_scan_result {
  bool vouched;               // the passes can be predicted
  std::uint8_t cmf, flg;      // the header bytes as in the file
  std::uint64_t compressed;   // bytes of the stream, header and check included
  std::uint64_t uncompressed; // bytes it inflates to
  std::uint32_t max_distance; // the largest match distance
};

// Scans the stream of the record's source with the decoder's buffers
// state (null: none, and the stream is not vouched for).  For the IDAT run
// a valid pass in *known (which may be null) recorded for the same start
// is taken (once) instead.  Never stops.
zlib_scan_result zlib_scan(struct zlib *zlib, struct inflate_state *state, struct pass_record *known);

// One pass of the decoder over the stream of run (a copy of it is read),
// as a record a later check of the same bytes can take in place of a scan
// of its own: valid only while the run's bytes stay as they were.  Never
// stops.
pass_record zlib_scan_run(struct inflate_state *state, const struct idat_run &run);

// One pass of the check with the record's window bits: predicted when the
// scan vouched for the stream, else zlib_run.  Fails as zlib_run does, and
// as zlib_run does when a predicted end does not fit the source.
zlib_result zlib_pass(struct zlib *zlib, const zlib_scan_result &scan);
