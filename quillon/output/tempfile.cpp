#include "output/tempfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name's slot from the run's hook, -1 without one.
int temp_named(const struct run_hooks *hooks, const char *name) {
  return hooks->temp_named != nullptr ? hooks->temp_named(hooks->opaque, name) : -1;
}

// The directory part of path, with its '/', or "" for the working one.
std::string dir_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? std::string(path, static_cast<std::size_t>(slash - path) + 1) : std::string();
}

constexpr char pattern[] = ".quillon-XXXXXX";
constexpr char name_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A fresh name beside target: its directory and the pattern with its X
// replaced by random letters and digits.
char *fresh_name(const std::string &dir) {
  char *name = static_cast<char *>(std::malloc(dir.size() + sizeof pattern));
  if (name == nullptr) return nullptr;
  std::memcpy(name, dir.data(), dir.size());
  std::memcpy(name + dir.size(), pattern, sizeof pattern);
  unsigned char random[6];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without the generator, the process id and the clock make names that
    // O_EXCL still keeps apart.
    const unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761UL ^ static_cast<unsigned long>(clock());
    for (std::size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(seed >> (5 * i));
  }
  char *x = name + dir.size() + sizeof pattern - 7;
  for (std::size_t i = 0; i < 6; ++i) x[i] = name_chars[random[i] % (sizeof name_chars - 1)];
  return name;
}

// An unnamed file is named through its /proc/self/fd link, which needs no
// privilege; without /proc the directory gets named files only.
bool can_link_unnamed() { return access("/proc/self/fd", X_OK) == 0; }

} // namespace

void temp_forget(int slot, const struct run_hooks *hooks) {
  if (slot >= 0 && hooks->temp_forgotten != nullptr) hooks->temp_forgotten(hooks->opaque, slot);
}

void temp_hold(struct temp_held *held) {
  sigset_t all;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, fault);
  sigprocmask(SIG_BLOCK, &all, &held->old);
}

void temp_release(const struct temp_held *held) { sigprocmask(SIG_SETMASK, &held->old, nullptr); }

int temp_create(const char *target, mode_t mode, char **name, int *slot, int *unnamed, const struct run_hooks *hooks) {
  const std::string dir = dir_of(target);
  *name = nullptr;
  *slot = -1;
  *unnamed = 0;
  if (can_link_unnamed()) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      *name = fresh_name(dir);
      if (*name == nullptr) {
        close(fd);
        errno = ENOMEM;
        return -1;
      }
      *unnamed = 1;
      return fd;
    }
    // Filesystems without unnamed files say so in several ways; any other
    // failure is the directory's, and a named file meets it too.
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    char *candidate = fresh_name(dir);
    if (candidate == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    struct temp_held held;
    temp_hold(&held);
    const int at = temp_named(hooks, candidate);
    const int fd = open(candidate, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    const int err = errno;
    if (fd < 0) temp_forget(at, hooks);
    temp_release(&held);
    if (fd >= 0) {
      *name = candidate;
      *slot = at;
      return fd;
    }
    std::free(candidate);
    if (err != EEXIST) {
      errno = err;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

bool temp_link_in(int fd, char *name, int *slot, int *unnamed, const struct run_hooks *hooks) {
  if (!*unnamed) return true;
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  *slot = temp_named(hooks, name);
  if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) {
    const int err = errno;
    temp_forget(*slot, hooks);
    *slot = -1;
    errno = err;
    return false;
  }
  *unnamed = 0;
  return true;
}

void temp_replacing(const struct run_hooks *hooks, const char *temp_name, const void *outcome, unsigned long size) {
  if (hooks->replacing != nullptr) hooks->replacing(hooks->opaque, temp_name, outcome, size);
}

void temp_sync_dir(const char *path) {
  const std::string dir = dir_of(path);
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

bool temp_rename(const char *from, const char *to) {
  if (std::rename(from, to) != 0) return false;
  temp_sync_dir(to);
  return true;
}
