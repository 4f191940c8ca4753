// The zlib streams of a file as the chunk layer sees them: each stream
// (the image data over its IDAT or fdAT run, the stream of a zTXt, iCCP or
// compressed iTXt chunk) checked by zlib/zcheck.h, and what the check found
// applied to the chunk record and the IDAT list: the header bytes to
// write, the list cut or the length shortened where the stream ends; the
// messages and the summary line (report/summary.h).  And the fields of the
// text and profile chunks in front of their streams.
#pragma once

#include "base/records.h"

#include <cstdint>

// Checks the stream that starts offset bytes into the data of the file's
// chunk (0 and the IDAT run when file->idat is set), and applies what the
// check found.  1: usable, with the best pass
// recorded in the chunk record; 0: not.  Can fail.
int check_stream(struct file *file, std::uint32_t offset);

// Where the compressed stream of a zTXt, iCCP or iTXt chunk of length
// bytes begins, read with a cursor of its own from at (the chunk's first
// data byte): its offset in the data;
// TEXT_UNCOMPRESSED for an iTXt that is not compressed; TEXT_NO_STREAM when
// the fields leave no room for a stream.  The keyword, the compression
// method and (iTXt) the language tag and translated keyword come first; a
// stream takes at least 7 bytes.  Never stops.
constexpr std::int64_t TEXT_UNCOMPRESSED = -2;
constexpr std::int64_t TEXT_NO_STREAM = -1;
std::int64_t text_stream_start(struct file *file, std::uint64_t at, std::uint32_t type, std::uint32_t length);

// The zlib stream of a zTXt, iCCP or iTXt chunk, the file's current
// chunk: 1 keeps the chunk, 0 drops it.  An iCCP stream cut short that
// still holds the whole profile is completed.  Can fail.
int process_text_stream(struct file *file);

// The run's decoder buffers, made at the first call; null when memory
// cannot be had, and then no stream is vouched for (zlib checks each).
struct inflate_state *stream_decoder(struct global *global);

// Whether the passes over a file's streams are predicted (the default)
// or every pass runs byte by byte (options.reference).
inline bool stream_prediction(const struct global *global) { return !global->options.reference; }
