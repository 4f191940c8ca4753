// --correct: damage that a chunk's CRC proves and undoes.  A single flipped
// bit in a chunk's type, data or stored CRC has a syndrome (stored CRC XOR
// computed CRC) of its own, found by one step per byte.  Line ends converted
// as text are undone in lineends.h; the signature, IHDR's type and its
// width and height in crhead.h.  When no single bit matches, two
// flipped bits (a table of the single-bit syndromes finds every pair whose
// syndromes add up to the chunk's) and, in compressed data, one byte
// replaced by any value are searched for; a candidate is kept where the
// CRC's distance proves it (type and data of at most 33 bytes) or where it
// alone makes the chunk's stream inflate to its end (zlib/zverify.h).  The corrections themselves are edits
// laid over the view of the input (input/patch.h, input/view.h).
#pragma once

#include "base/records.h"
#include "input/byteio.h"
#include "input/patch.h"

#include <cstdint>

// What correct_chunk found.
enum class correct_result : std::uint8_t {
  none,      // nothing found: the chunk is handled as it is
  proven,    // the chunk is sound now
  tentative, // IDAT data: kept only if the run's stream inflates
};
constexpr correct_result CORRECT_NONE = correct_result::none;
constexpr correct_result CORRECT_PROVEN = correct_result::proven;
constexpr correct_result CORRECT_TENTATIVE = correct_result::tentative;

constexpr std::size_t CORRECT_MESSAGE_SIZE = 96; // a note on what was not searched

// What correct_chunk found: the correction whole, with what it rests on.
struct correct_flip {
  flip_note flip;
  const char *note; // what was not searched, told after the "bad CRC" line; null for nothing
  // IHDR's width and height restored in place of a flip: the values
  // restored and those found.
  bool dimensions;
  std::uint32_t width, height, found_width, found_height;
  char note_text[CORRECT_MESSAGE_SIZE]; // room for a note made for this chunk
};

// A correction by CRC-32 alone of one flipped bit in a chunk of this length.
flip_note crc_flip_note(flip_place place, std::uint64_t byte, int bit, std::uint32_t length);

// Records a flipped bit of IDAT data that the run's stream proved, and
// prints its message with what it rests on after it.
void correct_report_idat_flip(struct file *file, const patch_flip &flip);

// On a CRC mismatch of the chunk just read (file's type, length, crc,
// data_pos; the input after the next header, or after the CRC of IEND).
// A type correction changes the file's type; found receives the correction
// whole (what its message and finding are made from).
// Never stops: the text streams it verifies are read from the view with
// cursors of their own.
correct_result correct_chunk(struct file *file, std::uint32_t file_crc, correct_flip *found);

// After an IDAT chunk: a next type one bit away from IDAT whose chunk has
// the CRC of an IDAT chunk is IDAT.  Returns the type to go on with.
// Never stops.
std::uint32_t correct_next_type(struct file *file, std::uint32_t next_length, std::uint32_t next_type);

// A chunk one bit away from IEND, its CRC read and no header after it: IEND
// when the syndrome names that bit.  status is the file's status before the
// header after it was looked for.  1: the file's type is IEND now.  Never
// stops.
int correct_IEND(struct file *file, std::uint32_t file_crc, int status);

// At the end of an IDAT run: the tentative corrections of its chunks are
// kept when the corrected stream inflates to its end (of a chunk with
// several candidates, the one that alone does so), else dropped (with
// --strip=crc the file then stops, as for any bad CRC in IDAT).  The own
// decoder's pass over the run is recorded in file->idat_pass for the run's
// zlib check.  Fails the file (CODE_READ, "bad CRC in critical chunk")
// only so, and returns that code.
[[nodiscard]] stop_code correct_IDAT_run(struct file *file);

// Whether the stream of the run, as its bytes are now read, proves the
// corrections laid over it (context: the caller's).
using frame_proof = bool (*)(struct file *file, void *context);

// At the end of a frame's run of fdAT chunks, as correct_IDAT_run at the
// end of IDAT's: the tentative corrections of its chunks are kept when
// proves says the frame's stream proves them (of a chunk with several
// candidates, the one that alone does so), and said with the frame's
// proof; else dropped, the chunks left as read.  proves null: nothing
// proves them.  Never stops; the input is left where it stood when proves
// leaves it so.
void correct_frame_run(struct file *file, frame_proof proves, void *context);

// An edit at byte index of the message type, data, stored CRC (4 + length
// bytes, then 4).
struct wide_edit {
  std::uint64_t index;
  std::uint8_t mask;
};

// A way to undo a chunk's damage: its edits (flipped bits, in one byte or
// two), or one byte replaced.
struct wide_candidate {
  int count;
  wide_edit edits[2];
  bool byte; // one byte replaced (more than two bits of it)
};

// The register after one zero byte more.
inline std::uint32_t crc_zero_byte(std::uint32_t reg) { return (reg >> 8) ^ crc_table[reg & 0xFF]; }

// The byte and bit of a single flipped bit with this syndrome (stored CRC
// XOR computed CRC) in a message of n bytes; false when there is none.
bool find_flip(std::uint32_t syndrome, std::uint64_t n, std::uint64_t *index, int *bit);

// The correction whole (note) of a candidate for the chunk of n bytes of
// type and data whose data are at data_at, resting on proof; returns the
// finding's value.
std::uint32_t describe(struct file *file, const wide_candidate &c, std::uint64_t n, std::uint64_t data_at,
                       proof_kind proof, flip_note *note);

// CRC-32 arithmetic on registers (shared with the tests): the register after
// n zero bytes, and the inverse of one zero byte.
std::uint32_t crc_shift(std::uint32_t reg, std::uint64_t n);
std::uint32_t crc_unshift1(std::uint32_t reg);
