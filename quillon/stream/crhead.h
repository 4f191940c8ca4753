// --correct at the head of the file: the signature, IHDR's type and its
// width and height.  A signature damaged before a sound IHDR is restored
// on the IHDR's CRC; a type one or two bits away from IHDR on the CRC of
// IHDR; a width and height changed with the CRC left as it was on the
// CRC and the size the image data inflate to.  The chunk CRC corrections
// these build on are in correct.h.
#pragma once

#include "stream/correct.h"

#include <cstdint>

// IHDR's CRC does not match (syndrome: computed XOR stored) and no flipped
// bits explain it, the input after the next header: the width and height
// that alone give the stored CRC and the image data's size, laid over the
// input (found's dimensions set); else a note in found on what was not
// restored.  Never stops.
correct_result correct_dimensions(struct file *file, std::uint32_t syndrome, correct_flip *found);

// The first 8 bytes of the file, read as two words, are not the PNG
// signature.  1 when a sound IHDR follows them (length 13, type IHDR and a
// stored CRC that matches): the IHDR's CRC shows that the file begins
// there.  Never stops; read with a cursor of its own.
int signature_before_IHDR(struct file *file);
// The same, and the signature restored: laid over the input, reported, and
// file->input.length and file->input.type set to the signature's words.  1: restored.
// Never stops.
int correct_signature(struct file *file);

// The first chunk header (file->input.length 13, file->input.type not IHDR) read, the
// input at its data: a type one or two bits away from IHDR whose chunk, with
// at most one more bit of the data or the stored CRC flipped, has IHDR's
// CRC.  Restored (laid over the input, reported, file->input.type IHDR) when
// exactly that many bits are found; 1: restored.  Never stops.
int correct_IHDR_type(struct file *file);
