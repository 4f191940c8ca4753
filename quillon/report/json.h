// JSON reports (--json): one object a line for each file, made of its
// findings record (findings.h) alone, and one object for the run.  The
// schema is the manual page's; in short:
//
//   {"file": NAME, "verdict": WORD, "status": BITS, "status_names": [...],
//    "problems": [...], "more_problems": N, "streams": [...],
//    "more_streams": N, "corrections": [...], "salvaged": null | {...},
//    "output": NAME | null, "error": null | {...}, "reason": TEXT | null,
//    "hint": OPTION | null}
//   {"run": {"files": N, "tally": {WORD: N, ...}, "status": BITS,
//    "status_names": [...]}}
//
// Strings are UTF-8.  A name that is not valid UTF-8 has each byte of an
// invalid sequence as U+FFFD in "file" (or "output") and, beside it, the
// name's bytes as lower-case hexadecimal digits in "file_bytes" (or
// "output_bytes"), so that no two names give the same object.
//
// Nothing here leaves through stop.
#pragma once

#include "base/records.h"

#include <cstdio>
#include <string>

// A JSON string literal, quotes included, of text that may not be UTF-8.
// *valid, when asked for, tells whether it was.
std::string json_string(const char *text, bool *valid = nullptr);

// The object of one file, as one line on out.
void json_file(const char *file_name, const struct findings *findings, std::FILE *out);

// The object of the run, as one line on out: the tally and the status
// the run ends with.
void json_run(const struct tally *tally, int status, std::FILE *out);
