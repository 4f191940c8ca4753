// A library the tests preload into the program to hold it at a chosen
// system call, or to make one fail, so that a signal can be sent at that
// very step.  Nothing is timed: the held call waits on a FIFO.
//
//   HOLD_AT=CALL[:N]   hold at the Nth call (1 by default) of CALL: before
//                      link, linkat, rename, renameat2, fsync, utimensat,
//                      an open that makes an unnamed file ("tmpfile") or a
//                      named temporary one ("named"); after mkstemp.
//   HOLD_FIFO=PATH     where the held call waits: it opens PATH for
//                      reading, which returns once the test opens it for
//                      writing (so the test knows the call is held), then
//                      reads until the test closes it.
//   HOLD_FAIL=CALL:ERR a call that fails with errno ERR (a number) every
//                      time: "link" for a filesystem without hard links,
//                      "tmpfile" for one without unnamed files, "rename".
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> calls[16];

int call_index(const char *call) {
  static const char *const names[] = {"link",  "linkat",  "rename", "renameat2", "fsync",
                                      "utimensat", "tmpfile", "named", "mkstemp"};
  for (int i = 0; i < static_cast<int>(sizeof names / sizeof names[0]); ++i)
    if (std::strcmp(names[i], call) == 0) return i;
  return 15;
}

// CALL[:REST] of an environment variable names this call.
bool names_call(const char *value, const char *call, const char **rest) {
  if (value == nullptr) return false;
  const std::size_t n = std::strlen(call);
  if (std::strncmp(value, call, n) != 0 || (value[n] != '\0' && value[n] != ':')) return false;
  *rest = value[n] == ':' ? value + n + 1 : nullptr;
  return true;
}

// Whether the call fails here, with errno set.
bool fails(const char *call) {
  const char *rest;
  if (!names_call(std::getenv("HOLD_FAIL"), call, &rest) || rest == nullptr) return false;
  errno = std::atoi(rest);
  return true;
}

void hold(const char *call) {
  const char *rest;
  if (!names_call(std::getenv("HOLD_AT"), call, &rest)) return;
  const int nth = rest != nullptr ? std::atoi(rest) : 1;
  if (++calls[call_index(call)] != nth) return;
  const char *fifo = std::getenv("HOLD_FIFO");
  if (fifo == nullptr) return;
  const int saved = errno;
  using open_fn = int (*)(const char *, int, ...);
  static const open_fn real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
  int fd;
  do fd = real_open(fifo, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    char byte;
    while (read(fd, &byte, 1) != 0 && errno == EINTR) {
    }
    close(fd);
  }
  errno = saved;
}

template <typename F> F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

bool is_temp_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return std::strncmp(slash != nullptr ? slash + 1 : path, ".quillon-", 9) == 0;
}

int open_with(const char *symbol, const char *path, int flags, mode_t mode) {
  using open_fn = int (*)(const char *, int, ...);
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    hold("tmpfile");
    if (fails("tmpfile")) return -1;
  } else if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && is_temp_name(path)) {
    hold("named");
  }
  return real<open_fn>(symbol)(path, flags, mode);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return open_with("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return open_with("open64", path, flags, mode);
}

int link(const char *from, const char *to) {
  hold("link");
  if (fails("link")) return -1;
  return real<int (*)(const char *, const char *)>("link")(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  hold("linkat");
  if (fails("linkat")) return -1;
  return real<int (*)(int, const char *, int, const char *, int)>("linkat")(from_dir, from, to_dir, to, flags);
}

int rename(const char *from, const char *to) {
  hold("rename");
  if (fails("rename")) return -1;
  return real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  hold("renameat2");
  if (fails("renameat2")) return -1;
  return real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(from_dir, from, to_dir, to, flags);
}

int fsync(int fd) {
  hold("fsync");
  return real<int (*)(int)>("fsync")(fd);
}

int utimensat(int dir, const char *path, const struct timespec times[2], int flags) {
  hold("utimensat");
  return real<int (*)(int, const char *, const struct timespec *, int)>("utimensat")(dir, path, times, flags);
}

int mkstemp(char *pattern) {
  const int fd = real<int (*)(char *)>("mkstemp")(pattern);
  hold("mkstemp");
  return fd;
}

int mkstemp64(char *pattern) {
  const int fd = real<int (*)(char *)>("mkstemp64")(pattern);
  hold("mkstemp");
  return fd;
}

} // extern "C"
