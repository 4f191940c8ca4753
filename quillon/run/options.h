// The options of the command line: the usage text, and each argument
// applied to the run's options (the global record) and to the output-name
// settings.
#pragma once

#include "output/outputs.h"
#include "base/records.h"

#include <cstdio>

constexpr int ARG_FILE = 0;        // a file name
constexpr int ARG_OPTION = 1;      // an option, now in force
constexpr int ARG_HELP = 2;        // --help or -h
constexpr int ARG_VERSION = 3;     // --version or -V
constexpr int ARG_END_OPTIONS = 4; // "--": every later argument is a file name
constexpr int ARG_LIST = 5;        // --files-from: the names come from jobs_list_next
constexpr int ARG_BAD = -1;        // an unrecognised option
constexpr int ARG_BAD_VALUE = -2;  // a known option with a value it cannot take

// Applies one argument to the run's options and the output-name settings.
int apply_argument(struct global *global, struct output_names *names, const char *arg);

// The usage line and the help text.
void print_usage(const char *program, std::FILE *out);
// Writes the usage message to standard error and ends the process with 255.
[[noreturn]] void usage(const char *program);
