// The command line and the per-file run: options, output names, the run's
// global record and exit status; the file record, the opening and closing
// of its streams, and the harness that drives libpng over one file.
#pragma once

#include "records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <png.h>

void global_init(struct global *global);
int global_end(struct global *global);

// The inputs of the run, by device and inode: a file that does not exist
// is not added.
void inputs_add(struct global *global, const char *name);
void inputs_add_id(struct global *global, std::uint64_t dev, std::uint64_t ino);
bool inputs_contain(const struct global *global, std::uint64_t dev, std::uint64_t ino);

// The output-name settings of the argument loop; they point into the
// argument strings.
struct output_names {
  const char *out;    // --out=, for the next file argument only
  const char *prefix; // --prefix=, for every later file argument
  const char *suffix; // --suffix=, likewise
};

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

// The longest output name composed from a prefix and a suffix.
constexpr std::size_t OUT_NAME_MAX = 1024;

// Composes the output name of a file argument into buffer (room for
// OUT_NAME_MAX + 1 characters): the pending --out= name, or prefix, file
// name and suffix, or null when nothing is written.  A composed name that
// would be too long is reported, WRITE_ERROR goes to the run, and *refused
// is set.  *mkdir_from, when asked for, is where the directories the name
// needs begin to be made: after the prefix, or NO_MKDIR without one.
const char *output_name(struct global *global, const char *program, const struct output_names *names,
                        const char *file_name, char *buffer, bool *refused, std::size_t *mkdir_from = nullptr);

// Removes the temporary outputs that exist at the moment; async-signal-safe,
// for the handlers of the signals that end a run.
void outputs_remove_temps();

// The usage line and the help text.
void print_usage(const char *program, std::FILE *out);
// Writes the usage message to standard error and ends the process with 255.
[[noreturn]] void usage(const char *program);

// Processes one file from opening to close-down; out_name may be null.  The
// facts of its verdict go to findings when it is given; the directories of
// out_name from mkdir_from on are made first.
void one_file(struct global *global, const char *file_name, const char *out_name, struct findings *findings = nullptr,
              std::size_t mkdir_from = NO_MKDIR);

int control_init(struct control *control, struct global *global, const char *file_name, const char *out_name,
                 struct findings *findings = nullptr, std::size_t mkdir_from = NO_MKDIR);
// The same over an input stream already open (the file name is then only
// shown); the stream is closed at close-down.
int control_init_stream(struct control *control, struct global *global, const char *file_name,
                        const char *out_name, std::FILE *input);
int control_end(struct control *control);
int file_init(struct file *file, struct global *global, const char *file_name, const char *out_name,
              struct control *alloc_ptr, void (*alloc)(struct file *, int), struct findings *findings = nullptr,
              std::size_t mkdir_from = NO_MKDIR);
int file_init_stream(struct file *file, struct global *global, const char *file_name, const char *out_name,
                     struct control *alloc_ptr, void (*alloc)(struct file *, int), struct findings *findings,
                     std::size_t mkdir_from, std::FILE *input);
int file_end(struct file *file);
int read_png(struct control *control);

// The control block that a libpng read structure belongs to.
struct control *get_control(png_const_structrp png_ptr);

// The whole program: returns the exit status, or ends the process with 255
// for a bad argument.
int quillon_main(int argc, char **argv);
