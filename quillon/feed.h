// The decoder feed: the read callback that hands libpng the corrected
// stream and writes the same bytes to the output, and the IDAT run: the
// list of its chunk lengths, its verification as one zlib stream and its
// re-cutting into output chunks.
#pragma once

#include "records.h"

#include <cstddef>
#include <cstdint>
#include <png.h>

// libpng's read function; its io pointer is the file record.
void read_callback(png_structp png_ptr, png_bytep buffer, std::size_t count);

void IDAT_list_init(IDAT_first_block *first);
std::size_t IDAT_list_size(const IDAT_list *list, unsigned int length);
// The block after a full tail: one left by an earlier file, or a new one of
// twice the capacity; null when memory is exhausted.
IDAT_list *IDAT_list_extend(IDAT_list *tail);
void IDAT_list_end(IDAT_first_block *first);

void IDAT_init(struct IDAT *idat, struct file *file);
void IDAT_end(struct IDAT **idat_var);

// Records one IDAT chunk of the run: 0 when more follow, 1 when the run is
// verified and ready for delivery.
int process_IDAT(struct file *file);
// The length of the next output IDAT chunk.
std::uint32_t rechunk_length(struct IDAT *idat);
