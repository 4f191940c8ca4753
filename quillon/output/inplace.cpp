#include "output/inplace.h"

#include "output/tempfile.h"
#include "report/diagnostics.h"
#include "report/findings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The name the original is kept under: the file the links end at, with
// the suffix, so that it lies on the same filesystem and can be a link.
std::string kept_name(const struct file *file, const char *target) {
  return std::string(target) + file->global->options.in_place_suffix;
}

// "NAME: not replaced in place: WHY" on standard error and the reason for
// the verdict; WRITE_ERROR in the file when error is set.
void refuse(struct file *file, const char *name, const std::string &why, int err, bool error = true) {
  before_output(&file->global->hooks);
  emit_name(name, file->global->err);
  std::fprintf(file->global->err, ": not replaced in place: %s\n", why.c_str());
  if (error) {
    file->write_errno = err;
    file->status_code |= WRITE_ERROR;
  }
  findings_file_reason(file, ("not replaced in place: " + why).c_str(), 0);
}

// Reads up to n bytes at offset, retrying short reads; the count, or -1.
ssize_t read_full(int fd, unsigned char *buffer, std::size_t n, off_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, buffer + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

enum class compare_result : std::uint8_t { same, different, failed };

// The bytes of two open files, compared from their starts; failed, errno
// set, when either cannot be read.
compare_result compare_fds(int a, int b) {
  struct stat a_st, b_st;
  if (fstat(a, &a_st) != 0 || fstat(b, &b_st) != 0) return compare_result::failed;
  if (a_st.st_size != b_st.st_size) return compare_result::different;
  constexpr std::size_t BLOCK = 65536;
  unsigned char *a_block = static_cast<unsigned char *>(std::malloc(2 * BLOCK));
  if (a_block == nullptr) return compare_result::failed;
  unsigned char *b_block = a_block + BLOCK;
  compare_result result = compare_result::same;
  for (off_t at = 0;;) {
    const ssize_t na = read_full(a, a_block, BLOCK, at);
    const ssize_t nb = read_full(b, b_block, BLOCK, at);
    if (na < 0 || nb < 0) {
      result = compare_result::failed;
      break;
    }
    if (na != nb || std::memcmp(a_block, b_block, static_cast<std::size_t>(na)) != 0) {
      result = compare_result::different;
      break;
    }
    if (na == 0) break;
    at += na;
  }
  const int err = errno;
  std::free(a_block);
  errno = err;
  return result;
}

compare_result compare_fd_name(int fd, const char *name) {
  if (fd < 0) return compare_result::failed;
  const int other = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (other < 0) return compare_result::failed;
  const compare_result result = compare_fds(fd, other);
  const int err = errno;
  close(other);
  errno = err;
  return result;
}

compare_result compare_names(const char *a, const char *b) {
  const int fd = open(a, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  const compare_result result = compare_fd_name(fd, b);
  const int err = errno;
  if (fd >= 0) close(fd);
  errno = err;
  return result;
}

// A rename to a name that must be free, where the filesystem cannot be
// asked to check it: the check just before stands in.
bool rename_to_free_name(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st;
  if (lstat(to, &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return std::rename(from, to) == 0;
}

// A step of the replacement failed, errno that of the failure: the
// messages of a failed output, the reason and WRITE_ERROR.
void replace_failed(struct file *file, const char *what, int *status) {
  file->write_errno = errno;
  report_perror(file, what);
  emit_error(file, CODE_WRITE, "output write error");
  findings_file_reason(file, "output write error", file->write_errno);
  *status |= WRITE_ERROR;
}

// Extended attributes (user.*, and the ACLs, system.posix_acl_*) of the
// file named from go to the file open at fd, as far as the filesystem
// and the user's rights allow: a namespace the user may not set
// (trusted.*, security.*) or a filesystem without attributes is skipped.
void copy_xattrs(const char *from, int fd) {
  const ssize_t size = listxattr(from, nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<std::size_t>(size), '\0');
  const ssize_t got = listxattr(from, names.data(), names.size());
  if (got <= 0) return;
  names.resize(static_cast<std::size_t>(got));
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char *name = names.c_str() + at;
    const ssize_t length = getxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<std::size_t>(length));
    const ssize_t n = getxattr(from, name, value.data(), value.size());
    if (n < 0) continue;
    (void)fsetxattr(fd, name, value.data(), static_cast<std::size_t>(n), 0);
  }
}

// How the original was kept before the rename.
enum class kept_how : std::uint8_t { none, already, linked, copied };

// Link failures that mean the filesystem has no hard links (vfat, some
// network filesystems), not that this one cannot be made.
bool no_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EXDEV; }

// Where hard links cannot be made, the original is copied to the kept
// name: written to a temporary file beside it with the original's
// permissions, owner, attributes and times, synced, and renamed to the
// kept name only if that is still free.  The original keeps its name all
// along.  Call with signals held.
bool copy_original(const char *target, const std::string &kept, const struct run_hooks *hooks) {
  const int in = open(target, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st;
  char *name = nullptr;
  int slot = -1, unnamed = 0;
  const int fd = fstat(in, &st) == 0 ? temp_create(kept.c_str(), 0600, &name, &slot, &unnamed, hooks) : -1;
  bool ok = fd >= 0;
  constexpr std::size_t BLOCK = 65536;
  unsigned char *block = ok ? static_cast<unsigned char *>(std::malloc(BLOCK)) : nullptr;
  if (ok && block == nullptr) {
    errno = ENOMEM;
    ok = false;
  }
  if (ok) {
    for (off_t at = 0; ok;) {
      const ssize_t n = read_full(in, block, BLOCK, at);
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      for (ssize_t put = 0; ok && put < n;) {
        const ssize_t w = write(fd, block + put, static_cast<std::size_t>(n - put));
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) put += w;
      }
      at += n;
    }
    if (ok) {
      (void)fchown(fd, st.st_uid, st.st_gid);
      (void)fchmod(fd, st.st_mode & 07777);
      copy_xattrs(target, fd);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      (void)futimens(fd, times);
      ok = fsync(fd) == 0 && temp_link_in(fd, name, &slot, &unnamed, hooks) &&
           rename_to_free_name(name, kept.c_str());
    }
  }
  const int err = errno;
  std::free(block);
  if (fd >= 0) {
    if (!ok && !unnamed) (void)unlink(name);
    temp_forget(slot, hooks);
    close(fd);
  }
  std::free(name);
  close(in);
  errno = err;
  return ok;
}

} // namespace

