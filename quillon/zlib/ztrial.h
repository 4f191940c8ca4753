// A resumable trial decode of raw deflate data with zlib's inflate: a
// state that can be copied (to try several continuations of the same
// stream from one point), fed piece by piece with its output handed to a
// sink, and asked how far it got and whether it failed.  The widest
// window is taken, whatever a zlib header claims, so that only the data
// can fail; the Adler-32 of what it inflated is kept for the check value
// that follows the data.
//
// Nothing here reads the input or stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <zlib.h>

struct ztrial {
  z_stream z;
  bool live;           // inflate is set up
  std::uint32_t adler; // of the data inflated so far
  std::uint64_t at;    // stream bytes fed so far (from the offset it started at)
};

// Where a trial stands after a feed.
enum class ztrial_state : std::uint8_t {
  more,   // every byte was taken, the stream goes on
  end,    // the deflate data ended; ztrial_left bytes of the last feed were not taken
  failed, // the data are invalid, or the sink refused the output
};

// Each piece of inflated data, in order; false ends the trial as failed.
using ztrial_sink = bool (*)(void *context, const std::uint8_t *bytes, std::size_t n);

// A trial whose data start at stream offset at.  False when inflate could
// not be set up (then nothing is to be released).
bool ztrial_init(struct ztrial *trial, std::uint64_t at);
// A copy of from in to, which must not be live.  False when memory runs
// out (to is then not live).
bool ztrial_copy(struct ztrial *to, const struct ztrial *from);
// Releases inflate; safe on a trial that is not live.
void ztrial_end(struct ztrial *trial);

// Feeds n bytes, inflating into out (out_size bytes at a time) and handing
// each piece to sink.  at advances by n whatever the outcome.
ztrial_state ztrial_feed(struct ztrial *trial, const std::uint8_t *in, std::size_t n, std::uint8_t *out,
                         std::size_t out_size, ztrial_sink sink, void *context);
// Bytes of the last feed after the end of the deflate data.
inline std::size_t ztrial_left(const struct ztrial *trial) { return trial->z.avail_in; }
