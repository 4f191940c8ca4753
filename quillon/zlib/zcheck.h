// zlib checking and repair: every zlib stream of a file (the image data
// over its IDAT chunks, and the streams of zTXt, iCCP and compressed iTXt)
// is checked by passes of the one-byte driver (zdrive.h) or, where a scan
// of the stream foretells them, by predicted passes (zscan.h); a search
// over the window sizes repairs "invalid distance too far back" and wrong
// check bits, and finds the smallest window on request.  Each check prints
// one summary line.
//
// The functions marked "can fail" give the stream up as unusable, with
// file->stopped set (diagnostics.h, fail), when the input cannot be
// re-read; the check's inflate state is released on the way out and the
// summary line is not printed.
#pragma once

#include "base/records.h"

#include <cstdint>

// Prints the summary line, releases inflate and scrubs the record.
void zlib_end(struct zlib *zlib);

const char *zlib_flevel(const struct zlib *zlib);

// The smallest window bits, 8 to 15, that hold every distance a stream of
// this inflated size can use.
int max_window_bits(uarbc size, int ndigits);

// Checks the stream that starts at the current input position, offset bytes
// into the file's chunk data (0 and the IDAT run when file->idat is set).
// 1: usable, with the best pass recorded in the chunk record; 0: not.
// Can fail.
int zlib_check(struct file *file, std::uint32_t offset);

// Where the compressed stream of a zTXt, iCCP or iTXt chunk of length
// bytes begins, read from the input's current position (the chunk's first
// data byte): its offset in the data, with the input left there;
// TEXT_UNCOMPRESSED for an iTXt that is not compressed; TEXT_NO_STREAM when
// the fields leave no room for a stream.  The keyword, the compression
// method and (iTXt) the language tag and translated keyword come first; a
// stream takes at least 7 bytes.  Never stops.
constexpr std::int64_t TEXT_UNCOMPRESSED = -2;
constexpr std::int64_t TEXT_NO_STREAM = -1;
std::int64_t text_stream_start(struct file *file, std::uint32_t type, std::uint32_t length);

// The zlib streams of the text and profile chunks: 1 keeps the chunk, 0
// drops it (and so does a failure of the file).  Can fail.
int process_zTXt_iCCP(struct file *file);
int process_iTXt(struct file *file);
