// Whether a zlib stream reaches its end with a matching Adler-32 check: the
// one question --correct asks of a stream it has changed.  It is answered
// as the zlib checks answer it (zcheck.h): one pass of the program's own
// decoder (inflate.h) over the stream's bytes; only a stream the decoder
// cannot vouch for is handed to zlib's inflate, quietly, with the widest
// window and check bits that fit its header, so that only the data can
// fail.
//
// No function here stops the file: the input runs out as a failed stream,
// and the input is left where it stood.
#pragma once

#include "base/records.h"

#include <cstdint>

// The stream of count bytes at the saved position start (a text or profile
// chunk's compressed data).  True when it inflates to its end within them.
bool zlib_verify_stretch(struct file *file, std::uint64_t start, std::uint32_t count);

// The IDAT run of the file, whose first chunk's data are at the saved
// position start.  The own decoder's pass over it is recorded in
// file->idat_pass for the run's zlib check (zscan.h).  True when the run's
// stream inflates to its end.
bool zlib_verify_idat(struct file *file, std::uint64_t start);
