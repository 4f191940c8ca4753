// Parallel runs: the file arguments of a run handed to up to N worker
// processes at once (--jobs=N, the arguments in options.h), the parent's
// side of them.
//
// The output of a parallel run is the output of the same run with one job:
// a worker (worker.h) runs the very code that a run with one job runs for a
// file, with its standard output and standard error captured in the order
// written, and sends what it printed back together with a file_outcome; the
// parent prints each file's capture whole, in the order of the files, and
// hands each outcome to the run in that order.  So every fact a run gathers
// at its end must travel in the file_outcome, never in the worker's memory.
//
// Workers are forked from the parent, so each starts with the run's options
// exactly as they stand at that moment.  A worker serves file after file for
// as long as the options stay as they were when it was forked; after
// jobs_changed, files go to workers forked afresh.  A worker that dies, by
// a signal or otherwise, costs only the file it held: that file is reported
// with an ERR line in the parent and the run goes on.
//
// Memory: at most N files are under way, each held by one worker.  A file
// whose worker is done waits for its turn to be printed holding only what
// it printed, so one slow file does not leave the other workers idle behind
// it: files are handed out as long as the files under way and waiting hold
// at most JOBS_WAITING_BYTES in the parent.  The tables of workers and of
// files are on the heap, made for the first file given to a worker, so that
// the record itself is small and a run with one job never touches them; the
// table of files grows with the files waiting.
//
// Nothing here leaves through stop: a file's stop lands in its own read_png,
// here or in a worker.
#pragma once

#include "base/records.h"
#include "run/lists.h"
#include "run/options.h"
#include "run/worker.h"

#include <cstddef>
#include <cstdint>

using jobs_apply = void (*)(void *context, const char *name, const file_outcome *outcome);
// Takes one file's outcome into the run; called by the parent only, in the
// order of the files, after that file's output has been printed.

struct jobs_worker;
struct jobs_slot;

// The most the files under way or waiting to be printed may hold in the
// parent (their captured output, names and records) before the next file
// waits for the oldest to be printed: 64 MiB, room for some hundred
// thousand small files behind a slow one, or for the output of a few very
// verbose ones.  A file that prints more than this alone still runs; only
// the next file waits.
constexpr std::size_t JOBS_WAITING_BYTES = std::size_t{64} << 20;

struct jobs {
  struct global *global;
  const char *program;
  jobs_task task;
  jobs_apply apply;
  void *context;

  struct jobs_arguments args; // given to jobs_argument by the run
  unsigned epoch;             // bumped by jobs_changed

  struct file_list list; // the list being read after --files-from

  // The inputs named by the lists, in the order read: they are inputs of
  // the run from then on, also for workers forked before, which are sent
  // the ones they do not know with their next file.
  struct input_id *input_log;
  std::size_t input_logged;
  std::size_t input_log_room;

  struct jobs_worker *workers; // JOBS_MAX of them
  struct jobs_slot *slots;     // slot_room of them, a ring in the order of the files
  int slot_room;               // grown when every slot is in use
  int first;                   // index of the oldest slot
  int count;                   // slots in use
  std::size_t held;            // bytes the slots in use hold, against JOBS_WAITING_BYTES
};

void jobs_init(struct jobs *jobs, struct global *global, const char *program, jobs_task task, jobs_apply apply,
               void *context);
// Sets up the record for a run over global, one job until jobs_argument
// says otherwise: task runs a file, apply takes its outcome, both given
// context; program is the name messages begin with.  The run's hooks
// (base/records.h) are set: the progress line, the program's table of
// temporary names (run/temps.h) and the workers.  Running out of memory is
// a broken invariant.

const char *jobs_list_next(struct jobs *jobs);
// The next name of the list named by the last ARG_LIST, or null at its
// end; the file it names is an input of the run from now on.  The name
// stays valid until the next call.  A list that cannot be read is reported
// on standard error, after the output of every file before it, and gives
// FILE_ERROR to the run; it is not a file, so it has no verdict.

void jobs_changed(struct jobs *jobs);
// The run's options changed: no worker forked before serves a later file.

void jobs_file(struct jobs *jobs, const char *name);
// Runs the task for one file argument, here or in a worker; its output is
// printed and its outcome applied in the order of the calls.

void jobs_finish(struct jobs *jobs);
// Waits for every file given so far, prints their output and applies their
// outcomes, then stops the workers.  Call before printing anything else and
// at the end of the run; the record can be used again afterwards.

void jobs_end(struct jobs *jobs);
// jobs_finish, then everything the record holds is released.

void jobs_stop_workers();
// Ends every worker of the process (SIGTERM) and waits for each, so that
// none renames an output into place after the run; a worker removes its
// temporary outputs as it goes.  Async-signal-safe: for the handlers of
// the signals that end the run.

void jobs_fatal_signal(int sig);
// The handler of the signals that end the run: the workers end first
// (jobs_stop_workers), so that none renames an output into place after
// the run, then the temporary outputs go, then the signal again with its
// default action.  Only async-signal-safe calls.
