#include "run/jobs.h"

#include "report/diagnostics.h"
#include "base/progress.h"
#include "decode/harness.h"
#include "run/options.h"
#include "output/outputs.h"
#include "base/support.h"
#include "report/verdict.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A worker's messages to the parent are frames: a tag byte, a 32-bit
// little-endian length and that many bytes.  Standard output and standard
// error of one file come as frames in the order they were written, and the
// file's outcome comes last.  The parent's messages to a worker are file
// names, each a 32-bit length and the name's bytes, then a 32-bit count of
// inputs read from lists since the worker last heard, each as 64-bit device
// and inode.
constexpr std::uint8_t FRAME_OUT = 1;
constexpr std::uint8_t FRAME_ERR = 2;
constexpr std::uint8_t FRAME_OUTCOME = 3;
constexpr std::uint8_t FRAME_TEMP = 4;   // the name of a temporary output just made
constexpr std::uint8_t FRAME_STDOUT = 5; // the file's output is standard output: no bytes
constexpr std::size_t FRAME_HEADER = 5;

void put_64(std::uint8_t *p, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

std::uint64_t get_64(const std::uint8_t *p) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= std::uint64_t(p[i]) << (8 * i);
  return n;
}

void put_length(std::uint8_t *p, std::uint32_t n) {
  p[0] = static_cast<std::uint8_t>(n);
  p[1] = static_cast<std::uint8_t>(n >> 8);
  p[2] = static_cast<std::uint8_t>(n >> 16);
  p[3] = static_cast<std::uint8_t>(n >> 24);
}

