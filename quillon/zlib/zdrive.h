// The one-byte inflate driver: a zlib stream re-read from the input and fed
// to zlib's inflate one byte at a time, with its two header bytes rewritten
// on the way in (a window forced, check bits made right).  Only fed so does
// inflate compare every match distance with the window, which the window
// search of the zlib checks (zcheck.h) needs for the passes it cannot
// predict (zscan.h).
//
// The functions marked "can fail" return ZLIB_FATAL with file->stopped set
// (diagnostics.h, fail) when the input cannot be re-read; the driver's
// inflate state is the caller's, released by zlib_end on every way out.
#pragma once

#include "base/records.h"

#include <cstdint>

// zlib's own text for the error this program repairs.
extern const char zlib_too_far_back_message[];

// Sets up the record and inflate, held until zlib_end.  1: ready; 0:
// inflate could not be set up (reported).
int zlib_init(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk, int window_bits, std::uint32_t offset);
// Readies the record for another pass with the given window bits.
int zlib_reset(struct zlib *zlib, int window_bits);
// Feeds nbytes compressed bytes re-read from the input.  Can fail.
zlib_result zlib_advance(struct zlib *zlib, std::uint32_t nbytes);
// Feeds a whole stream: one chunk's data from the record's offset, or the
// IDAT run through its length list.  Can fail.
zlib_result zlib_run(struct zlib *zlib);
// Releases inflate (reporting a failure): the tear-down half of zlib_end.
void zlib_release(struct zlib *zlib);

const char *zlib_rc(const struct zlib *zlib);
void zlib_message(struct zlib *zlib, int unexpected);

// The two header bytes on their way to inflate, in a pass with the
// record's window bits (0 takes the file's): the first byte with those
// bits, the second with check bits that fit it, cksum set when the file's
// check bits were wrong for its own first byte.  Return the bytes fed.
Bytef zlib_header_cmf(struct zlib *zlib, Bytef cmf);
Bytef zlib_header_flg(struct zlib *zlib, Bytef flg);

// The end of the stream was reached by a pass that was given nbytes and
// took in_bytes of them: the pass is recorded in the chunk record when its
// window is the smallest so far.
void zlib_record(struct zlib *zlib, std::uint32_t nbytes, std::uint32_t in_bytes);
// The image data ended in the current chunk of run, a run over the
// check's IDAT list: the list is cut to end with the stream.
void zlib_cut_list(struct zlib *zlib, const struct idat_run *run);
