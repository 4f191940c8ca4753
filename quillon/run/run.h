// The run: the argument loop over options and file arguments, one file from
// its output name to its verdict, and the exit status.
#pragma once

#include "base/records.h"

#include <cstddef>

// Processes one file from opening to close-down, salvaging it when asked;
// out_name may be null.  The facts of its verdict go to findings when it is
// given; the directories of out_name from mkdir_from on are made first.
void one_file(struct global *global, const char *file_name, const char *out_name, struct findings *findings = nullptr,
              std::size_t mkdir_from = NO_MKDIR);

// The whole program: returns the exit status, or ends the process with 255
// for a bad argument.
int quillon_main(int argc, char **argv);
