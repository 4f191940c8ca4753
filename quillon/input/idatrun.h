// The IDAT run as one byte source: a cursor over the lengths of the IDAT
// list that reads the data of each chunk in turn from the view, crossing
// the 12 bytes between chunks (the CRC of one and the header of the next).
// Every walker of the run reads through it: the one-byte zlib driver, the
// decoder's scan, the verification of --correct, and the libpng feed's
// delivery cursor keeps the same steps.  A single chunk's stream is a run
// of one stretch.
//
// No function here stops the file: a read past the end of the input ends
// the source (reads give 0 and failed is set).
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>

struct idat_run {
  struct file *file;
  IDAT_list *list;       // block of the current chunk; null for a single stretch
  const IDAT_list *tail; // the last block of the run
  unsigned int index;    // the current chunk in list
  bool started;          // the current chunk was entered
  std::uint64_t data_at; // position of the current chunk's data
  std::uint32_t length;  // the current chunk's length
  std::uint32_t left;    // bytes of it not yet read
  bool failed;           // the input ended inside the run
};

// A run over the IDAT list of idat, whose first chunk's data start at the
// view's position.
void idat_run_start(struct idat_run *run, struct file *file, const struct IDAT *idat);
// A run of one stretch of count bytes from the view's position.
void idat_run_stretch(struct idat_run *run, struct file *file, std::uint32_t count);

// Enters the next chunk of the run (the first, the first time), its
// length 0 included: the view stands at its data.  False past the last.
bool idat_run_chunk(struct idat_run *run);

// Up to size bytes of the run's data from where it stands, in place: *bytes
// points at them; fewer at a chunk's end or at an edit, 0 at the end of the
// run or of the input (failed tells which).  Chunks of length 0 are passed
// over.
std::size_t idat_run_span(struct idat_run *run, std::size_t size, const std::uint8_t **bytes);
// Copies up to size bytes: fewer only at the end; an inflate_source reader
// (context: the run).
std::size_t idat_run_read(void *context, std::uint8_t *buf, std::size_t size);

// What the stored CRC of the current chunk says of its data as the view
// gives them (the corrections laid over included); the view's position is
// kept.
enum class chunk_crc : std::uint8_t {
  match,    // the stored CRC is that of the type and data
  mismatch, // it is not
  cut,      // the input ends before the CRC
};
chunk_crc idat_run_crc(struct idat_run *run);