bool in_place_refused(struct file *file, const char *name, const char *target) {
  // In a directory with the sticky bit (/tmp), only the owner of a file or
  // of the directory may rename over it; the original kept by a link there
  // could not be removed again.  Root may.
  const uid_t me = geteuid();
  if (me == 0) return false;
  std::string dir = target;
  const std::size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
  struct stat dir_st, st;
  if (stat(dir.c_str(), &dir_st) != 0 || (dir_st.st_mode & S_ISVTX) == 0 || stat(target, &st) != 0) return false;
  if (st.st_uid == me || dir_st.st_uid == me) return false;
  refuse(file, name, "its directory is sticky and the file is another user's", EPERM);
  return true;
}

void in_place_not_regular(struct file *file, const char *name) {
  refuse(file, name, "not a regular file", 0);
}

void in_place_failed(struct file *file, const char *name, const char *where, int err) {
  before_output(&file->global->hooks);
  emit_name(name, file->global->err);
  std::fprintf(file->global->err, ": not replaced in place: %s%s%s\n", where != nullptr ? where : "", where != nullptr ? ": " : "",
               std::strerror(err));
  findings_file_reason(file, where != nullptr ? (std::string("not replaced in place: ") + where).c_str()
                                              : "not replaced in place",
                       err);
}

void in_place_keep_owner(int fd, const char *target) {
  struct stat st;
  if (stat(target, &st) == 0) (void)fchown(fd, st.st_uid, st.st_gid);
}

void in_place_keep_attributes(int fd, const char *target) { copy_xattrs(target, fd); }

