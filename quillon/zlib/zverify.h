// Whether a zlib stream reaches its end with a matching Adler-32 check: the
// one question --correct asks of a stream it has changed.  It is answered
// as the zlib checks answer it (zcheck.h): one pass of the program's own
// decoder (inflate.h) over the stream's bytes; only a stream the decoder
// cannot vouch for is handed to zlib's inflate, quietly, with the widest
// window and check bits that fit its header, so that only the data can
// fail.
//
// The stream's bytes come as a byte source of input/idatrun, of which a
// copy is read: the caller's stays where it stands.  The decoder's buffers
// come with the call; null buffers (passes not predicted, or no memory)
// leave the question to zlib.  No function here stops the file: the input
// runs out as a failed stream.
#pragma once

#include "base/records.h"

#include <cstdint>

struct inflate_state;

// The stream of one stretch (a text or profile chunk's compressed data).
// True when it inflates to its end within it.
bool zlib_verify_stretch(struct inflate_state *state, const struct idat_run &stretch);

// The stream of the IDAT run.  The own decoder's pass over it is recorded
// in *pass (when state is not null) for the run's zlib check (zscan.h).
// True when the run's stream inflates to its end.
bool zlib_verify_run(struct inflate_state *state, const struct idat_run &run, struct pass_record *pass);
