// Findings: the facts found in one file, kept in its findings record as the
// chunk stream and the zlib checks meet them.  The record is plain data of
// fixed size, so a record filled in one process can be judged and tallied
// in another (verdict.h).
#pragma once

#include "base/records.h"

#include <cstdint>

void findings_init(struct findings *findings, int out_named);

// Records a problem (or a requested improvement) of the file; nothing when
// the file keeps no findings record.
void findings_note(struct file *file, problem_kind kind, std::uint32_t type, std::uint32_t value = 0,
                   std::uint64_t count = 0);
// A flipped bit restored (PROBLEM_BIT_FLIP), where it was.
inline void findings_note(struct file *file, problem_kind kind, std::uint32_t type, flip_place place) {
  findings_note(file, kind, type, static_cast<std::uint32_t>(place));
}

// Records why the file was abandoned or not written, with the system's text
// for err when it is not 0.  Only the first reason is kept.
void findings_reason(struct findings *findings, const char *what, int err);
void findings_file_reason(struct file *file, const char *what, int err);

// Records an option that may read more of the file, if none is recorded.
void findings_hint(struct file *file, finding_hint hint);
// The hint in the words of the -e message ("" for none).
const char *hint_message(finding_hint hint);
