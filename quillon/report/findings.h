// Findings: the facts found in one file, kept in its findings record as the
// chunk stream and the zlib checks meet them.  The record is plain data of
// fixed size, so a record filled in one process can be judged and tallied
// in another (verdict.h).
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>

void findings_init(struct findings *findings, int out_named);

// A chunk type as text: four characters, each a letter as itself and any
// other byte as a printable stand-in (type_char), so that a damaged type
// still takes four columns.  The one spelling of a type in the messages,
// the verdict line and the JSON report.
char type_char(int ch);
struct type_chars {
  char text[5];
};
type_chars type_text(std::uint32_t type);

// The record of a problem as findings_problem keeps it, and the records of
// a correction (PROBLEM_BIT_FLIP) and of IHDR's width and height restored
// (PROBLEM_DIMENSIONS, with those found).
problem problem_of(problem_kind kind, std::uint32_t type, std::uint64_t offset, std::uint32_t value = 0,
                   std::uint64_t count = 0);
problem flip_problem(std::uint32_t type, std::uint64_t offset, const flip_note &note);
problem dimensions_problem(std::uint64_t offset, std::uint32_t width, std::uint32_t height,
                           std::uint32_t found_width, std::uint32_t found_height);
// A fault of an animation (PROBLEM_ANIMATION_FAULT) in the given frame.
problem animation_problem(std::uint32_t type, std::uint64_t offset, animation_fault fault, std::uint32_t frame,
                          std::uint64_t count, std::uint64_t byte2);
// Keeps p in the file's findings record; beyond its room p is counted in
// more.  Nothing when the file keeps no record.
void findings_add(struct file *file, const problem &p);

// Records a problem (or a requested improvement) of the file, found in the
// chunk that begins at offset in the input (NO_OFFSET when it belongs to no
// one chunk); nothing when the file keeps no findings record.
void findings_problem(struct file *file, problem_kind kind, std::uint32_t type, std::uint64_t offset,
                      std::uint32_t value = 0, std::uint64_t count = 0);
// What a correction rests on, in the words that follow its description:
// ", proven by the zlib stream", ", proven by frame F's stream", or ", by
// CRC-32 alone (assumes at most B flipped bits in N bytes)"; with no bits
// assumed, the CRC-32 of line ends converted as text.  "" for PROOF_NONE.
void proof_text(char *text, std::size_t size, proof_kind proof, unsigned bits, std::uint64_t bytes,
                std::uint32_t frame = 0);
// What a correction (PROBLEM_BIT_FLIP) did, in the words of its message:
// "bit B of data byte N corrected" (type byte, CRC byte), two such places
// joined by ", ", "data byte N restored (was 0xVV)", or for one bit of the
// stored CRC "stored CRC damaged, data intact"; without its proof.
void flip_text(char *text, std::size_t size, const problem &p);
// The message of a problem after the file's name: "TYPE: what" for a
// problem of one chunk, "what" for one of the whole file; "" when the
// problem has no message of its own (a raised window, told by the summary
// line; check bits or bytes after a stream, told by the zlib check; an
// animation read).  what, when not null, is said in place of the words
// the record gives.
void problem_message(char *text, std::size_t size, const problem &p, const char *what = nullptr);
// Where the chunk whose header was read last begins: the one being read.
std::uint64_t chunk_read_offset(const struct file *file);

// A zlib stream's summary, recorded whether or not its line is printed.
void findings_stream(struct file *file, const struct stream_note &note);
// Why the file was abandoned: the facts of its ERR line; the first stop
// is kept.
void findings_stop(struct file *file, stop_code code, std::uint32_t type, const char *what);
// What --salvage kept.
void findings_salvage(struct file *file, std::uint64_t rows, std::uint64_t total_rows, bool verified);
// A chunk with a bad CRC was kept and nothing proves its data: a file
// replaced by its output would lose the CRC mismatch that --correct needs.
bool findings_unproven(const struct findings *findings);
// The output was written under name.
void findings_output(struct findings *findings, const char *name);

// Records why the file was abandoned or not written, with the system's text
// for err when it is not 0.  Only the first reason is kept.
void findings_reason(struct findings *findings, const char *what, int err);
void findings_file_reason(struct file *file, const char *what, int err);

// Records an option that may read more of the file, if none is recorded
// (or only HINT_CRC or HINT_PROFILE, which any other replaces).
void findings_hint(struct file *file, finding_hint hint);
// The hint in the words of the -e message ("" for none).
const char *hint_message(finding_hint hint);
