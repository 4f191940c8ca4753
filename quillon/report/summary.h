// The summary line of a zlib stream's check and its messages, printed
// from what the check found (base/zresult.h), and the stream's entry in
// the file's findings.
#pragma once

#include "base/records.h"
#include "base/zresult.h"

#include <cstdint>
#include <cstdio>

// A count as the summary line prints it: up to 32 bits in decimal, more
// in hexadecimal ("0x100000000").
void summary_count(std::uint64_t count, std::FILE *out);

// The -e line of the failure the check records (r.error), for the stream
// of a chunk of this type: "<file> <type>: [unexpected ]zlib error: ...".
void summary_error(struct file *file, std::uint32_t type, const zlib_outcome &r);

// The stream of the chunk (of the IDAT or fdAT run when run is set) in the
// file's findings, its summary line on the report stream (unless quiet
// or JSON), and then a failure of inflate's tear-down, if any, as an -e
// line.
void summary_stream(struct file *file, std::uint32_t type, std::uint64_t data_pos, bool run, const zlib_outcome &r);
