// The one-byte inflate driver: a zlib stream re-read from its source and
// fed to zlib's inflate one byte at a time, with its two header bytes
// rewritten on the way in (a window forced, check bits made right).  Only
// fed so does inflate compare every match distance with the window, which
// the window search of the zlib checks (zcheck.h) needs for the passes it
// cannot predict (zscan.h).
//
// The functions marked "can fail" return ZLIB_FATAL with lost set when the
// source ends inside its bytes (the input could not be re-read), or with
// broken set when an invariant of the driver did not hold: the caller
// reports either.  The driver's inflate state is the caller's, released by
// zlib_release on every way out.
#pragma once

#include "base/records.h"
#include "input/idatrun.h"

#include <cstdint>
#include <zlib.h>

// zlib's own text for the error this program repairs.
extern const char zlib_too_far_back_message[];

// The bytes of one stream: a byte source of input/idatrun standing at the
// stream's first byte, over pieces (the chunks of the IDAT run) or over
// one stretch.  Every pass reads a copy of it, so that the source itself
// never moves.
struct zlib_source {
  struct idat_run run;
  bool pieces; // run crosses chunks; else one stretch of run.length bytes
};

// Results of the inflate drivers.
enum class zlib_result : int { too_far_back = -1, ok = 0, stream_end = 1, fatal = 2 };
constexpr zlib_result ZLIB_TOO_FAR_BACK = zlib_result::too_far_back; // "invalid distance too far back"
constexpr zlib_result ZLIB_OK = zlib_result::ok;                     // fed, the stream goes on
constexpr zlib_result ZLIB_STREAM_END = zlib_result::stream_end;     // the end of the stream
constexpr zlib_result ZLIB_FATAL = zlib_result::fatal;               // any other failure

// Position of the inflate driver in the stream.
enum class zlib_state : int { none = -1, cmf = 0, flg = 1, data = 2, end = 3 };
constexpr zlib_state ZSTATE_NONE = zlib_state::none; // inflate not set up
constexpr zlib_state ZSTATE_CMF = zlib_state::cmf;   // the first header byte is next
constexpr zlib_state ZSTATE_FLG = zlib_state::flg;   // the second header byte is next
constexpr zlib_state ZSTATE_DATA = zlib_state::data; // compressed data
constexpr zlib_state ZSTATE_END = zlib_state::end;   // the end was reached

// One zlib stream check: the pass under way and the best pass so far.
struct zlib {
  struct zlib_source source;
  struct idat_run in; // the pass's own reading of the source
  std::uint64_t compressed;   // bytes the pass took in
  std::uint64_t uncompressed; // bytes it gave out
  int file_bits; // window bits the header records; 16 until read
  int ok_bits;   // smallest window bits that reached the stream end; 16 if none
  int cksum;     // the header's check bits were wrong
  z_stream z;
  zlib_state state;
  int rc;
  int window_bits; // forced into the header; 0 takes the file's
  std::uint8_t header[2];
  // The pass with ok_bits: its counts, its header, where it ended.
  std::uint64_t best_compressed, best_uncompressed;
  std::uint8_t best_header[2];
  bool best_rewrite;
  std::uint64_t end_at;
  std::uint32_t end_piece;
  std::uint32_t extra_bytes; // bytes after the stream's end in its last piece
  // The failure to report, and a failure of inflate's tear-down.
  bool error, unexpected;
  int release_rc;
  bool lost;          // the source ended inside its bytes
  const char *broken; // the text of an invariant that did not hold, or null
  unsigned long predicted; // passes whose outcome was predicted, not run
};

// Sets up the record and inflate over the source, held until
// zlib_release.  1: ready; 0: inflate could not be set up (recorded as the
// error).
int zlib_init(struct zlib *zlib, const struct zlib_source &source, int window_bits);
// Readies the record for another pass with the given window bits, from
// the start of the source.
int zlib_reset(struct zlib *zlib, int window_bits);
// Feeds the next nbytes compressed bytes of the pass's reading, the last
// of them in piece piece of the source.  Can fail.
zlib_result zlib_advance(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t piece = 0);
// Feeds the whole source from its start: a stretch, or the IDAT run
// through its length list.  Can fail.
zlib_result zlib_run(struct zlib *zlib);
// Releases inflate (recording a failure).
void zlib_release(struct zlib *zlib);

// The name of a return code of zlib ("Z_OK" ...).
const char *zlib_rc_name(int rc);
// The failure to report: the record's return code and message as they
// stand.
void zlib_error(struct zlib *zlib, int unexpected);
// An invariant of the driver that did not hold: recorded (the first one
// kept) for the caller to report; ZLIB_FATAL.
zlib_result zlib_broken(struct zlib *zlib, const char *text);

// The two header bytes on their way to inflate, in a pass with the
// record's window bits (0 takes the file's): the first byte with those
// bits, the second with check bits that fit it, cksum set when the file's
// check bits were wrong for its own first byte.  Return the bytes fed.
Bytef zlib_header_cmf(struct zlib *zlib, Bytef cmf);
Bytef zlib_header_flg(struct zlib *zlib, Bytef flg);

// The end of the stream was reached by a pass that was given nbytes of
// piece piece and took in_bytes of them: the pass is the best when its
// window is the smallest so far.
void zlib_record(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t in_bytes, std::uint32_t piece);
