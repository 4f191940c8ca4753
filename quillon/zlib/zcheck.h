// zlib checking and repair: a zlib stream is checked by passes of the
// one-byte driver (zdrive.h) or, where a scan of the stream foretells
// them, by predicted passes (zscan.h); a search over the window sizes
// repairs "invalid distance too far back" and wrong check bits, and finds
// the smallest window on request.  The check changes nothing of its
// source: what it found comes back as a zlib_outcome (base/zresult.h),
// for the caller to apply and report.
//
// zlib_check reads its source through copies of its own and fails, with
// the outcome's lost set, when the source ends inside its bytes (the input
// cannot be re-read), or with broken set when an invariant of the check
// did not hold: the caller reports either, and the outcome is not to be
// applied then.  The check's inflate state is released on every way out.
#pragma once

#include "base/records.h"
#include "base/zresult.h"
#include "zlib/zdrive.h"

#include <cstdint>

struct inflate_state;

// The name of the compression level a header's second byte records.
const char *zlib_flevel(int flg);

// The smallest window bits, 8 to 15, that hold every distance a stream of
// this inflated size can use.
int max_window_bits(std::uint64_t size);

struct zlib_check_options {
  bool optimize; // search for the smallest window that works, as well
  bool predict;  // passes the own decoder's scan foretells are not run
  struct inflate_state *decoder; // the own decoder's buffers for the scan; null: none
  struct pass_record *known;     // a pass made over the source's bytes before, or null
};

// Checks the stream of the source from its start.  Can fail.
zlib_outcome zlib_check(const struct zlib_source &source, const zlib_check_options &options);
