// The run: the argument loop over options and file arguments, one file from
// its output name to its verdict, and the exit status.
//
// The loop applies each option as it comes (options.h) and hands each file
// argument, and each name of a --files-from list, to the jobs (jobs.h),
// which run one_file here or in a worker and give back the file's outcome
// in the order of the files.  The inputs of the whole command line are
// known before the first file is read, so that no output replaces any of
// them.  A file's failure (report/diagnostics.h, fail) is returned to
// the read_png of the file it abandons, and never leaves it.
#pragma once

#include "base/records.h"

#include <cstddef>

void one_file(struct global *global, const char *file_name, const char *out_name, struct findings *findings = nullptr,
              std::size_t mkdir_from = NO_MKDIR);
// Processes one file from opening to close-down, salvaging it when
// --salvage is in force and it was not read to its end; out_name may be
// null.  The facts of its verdict go to findings when it is given; the
// directories of out_name from mkdir_from on are made first.  The file's
// status bits go to global->status_code.

int quillon_main(int argc, char **argv, bool reference = false);
// The whole program, with every zlib pass run byte by byte when reference
// is set (the reference build, whose figures the predicted passes must
// give): returns the exit status (the status bits of every
// file, or of a failure to write standard output; after --help and
// --version 0, WRITE_ERROR when the text cannot be written), or ends the
// process with 255 for a bad argument or no file argument (options.h).
