// The chunk stream: reading each chunk forward with its CRC and the next
// header, finding the true end of a chunk whose length is wrong, judging
// CRCs, stripping chunks, dispatching the checks by type, and the IHDR
// check with the expected size of the image data.
#pragma once

#include "base/records.h"
#include "stream/idat.h"

#include <cstdint>

// Reads and judges chunks until one is kept: stop_code::none with it set up
// for emission in the file's chunk record and the next header read ahead,
// or the code the file failed with (report/diagnostics.h, fail).
[[nodiscard]] stop_code read_chunk(struct file *file);

// Judges the chunk just read.  next_restored: --correct restored bit
// next_restored - 1 of the type of the header read ahead (0: none), which
// the next chunk reports.  ready: a chunk record is set up for emission;
// next: the chunk was passed over (or the IDAT run goes on) and the next
// chunk is to be read; failed: the file cannot go on after the chunk (a
// bad CRC in a critical chunk, an invalid IHDR, an IDAT run whose stream
// fails or is too short, memory that runs out, a re-read that failed), with
// the code in file->stopped.
[[nodiscard]] chunk_step process_chunk(struct file *file, std::uint32_t file_crc, std::uint32_t next_length, std::uint32_t next_type,
                  std::uint8_t next_restored);

// 1 when the chunk type is removed at the run's strip level.
int skip_chunk_type(const struct global *global, std::uint32_t type);

// Validates the IHDR fields of the file record and computes image_bytes:
// stop_code::none, or the failure (CODE_INVALID) of the first invalid field.
[[nodiscard]] stop_code calc_image_size(struct file *file);
