// --correct on line ends converted as text: the four conversions of a
// text-mode transfer are recognised from what they leave of the signature
// and undone chunk by chunk, each chunk's choice proven by its CRC and a
// sound header after it.  Part of the chunk stream, beside correct.h.
#pragma once

#include "base/records.h"

// The first 8 bytes are not the signature: when they show one of the four
// line-end conversions, the conversion is undone as far as the CRCs prove
// it and the file reads on from the restored signature.  0: not recognised.
// Never stops: the bytes as read come from the view, and the pieces made
// are handed to the patch record, or freed, before the function returns.
int correct_line_ends(struct file *file);

// Whether the first eight bytes of a file, as two big-endian words, are
// what one of the four conversions leaves of the signature.
bool line_ends_shown(std::uint32_t first, std::uint32_t second);
