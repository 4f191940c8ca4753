// The chunk stream: reading each chunk forward with its CRC and the next
// header, finding the true end of a chunk whose length is wrong, judging
// CRCs, stripping chunks, dispatching the checks by type, and the IHDR
// check with the expected size of the image data.
#pragma once

#include "base/records.h"

#include <cstdint>

// Reads and judges chunks until one is kept; returns with it set up for
// emission in the file's chunk record and the next header read ahead.
// Every other outcome leaves the file through stop.
void read_chunk(struct file *file);

// Judges the chunk just read.  next_restored: --correct restored bit
// next_restored - 1 of the type of the header read ahead (0: none), which
// the next chunk reports.  1: a chunk record is set up for emission;
// 0: the chunk was passed over (or the IDAT run goes on) and the next chunk
// is to be read.  Leaves through stop for a chunk the file cannot go on
// after: a bad CRC in a critical chunk, an invalid IHDR, an IDAT run whose
// stream fails or is too short, a write that fails, or memory that runs
// out (the codes as report/diagnostics.h lists them).
int process_chunk(struct file *file, std::uint32_t file_crc, std::uint32_t next_length, std::uint32_t next_type,
                  std::uint8_t next_restored);

// 1 when the chunk type is removed at the run's strip level.
int skip_chunk_type(const struct global *global, std::uint32_t type);

// Validates the IHDR fields of the file record and computes image_bytes;
// stops the file at the first invalid field.
int calc_image_size(struct file *file);
