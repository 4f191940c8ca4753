// zlib checking and repair: every zlib stream of a file (the image data
// over its IDAT chunks, and the streams of zTXt, iCCP and compressed iTXt)
// is inflated straight from the input, one byte in and one byte out, with
// its two header bytes rewritten on the way in; a search over the window
// sizes repairs "invalid distance too far back" and wrong check bits, and
// finds the smallest window on request.  Each check prints one summary line.
#pragma once

#include "records.h"

#include <cstdint>

int zlib_init(struct zlib *zlib, struct IDAT *idat, struct chunk *chunk, int window_bits, std::uint32_t offset);
int zlib_reset(struct zlib *zlib, int window_bits);
// Feeds nbytes compressed bytes re-read from the input.
int zlib_advance(struct zlib *zlib, std::uint32_t nbytes);
// Feeds a whole stream: one chunk's data from the record's offset, or the
// IDAT run through its length list.
int zlib_run(struct zlib *zlib);
// Prints the summary line and releases inflate.
void zlib_end(struct zlib *zlib);

const char *zlib_flevel(const struct zlib *zlib);
const char *zlib_rc(const struct zlib *zlib);
void zlib_message(struct zlib *zlib, int unexpected);

// The smallest window bits, 8 to 15, that hold every distance a stream of
// this inflated size can use.
int max_window_bits(uarbc size, int ndigits);

// Checks the stream that starts at the current input position, offset bytes
// into the file's chunk data (0 and the IDAT run when file->idat is set).
// 1: usable, with the best pass recorded in the chunk record; 0: not.
int zlib_check(struct file *file, std::uint32_t offset);

// Whether passes whose outcome a fast scan of the stream predicts are
// skipped (the default) or every pass runs byte by byte.
extern bool zlib_prediction;
// Passes whose outcome was predicted rather than run, over the whole run.
extern unsigned long zlib_predicted_passes;

// The zlib streams of the text and profile chunks: 1 keeps the chunk, 0
// drops it.
int process_zTXt_iCCP(struct file *file);
int process_iTXt(struct file *file);