std::uint32_t get_length(const std::uint8_t *p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Writes all of it; false when the other end has gone.  The parent's
// writes must not raise SIGPIPE, so sockets are written with send.
bool write_all(int fd, const void *data, std::size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes; false at the end of the stream or on an error.
bool read_all(int fd, void *data, std::size_t n) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

pid_t wait_for(pid_t pid, int *status) {
  pid_t r;
  do r = waitpid(pid, status, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

// ---------------------------------------------------------------------------
// The worker side: standard output and standard error become two unbuffered
// streams that write into one buffer of frames, so the frames keep the order
// of the writes.  The buffer goes to the parent at the end of each file and
// whenever it is full; a worker that crashes sends what it holds from its
// signal handler before it dies.

struct capture {
  int fd;
  std::size_t used;
  std::size_t committed; // bytes of whole frames, what a crash may send
  std::size_t frame;     // offset of the open frame's header
  bool open;             // the last frame can take more bytes of its tag
  std::uint8_t tag;
  std::uint8_t buffer[65536];
};

capture worker_capture;
bool in_worker; // this process is a worker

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

// SIGTERM in a worker, from the parent or anyone: the temporary outputs
// go, then the signal takes its course.
void worker_terminated(int sig) {
  outputs_remove_temps();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void capture_flush(capture *c) {
  if (c->used > 0 && !write_all(c->fd, c->buffer, c->used)) _exit(1); // the parent has gone
  c->used = 0;
  c->committed = 0;
  c->open = false;
}

void capture_put(capture *c, std::uint8_t tag, const void *bytes, std::size_t n) {
  const char *data = static_cast<const char *>(bytes);
  while (n > 0) {
    if (!c->open || c->tag != tag || c->used == sizeof c->buffer) {
      if (sizeof c->buffer - c->used < FRAME_HEADER + 1) capture_flush(c);
      c->frame = c->used;
      c->tag = tag;
      c->open = true;
      c->buffer[c->used] = tag;
      put_length(c->buffer + c->used + 1, 0);
      c->used += FRAME_HEADER;
    }
    const std::size_t take = std::min(n, sizeof c->buffer - c->used);
    std::memcpy(c->buffer + c->used, data, take);
    c->used += take;
    data += take;
    n -= take;
    std::uint8_t *length = c->buffer + c->frame + 1;
    put_length(length, get_length(length) + static_cast<std::uint32_t>(take));
    c->committed = c->used;
  }
}

// A frame with no bytes, a fact for the parent.
void capture_mark(capture *c, std::uint8_t tag) {
  if (sizeof c->buffer - c->used < FRAME_HEADER) capture_flush(c);
  c->buffer[c->used] = tag;
  put_length(c->buffer + c->used + 1, 0);
  c->used += FRAME_HEADER;
  c->committed = c->used;
  c->open = false;
}

// A crash in a worker: what the file printed so far goes to the parent,
// which reports the death after it; then the signal takes its course.
void capture_crash(int sig) {
  capture *c = &worker_capture;
  const std::uint8_t *p = c->buffer;
  std::size_t n = c->committed;
  while (n > 0) {
    const ssize_t w = send(c->fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) break;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

ssize_t capture_write(std::uint8_t tag, const char *data, std::size_t size) {
  capture_put(&worker_capture, tag, data, size);
  return static_cast<ssize_t>(size);
}

ssize_t capture_stdout(void *, const char *data, std::size_t size) { return capture_write(FRAME_OUT, data, size); }
ssize_t capture_stderr(void *, const char *data, std::size_t size) { return capture_write(FRAME_ERR, data, size); }

std::FILE *capture_stream(cookie_write_function_t *write) {
  cookie_io_functions_t io = {nullptr, write, nullptr, nullptr};
  std::FILE *stream = fopencookie(&worker_capture, "w", io);
  if (stream == nullptr) _exit(1);
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

// The life of a worker: a file name at a time from the parent, until the
// parent closes the socket.  It never returns, and leaves by _exit: the
// parent's standard streams, copied by fork with whatever they held, must
// never be flushed here.
[[noreturn]] void worker_main(struct jobs *jobs, int fd) {
  // The progress line belongs to the parent; here it is never drawn.
  progress_start(0);
  worker_capture.fd = fd;
  worker_capture.used = 0;
  worker_capture.committed = 0;
  worker_capture.open = false;
  stdout = capture_stream(capture_stdout);
  stderr = capture_stream(capture_stderr);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, capture_crash);
  // The parent ends its workers with SIGTERM, even where the run ignores it.
  std::signal(SIGTERM, worker_terminated);

  for (;;) {
    std::uint8_t header[4];
    if (!read_all(fd, header, sizeof header)) _exit(0);
    const std::uint32_t length = get_length(header);
    char *name = static_cast<char *>(std::malloc(std::size_t(length) + 1));
    if (name == nullptr || !read_all(fd, name, length)) _exit(1);
    name[length] = '\0';
    std::uint8_t count[4];
    if (!read_all(fd, count, sizeof count)) _exit(1);
    for (std::uint32_t n = get_length(count); n > 0; --n) {
      std::uint8_t id[16];
      if (!read_all(fd, id, sizeof id)) _exit(1);
      inputs_add_id(jobs->global, get_64(id), get_64(id + 8));
    }

    const file_outcome outcome = jobs->task(jobs->context, name);
    std::fflush(stdout);
    std::fflush(stderr);
    std::uint8_t record[sizeof outcome];
    std::memcpy(record, &outcome, sizeof outcome);
    capture_put(&worker_capture, FRAME_OUTCOME, record, sizeof record);
    capture_flush(&worker_capture);
    std::free(name);
  }
}

// ---------------------------------------------------------------------------
// The parent side.

// --jobs=N: decimal digits only; 0 is one job per online processor.
bool jobs_value(const char *text, int *limit) {
  if (*text == '\0') return false;
  long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (value < JOBS_MAX) value = value * 10 + (*p - '0');
  }
  if (value == 0) value = sysconf(_SC_NPROCESSORS_ONLN);
  *limit = static_cast<int>(std::clamp(value, 1L, static_cast<long>(JOBS_MAX)));
  return true;
}

bool starts_with(const char *arg, const char *prefix) { return std::strncmp(arg, prefix, std::strlen(prefix)) == 0; }

int live_workers(const struct jobs *jobs) {
  int live = 0;
  for (const jobs_worker &w : jobs->workers) live += w.fd >= 0;
  return live;
}

int busy_workers(const struct jobs *jobs) {
  int busy = 0;
  for (const jobs_worker &w : jobs->workers) busy += w.fd >= 0 && w.slot >= 0;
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
  for (jobs_worker &entry : jobs->workers)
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
    in_worker = true;
    for (volatile pid_t &p : worker_pids) p = 0; // the parent's workers are not this one's
    // A parent that dies without its handler (SIGKILL) ends the worker too.
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(ends[0]);
    // Other workers must see their end of file when the parent closes its
    // end, so no copy of those sockets may stay open here.
    for (jobs_worker &other : jobs->workers)
      if (other.fd >= 0) close(other.fd);
    worker_main(jobs, ends[1]);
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
    const std::uint32_t length = get_length(frame + 1);
    if (frame[0] == FRAME_OUT || frame[0] == FRAME_ERR) progress_hide();
    if (frame[0] == FRAME_OUT) {
      std::fwrite(frame + FRAME_HEADER, 1, length, stdout);
      std::fflush(stdout);
      stdout_check(global, errno);
    } else if (frame[0] == FRAME_ERR) {
      std::fwrite(frame + FRAME_HEADER, 1, length, stderr);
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
  file_outcome outcome;
  outcome.status = UNEXPECTED_ERROR | FILE_ERROR;
  outcome.processed = 1;
  outcome.verdict = s->options.verdict;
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
  file.type = 0; // nothing is known of where it was: HEAD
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

void slot_end(jobs_slot *s) {
  std::free(s->name);
  std::free(s->capture);
  std::free(s->temps);
  s->name = nullptr;
  s->capture = nullptr;
  s->temps = nullptr;
}

// Prints and applies every finished file at the front of the queue, then
// what the new front has printed so far.
void retire(struct jobs *jobs) {
  while (jobs->count > 0 && jobs->slots[jobs->first].done) {
    jobs_slot *s = &jobs->slots[jobs->first];
    print_frames(jobs->global, s);
    const file_outcome outcome = s->died != -1 ? report_death(jobs->global, s) : s->outcome;
    jobs->first = (jobs->first + 1) % JOBS_MAX;
    --jobs->count;
    jobs->apply(jobs->context, s->name, &outcome);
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
    s->room = room;
  }
  const ssize_t r = read(w->fd, s->capture + s->size, s->room - s->size);
  if (r < 0 && errno == EINTR) return;
  if (r <= 0) {
    // The worker has gone before the file's outcome came: the temporary
    // outputs it made for the file go too.
    close(w->fd);
    w->fd = -1;
    pids_remove(w->pid);
    for (std::size_t at = 0; at < s->temps_size; at += std::strlen(s->temps + at) + 1) (void)unlink(s->temps + at);
    int status = 0;
    if (wait_for(w->pid, &status) < 0) status = 0;
    s->died = status;
    s->done = 1;
    w->slot = -1;
    return;
  }
  s->size += static_cast<std::size_t>(r);
  while (s->size - s->scanned >= FRAME_HEADER) {
    const std::uint8_t *frame = s->capture + s->scanned;
    const std::uint32_t length = get_length(frame + 1);
    if (s->size - s->scanned - FRAME_HEADER < length) break;
    if (frame[0] == FRAME_TEMP) {
      char *temps = static_cast<char *>(std::realloc(s->temps, s->temps_size + length + 1));
      if (temps == nullptr) invariant_failed("out of memory for a worker's temporary name");
      std::memcpy(temps + s->temps_size, frame + FRAME_HEADER, length);
      temps[s->temps_size + length] = '\0';
      s->temps = temps;
      s->temps_size += length + 1;
    } else if (frame[0] == FRAME_STDOUT) {
      s->lines_to_stderr = 1;
    } else if (frame[0] == FRAME_OUTCOME && length == sizeof s->outcome) {
      std::memcpy(&s->outcome, frame + FRAME_HEADER, sizeof s->outcome);
      s->done = 1;
      w->slot = -1; // idle: ready for the next file
    }
    s->scanned += FRAME_HEADER + length;
  }
  if (w->slot < 0 || s == &jobs->slots[jobs->first]) retire(jobs);
}

// Waits until some busy worker has sent something, and takes it.
void pump(struct jobs *jobs) {
  pollfd fds[JOBS_MAX];
  jobs_worker *which[JOBS_MAX];
  nfds_t n = 0;
  for (jobs_worker &w : jobs->workers)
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
  for (jobs_worker &w : jobs->workers)
    if (w.fd >= 0 && w.slot < 0 && w.epoch == jobs->epoch) return &w;
  // Workers of earlier options serve no more files; make room among them.
  // Fewer files are being processed than the limit, so one of them is idle.
  int live = live_workers(jobs);
  for (jobs_worker &w : jobs->workers) {
    if (live < jobs->limit) break;
    if (w.fd >= 0 && w.slot < 0) {
      stop_worker(&w);
      --live;
    }
  }
  return start_worker(jobs);
}

void run_here(struct jobs *jobs, const char *name) {
  drain(jobs);
  const file_outcome outcome = jobs->task(jobs->context, name);
  jobs->apply(jobs->context, name, &outcome);
}

void list_failed(struct jobs *jobs, const char *what) {
  const int error = errno;
  drain(jobs);
  progress_hide();
  std::fprintf(stderr, "%s: %s file list %s: %s\n", jobs->program, what, escaped_name(jobs->list_name).c_str(),
               std::strerror(error));
  jobs->global->status_code |= FILE_ERROR;
}

} // namespace

void jobs_init(struct jobs *jobs, struct global *global, const char *program, jobs_task task, jobs_apply apply,
               void *context) {
  clear(jobs, sizeof *jobs);
  // The outputs tell a worker's parent of its temporary files and of an
  // output that is standard output, and a signal that ends the run ends
  // the workers first.
  outputs_set_hooks({jobs_temp_made, jobs_output_is_stdout, jobs_stop_workers});
  jobs->global = global;
  jobs->program = program;
  jobs->task = task;
  jobs->apply = apply;
  jobs->context = context;
  jobs->limit = 1;
  jobs->null_names = 0;
  jobs->lists = 0;
  jobs->epoch = 0;
  jobs->list_name = nullptr;
  jobs->list = nullptr;
  jobs->list_open = 0;
  jobs->line = nullptr;
  jobs->line_room = 0;
  jobs->input_log = nullptr;
  jobs->input_logged = 0;
  jobs->input_log_room = 0;
  for (jobs_worker &w : jobs->workers) {
    w.fd = -1;
    w.slot = -1;
  }
  for (jobs_slot &s : jobs->slots) {
    s.name = nullptr;
    s.capture = nullptr;
    s.temps = nullptr;
  }
  jobs->first = 0;
  jobs->count = 0;
}

int jobs_argument(struct jobs *jobs, int argc, char **argv, int *index) {
  const char *arg = argv[*index];
  if (starts_with(arg, "--jobs=")) {
    if (!jobs_value(arg + 7, &jobs->limit)) return ARG_BAD_VALUE;
  } else if (std::strcmp(arg, "-j") == 0) {
    if (*index + 1 >= argc || !jobs_value(argv[*index + 1], &jobs->limit)) return ARG_BAD_VALUE;
    ++*index;
  } else if (starts_with(arg, "-j")) {
    if (!jobs_value(arg + 2, &jobs->limit)) return ARG_BAD_VALUE;
  } else if (std::strcmp(arg, "--null") == 0) {
    jobs->null_names = 1;
  } else if (starts_with(arg, "--files-from=")) {
    if (arg[13] == '\0') return ARG_BAD_VALUE;
    jobs->list_name = arg + 13;
    jobs->list_open = 0;
    ++jobs->lists;
    return ARG_LIST;
  } else {
    return ARG_FILE;
  }
  return ARG_OPTION;
}

const char *jobs_list_next(struct jobs *jobs) {
  if (jobs->list_open == 0) {
    if (std::strcmp(jobs->list_name, "-") == 0) {
      jobs->list = stdin;
    } else {
      jobs->list = std::fopen(jobs->list_name, "r");
      if (jobs->list == nullptr) {
        list_failed(jobs, "cannot open");
        return nullptr;
      }
    }
    jobs->list_open = 1;
  }
  const int delimiter = jobs->null_names ? '\0' : '\n';
  for (;;) {
    errno = 0;
    ssize_t n = getdelim(&jobs->line, &jobs->line_room, delimiter, jobs->list);
    if (n < 0) {
      if (std::ferror(jobs->list)) list_failed(jobs, "cannot read");
      if (jobs->list != stdin) std::fclose(jobs->list);
      jobs->list = nullptr;
      jobs->list_open = 0;
      return nullptr;
    }
    if (n > 0 && jobs->line[n - 1] == delimiter) jobs->line[--n] = '\0';
    // An empty name names no file: blank lines and a doubled separator.
    if (n == 0) continue;
    struct stat st;
    if (stat(jobs->line, &st) == 0) {
      inputs_add_id(jobs->global, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino));
      if (jobs->input_logged == jobs->input_log_room) {
        const std::size_t room = jobs->input_log_room == 0 ? 64 : 2 * jobs->input_log_room;
        void *grown = std::realloc(jobs->input_log, room * sizeof *jobs->input_log);
        if (grown == nullptr) invariant_failed("out of memory for the inputs of a list");
        jobs->input_log = static_cast<input_id *>(grown);
        jobs->input_log_room = room;
      }
      jobs->input_log[jobs->input_logged++] = input_id{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
    }
    return jobs->line;
  }
}

void jobs_changed(struct jobs *jobs) { ++jobs->epoch; }

void jobs_file(struct jobs *jobs, const char *name) {
  if (jobs->limit <= 1) {
    run_here(jobs, name);
    return;
  }
  // At most limit files are processed at once. Files that are done wait
  // for their turn to be printed holding only what they printed, up to four
  // times the limit of them, so that one slow file does not leave every
  // other worker idle behind it.
  const int queue_max = std::min(JOBS_MAX, 4 * jobs->limit);
  while (jobs->count >= queue_max || busy_workers(jobs) >= jobs->limit) {
    retire(jobs);
    if (jobs->count < queue_max && busy_workers(jobs) < jobs->limit) break;
    pump(jobs);
  }
  // A worker that died while idle is found out here and replaced.
  const std::size_t length = std::strlen(name);
  jobs_worker *w = nullptr;
  for (int attempt = 0; attempt < 3 && w == nullptr; ++attempt) {
    w = idle_worker(jobs);
    if (w == nullptr) break;
    const std::size_t news = jobs->input_logged - w->inputs_sent;
    const std::size_t size = 4 + length + 4 + 16 * news;
    std::uint8_t *message = static_cast<std::uint8_t *>(std::malloc(size));
    if (message == nullptr) invariant_failed("out of memory for a file name");
    put_length(message, static_cast<std::uint32_t>(length));
    std::memcpy(message + 4, name, length);
    put_length(message + 4 + length, static_cast<std::uint32_t>(news));
    for (std::size_t k = 0; k < news; ++k) {
      const input_id &id = jobs->input_log[w->inputs_sent + k];
      put_64(message + 8 + length + 16 * k, id.dev);
      put_64(message + 8 + length + 16 * k + 8, id.ino);
    }
    const bool sent = write_all(w->fd, message, size);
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

  const int index = (jobs->first + jobs->count) % JOBS_MAX;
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
  s->options = jobs->global->options;
  ++jobs->count;
  w->slot = index;
}

void jobs_finish(struct jobs *jobs) {
  drain(jobs);
  for (jobs_worker &w : jobs->workers)
    if (w.fd >= 0) stop_worker(&w);
}

void jobs_end(struct jobs *jobs) {
  jobs_finish(jobs);
  if (jobs->list != nullptr && jobs->list != stdin) std::fclose(jobs->list);
  std::free(jobs->line);
  std::free(jobs->input_log);
  clear(jobs, sizeof *jobs);
}

void jobs_temp_made(const char *name) {
  if (!in_worker) return;
  capture_put(&worker_capture, FRAME_TEMP, name, std::strlen(name));
  capture_flush(&worker_capture);
}

void jobs_output_is_stdout() {
  if (!in_worker) return;
  capture_mark(&worker_capture, FRAME_STDOUT);
  capture_flush(&worker_capture);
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
