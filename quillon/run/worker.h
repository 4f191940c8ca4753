// The worker side of a parallel run, and the messages that pass between a
// worker and the parent that forked it.
//
// A worker is a process forked by the parent (jobs.h) with one end of a
// socket pair.  It reads requests from the parent, each a file name and the
// inputs of the run read from lists since its last request, runs the task
// for the file and answers with frames.  Its standard output and standard
// error are captured into one buffer of frames in the order written, so that
// the parent can print them as a run with one job prints them, and the
// file's outcome is the last frame of the answer.  A worker that crashes
// sends the whole frames it holds from its signal handler before it dies.
//
// Requests, parent to worker: a 32-bit length and that many bytes of the
// file name, then a 32-bit count and that many inputs, each as a 64-bit
// device and a 64-bit inode.  Frames, worker to parent: a tag byte, a 32-bit
// length and that many bytes.  Every number is little-endian.
//
// Nothing here leaves through stop: the task a worker runs is a whole file
// argument, whose stop lands in that file's read_png.
#pragma once

#include "base/records.h"
#include "report/findings.h"

#include <cstddef>
#include <cstdint>

struct file_outcome {
  int status;               // status bits the run gains from the file
  int processed;            // 1 when the file was processed, 0 when it was refused
  int verdict;              // --verdict was in force for the file
  int json;                 // --json was in force: its object in place of the verdict
  int lines_to_stderr;      // the file's output was standard output: its verdict goes to standard error
  struct findings findings; // what the verdict and the tally are made of
};
// What the run learns of one file argument.  Plain data: a worker sends it
// whole, as the bytes of the record.

using jobs_task = file_outcome (*)(void *context, const char *name);
// Runs one file argument in the calling process and returns its outcome;
// called by the parent with one job and by the workers otherwise.

enum class frame_tag : std::uint8_t {
  out = 1,       // bytes the file wrote to standard output
  err = 2,       // bytes the file wrote to standard error
  outcome = 3,   // the file_outcome, the last frame for a file
  temp = 4,      // the name of a temporary output just made
  to_stdout = 5, // the file's output is standard output: no bytes
  replacing = 6, // a file about to be replaced in place: its findings once it is, then the temporary name
};
constexpr std::size_t FRAME_HEADER = 5; // the tag and the 32-bit length

std::uint32_t frame_length(const std::uint8_t *frame);
// The length of the bytes after the header of the frame that begins at
// frame; the caller has FRAME_HEADER bytes there.

bool send_all(int fd, const void *data, std::size_t n);
// Writes all n bytes to the socket fd without raising SIGPIPE, retrying
// after a signal; false when the other end has gone or the write failed.

std::uint8_t *worker_request(const char *name, const struct input_id *inputs, std::size_t count, std::size_t *size);
// The request that gives a worker the file name and the count inputs of
// the run it does not know yet, in memory from malloc that the caller
// frees; its size goes to *size.  Running out of memory is a broken
// invariant.

[[noreturn]] void worker_main(int fd, struct global *global, jobs_task task, void *context);
// The life of a worker, in the forked child, fd being its end of the
// socket: the request at a time, each input it names added to the run's
// inputs in global, the task run for the file and its answer sent, until
// the parent closes its end.  It leaves by _exit only: the parent's
// standard streams, copied by fork with whatever they held, are never
// flushed here.  The progress line is never drawn in a worker, and SIGTERM
// removes the worker's temporary outputs before it ends the worker.

void worker_temp_made(const char *name);
// In a worker, tells the parent at once of a temporary output just made,
// so that the parent removes it if the worker dies holding it, by any
// signal; nothing outside a worker.

void worker_replacing(const char *temp_name, const void *outcome, unsigned long size);
// In a worker, tells the parent, before the rename that replaces a file in
// place, the temporary name and the findings the file has once it is
// replaced (size bytes), so that a worker that dies after the rename
// costs nothing of the file's report; nothing outside a worker.

void worker_output_is_stdout();
// In a worker, tells the parent that the file's output is standard output,
// so that the ERR line of a death goes to standard error as the file's own
// lines do; nothing outside a worker.
