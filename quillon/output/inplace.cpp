#include "output/inplace.h"

#include "report/diagnostics.h"
#include "report/findings.h"
#include "base/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The name the original is kept under: the file the links end at, with
// the suffix, so that it lies on the same filesystem and can be a link.
std::string kept_name(const struct file *file, const char *target) {
  return std::string(target) + file->global->options.in_place_suffix;
}

// "NAME: not replaced in place: WHY", the reason for the verdict, and
// WRITE_ERROR in the file.
void refuse(struct file *file, const char *name, const std::string &why, int err) {
  progress_hide();
  emit_name(name, stderr);
  std::fprintf(stderr, ": not replaced in place: %s\n", why.c_str());
  file->write_errno = err;
  file->status_code |= WRITE_ERROR;
  findings_file_reason(file, ("not replaced in place: " + why).c_str(), 0);
}

// Reads up to n bytes, retrying short reads; the count, or -1.
ssize_t read_full(int fd, unsigned char *buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

enum class compare_result : std::uint8_t { same, different, failed };

// The bytes of the two files, compared; failed, errno set, when either
// cannot be read.
compare_result compare_files(const char *a_name, const char *b_name) {
  const int a = open(a_name, O_RDONLY | O_CLOEXEC);
  if (a < 0) return compare_result::failed;
  const int b = open(b_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (b < 0) {
    const int err = errno;
    close(a);
    errno = err;
    return compare_result::failed;
  }
  compare_result result = compare_result::same;
  struct stat a_st, b_st;
  if (fstat(a, &a_st) != 0 || fstat(b, &b_st) != 0) {
    result = compare_result::failed;
  } else if (a_st.st_size != b_st.st_size) {
    result = compare_result::different;
  } else {
    static unsigned char a_block[65536], b_block[65536];
    for (;;) {
      const ssize_t na = read_full(a, a_block, sizeof a_block);
      const ssize_t nb = read_full(b, b_block, sizeof b_block);
      if (na < 0 || nb < 0) {
        result = compare_result::failed;
        break;
      }
      if (na != nb || std::memcmp(a_block, b_block, static_cast<std::size_t>(na)) != 0) {
        result = compare_result::different;
        break;
      }
      if (na == 0) break;
    }
  }
  const int err = errno;
  close(a);
  close(b);
  errno = err;
  return result;
}

// A step of the replacement failed, errno that of the failure: the
// messages of a failed output, the reason and WRITE_ERROR.
void replace_failed(struct file *file, const char *what, int *status) {
  file->write_errno = errno;
  report_perror(what);
  emit_error(file, CODE_WRITE, "output write error");
  findings_file_reason(file, "output write error", file->write_errno);
  *status |= WRITE_ERROR;
}

// How the original was kept before the rename.
enum class kept_how : std::uint8_t { none, linked, moved };

} // namespace

bool in_place_refused(struct file *file, const char *name, const char *target) {
  if (file->global->options.in_place_suffix == nullptr) return false;
  const std::string kept = kept_name(file, target);
  struct stat st;
  if (lstat(kept.c_str(), &st) != 0) return false;
  refuse(file, name, escaped_name(kept.c_str()) + " exists", EEXIST);
  return true;
}

void in_place_not_regular(struct file *file, const char *name) {
  refuse(file, name, "not a regular file", 0);
}

void in_place_failed(struct file *file, const char *name, const char *where, int err) {
  progress_hide();
  emit_name(name, stderr);
  std::fprintf(stderr, ": not replaced in place: %s%s%s\n", where != nullptr ? where : "", where != nullptr ? ": " : "",
               std::strerror(err));
  findings_file_reason(file, where != nullptr ? (std::string("not replaced in place: ") + where).c_str()
                                              : "not replaced in place",
                       err);
}

void in_place_keep_owner(int fd, const char *target) {
  struct stat st;
  if (stat(target, &st) == 0) (void)fchown(fd, st.st_uid, st.st_gid);
}

bool in_place_replace(struct file *file, int *status) {
  const char *target = file->rename_to;
  switch (compare_files(file->temp_name, target)) {
  case compare_result::same:
    // Nothing to mend: the file keeps its bytes and its times, and its
    // verdict is that of a file checked without an output.
    if (file->findings != nullptr) file->findings->out_named = 0;
    return false;
  case compare_result::failed:
    replace_failed(file, file->out_name, status);
    return false;
  case compare_result::different:
    break;
  }

  // The original's times go to its replacement: what changed is its
  // repair, not its content's age.
  struct stat st;
  if (stat(target, &st) == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)utimensat(AT_FDCWD, file->temp_name, times, 0);
  }

  kept_how how = kept_how::none;
  std::string kept;
  if (file->global->options.in_place_suffix != nullptr) {
    kept = kept_name(file, target);
    // A hard link keeps the original under both names until the rename;
    // where links cannot be made, a rename that replaces nothing moves it.
    if (link(target, kept.c_str()) == 0) {
      how = kept_how::linked;
    } else if (errno != EEXIST && renameat2(AT_FDCWD, target, AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
      how = kept_how::moved;
    } else if (errno == EEXIST) {
      refuse(file, file->out_name, escaped_name(kept.c_str()) + " exists", EEXIST);
      *status |= WRITE_ERROR;
      return false;
    } else {
      replace_failed(file, kept.c_str(), status);
      return false;
    }
  }

  if (std::rename(file->temp_name, target) != 0) {
    const int err = errno;
    // Every name back as it was.
    if (how == kept_how::linked) (void)unlink(kept.c_str());
    if (how == kept_how::moved) (void)renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, target, RENAME_NOREPLACE);
    errno = err;
    replace_failed(file, file->out_name, status);
    return false;
  }
  if (file->findings != nullptr) file->findings->in_place = 1;
  return true;
}
