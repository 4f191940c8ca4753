// Outputs: the run's inputs that no output may replace, the composition of
// output names from --out=, --prefix= and --suffix=, and the writing of an
// output through a temporary file beside it that is renamed into place only
// when the file was read to its end (or salvaged); devices and pipes are
// written as they go, a regular file behind a descriptor name is spooled.
// The run's hooks hear of the temporary names, which the program's signal
// handlers remove (base/records.h).  With
// --in-place the output name is the input's own, and the rename replaces
// the input only as inplace.h says.
//
// A failure here is reported where it happens (a message on standard error,
// the verdict's reason, WRITE_ERROR) and returned; nothing here leaves
// through stop, so output_open and output_finish are safe before read_png
// begins and after it has returned.
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

[[nodiscard]] bool inputs_add(struct global *global, const char *name);
[[nodiscard]] bool inputs_add_id(struct global *global, std::uint64_t dev, std::uint64_t ino);
bool inputs_contain(const struct global *global, std::uint64_t dev, std::uint64_t ino);
// The inputs of the run, a set by device and inode: a name that does not
// exist is not added, and an input added twice is there once.  false when
// memory for the set ran out: "quillon: out of memory" went to the run's
// error stream and the set is as it was; the caller decides what follows.

struct output_names {
  const char *out;    // --out=, for the next file argument only
  const char *prefix; // --prefix=, for every later file argument
  const char *suffix; // --suffix=, likewise
};
// The output-name settings of the argument loop; they point into the
// argument strings.

constexpr std::size_t OUT_NAME_MAX = 1024; // the longest output name composed from a prefix and a suffix

const char *output_name(struct global *global, const char *program, const struct output_names *names,
                        const char *file_name, char *buffer, bool *refused, std::size_t *mkdir_from = nullptr);
// Composes the output name of a file argument into buffer (room for
// OUT_NAME_MAX + 1 characters): the pending --out= name, or prefix, file
// name and suffix, or null when nothing is written.  A composed name that
// would be too long is reported, WRITE_ERROR goes to the run, and *refused
// is set.  *mkdir_from, when asked for, is where the directories the name
// needs begin to be made: after the prefix, or NO_MKDIR without one.

bool output_leaves_prefix(const char *out_name, const char *prefix);
// An output name composed with a prefix leaves the prefix's own directory
// (the prefix up to its last '/', or the working directory): a ".." after
// it climbs above it, or a directory of the name that exists already
// resolves outside it through a symbolic link.  Names from a list may be
// anyone's; they must not replace files elsewhere.

bool output_refused(struct file *file, const char *name, const char *shown);
// An output name that would replace the input being read or any other
// input of the run: true, reported (under the name shown), WRITE_ERROR set.

bool make_out_dirs(struct file *file);
// Makes the directories of the output name from file->output.mkdir_from on (those
// below the prefix), as mkdir -p makes them: existing ones are fine.  False,
// with the failure reported, when one cannot be made.

int output_open(struct file *file, const char *out_name);
// Opens the file's output: a temporary file beside it, a spool, or the
// device or pipe itself.  0, or the status bits of the failure (reported).
// A temporary file has no name where the system allows it; a named one is
// known to the signal handlers, and the temp_made hook hears of it, from
// before it is made (tempfile.h).

void output_finish(struct file *file, int *status);
// Closes the output and puts it in place when the file was read to its end
// or salvaged, or removes it; a failure is reported and its bits go to
// *status.  Safe on a file whose output was never opened.

void outputs_to_stdout(const struct global *global);
// The file's output is standard output: tells the run's to_stdout hook.

bool output_may_be_stdout(const struct output_names *names, const char *file_name);
// The output of a file argument names the file or pipe standard output is
// open on (the same device and inode), as far as it can be told before the
// run: file_name null stands for the names of a list, not read yet, whose
// composed names can reach standard output only when it is a regular file
// below the prefix's directory whose name ends with the suffix.
