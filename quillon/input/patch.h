// The patched input: a file whose bytes are corrected by position.  When a
// correction is found the file's input stream is replaced by one that reads
// the same file through a map of pieces (stretches copied from the file and
// single bytes put in) and a list of flipped bits.  Offsets in the patched
// stream are what every saved position refers to, so positions saved before
// the map changes stay valid as long as the map keeps the offsets of the
// bytes already read: flipped bits always do; a changed line-end layout is
// set up once, before the first position is saved.  A file without any
// correction never gets here and reads the file itself.
#pragma once

#include "base/records.h"

#include <cstdint>
#include <cstdio>

// One stretch of the patched stream: length bytes from the file at raw, or
// length copies of the byte value when raw is PATCH_LITERAL.
struct patch_piece {
  std::uint64_t start; // offset in the patched stream
  std::uint64_t raw;
  std::uint64_t length;
  std::uint8_t value;
};

constexpr std::uint64_t PATCH_LITERAL = ~std::uint64_t{0};

struct patch_flip {
  std::uint64_t offset; // in the patched stream
  std::uint8_t mask;
  std::uint8_t tentative; // kept only once the chunk's zlib stream proves it
  std::uint8_t bit;       // for the message: bit number and byte within the chunk data
  std::uint32_t index;
};

struct patch {
  std::FILE *raw;    // the file as opened
  std::FILE *stream; // the patched stream, now the file's input
  int fd;
  patch_piece *pieces; // in stream order; none: the stream is the file
  std::size_t piece_count;
  std::size_t piece_room;
  patch_flip *flips; // in offset order
  std::size_t flip_count;
  std::size_t flip_room;
  std::size_t tentative_from; // every flip below this index is settled
  std::uint64_t offset;       // position of the patched stream
  // Line ends: the stream offset of the first chunk whose conversion was
  // not undone; its bytes and all after it are not proven.  PATCH_NOWHERE
  // when every chunk was restored or no line ends were converted.
  std::uint64_t unrestored_at;
};

constexpr std::uint64_t PATCH_NOWHERE = ~std::uint64_t{0};

// Sets up the patch record and the patched stream, at the position the input
// stood; 0 when memory or the stream cannot be had (nothing changes then).
int patch_init(struct file *file);
// Closes the patched stream and gives the file its own input back.
void patch_end(struct file *file);

// The offset of the input position.
std::uint64_t patch_tell(struct file *file);

// Adds a flipped bit; 0 when memory runs out.
int patch_add_flip(struct file *file, const patch_flip &flip);
// Drops (keep 0) or keeps (keep 1) the tentative flips.
void patch_settle(struct file *file, int keep);
// Replaces the map by the given pieces, which the record takes over.
void patch_set_pieces(struct file *file, patch_piece *pieces, std::size_t count);

// Reads up to count bytes of the file itself at a raw offset; the count read.
std::size_t patch_read_raw(struct file *file, std::uint64_t raw, std::uint8_t *buffer, std::size_t count);
