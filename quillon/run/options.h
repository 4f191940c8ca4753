// The options of the command line: what each argument is, each option
// applied to the run's options (the global record's options), to the
// output-name settings or to the settings of parallel runs and file lists,
// and the usage text.
//
// The argument loop (run.cpp) asks jobs_argument first and apply_argument
// for what that does not know; every option acts on the file arguments
// after it.  Nothing here reads a file, and nothing leaves through stop.
#pragma once

#include "output/outputs.h"
#include "base/records.h"

#include <cstdint>
#include <cstdio>

enum class arg_kind : std::int8_t {
  file = 0,        // a file name
  option = 1,      // an option, now in force
  help = 2,        // --help or -h
  version = 3,     // --version or -V
  end_options = 4, // "--": every later argument is a file name
  list = 5,        // --files-from: the names come from jobs_list_next
  bad = -1,        // an unrecognised option
  bad_value = -2,  // a known option with a value it cannot take
  conflict = -3,   // an option that cannot be used with one given before it
};
// What an argument is, as the argument loop must act on it; a switch over
// it names every kind.
constexpr arg_kind ARG_FILE = arg_kind::file;
constexpr arg_kind ARG_OPTION = arg_kind::option;
constexpr arg_kind ARG_HELP = arg_kind::help;
constexpr arg_kind ARG_VERSION = arg_kind::version;
constexpr arg_kind ARG_END_OPTIONS = arg_kind::end_options;
constexpr arg_kind ARG_LIST = arg_kind::list;
constexpr arg_kind ARG_BAD = arg_kind::bad;
constexpr arg_kind ARG_BAD_VALUE = arg_kind::bad_value;
constexpr arg_kind ARG_CONFLICT = arg_kind::conflict;

arg_kind apply_argument(struct global *global, struct output_names *names, const char *arg);
// Applies one argument to the run's options (global->options) and to the
// output-name settings, which then point into arg.  Returns ARG_OPTION for
// an option now in force; ARG_HELP, ARG_VERSION or ARG_END_OPTIONS for
// those, which change nothing; ARG_BAD for an argument that begins with '-'
// and is no option, ARG_BAD_VALUE for a known option with a value it cannot
// take, ARG_CONFLICT for --in-place and an output name in force together,
// whichever came first (none changes anything); ARG_FILE for anything
// else, a file name.  The options of parallel runs and lists are
// jobs_argument's.

const char *conflicting_option(const struct output_names *names, const char *arg);
// The option given before arg that made it ARG_CONFLICT, by its name:
// "--in-place", "--out", "--prefix" or "--suffix".

void print_usage(const char *program, std::FILE *out);
// Writes the usage line, naming program, and the help text to out.

[[noreturn]] void usage(const char *program);
// Sends what standard output holds, takes the progress line away, writes
// the usage message to standard error and ends the process with 255.

constexpr int JOBS_MAX = 256; // the most jobs run at once; --jobs above it means this many

struct jobs_arguments {
  int limit;             // jobs at once; 1 runs every file in this process
  bool null_names;       // --null: names in the lists that follow end with NUL
  int lists;             // --files-from lists met
  const char *list_name; // the last list named
};
// What the arguments of parallel runs and lists have set: by themselves in
// a scan of the arguments, or inside the run's jobs.

void jobs_arguments_init(struct jobs_arguments *args);
// One job, no --null, no list.

arg_kind jobs_argument(struct jobs_arguments *args, int argc, char **argv, int *index);
// Recognises --jobs=N, -j N, -jN, --null and --files-from=FILE at
// argv[*index], moving *index past a value taken from the next argument.
// Returns ARG_OPTION, ARG_LIST (the list is args->list_name),
// ARG_BAD_VALUE for a bad value, or ARG_FILE for an argument that is none
// of these (the caller then looks at it).
