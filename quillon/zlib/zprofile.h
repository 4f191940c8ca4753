// A zlib stream cut short that still holds all it was made of: an ICC
// profile, whose header records its size, inflated whole from a stream
// that does not reach its end, and compressed again the way its writer
// most likely compressed it.  Bytes in, bytes out: nothing here reads the
// input or stops.
#pragma once

#include <cstdint>

// What the count bytes of a cut stream inflate to, when it was only cut
// short: every byte inflates, the stream does not end, and the bytes
// inflated are exactly a whole ICC profile, the size its header records
// (with the signature in its place).  The profile (*size bytes, malloc'd)
// or null.
std::uint8_t *zlib_whole_profile(const std::uint8_t *in, std::uint32_t count, std::uint32_t *size);

// The profile compressed again into out (room bytes), as the cut stream
// was when zlib with the window its header records, at some level,
// strategy (default or filtered) and memory level (8 or 9), gives the same
// first bytes: the stream is then most likely the one the writer made.
// Else at the default level.  Profiles above 1 MiB go straight to the
// default.  The stream's size, or 0.
std::uint32_t zlib_compress_again(const std::uint8_t *profile, std::uint32_t size, const std::uint8_t *cut,
                                  std::uint32_t cut_size, std::uint8_t *out, std::uint32_t room);
