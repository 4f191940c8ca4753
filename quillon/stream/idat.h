// The chunk being emitted and the IDAT run: their records, the list of the
// run's chunk lengths, the run's check as one zlib stream at its last chunk
// and its re-cutting into output chunks.  Below both the chunk reader,
// which hands it each IDAT chunk, and the read callback, which delivers the
// run (feed.h).
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>

void chunk_init(struct chunk *chunk, struct file *file);
void chunk_end(struct chunk **chunk_var);

void IDAT_list_init(IDAT_first_block *first);
std::size_t IDAT_list_size(const IDAT_list *list, unsigned int length);
// The block after a full tail: one left by an earlier file, or a new one of
// twice the capacity; null when memory is exhausted.
IDAT_list *IDAT_list_extend(IDAT_list *tail);
void IDAT_list_end(IDAT_first_block *first);

void IDAT_init(struct IDAT *idat, struct file *file);
void IDAT_end(struct IDAT **idat_var);

// Adds the current chunk's length to the run's list.  Can stop.
void IDAT_record_length(struct file *file);
// The run is checked: readies the delivery cursor at its first chunk.
void IDAT_deliver(struct file *file);

// Records one IDAT chunk of the run: 0 when more follow, 1 when the run is
// verified and ready for delivery.
int process_IDAT(struct file *file);
// The length of the next output IDAT chunk, from where the delivery cursor
// (idat->cursor, an IDAT source) stands.
std::uint32_t rechunk_length(struct IDAT *idat);