bool in_place_replace(struct file *file, int fd, int *status) {
  const char *target = file->output.rename_to;
  switch (compare_fd_name(fd, target)) {
  case compare_result::same:
    // Nothing to mend: the file keeps its bytes and its times, and its
    // verdict is that of a file checked without an output, whatever name
    // the original would have been kept under.
    if (file->findings != nullptr) file->findings->out_named = 0;
    return false;
  case compare_result::failed:
    replace_failed(file, file->output.out_name, status);
    return false;
  case compare_result::different:
    break;
  }

  const char *suffix = file->global->options.in_place_suffix;
  if (suffix == nullptr && findings_unproven(file->findings)) {
    // A chunk kept with a fresh CRC over data nothing vouches for: once
    // replaced, the mismatch that could prove a correction is gone.
    before_output(&file->global->hooks);
    emit_name(file->output.out_name, file->global->err);
    std::fputs(": not replaced in place: a bad CRC left unproven; --correct may restore the data, "
               "--in-place=SUFFIX replaces it and keeps the original\n",
               file->global->err);
    findings_file_reason(file, "not replaced in place: a bad CRC left unproven; try --correct or --in-place=SUFFIX", 0);
    if (file->findings != nullptr) {
      file->findings->out_named = 0;
      // The reason names --correct already.
      if (file->findings->hint == HINT_CRC) file->findings->hint = HINT_NONE;
    }
    return false;
  }

  struct temp_held held;
  temp_hold(&held);
  kept_how how = kept_how::none;
  std::string kept;
  bool ok = true;
  if (suffix != nullptr) {
    kept = kept_name(file, target);
    struct stat st;
    if (lstat(kept.c_str(), &st) == 0) {
      // A run that ended between keeping the original and replacing it
      // left the kept name holding the original's bytes: it is the
      // original kept, and this run finishes the replacement.  Any other
      // file of that name is not overwritten.
      if (S_ISREG(st.st_mode) && compare_names(target, kept.c_str()) == compare_result::same)
        how = kept_how::already;
      else
        ok = false;
    } else if (link(target, kept.c_str()) == 0) {
      how = kept_how::linked;
    } else if (errno != EEXIST && no_links(errno) && copy_original(target, kept, &file->global->hooks)) {
      how = kept_how::copied;
    } else if (errno != EEXIST) {
      replace_failed(file, kept.c_str(), status);
      temp_release(&held);
      return false;
    } else {
      ok = false;
    }
    if (!ok) {
      temp_release(&held);
      refuse(file, file->output.out_name, escaped_name(kept.c_str()) + " exists", EEXIST);
      *status |= WRITE_ERROR;
      return false;
    }
  }

  // Named only now, complete and synced, and told with what the file's
  // outcome is once it is replaced: a parallel run's parent must not lose
  // a replacement to a worker that dies after the rename.
  ok = temp_link_in(fd, file->output.temp_name, &file->output.temp_slot, &file->output.temp_unnamed, &file->global->hooks);
  if (ok && file->findings != nullptr) {
    struct findings *outcome = static_cast<struct findings *>(std::malloc(sizeof *outcome));
    if (outcome != nullptr) {
      *outcome = *file->findings;
      outcome->in_place = 1;
      outcome->status = *status;
      findings_output(outcome, file->output.out_name);
      temp_replacing(&file->global->hooks, file->output.temp_name, outcome, sizeof *outcome);
      std::free(outcome);
    }
  }
  if (ok) ok = temp_rename(file->output.temp_name, target);
  if (!ok) {
    const int err = errno;
    // Every name back as it was.
    if (how == kept_how::linked || how == kept_how::copied) (void)unlink(kept.c_str());
    temp_release(&held);
    errno = err;
    replace_failed(file, file->output.out_name, status);
    return false;
  }
  temp_forget(file->output.temp_slot, &file->global->hooks);
  file->output.temp_slot = -1;
  temp_release(&held);
  if (file->findings != nullptr) file->findings->in_place = 1;
  return true;
}
