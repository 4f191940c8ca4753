// Parallel runs: the file arguments of a run handed to up to N worker
// processes at once (--jobs=N), and the file lists read by --files-from.
//
// The output of a parallel run is the output of the same run with one job:
// a worker runs the very code that a run with one job runs for a file, with
// its standard output and standard error captured in the order written, and
// sends what it printed back together with a file_outcome; the parent prints
// each file's capture whole, in the order of the files, and hands each
// outcome to the run in that order.  So every fact a run gathers at its end
// must travel in the file_outcome, never in the worker's memory.
//
// Workers are forked from the parent, so each starts with the run's options
// exactly as they stand at that moment.  A worker serves file after file for
// as long as the options stay as they were when it was forked; after
// jobs_changed, files go to workers forked afresh.  A worker that dies, by
// a signal or otherwise, costs only the file it held: that file is reported
// with an ERR line in the parent and the run goes on.
//
// Memory: at most N files are under way or waiting to be printed, each held
// by one worker, whose capture the parent keeps until it is that file's turn.
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// What the run learns of one file argument.  Plain data: a worker sends it
// whole.
struct file_outcome {
  int status;               // status bits the run gains from the file
  int processed;            // 1 when the file was processed, 0 when it was refused
  int verdict;              // --verdict was in force for the file
  int lines_to_stderr;      // the file's output was standard output: its verdict goes to standard error
  struct findings findings; // what the verdict and the tally are made of
};

// Runs one file argument in the calling process and returns its outcome;
// called by the parent with one job and by the workers otherwise.
using jobs_task = file_outcome (*)(void *context, const char *name);
// Takes one file's outcome into the run; called by the parent only, in the
// order of the files, after that file's output has been printed.
using jobs_apply = void (*)(void *context, const char *name, const file_outcome *outcome);

// The most jobs run at once; --jobs above it means this many.
constexpr int JOBS_MAX = 256;

// One worker process and the socket the parent talks to it through.
struct jobs_worker {
  pid_t pid;
  int fd;        // the parent's end; -1 for a free entry
  unsigned epoch; // jobs->epoch when it was forked
  int slot;      // queue index of the file it is processing, or -1 when idle
  std::size_t inputs_sent; // entries of jobs->input_log it knows
};

// One file given to a worker and not yet printed.
struct jobs_slot {
  char *name;             // a copy, for the report of a worker that died
  std::uint8_t *capture;  // frames received, from the first not yet printed
  std::size_t size;       // bytes in capture
  std::size_t room;       // bytes allocated
  std::size_t scanned;    // bytes of whole frames looked at
  std::size_t printed;    // bytes of frames printed (only the first slot prints)
  file_outcome outcome;
  int done;               // the outcome is known
  int died;               // the worker died: a wait status, or -1 for none
  char *temps;            // temporary outputs the worker made for it, each ended by a NUL
  std::size_t temps_size; // bytes in temps
  unsigned lines_to_stderr : 1; // the file's output is standard output: a death's ERR line goes to standard error
  struct options options;       // as they stood for the file
};

struct jobs {
  struct global *global;
  const char *program;
  jobs_task task;
  jobs_apply apply;
  void *context;

  int limit;       // jobs at once; 1 runs every file in this process
  int null_names;  // --null: names in the lists that follow end with NUL
  int lists;       // --files-from lists met
  unsigned epoch;  // bumped by jobs_changed

  // The list being read after --files-from.
  const char *list_name;
  std::FILE *list;
  int list_open;   // 0 before the list is opened, 1 while it is read
  char *line;
  std::size_t line_room;

  // The inputs named by the lists, in the order read: they are inputs of
  // the run from then on, also for workers forked before, which are sent
  // the ones they do not know with their next file.
  struct input_id *input_log;
  std::size_t input_logged;
  std::size_t input_log_room;

  jobs_worker workers[JOBS_MAX];
  jobs_slot slots[JOBS_MAX]; // a ring, in the order of the files
  int first;                 // index of the oldest slot
  int count;                 // slots in use
};

void jobs_init(struct jobs *jobs, struct global *global, const char *program, jobs_task task, jobs_apply apply,
               void *context);

// Recognises --jobs=N, -j N, -jN, --null and --files-from=FILE at
// argv[*index], moving *index past a value taken from the next argument.
// Returns ARG_OPTION, ARG_LIST, ARG_BAD_VALUE for a bad value, or ARG_FILE
// for an argument that is none of these (the caller then looks at it).
int jobs_argument(struct jobs *jobs, int argc, char **argv, int *index);

// The next name of the list opened by the last ARG_LIST, or null at its
// end; the file it names is an input of the run from now on.  The name stays valid until the next call.  A list that cannot be
// read is reported on standard error and gives FILE_ERROR to the run; it is
// not a file, so it has no verdict.
const char *jobs_list_next(struct jobs *jobs);

// The run's options changed: no worker forked before serves a later file.
void jobs_changed(struct jobs *jobs);

// Runs the task for one file argument, here or in a worker; its output is
// printed and its outcome applied in the order of the calls.
void jobs_file(struct jobs *jobs, const char *name);

// Waits for every file given so far, prints their output and applies their
// outcomes, then stops the workers.  Call before printing anything else and
// at the end of the run; the record can be used again afterwards.
void jobs_finish(struct jobs *jobs);

void jobs_end(struct jobs *jobs);

// In a worker, tells the parent at once of a temporary output just made, so
// that the parent removes it if the worker dies holding it, by any signal;
// nothing in the parent.
void jobs_temp_made(const char *name);

// In a worker, tells the parent that the file's output is standard output,
// so that the ERR line of a death goes to standard error as the file's own
// lines do; nothing in the parent.
void jobs_output_is_stdout();

// Ends every worker of the process (SIGTERM) and waits for each, so that
// none renames an output into place after the run; a worker removes its
// temporary outputs as it goes.  Async-signal-safe: for the handlers of
// the signals that end the run.
void jobs_stop_workers();
