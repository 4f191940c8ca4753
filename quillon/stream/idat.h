// The chunk being emitted, its record, and the IDAT run (input/idatrun.h):
// its set-up, the list of the run's chunk lengths, the run's check as one zlib stream at its last chunk
// and its re-cutting into output chunks.  Below both the chunk reader,
// which hands it each IDAT chunk, and the read callback, which delivers the
// run (feed.h).
#pragma once

#include "base/records.h"
#include "input/idatrun.h"

#include <cstddef>
#include <cstdint>

// The chunk being emitted.
struct chunk {
  std::uint64_t uncompressed; // bytes the chunk's zlib stream inflates to, as its check found
  std::uint64_t compressed;   // bytes of that stream
  std::uint64_t chunk_data_pos;
  std::uint32_t chunk_length;
  std::uint32_t chunk_type;
  std::uint32_t write_crc;      // running CRC of what was emitted
  std::uint32_t rewrite_offset; // data bytes to emit unchanged before the first replaced one
  int rewrite_length;           // 0, or 2 when the zlib header is replaced
  std::uint8_t rewrite_buffer[2];
  std::uint8_t *body; // the data emitted in place of the input's (a completed stream), chunk_length bytes; owned
  struct view_cursor at; // the delivery's own position in the chunk's data (setpos)
};

// Sets up the chunk whose header was read last as the one being emitted,
// in the record the file's owner provided (file->chunk_storage):
// stop_code::none, or the failure of a broken invariant (a chunk already
// being emitted, or no record for it).
[[nodiscard]] stop_code chunk_init(struct file *file);
void chunk_end(struct chunk **chunk_var);
// Returns the input to the data of the chunk being emitted.
void setpos(struct file *file);

void IDAT_list_init(IDAT_first_block *first);
std::size_t IDAT_list_size(const IDAT_list *list, unsigned int length);
// The block after a full tail: one left by an earlier file, or a new one of
// twice the capacity; null when memory is exhausted.
IDAT_list *IDAT_list_extend(IDAT_list *tail);
// Frees a chain of blocks after the first (the run's spares).
void IDAT_list_free(IDAT_list *blocks);

// Sets up the run that the chunk whose header was read last begins, and
// that chunk as the one being emitted (chunk_init), in the records the
// file's owner provided (file->idat_storage, file->chunk_storage); the
// first run's data are where --salvage starts.  stop_code::none, or the
// failure of a broken invariant (a chunk or run already being emitted, or
// no record for them).
[[nodiscard]] stop_code IDAT_init(struct file *file);
// Ends the run and its chunk; the list's blocks after the first are kept
// for the next run.
void IDAT_end(struct file *file);

// Adds the current chunk's length to the run's list.  Fails the file
// (CODE_READ, "out of memory") when the list cannot grow.
[[nodiscard]] stop_code IDAT_record_length(struct file *file);
// The run is checked: readies the delivery cursor at its first chunk.
// stop_code::none, or the failure of a broken invariant.
[[nodiscard]] stop_code IDAT_deliver(struct file *file);

// What handling one chunk came to: the next chunk is to be read, the chunk
// (or the run it ends) is set up for emission, or the file failed, with
// the code in file->stopped.
enum class chunk_step : std::uint8_t { next, ready, failed };

// Records one IDAT chunk of the run: next when more follow, ready when the
// run is verified and ready for delivery, failed when the list cannot grow,
// --strip=crc finds a bad CRC left, the stream is unusable or too short,
// or a re-read failed.
[[nodiscard]] chunk_step process_IDAT(struct file *file);
// The length of the next output IDAT chunk, from where the run's delivery
// cursor (file->idat->cursor, an IDAT source) stands; 0, with the file failed, when an
// invariant of the cursor is broken.
std::uint32_t rechunk_length(struct file *file);
