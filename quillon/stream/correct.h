// --correct: damage that a chunk's CRC proves and undoes.  A single flipped
// bit in a chunk's type, data or stored CRC has a syndrome (stored CRC XOR
// computed CRC) of its own, found by one step per byte.  Line ends converted
// as text are undone in lineends.h.  The corrections themselves are applied
// by the patched input (patch.h).
#pragma once

#include "base/records.h"

#include <cstdint>

constexpr int CORRECT_NONE = 0;      // nothing found: the chunk is handled as it is
constexpr int CORRECT_PROVEN = 1;    // the chunk is sound now
constexpr int CORRECT_TENTATIVE = 2; // IDAT data: kept only if the run's stream inflates

constexpr std::size_t CORRECT_MESSAGE_SIZE = 96;

// On a CRC mismatch of the chunk just read (file's type, length, crc,
// data_pos; the input after the next header, or after the CRC of IEND).
// A type correction changes the file's type; message receives what was done
// for a proven correction and place FLIP_DATA, FLIP_TYPE or FLIP_CRC.
int correct_chunk(struct file *file, std::uint32_t file_crc, char *message, std::uint32_t *place);

// After an IDAT chunk: a next type one bit away from IDAT whose chunk has
// the CRC of an IDAT chunk is IDAT.  Returns the type to go on with.
std::uint32_t correct_next_type(struct file *file, std::uint32_t next_length, std::uint32_t next_type);

// A chunk one bit away from IEND, its CRC read and no header after it: IEND
// when the syndrome names that bit.  status is the file's status before the
// header after it was looked for.  1: the file's type is IEND now.
int correct_IEND(struct file *file, std::uint32_t file_crc, int status);

// At the end of an IDAT run: the tentative corrections of its chunks are
// kept when the corrected stream inflates to its end, else dropped (with
// --strip=crc the file then stops, as for any bad CRC in IDAT).
void correct_IDAT_run(struct file *file);

// CRC-32 arithmetic on registers (shared with the tests): the register after
// n zero bytes, and the inverse of one zero byte.
std::uint32_t crc_shift(std::uint32_t reg, std::uint64_t n);
std::uint32_t crc_unshift1(std::uint32_t reg);
