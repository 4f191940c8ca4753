// The decoder feed: the read callback that hands libpng the corrected
// stream, the IDAT run cut into output chunks by rechunk_length (idat.h),
// and writes the same bytes to the output.
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>
#include <png.h>

// libpng's read function; its io pointer is the file record.  A failure of
// the file is handed to libpng with png_error, and so ends the read.
void read_callback(png_structp png_ptr, png_bytep buffer, std::size_t count);
