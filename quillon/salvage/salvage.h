// --salvage: a file whose image data cannot all be used is written as a
// complete PNG all the same.  The chunks before the image data are taken
// as they are in the input, the rows that the undamaged image data decode
// to are kept and the missing ones filled with zero bytes under filter type
// 0, sound ancillary chunks after the image data follow, then IEND.  The
// rebuilt stream goes through the whole per-file path once more, so that
// what is written is again what libpng decoded.
#pragma once

#include "base/records.h"

// After read_png of the control block returned result (not none: the file
// was abandoned).  When the file can be salvaged, the rebuilt file has been
// checked and written to the output name, the SAL line printed, and the
// file record's status and salvage fields tell what was kept; otherwise
// nothing changes.
void salvage(struct control *control, stop_code result);

// One file of a set-up control block, whole: read_png, then read_to_end
// when it was read to its end without FILE_ERROR, or the salvage when
// --salvage is set and it was not.
void read_or_salvage(struct control *control);
