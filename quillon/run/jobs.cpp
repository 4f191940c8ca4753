#include "run/jobs.h"

#include "report/diagnostics.h"
#include "run/progress.h"
#include "run/temps.h"
#include "decode/harness.h"
#include "output/outputs.h"
#include "base/support.h"
#include "report/verdict.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <span>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// One worker process and the socket the parent talks to it through.
struct jobs_worker {
  pid_t pid;
  int fd;                  // the parent's end; -1 for a free entry
  unsigned epoch;          // jobs->epoch when it was forked
  int slot;                // queue index of the file it is processing, or -1 when idle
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
  unsigned replaced : 1;        // the worker died after it replaced the file in place
  struct findings *replacing;   // the findings the file has once replaced in place, or null
  char *replacing_name;         // the temporary name renamed over the file, or null
  struct input_id id;           // --in-place: the file named, when it exists; NO_FILE otherwise
  struct options options;       // as they stood for the file
};

namespace {

constexpr input_id NO_FILE = {~std::uint64_t{0}, ~std::uint64_t{0}};

// None before the first file given to a worker.
std::span<jobs_worker> all_workers(const struct jobs *jobs) {
  return {jobs->workers, jobs->workers != nullptr ? std::size_t{JOBS_MAX} : 0};
}

pid_t wait_for(pid_t pid, int *status) {
  pid_t r;
  do r = waitpid(pid, status, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

// The live workers' process ids, for a signal handler that must end them;
// 0 for a free entry.  Written only outside the handler.
volatile pid_t worker_pids[JOBS_MAX];

void pids_add(pid_t pid) {
  for (volatile pid_t &p : worker_pids)
    if (p == 0) {
      p = pid;
      return;
    }
}

void pids_remove(pid_t pid) {
  for (volatile pid_t &p : worker_pids)
    if (p == pid) p = 0;
}

int live_workers(const struct jobs *jobs) {
  int live = 0;
  for (const jobs_worker &w : all_workers(jobs)) live += w.fd >= 0;
  return live;
}

int busy_workers(const struct jobs *jobs) {
  int busy = 0;
  for (const jobs_worker &w : all_workers(jobs)) busy += w.fd >= 0 && w.slot >= 0;
  return busy;
}

void stop_worker(jobs_worker *w) {
  close(w->fd);
  w->fd = -1;
  pids_remove(w->pid);
  int status;
  (void)wait_for(w->pid, &status);
}

// Forks a worker with the run as it stands; null when the system refuses.
jobs_worker *start_worker(struct jobs *jobs) {
  jobs_worker *w = nullptr;
  for (jobs_worker &entry : all_workers(jobs))
    if (entry.fd < 0) {
      w = &entry;
      break;
    }
  int ends[2];
  if (w == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return nullptr;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return nullptr;
  }
  if (pid == 0) {
    for (volatile pid_t &p : worker_pids) p = 0; // the parent's workers are not this one's
    // A parent that dies without its handler (SIGKILL) ends the worker too.
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(ends[0]);
    // Other workers must see their end of file when the parent closes its
    // end, so no copy of those sockets may stay open here.
    for (jobs_worker &other : all_workers(jobs))
      if (other.fd >= 0) close(other.fd);
    worker_main(ends[1], jobs->global, jobs->task, jobs->context);
  }
  close(ends[1]);
  pids_add(pid);
  w->pid = pid;
  w->fd = ends[0];
  w->epoch = jobs->epoch;
  w->slot = -1;
  w->inputs_sent = jobs->input_logged;
  return w;
}

// Prints the whole frames of the oldest slot that are not printed yet.
// Standard output goes out at the end of each frame, as it goes out at the
// end of each line with one job, so that the two streams keep their order
// when they share a file.
void print_frames(struct global *global, jobs_slot *s) {
  while (s->printed < s->scanned) {
    const std::uint8_t *frame = s->capture + s->printed;
    const std::uint32_t length = frame_length(frame);
    switch (static_cast<frame_tag>(frame[0])) {
    case frame_tag::out:
      progress_hide();
      std::fwrite(frame + FRAME_HEADER, 1, length, stdout);
      std::fflush(stdout);
      stdout_check(global, errno);
      break;
    case frame_tag::err:
      progress_hide();
      std::fwrite(frame + FRAME_HEADER, 1, length, stderr);
      break;
    case frame_tag::outcome:
    case frame_tag::temp:
    case frame_tag::to_stdout:
    case frame_tag::replacing:
      break;
    }
    s->printed += FRAME_HEADER + length;
  }
  if (s->printed > 0) {
    std::memmove(s->capture, s->capture + s->printed, s->size - s->printed);
    s->size -= s->printed;
    s->scanned -= s->printed;
    s->printed = 0;
  }
}

// A worker that died holding a file: the file gets the ERR line that stop
// prints, with the options in force for it, and the status of a file
// abandoned by an unexpected error.
file_outcome report_death(struct global *global, const jobs_slot *s) {
  char message[128];
  if (WIFSIGNALED(s->died)) {
    const int sig = WTERMSIG(s->died);
    const char *text = strsignal(sig);
    std::snprintf(message, sizeof message, "worker killed by signal %d (%s)", sig, text != nullptr ? text : "?");
  } else if (WIFEXITED(s->died)) {
    std::snprintf(message, sizeof message, "worker ended without a result (exit status %d)", WEXITSTATUS(s->died));
  } else {
    std::snprintf(message, sizeof message, "worker ended without a result");
  }

  struct global shown; // the options the file ran with
  global_init(&shown);
  shown.options = s->options;
  shown.stdout_failed = global->stdout_failed;
  shown.lines_to_stderr = s->lines_to_stderr;
  shown.stdout_taken = global->stdout_taken;
  file_outcome outcome;
  outcome.status = UNEXPECTED_ERROR | FILE_ERROR;
  outcome.processed = 1;
  outcome.verdict = s->options.verdict;
  outcome.json = s->options.json;
  outcome.lines_to_stderr = s->lines_to_stderr;
  findings_init(&outcome.findings, 0);
  struct file file;
  clear(&file, sizeof file);
  file.global = &shown;
  file.file_name = s->name;
  file.status_code = UNEXPECTED_ERROR;
  file.read_errno = 0;
  file.write_errno = 0;
  file.chunk = nullptr;
  file.idat = nullptr;
  file.input.type = 0; // nothing is known of where it was: HEAD
  file.findings = &outcome.findings;
  report_stop(&file, CODE_UNEXPECTED, message);
  outcome.findings.status = outcome.status;
  if (shown.stdout_failed && !global->stdout_failed) {
    global->stdout_failed = 1;
    global->status_code |= WRITE_ERROR;
  }
  (void)global_end(&shown);
  return outcome;
}

// What a slot holds in the parent, for JOBS_WAITING_BYTES.
std::size_t slot_bytes(const jobs_slot *s) {
  return sizeof *s + std::strlen(s->name) + 1 + s->room + s->temps_size;
}

// A file whose outcome is known prints nothing more: its capture shrinks to
// the frames it holds, so that a small file waiting for its turn holds only
// what it printed.
void slot_done(struct jobs *jobs, jobs_slot *s) {
  s->done = 1;
  if (s->room == s->size) return;
  if (s->size == 0) {
    std::free(s->capture);
    s->capture = nullptr;
  } else {
    // A block that cannot shrink stays as it is.
    std::uint8_t *capture = static_cast<std::uint8_t *>(std::realloc(s->capture, s->size));
    if (capture == nullptr) return;
    s->capture = capture;
  }
  jobs->held -= s->room - s->size;
  s->room = s->size;
}

void slot_end(jobs_slot *s) {
  std::free(s->name);
  std::free(s->capture);
  std::free(s->temps);
  std::free(s->replacing);
  std::free(s->replacing_name);
  s->name = nullptr;
  s->capture = nullptr;
  s->temps = nullptr;
  s->replacing = nullptr;
  s->replacing_name = nullptr;
}

// Prints and applies every finished file at the front of the queue, then
// what the new front has printed so far.
void retire(struct jobs *jobs) {
  while (jobs->count > 0 && jobs->slots[jobs->first].done) {
    jobs_slot *s = &jobs->slots[jobs->first];
    print_frames(jobs->global, s);
    file_outcome outcome = s->outcome;
    if (s->died != -1 && s->replaced) {
      // The file was replaced before the worker died: its report is the
      // one the worker sent before the rename.
      outcome.status = s->replacing->status;
      outcome.processed = 1;
      outcome.verdict = s->options.verdict;
      outcome.json = s->options.json;
      outcome.lines_to_stderr = s->lines_to_stderr;
      outcome.findings = *s->replacing;
    } else if (s->died != -1) {
      outcome = report_death(jobs->global, s);
    }
    jobs->first = (jobs->first + 1) % jobs->slot_room;
    --jobs->count;
    jobs->apply(jobs->context, s->name, &outcome);
    jobs->held -= slot_bytes(s);
    slot_end(s);
  }
  if (jobs->count > 0) print_frames(jobs->global, &jobs->slots[jobs->first]);
}

// Takes what a busy worker has sent.
void receive(struct jobs *jobs, jobs_worker *w) {
  jobs_slot *s = &jobs->slots[w->slot];
  if (s->room - s->size < 65536) {
    const std::size_t room = std::max<std::size_t>(s->room * 2, s->size + 65536);
    std::uint8_t *capture = static_cast<std::uint8_t *>(std::realloc(s->capture, room));
    if (capture == nullptr) invariant_failed("out of memory for a worker's output");
    s->capture = capture;
    jobs->held += room - s->room;
    s->room = room;
  }
  const ssize_t r = read(w->fd, s->capture + s->size, s->room - s->size);
  if (r < 0 && errno == EINTR) return;
  if (r <= 0) {
    // The worker has gone before the file's outcome came: the temporary
    // outputs it made for the file go too.  A temporary name that was
    // about to replace the file and is gone was renamed over it: the file
    // was replaced.
    close(w->fd);
    w->fd = -1;
    pids_remove(w->pid);
    struct stat st;
    if (s->replacing_name != nullptr && lstat(s->replacing_name, &st) != 0 && errno == ENOENT) s->replaced = 1;
    for (std::size_t at = 0; at < s->temps_size; at += std::strlen(s->temps + at) + 1) (void)unlink(s->temps + at);
    int status = 0;
    if (wait_for(w->pid, &status) < 0) status = 0;
    s->died = status;
    slot_done(jobs, s);
    w->slot = -1;
    return;
  }
  s->size += static_cast<std::size_t>(r);
  while (s->size - s->scanned >= FRAME_HEADER) {
    const std::uint8_t *frame = s->capture + s->scanned;
    const std::uint32_t length = frame_length(frame);
    if (s->size - s->scanned - FRAME_HEADER < length) break;
    switch (static_cast<frame_tag>(frame[0])) {
    case frame_tag::temp: {
      char *temps = static_cast<char *>(std::realloc(s->temps, s->temps_size + length + 1));
      if (temps == nullptr) invariant_failed("out of memory for a worker's temporary name");
      std::memcpy(temps + s->temps_size, frame + FRAME_HEADER, length);
      temps[s->temps_size + length] = '\0';
      s->temps = temps;
      s->temps_size += length + 1;
      jobs->held += length + 1;
      break;
    }
    case frame_tag::to_stdout:
      s->lines_to_stderr = 1;
      break;
    case frame_tag::replacing: {
      if (length <= sizeof *s->replacing) break;
      const std::size_t name_length = length - sizeof *s->replacing;
      std::free(s->replacing);
      std::free(s->replacing_name);
      s->replacing = static_cast<struct findings *>(std::malloc(sizeof *s->replacing));
      s->replacing_name = static_cast<char *>(std::malloc(name_length + 1));
      if (s->replacing == nullptr || s->replacing_name == nullptr) invariant_failed("out of memory for a worker's report");
      std::memcpy(s->replacing, frame + FRAME_HEADER, sizeof *s->replacing);
      std::memcpy(s->replacing_name, frame + FRAME_HEADER + sizeof *s->replacing, name_length);
      s->replacing_name[name_length] = '\0';
      break;
    }
    case frame_tag::outcome:
      if (length != sizeof s->outcome) break;
      std::memcpy(&s->outcome, frame + FRAME_HEADER, sizeof s->outcome);
      w->slot = -1; // idle: ready for the next file
      break;
    case frame_tag::out:
    case frame_tag::err:
      break;
    }
    s->scanned += FRAME_HEADER + length;
  }
  if (w->slot < 0) slot_done(jobs, s);
  if (w->slot < 0 || s == &jobs->slots[jobs->first]) retire(jobs);
}

// Waits until some busy worker has sent something, and takes it.
void pump(struct jobs *jobs) {
  pollfd fds[JOBS_MAX];
  jobs_worker *which[JOBS_MAX];
  nfds_t n = 0;
  for (jobs_worker &w : all_workers(jobs))
    if (w.fd >= 0 && w.slot >= 0) {
      fds[n] = pollfd{w.fd, POLLIN, 0};
      which[n++] = &w;
    }
  if (n == 0) return;
  if (poll(fds, n, -1) < 0) return; // interrupted: the caller looks again
  for (nfds_t i = 0; i < n; ++i)
    if (fds[i].revents != 0) receive(jobs, which[i]);
}

// Every file given so far printed and applied; the workers stay.
void drain(struct jobs *jobs) {
  for (;;) {
    retire(jobs);
    if (jobs->count == 0) return;
    pump(jobs);
  }
}

// An idle worker forked with the options as they stand now, forking one
// when there is none; null when the system refuses.
jobs_worker *idle_worker(struct jobs *jobs) {
  for (jobs_worker &w : all_workers(jobs))
    if (w.fd >= 0 && w.slot < 0 && w.epoch == jobs->epoch) return &w;
  // Workers of earlier options serve no more files; make room among them.
  // Fewer files are being processed than the limit, so one of them is idle.
  int live = live_workers(jobs);
  for (jobs_worker &w : all_workers(jobs)) {
    if (live < jobs->args.limit) break;
    if (w.fd >= 0 && w.slot < 0) {
      stop_worker(&w);
      --live;
    }
  }
  return start_worker(jobs);
}

// Twice the slots, the ones in use moved to the front in the order of the
// files; the workers' indices follow them.
void grow_slots(struct jobs *jobs) {
  const int room = 2 * jobs->slot_room;
  jobs_slot *slots = static_cast<jobs_slot *>(std::malloc(std::size_t(room) * sizeof *slots));
  if (slots == nullptr) invariant_failed("out of memory for the jobs");
  for (int k = 0; k < jobs->count; ++k) slots[k] = jobs->slots[(jobs->first + k) % jobs->slot_room];
  for (jobs_worker &w : all_workers(jobs))
    if (w.fd >= 0 && w.slot >= 0) w.slot = (w.slot - jobs->first + jobs->slot_room) % jobs->slot_room;
  std::free(jobs->slots);
  jobs->slots = slots;
  jobs->slot_room = room;
  jobs->first = 0;
}

void make_tables(struct jobs *jobs) {
  jobs->workers = static_cast<jobs_worker *>(std::calloc(JOBS_MAX, sizeof *jobs->workers));
  jobs->slot_room = 64;
  jobs->slots = static_cast<jobs_slot *>(std::calloc(std::size_t(jobs->slot_room), sizeof *jobs->slots));
  if (jobs->workers == nullptr || jobs->slots == nullptr) invariant_failed("out of memory for the jobs");
  for (jobs_worker &w : all_workers(jobs)) {
    w.fd = -1;
    w.slot = -1;
  }
}

void run_here(struct jobs *jobs, const char *name) {
  drain(jobs);
  const file_outcome outcome = jobs->task(jobs->context, name);
  jobs->apply(jobs->context, name, &outcome);
}

void list_failed(struct jobs *jobs, const char *what) {
  const int error = jobs->list.error;
  drain(jobs);
  progress_hide();
  std::fprintf(stderr, "%s: %s file list %s: %s\n", jobs->program, what, escaped_name(jobs->list.name).c_str(),
               std::strerror(error));
  jobs->global->status_code |= FILE_ERROR;
}

// The run's hooks (base/records.h), for the parent and its workers alike.
void hide_progress(void *) { progress_hide(); }

int temp_named(void *, const char *name) {
  const int slot = temps_register(name);
  worker_temp_made(name);
  return slot;
}

void temp_forgotten(void *, int slot) { temps_forget(slot); }

void output_is_stdout(void *) { worker_output_is_stdout(); }

void replacing(void *, const char *temp_name, const void *outcome, unsigned long size) {
  worker_replacing(temp_name, outcome, size);
}

} // namespace

void jobs_init(struct jobs *jobs, struct global *global, const char *program, jobs_task task, jobs_apply apply,
               void *context) {
  clear(jobs, sizeof *jobs);
  // The run's lines take the progress line away first; its outputs keep
  // their temporary names in the program's table and tell a worker's
  // parent of them and of an output that is standard output.
  global->hooks = {hide_progress, temp_named, temp_forgotten, output_is_stdout, replacing, nullptr};
  jobs->global = global;
  jobs->program = program;
  jobs->task = task;
  jobs->apply = apply;
  jobs->context = context;
  jobs_arguments_init(&jobs->args);
  jobs->epoch = 0;
  file_list_init(&jobs->list);
  jobs->input_log = nullptr;
  jobs->input_logged = 0;
  jobs->input_log_room = 0;
  // The tables are made for the first file given to a worker: a run with
  // one job never touches their pages.
  jobs->workers = nullptr;
  jobs->slots = nullptr;
  jobs->slot_room = 0;
  jobs->first = 0;
  jobs->count = 0;
  jobs->held = 0;
}

const char *jobs_list_next(struct jobs *jobs) {
  if (jobs->list.stream == nullptr)
    file_list_start(&jobs->list, jobs->args.list_name, jobs->args.null_names);
  const char *name = nullptr;
  switch (file_list_next(&jobs->list, &name)) {
  case list_read::name:
    break;
  case list_read::end:
    return nullptr;
  case list_read::cannot_open:
    list_failed(jobs, "cannot open");
    return nullptr;
  case list_read::cannot_read:
    list_failed(jobs, "cannot read");
    return nullptr;
  }
  {
    struct stat st;
    if (stat(name, &st) == 0) {
      if (!inputs_add_id(jobs->global, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino))) std::exit(UNEXPECTED_ERROR);
      if (jobs->input_logged == jobs->input_log_room) {
        const std::size_t room = jobs->input_log_room == 0 ? 64 : 2 * jobs->input_log_room;
        void *grown = std::realloc(jobs->input_log, room * sizeof *jobs->input_log);
        if (grown == nullptr) invariant_failed("out of memory for the inputs of a list");
        jobs->input_log = static_cast<input_id *>(grown);
        jobs->input_log_room = room;
      }
      jobs->input_log[jobs->input_logged++] = input_id{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    }
    return name;
  }
}

void jobs_changed(struct jobs *jobs) { ++jobs->epoch; }

void jobs_file(struct jobs *jobs, const char *name) {
  if (jobs->args.limit <= 1) {
    run_here(jobs, name);
    return;
  }
  if (jobs->workers == nullptr) make_tables(jobs);
  // At most limit files are processed at once.  Files that are done wait
  // for their turn to be printed holding only what they printed, as many
  // as JOBS_WAITING_BYTES allows, so that one slow file does not leave
  // every other worker idle behind it.  Past the bound the oldest file is
  // under way (a done one is printed at once), so waiting for it ends.
  while (jobs->held > JOBS_WAITING_BYTES || busy_workers(jobs) >= jobs->args.limit) {
    retire(jobs);
    if (jobs->held <= JOBS_WAITING_BYTES && busy_workers(jobs) < jobs->args.limit) break;
    pump(jobs);
  }
  // In place, a file already under way is replaced by its worker before it
  // is read again, as with one job: the later name waits for the earlier
  // to finish and then reads what it left.  The file is known by device
  // and inode, whatever name or link reaches it.
  input_id id = NO_FILE;
  struct stat st;
  if (jobs->global->options.in_place && stat(name, &st) == 0) id = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
  while (id.dev != NO_FILE.dev || id.ino != NO_FILE.ino) {
    bool under_way = false;
    for (int k = 0; k < jobs->count && !under_way; ++k) {
      const jobs_slot &other = jobs->slots[(jobs->first + k) % jobs->slot_room];
      under_way = !other.done && other.id.dev == id.dev && other.id.ino == id.ino;
    }
    if (!under_way) break;
    pump(jobs);
  }
  // A worker that died while idle is found out here and replaced.
  jobs_worker *w = nullptr;
  for (int attempt = 0; attempt < 3 && w == nullptr; ++attempt) {
    w = idle_worker(jobs);
    if (w == nullptr) break;
    std::size_t size;
    std::uint8_t *message =
        worker_request(name, jobs->input_log + w->inputs_sent, jobs->input_logged - w->inputs_sent, &size);
    const bool sent = send_all(w->fd, message, size);
    std::free(message);
    if (sent) {
      w->inputs_sent = jobs->input_logged;
    } else {
      stop_worker(w);
      w = nullptr;
    }
  }
  if (w == nullptr) {
    run_here(jobs, name);
    return;
  }

  if (jobs->count == jobs->slot_room) grow_slots(jobs);
  const int index = (jobs->first + jobs->count) % jobs->slot_room;
  jobs_slot *s = &jobs->slots[index];
  s->name = strdup(name);
  if (s->name == nullptr) invariant_failed("out of memory for a file name");
  s->capture = nullptr;
  s->temps = nullptr;
  s->temps_size = 0;
  s->size = s->room = s->scanned = s->printed = 0;
  s->done = 0;
  s->died = -1;
  s->lines_to_stderr = 0;
  s->replaced = 0;
  s->replacing = nullptr;
  s->replacing_name = nullptr;
  s->id = id;
  s->options = jobs->global->options;
  ++jobs->count;
  jobs->held += slot_bytes(s);
  w->slot = index;
}

void jobs_finish(struct jobs *jobs) {
  drain(jobs);
  for (jobs_worker &w : all_workers(jobs))
    if (w.fd >= 0) stop_worker(&w);
}

void jobs_end(struct jobs *jobs) {
  jobs_finish(jobs);
  file_list_end(&jobs->list);
  std::free(jobs->input_log);
  std::free(jobs->workers);
  std::free(jobs->slots);
  clear(jobs, sizeof *jobs);
}

void jobs_stop_workers() {
  const int saved = errno;
  for (const volatile pid_t &p : worker_pids) {
    if (p == 0) continue;
    (void)kill(p, SIGTERM);
    (void)kill(p, SIGCONT); // a stopped worker must get to its handler
  }
  for (const volatile pid_t &p : worker_pids) {
    const pid_t pid = p;
    if (pid == 0) continue;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

void jobs_fatal_signal(int sig) {
  jobs_stop_workers();
  temps_remove_all();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
