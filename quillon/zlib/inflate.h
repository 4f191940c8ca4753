// The program's own zlib stream decoder, built for speed: one pass over a
// stream gives where it ends, its compressed and uncompressed sizes, its
// Adler-32 check and the largest distance any match reaches back.  The
// output goes into a sliding window of the last 32 KiB (all that deflate's
// matches can reach) and is otherwise only checksummed, so memory use is
// the same whatever the stream's size.
//
// The decoder vouches for a stream only where zlib's inflate, given the
// widest window, would decode it to the same end with the same counts: any
// stream it cannot vouch for exactly so (a header that is not deflate with a
// window of at most 32 KiB, a preset dictionary, an invalid block or code
// set, a distance before the start of the data, a wrong Adler-32 check, the
// input running out) comes back as not vouched for, and the caller leaves
// the stream to zlib.  The header's check bits are not examined: the
// callers feed zlib corrected ones.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the compressed bytes come from: read fills up to size bytes at buf
// and returns how many it gave, 0 once the stream's bytes are used up (or
// cannot be read).
struct inflate_source {
  std::size_t (*read)(void *context, std::uint8_t *buf, std::size_t size);
  void *context;
};

struct inflate_result {
  bool vouched;               // the rest holds only when this is set
  std::uint8_t cmf, flg;      // the two header bytes as read
  std::uint64_t compressed;   // bytes of the stream, header and check included
  std::uint64_t uncompressed; // bytes it inflates to
  std::uint32_t adler;        // its Adler-32 check, as computed and as stored
  std::uint32_t max_distance; // the largest match distance; 0 when none
};

// Adler-32 of n more bytes (zlib's adler32, faster).
std::uint32_t inflate_adler32(std::uint32_t adler, const std::uint8_t *bytes, std::size_t n);
// The same without the 32-byte loop of processors with AVX2, which
// inflate_adler32 takes where it can (for the tests of both).
std::uint32_t inflate_adler32_narrow(std::uint32_t adler, const std::uint8_t *bytes, std::size_t n);

// The decoder's window, input buffer and tables (about 250 KiB): one set
// serves one decode at a time, and different sets decode on different
// threads at once.  inflate_state_new gives null when memory cannot be
// had; inflate_state_free takes null too.
struct inflate_state;
struct inflate_state *inflate_state_new();
void inflate_state_free(struct inflate_state *state);

// Decodes one zlib stream from the source with the buffers of state.
inflate_result inflate_scan(struct inflate_state *state, const inflate_source &source);

// Where a decode's output goes: write takes the bytes in order, every one
// from a symbol wholly inside the source's bytes.  mark (when not null) is
// called once, with every byte before it written, when the decode first
// needs a bit at or after byte mark_at of the stream: what was written
// then is what a source ending at mark_at gives.
struct inflate_sink {
  void (*write)(void *context, const std::uint8_t *bytes, std::size_t n);
  void (*mark)(void *context);
  void *context;
  std::uint64_t mark_at;
};

// How a decode ended.
enum class inflate_stop : std::uint8_t {
  end,     // the stream ended with a matching check value
  check,   // it ended with a wrong one
  invalid, // invalid data inside the source's bytes (a distance before the start of the data included)
  cut,     // the source's bytes ended first
};

struct inflate_decoded {
  inflate_stop stop;
  std::uint64_t taken; // bytes taken: the stream's (end, check), up to the invalid bits, or all (cut)
};

// Decodes one zlib stream from the source into the sink, to the bit where
// the source's bytes end, as zlib's inflate with the widest window would
// given the same bytes.  The header is taken as deflate with a window of at
// most 32 KiB and no preset dictionary (the caller checks it).
inflate_decoded inflate_decode(struct inflate_state *state, const inflate_source &source, const inflate_sink &sink);
