// zlib checking and repair: every zlib stream of a file (the image data
// over its IDAT chunks, and the streams of zTXt, iCCP and compressed iTXt)
// is inflated straight from the input, one byte in and one byte out, with
// its two header bytes rewritten on the way in; a search over the window
// sizes repairs "invalid distance too far back" and wrong check bits, and
// finds the smallest window on request.  Each check prints one summary line.
// Passes whose outcome a scan of the stream foretells are not run byte by
// byte (zscan.h).
//
// The functions marked "can stop" leave through stop (diagnostics.h) when
// the input cannot be re-read, skipped or repositioned; the check's inflate
// state is then released by stop, and the summary line is not printed.
#pragma once

#include "records.h"

#include <cstdint>

// zlib's own text for the error this program repairs.
extern const char zlib_too_far_back_message[];

// Sets up the record and inflate, and registers the check in the file
// record's clean-up list until zlib_end.  1: ready; 0: inflate could not be
// set up (reported).
int zlib_init(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk, int window_bits, std::uint32_t offset);
// Readies the record for another pass with the given window bits.
int zlib_reset(struct zlib *zlib, int window_bits);
// Feeds nbytes compressed bytes re-read from the input.  Can stop.
int zlib_advance(struct zlib *zlib, std::uint32_t nbytes);
// Feeds a whole stream: one chunk's data from the record's offset, or the
// IDAT run through its length list.  Can stop.
int zlib_run(struct zlib *zlib);
// Prints the summary line, releases inflate and scrubs the record.
void zlib_end(struct zlib *zlib);
// Releases inflate (reporting a failure) and unregisters the check: the
// tear-down half of zlib_end, which stop runs for a check it abandons.
void zlib_release(struct zlib *zlib);

const char *zlib_flevel(const struct zlib *zlib);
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
// The image data ended in entry i of the block list, an input chunk of the
// given length: the list is cut to end with the stream.
void zlib_cut_list(struct zlib *zlib, IDAT_list *list, unsigned int i, std::uint32_t length);

// The smallest window bits, 8 to 15, that hold every distance a stream of
// this inflated size can use.
int max_window_bits(uarbc size, int ndigits);

// Checks the stream that starts at the current input position, offset bytes
// into the file's chunk data (0 and the IDAT run when file->idat is set).
// 1: usable, with the best pass recorded in the chunk record; 0: not.
// Can stop.
int zlib_check(struct file *file, std::uint32_t offset);

// The zlib streams of the text and profile chunks: 1 keeps the chunk, 0
// drops it.  Can stop.
int process_zTXt_iCCP(struct file *file);
int process_iTXt(struct file *file);
