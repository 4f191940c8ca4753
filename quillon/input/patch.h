// The corrections of the input: edits laid over the view (input/view.h),
// by position.  A map of pieces (stretches copied from the bytes as read
// and single bytes put in) gives a changed line-end layout, and a list of
// flipped bits the bits corrected.  Positions in the corrected input are
// what every saved position refers to, so positions saved before an edit
// stay valid as long as the edit keeps the positions of the bytes already
// read: flipped bits always do; a changed line-end layout is set up once,
// before the first position is saved.  A file without any correction has
// no patch record and reads the view as read.  The view composes the
// records below over the bytes as read (input/view.cpp).
#pragma once

#include "base/records.h"
#include "report/findings.h"

#include <cstddef>
#include <cstdint>

// One stretch of the corrected input: length bytes as read from raw on, or
// length copies of the byte value when raw is PATCH_LITERAL.
struct patch_piece {
  std::uint64_t start; // position in the corrected input
  std::uint64_t raw;
  std::uint64_t length;
  std::uint8_t value;
};

constexpr std::uint64_t PATCH_LITERAL = ~std::uint64_t{0};

struct patch_flip {
  std::uint64_t offset; // in the corrected input
  std::uint8_t mask;
  std::uint8_t tentative; // kept only once the chunk's zlib stream proves it
  std::uint8_t bit;       // for the message: bit number and byte within the chunk data
  std::uint32_t index;
};

// One way to undo the damage of an IDAT chunk that only the run's stream
// can prove (stream/correct.h): up to two flips, and the message that
// names them.
struct patch_choice {
  std::uint64_t chunk; // position of the chunk's data
  std::uint32_t value; // PROBLEM_BIT_FLIP's value
  std::uint8_t count;
  patch_flip flips[2];
  flip_note note; // the correction whole, proven by the stream when chosen
};

struct patch {
  patch_choice *choices; // the IDAT run's, in chunk order
  std::size_t choice_count;
  std::size_t choice_room;
  patch_piece *pieces; // in position order; none: the input as read
  std::size_t piece_count;
  std::size_t piece_room;
  patch_flip *flips; // in offset order
  std::size_t flip_count;
  std::size_t flip_room;
  std::size_t tentative_from; // every flip below this index is settled
  // Line ends: the position of the first chunk whose conversion was not
  // undone; its bytes and all after it are not proven.  PATCH_NOWHERE
  // when every chunk was restored or no line ends were converted.
  std::uint64_t unrestored_at;
};

constexpr std::uint64_t PATCH_NOWHERE = ~std::uint64_t{0};

// Sets up the patch record; 0 when memory cannot be had (nothing changes
// then).  Never stops.
int patch_init(struct file *file);
// Drops the record: the input as read again.  Never stops.
void patch_end(struct file *file);

// The position of the input.  Never stops.
std::uint64_t patch_tell(struct file *file);

// Adds a flipped bit; 0 when memory runs out.  Never stops.
int patch_add_flip(struct file *file, const patch_flip &flip);
// Drops (keep 0) or keeps (keep 1) the tentative flips.  Never stops.
void patch_settle(struct file *file, int keep);
// Removes the flip at offset, settled or not.  Never stops.
void patch_remove_flip(struct file *file, std::uint64_t offset);
// Adds a way to undo an IDAT chunk's damage, for the end of the run to
// choose from; 0 when memory runs out.  Never stops.
int patch_add_choice(struct file *file, const patch_choice &choice);
// Replaces the map by the given pieces, which the record takes over (it
// must exist).  Never stops.
void patch_set_pieces(struct file *file, patch_piece *pieces, std::size_t count);
