// Verdicts: the one-line verdict made of a file's findings (findings.h),
// and the run's tally of files by verdict.
//
// Nothing here reads the lines printed for a file: a verdict is computed
// from the findings record alone.
#pragma once

#include "report/findings.h"
#include "base/records.h"

#include <cstdint>
#include <cstdio>

verdict_word verdict_of(const struct findings *findings);
const char *verdict_name(verdict_word word);

// "NAME: WORD[: details]" and a newline, written as one line.
void verdict_print(const char *file_name, const struct findings *findings, std::FILE *out);

void tally_init(struct tally *tally);
void tally_add(struct tally *tally, const struct findings *findings);
// "quillon: N files: a good, b repaired, ..." and a newline; only the words
// that some file got are named.
void tally_print(const struct tally *tally, std::FILE *out);
