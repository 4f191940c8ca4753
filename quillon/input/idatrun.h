// The IDAT run as one byte source: a cursor over the lengths of the IDAT
// list that reads the data of each chunk in turn from the view, crossing
// the 12 bytes between chunks (the CRC of one and the header of the next).
// Every walker of the run reads through it: the one-byte zlib driver, the
// decoder's scan and its predicted ends, the verification of --correct,
// the zlib checks' counts and the libpng feed's delivery cursor with the
// re-cutting into output chunks.  Only this file steps through the IDAT
// list and over the bytes between chunks.  A single chunk's stream is a run
// of one stretch.
//
// A run reads through a cursor of its own (input/view.h), made from the
// one it starts with: it moves no other reader's position, and a copy of a
// run is a second run at the same place.  No function here stops the
// file: a read past the end of the input ends the source (reads give 0 and
// failed is set).
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>

// One block of recorded IDAT chunk lengths.  Its entries follow the header
// in the same allocation; the first block is part of the IDAT record
// (below), and the blocks after it pass from one run to the next.
struct IDAT_list {
  IDAT_list *next;        // the following block, or null
  unsigned int length;    // entries the block can hold
  unsigned int count;     // entries in use, from the front
  std::uint32_t *lengths; // the entries, in file order
};

constexpr unsigned int IDAT_INIT_LENGTH = 16;

struct IDAT_first_block {
  IDAT_list list;
  std::uint32_t entries[IDAT_INIT_LENGTH];
};

// A cursor of the IDAT run as a byte source: a plain record, so that the
// feed keeps one in the IDAT record across the read callback's calls.
struct idat_run {
  struct view_cursor at; // the run's own position in the view
  std::uint32_t lead;    // bytes at the front of each chunk that are not the run's data
  IDAT_list *list;       // block of the current chunk; null for a single stretch
  const IDAT_list *tail; // the last block of the run
  unsigned int index;    // the current chunk in list
  bool started;          // the current chunk was entered
  std::uint64_t data_at; // position of the current chunk's data
  std::uint32_t length;  // the current chunk's length
  std::uint32_t left;    // bytes of it not yet read
  bool failed;           // the input ended inside the run
};

// One file's IDAT run (or a frame's fdAT run): the lengths of its chunks and
// the read callback's delivery cursor.  Set up by the chunk layer
// (stream/idat.h); read here, and passed through zlib/ to the run's sources.
struct IDAT {
  IDAT_first_block first; // the list's first block, in the record
  IDAT_list *idat_list_head;
  IDAT_list *idat_list_tail;
  std::uint32_t lead;     // bytes at the front of each chunk outside the stream: 4 (the sequence number) for fdAT, else 0
  struct idat_run cursor; // where the read callback delivers the run from
};

// A run over the IDAT list of idat, whose first chunk's data start at the
// position of at.  The run's data are each chunk's after idat->lead bytes
// (the delivery cursor sets its lead to 0 before it enters a chunk, to hand
// on every byte).
void idat_run_start(struct idat_run *run, const struct view_cursor &at, const struct IDAT *idat);
// A run of one stretch of count bytes from the position of at.
void idat_run_stretch(struct idat_run *run, const struct view_cursor &at, std::uint32_t count);

// Enters the next chunk of the run (the first, the first time), its
// length 0 included: the run's cursor stands at its data.  False past the last.
bool idat_run_chunk(struct idat_run *run);

// Up to size bytes of the run's data from where it stands, in place: *bytes
// points at them; fewer at a chunk's end or at an edit, 0 at the end of the
// run or of the input (failed tells which).  Chunks of length 0 are passed
// over.
std::size_t idat_run_span(struct idat_run *run, std::size_t size, const std::uint8_t **bytes);
// Copies up to size bytes: fewer only at the end; an inflate_source reader
// (context: the run).
std::size_t idat_run_read(void *context, std::uint8_t *buf, std::size_t size);

// Passes over count bytes of the run's data from where it stands without
// reading them, to the chunk in which they end (a chunk's last byte leaves
// the run in that chunk, with nothing left of it): the run stands after
// them.  Returns the bytes passed, fewer only at the end of the run.
std::uint64_t idat_run_skip(struct idat_run *run, std::uint64_t count);

// The chunks after the current one (all of them before the first is
// entered), by their lengths alone; the run does not move.
// Whether there is none: the current chunk is the run's last.
bool idat_run_last(const struct idat_run *run);
// The length of the next chunk; 0 when there is none.
std::uint32_t idat_run_next_length(const struct idat_run *run);
// Their data bytes, counted until limit is reached: at most limit.
std::uint64_t idat_run_after(const struct idat_run *run, std::uint64_t limit);

// The run's data end after length bytes of the current chunk: its length
// in the list is cut to its lead and those bytes.  With no lead the chunks
// after it leave the list; with a lead (the sequence numbers of fdAT) they
// stay, each cut to its lead bytes alone.  The run's tail is then for the
// caller to set.
void idat_run_end_here(struct idat_run *run, std::uint32_t length);

// What the stored CRC of the current chunk says of its data as the view
// gives them (the corrections laid over included), read with a cursor of
// its own.
enum class chunk_crc : std::uint8_t {
  match,    // the stored CRC is that of the type and data
  mismatch, // it is not
  cut,      // the input ends before the CRC
};
chunk_crc idat_run_crc(struct idat_run *run);
