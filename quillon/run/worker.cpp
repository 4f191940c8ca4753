#include "run/worker.h"

#include "run/progress.h"
#include "run/temps.h"
#include "base/support.h"
#include "output/outputs.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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

// Standard output and standard error become two unbuffered streams that
// write into one buffer of frames, so the frames keep the order of the
// writes.  The buffer goes to the parent at the end of each file and
// whenever it is full.
struct capture {
  int fd;
  std::size_t used;
  std::size_t committed; // bytes of whole frames, what a crash may send
  std::size_t frame;     // offset of the open frame's header
  bool open;             // the last frame can take more bytes of its tag
  frame_tag tag;
  std::uint8_t buffer[65536];
};

capture worker_capture;
bool in_worker; // this process is a worker

// SIGTERM in a worker, from the parent or anyone: the temporary outputs
// go, then the signal takes its course.
void worker_terminated(int sig) {
  temps_remove_all();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void capture_flush(capture *c) {
  if (c->used > 0 && !send_all(c->fd, c->buffer, c->used)) _exit(1); // the parent has gone
  c->used = 0;
  c->committed = 0;
  c->open = false;
}

void capture_put(capture *c, frame_tag tag, const void *bytes, std::size_t n) {
  const char *data = static_cast<const char *>(bytes);
  while (n > 0) {
    if (!c->open || c->tag != tag || c->used == sizeof c->buffer) {
      if (sizeof c->buffer - c->used < FRAME_HEADER + 1) capture_flush(c);
      c->frame = c->used;
      c->tag = tag;
      c->open = true;
      c->buffer[c->used] = static_cast<std::uint8_t>(tag);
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
void capture_mark(capture *c, frame_tag tag) {
  if (sizeof c->buffer - c->used < FRAME_HEADER) capture_flush(c);
  c->buffer[c->used] = static_cast<std::uint8_t>(tag);
  put_length(c->buffer + c->used + 1, 0);
  c->used += FRAME_HEADER;
  c->committed = c->used;
  c->open = false;
}

// A crash in a worker: its temporary outputs go, what the file printed so
// far goes to the parent, which reports the death after it; then the
// signal takes its course.
void capture_crash(int sig) {
  temps_remove_all();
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

ssize_t capture_write(frame_tag tag, const char *data, std::size_t size) {
  capture_put(&worker_capture, tag, data, size);
  return static_cast<ssize_t>(size);
}

ssize_t capture_stdout(void *, const char *data, std::size_t size) { return capture_write(frame_tag::out, data, size); }
ssize_t capture_stderr(void *, const char *data, std::size_t size) { return capture_write(frame_tag::err, data, size); }

std::FILE *capture_stream(cookie_write_function_t *write) {
  cookie_io_functions_t io = {nullptr, write, nullptr, nullptr};
  std::FILE *stream = fopencookie(&worker_capture, "w", io);
  if (stream == nullptr) _exit(1);
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

} // namespace

std::uint32_t frame_length(const std::uint8_t *frame) { return get_length(frame + 1); }

bool send_all(int fd, const void *data, std::size_t n) {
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

std::uint8_t *worker_request(const char *name, const struct input_id *inputs, std::size_t count, std::size_t *size) {
  const std::size_t length = std::strlen(name);
  *size = 4 + length + 4 + 16 * count;
  std::uint8_t *message = static_cast<std::uint8_t *>(std::malloc(*size));
  if (message == nullptr) invariant_failed("out of memory for a file name");
  put_length(message, static_cast<std::uint32_t>(length));
  std::memcpy(message + 4, name, length);
  put_length(message + 4 + length, static_cast<std::uint32_t>(count));
  for (std::size_t k = 0; k < count; ++k) {
    put_64(message + 8 + length + 16 * k, inputs[k].dev);
    put_64(message + 8 + length + 16 * k + 8, inputs[k].ino);
  }
  return message;
}

void worker_main(int fd, struct global *global, jobs_task task, void *context) {
  in_worker = true;
  // The progress line belongs to the parent; here it is never drawn.
  progress_start(0);
  worker_capture.fd = fd;
  worker_capture.used = 0;
  worker_capture.committed = 0;
  worker_capture.open = false;
  stdout = capture_stream(capture_stdout);
  stderr = capture_stream(capture_stderr);
  global->out = stdout;
  global->err = stderr;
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
      if (!inputs_add_id(global, get_64(id), get_64(id + 8))) std::exit(UNEXPECTED_ERROR);
    }

    const file_outcome outcome = task(context, name);
    std::fflush(stdout);
    std::fflush(stderr);
    std::uint8_t record[sizeof outcome];
    std::memcpy(record, &outcome, sizeof outcome);
    // The outcome goes in one frame, which the parent takes only whole.
    if (sizeof worker_capture.buffer - worker_capture.used < FRAME_HEADER + sizeof record) capture_flush(&worker_capture);
    capture_put(&worker_capture, frame_tag::outcome, record, sizeof record);
    capture_flush(&worker_capture);
    std::free(name);
  }
}

void worker_temp_made(const char *name) {
  if (!in_worker) return;
  capture_put(&worker_capture, frame_tag::temp, name, std::strlen(name));
  capture_flush(&worker_capture);
}

void worker_replacing(const char *temp_name, const void *outcome, unsigned long size) {
  if (!in_worker) return;
  const std::size_t length = std::strlen(temp_name);
  // One frame, which the parent takes only whole.
  if (sizeof worker_capture.buffer - worker_capture.used < FRAME_HEADER + size + length) capture_flush(&worker_capture);
  worker_capture.open = false;
  std::uint8_t *message = static_cast<std::uint8_t *>(std::malloc(size + length));
  if (message == nullptr) return;
  std::memcpy(message, outcome, size);
  std::memcpy(message + size, temp_name, length);
  capture_put(&worker_capture, frame_tag::replacing, message, size + length);
  std::free(message);
  capture_flush(&worker_capture);
}

void worker_output_is_stdout() {
  if (!in_worker) return;
  capture_mark(&worker_capture, frame_tag::to_stdout);
  capture_flush(&worker_capture);
}
