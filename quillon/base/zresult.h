// What the check of one zlib stream found (zlib/zcheck.h): the window its
// header records and the smallest that works, its check bits, the header
// bytes to write, the stream's counts, where it ends in its source and the
// error that ended it.  The record knows zlib alone; the chunk layer
// applies it (stream/zstream.h) and the summary line is printed from it
// (report/summary.h).
#pragma once

#include <cstdint>

struct zlib_outcome {
  bool usable;       // some pass reached the end and no later one failed otherwise
  bool too_far_back; // the header's window was too small: "invalid distance too far back"
  bool check_noted;  // the first pass ended with wrong check bits and a search followed it
  int file_bits;     // window bits the header records; 16 if it was never read
  int ok_bits;       // the smallest window bits that reached the end; 16 if none did
  bool cksum;        // the header's check bits were wrong
  bool rewrite;      // header_out replaces the stream's two header bytes
  std::uint8_t header_out[2]; // the header of the pass with ok_bits
  const char *level;          // the compression level the header names ("supfast" ... "maximum")
  // The counts of the pass with ok_bits; with none, compressed is where the
  // last pass failed and uncompressed is 0.
  std::uint64_t compressed;
  std::uint64_t uncompressed;
  // Where the stream ends in its source (with ok_bits < 16): end_at bytes
  // of the source, end_piece the piece (IDAT chunk, counted from 0) that
  // holds its last byte, and extra the bytes of that piece after it.
  std::uint64_t end_at;
  std::uint32_t end_piece;
  std::uint32_t extra;
  // The failure reported for the stream (error set), zlib's return code
  // and its message, a static text or null; release_rc is what tearing
  // inflate down returned, when that failed (else 0).
  bool error;
  bool unexpected;
  int rc;
  const char *rc_name;
  const char *message;
  int release_rc;
  const char *release_name;
  // Why the check ended without a verdict, for the caller to report: its
  // source ended inside its bytes (lost), or an invariant of the check did
  // not hold (broken, its text; else null).
  bool lost;
  const char *broken;
  unsigned long predicted; // passes whose outcome was predicted rather than run
};
