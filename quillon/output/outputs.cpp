#include "output/outputs.h"

#include "output/inplace.h"
#include "output/tempfile.h"
#include "report/diagnostics.h"
#include "report/findings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The input and output name the same file when both exist and share device
// and inode; opening the output would then empty the input before it is read.
bool same_file(std::FILE *input, const char *out_name) {
  struct stat in_st, out_st;
  if (input == nullptr || fstat(fileno(input), &in_st) != 0 || stat(out_name, &out_st) != 0) return false;
  return in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

} // namespace

// Makes the directories of the output name from mkdir_from on (those below
// the prefix), as mkdir -p makes them: existing ones are fine.  False, with
// the failure reported, when one cannot be made.
bool make_out_dirs(struct file *file) {
  const char *name = file->output.out_name;
  const std::size_t length = std::strlen(name);
  if (file->output.mkdir_from == NO_MKDIR || file->output.mkdir_from >= length || length > OUT_NAME_MAX) return true;
  char path[OUT_NAME_MAX + 1];
  std::memcpy(path, name, length + 1);
  for (std::size_t i = file->output.mkdir_from; i < length; ++i) {
    if (path[i] != '/' || i == 0 || path[i - 1] == '/') continue;
    path[i] = '\0';
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
      file->write_errno = errno;
      file->status_code |= WRITE_ERROR;
      report_perror(file, path);
      findings_file_reason(file, "cannot make the output's directory", file->write_errno);
      return false;
    }
    path[i] = '/';
  }
  return true;
}

namespace {

// The inputs of the run are a hash set by device and inode: open addressing
// in a table whose size is a power of two, at most half full, so that a run
// over a long list of names costs a step per name.  An id of all ones marks
// a free place; no file has it (stat never gives that device number).
constexpr input_id NO_INPUT = {~std::uint64_t{0}, ~std::uint64_t{0}};

bool same_id(const input_id &a, const input_id &b) { return a.dev == b.dev && a.ino == b.ino; }

// The place of id in the table, or the free place where it would go.
std::size_t inputs_find(const input_id *table, std::size_t room, const input_id &id) {
  std::uint64_t h = (id.dev * 0x9E3779B97F4A7C15U) ^ id.ino;
  h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9U;
  h ^= h >> 29;
  const std::size_t mask = room - 1;
  std::size_t at = static_cast<std::size_t>(h) & mask;
  while (!same_id(table[at], NO_INPUT) && !same_id(table[at], id)) at = (at + 1) & mask;
  return at;
}

// The output name names an input of the run, given anywhere on the command
// line: replacing it would destroy a file before or after it is checked.
bool names_an_input(const struct global *global, const char *out_name) {
  struct stat st;
  if (stat(out_name, &st) != 0) return false;
  return inputs_contain(global, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino));
}

} // namespace

namespace {

// The permissions a new file gets from "wb": 0666 less the umask, read
// once in a run.
mode_t new_file_mode(struct global *global) {
  if (global->new_file_mode < 0) {
    // The mask is read from /proc where it can be: setting it and back
    // would, for that moment, apply to the files other threads make.
    unsigned int mask = 0;
    bool read = false;
    if (std::FILE *status = std::fopen("/proc/self/status", "re")) {
      char line[128];
      while (!read && std::fgets(line, sizeof line, status) != nullptr) read = std::sscanf(line, "Umask: %o", &mask) == 1;
      std::fclose(status);
    }
    if (!read) {
      mask = umask(0);
      umask(static_cast<mode_t>(mask));
    }
    global->new_file_mode = static_cast<int>(0666 & ~mask);
  }
  return static_cast<mode_t>(global->new_file_mode);
}

} // namespace

// An output name that would replace the input being read or any other input
// of the run is refused: the message, WRITE_ERROR, and true.
bool output_refused(struct file *file, const char *name, const char *shown) {
  const char *what = nullptr;
  if (same_file(file->input.file, name))
    what = "the input file";
  else if (names_an_input(file->global, name))
    what = "an input file";
  if (what == nullptr) return false;
  before_output(&file->global->hooks);
  std::fprintf(file->global->err, "%s: output would overwrite %s\n", escaped_name(shown).c_str(), what);
  file->write_errno = EEXIST;
  file->status_code |= WRITE_ERROR;
  findings_file_reason(file, what[0] == 't' ? "output would overwrite the input file"
                                            : "output would overwrite an input file", 0);
  return true;
}

namespace {

// A composed name whose prefix names a directory that is not there: the
// directories below the prefix are made, the prefix's own is not.
void prefix_directory_missing(const struct file *file, const char *out_name) {
  if (file->output.mkdir_from == NO_MKDIR || (errno != ENOENT && errno != ENOTDIR)) return;
  std::string dir(out_name, std::min(file->output.mkdir_from, std::strlen(out_name)));
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return; // the working directory
  dir.resize(slash + 1);
  // Without its last '/', which a file that is no directory refuses.
  const std::string path = slash > 0 ? dir.substr(0, slash) : dir;
  struct stat st;
  const bool missing = stat(path.c_str(), &st) != 0;
  if (!missing && S_ISDIR(st.st_mode)) return;
  emit_name(out_name, file->global->err);
  std::fprintf(file->global->err, ": the output's directory %s %s\n", escaped_name(dir.c_str()).c_str(),
               missing ? "does not exist" : "is not a directory");
}

// where: what could not be made or opened, for the message of a file
// replaced in place.
int output_open_failed(struct file *file, const char *out_name, const char *where = nullptr) {
  file->write_errno = errno;
  file->status_code |= WRITE_ERROR;
  if (file->global->options.in_place) {
    in_place_failed(file, out_name, where, file->write_errno);
    return WRITE_ERROR;
  }
  report_perror(file, out_name);
  prefix_directory_missing(file, out_name);
  findings_file_reason(file, "cannot open the output", file->write_errno);
  return WRITE_ERROR;
}

// The file standard output is open on, when the stat of an output names it:
// that output carries the image alone.
bool is_stdout(const struct stat &st) {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// Names that stand for a descriptor of the process, whatever it is open on;
// a regular file behind one cannot be replaced by a rename.
bool descriptor_name(const char *name) {
  return std::strncmp(name, "/proc/", 6) == 0 || std::strncmp(name, "/dev/fd/", 8) == 0 ||
         std::strcmp(name, "/dev/stdin") == 0 || std::strcmp(name, "/dev/stdout") == 0 ||
         std::strcmp(name, "/dev/stderr") == 0;
}

// The name a chain of symbolic links ends at, the last one naming nothing:
// a link's relative target is taken from the link's own directory.  Null,
// with errno set, when a link cannot be read or the chain is too long.
char *dangling_target(const char *name) {
  std::string path = name;
  for (int links = 0; links < 40; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return strdup(path.c_str());
    char target[OUT_NAME_MAX * 4];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return nullptr;
    target[n] = '\0';
    const std::size_t slash = path.rfind('/');
    if (target[0] == '/' || slash == std::string::npos)
      path = target;
    else
      path = path.substr(0, slash + 1) + target;
  }
  errno = ELOOP;
  return nullptr;
}

// A descriptor of standard output for the output, sharing its offset, so
// that a file opened with >> is appended to and the lines of later files
// follow the image.
std::FILE *stdout_stream() {
  const int fd = dup(STDOUT_FILENO);
  if (fd < 0) return nullptr;
  std::FILE *stream = fdopen(fd, "wb");
  if (stream == nullptr) close(fd);
  return stream;
}

} // namespace

// Opens the output.  An output that exists and is not a regular file (a
// device, a FIFO) is written directly, or with --salvage through a spool,
// since a salvaged file is written again from its start.  A regular file
// that is standard output or is named as a descriptor goes through a spool
// copied to it at the end.  Any other goes to a new file beside the file it
// names (through symbolic links, dangling ones too), renamed onto that file
// at the end, so that a file that is abandoned leaves the name as it was;
// an existing file the user could not open for writing is refused.
int output_open(struct file *file, const char *out_name) {
  // A sink takes the stream at the end, from a spool: it must never see
  // the part of a file that is then abandoned.
  if (file->global->sink.write != nullptr) {
    file->output.out = std::tmpfile();
    file->output.spooled = 1;
    return file->output.out != nullptr ? 0 : output_open_failed(file, out_name);
  }
  struct stat st, lst;
  const bool exists = stat(out_name, &st) == 0;
  const bool in_place = file->global->options.in_place;
  // In place the output is the input itself, and only a regular file can
  // be replaced by a rename.
  if (in_place && (!exists || !S_ISREG(st.st_mode) || descriptor_name(out_name))) {
    in_place_not_regular(file, out_name);
    return WRITE_ERROR;
  }
  file->output.to_stdout = exists && !in_place && is_stdout(st);
  if (exists && (!S_ISREG(st.st_mode) || descriptor_name(out_name) || file->output.to_stdout)) {
    if (file->global->options.salvage || S_ISREG(st.st_mode)) {
      file->output.out = std::tmpfile();
      file->output.spooled = 1;
    } else {
      file->output.out = file->output.to_stdout ? stdout_stream() : std::fopen(out_name, "wb");
    }
    return file->output.out != nullptr ? 0 : output_open_failed(file, out_name);
  }

  // Through a symbolic link the file it names is replaced, not the link.
  char *target;
  if (exists)
    target = lstat(out_name, &lst) == 0 && S_ISLNK(lst.st_mode) ? realpath(out_name, nullptr) : strdup(out_name);
  else
    target = dangling_target(out_name);
  if (target == nullptr) return output_open_failed(file, out_name);
  if (in_place && in_place_refused(file, out_name, target)) {
    std::free(target);
    return WRITE_ERROR;
  }
  if (exists) {
    // The rename would replace a file that could not be written, and give
    // it a new owner; it is refused with the reason, as a copy would be.
    const int probe = open(target, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
      const int err = errno;
      std::free(target);
      errno = err;
      return output_open_failed(file, out_name);
    }
    close(probe);
  }
  char *temp = nullptr;
  int slot = -1, unnamed = 0;
  const int fd = temp_create(target, 0600, &temp, &slot, &unnamed, &file->global->hooks);
  if (fd < 0) {
    const int err = errno;
    std::free(target);
    errno = err;
    return output_open_failed(file, out_name, "cannot make a file beside it");
  }
  file->output.temp_slot = slot;
  file->output.temp_unnamed = unnamed;
  file->output.temp_name = temp;
  file->output.rename_to = target;
  if (in_place) in_place_keep_owner(fd, target);
  (void)fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode(file->global));
  if (in_place) in_place_keep_attributes(fd, target);
  file->output.out = fdopen(fd, "wb");
  if (file->output.out == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
    return output_open_failed(file, out_name);
  }
  return 0;
}

namespace {

// Copies a spooled output to its name; true when that failed.
bool spool_copy(struct file *file) {
  const output_sink &sink = file->global->sink;
  if (sink.write != nullptr) {
    std::rewind(file->output.out);
    char buffer[65536];
    std::size_t n;
    bool failed = false;
    while (!failed && (n = std::fread(buffer, 1, sizeof buffer, file->output.out)) > 0) {
      failed = sink.write(sink.opaque, buffer, n) != 0;
      if (failed) errno = EIO;
    }
    return failed || std::ferror(file->output.out);
  }
  std::FILE *to = file->output.to_stdout ? stdout_stream() : std::fopen(file->output.out_name, "wb");
  if (to == nullptr) return true;
  std::rewind(file->output.out);
  char buffer[65536];
  std::size_t n;
  bool failed = false;
  while ((n = std::fread(buffer, 1, sizeof buffer, file->output.out)) > 0)
    if (std::fwrite(buffer, 1, n, to) != n) failed = true;
  if (std::ferror(file->output.out)) failed = true;
  if (std::fclose(to) != 0) failed = true;
  return failed;
}

// A failure to write, close or rename the output, errno still that of the
// failure: the messages, the verdict's reason and WRITE_ERROR.
void output_failed(struct file *file, int err, int *status) {
  report_perror(file, file->output.out_name);
  emit_error(file, CODE_WRITE, "output write error");
  findings_file_reason(file, "output write error", err);
  *status |= WRITE_ERROR;
}

} // namespace

namespace {

// A complete output that replaces nothing of the run: named if it has no
// name yet, renamed onto its name, and its directory synced, with signals
// held so that no handler finds the name half made.
bool put_in_place(struct file *file, int fd, int *status) {
  struct temp_held held;
  temp_hold(&held);
  const bool placed = temp_link_in(fd, file->output.temp_name, &file->output.temp_slot, &file->output.temp_unnamed, &file->global->hooks) &&
                      temp_rename(file->output.temp_name, file->output.rename_to);
  const int err = errno;
  if (placed) {
    temp_forget(file->output.temp_slot, &file->global->hooks);
    file->output.temp_slot = -1;
  }
  temp_release(&held);
  if (!placed) {
    file->write_errno = err;
    errno = err;
    output_failed(file, err, status);
  }
  return placed;
}

} // namespace

// Puts a complete output in place, or removes it; adds WRITE_ERROR to
// status when that fails.  A temporary output is synced before it gets
// its name, so that after a power loss the name holds the old file or the
// whole new one, and is closed only after the rename: an unnamed one that
// is not put in place goes with its descriptor.
void output_finish(struct file *file, int *status) {
  const bool temp = file->output.temp_name != nullptr;
  const bool complete = file->read_to_end != 0;
  if (file->output.out != nullptr) {
    const int error = std::ferror(file->output.out);
    const int flushed = std::fflush(file->output.out);
    bool failed = error != 0 || flushed != 0;
    if (file->output.spooled && !failed && complete) failed = spool_copy(file);
    if (temp && !failed && complete && (*status & WRITE_ERROR) == 0 && fsync(fileno(file->output.out)) != 0) failed = true;
    if (!temp) {
      if (std::fclose(file->output.out) != 0) failed = true;
      file->output.out = nullptr;
    }
    if (failed) output_failed(file, errno, status);
  }

  if (temp) {
    bool renamed = false;
    const int fd = file->output.out != nullptr ? fileno(file->output.out) : -1;
    if (fd >= 0 && (*status & WRITE_ERROR) == 0 && complete) {
      if (file->global->options.in_place) {
        renamed = in_place_replace(file, fd, status);
      } else if (output_refused(file, file->output.rename_to, file->output.out_name)) {
        *status |= WRITE_ERROR;
      } else {
        renamed = put_in_place(file, fd, status);
      }
    }
    if (!renamed && !file->output.temp_unnamed) (void)unlink(file->output.temp_name);
    temp_forget(file->output.temp_slot, &file->global->hooks);
    file->output.temp_slot = -1;
    if (file->output.out != nullptr) (void)std::fclose(file->output.out);
    file->output.out = nullptr;
    std::free(file->output.temp_name);
    std::free(file->output.rename_to);
    file->output.temp_name = nullptr;
    file->output.rename_to = nullptr;
  }
}

namespace {

// The directory a path resolves to lies in base (a resolved path) or is it.
bool resolves_inside(const char *path, const char *base) {
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) return true; // what cannot be resolved is made, or fails, below base
  const std::size_t n = std::strlen(base);
  const bool inside = std::strncmp(resolved, base, n) == 0 &&
                      (resolved[n] == '\0' || resolved[n] == '/' || (n > 0 && base[n - 1] == '/'));
  std::free(resolved);
  return inside;
}

} // namespace

void outputs_to_stdout(const struct global *global) {
  if (global->hooks.to_stdout != nullptr) global->hooks.to_stdout(global->hooks.opaque);
}

bool inputs_add(struct global *global, const char *name) {
  struct stat st;
  if (stat(name, &st) != 0) return true; // a file that is not there cannot be overwritten
  return inputs_add_id(global, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino));
}

bool inputs_add_id(struct global *global, std::uint64_t dev, std::uint64_t ino) {
  const input_id id = {dev, ino};
  if (same_id(id, NO_INPUT)) return true;
  if (2 * (global->input_count + 1) > global->input_room) {
    const std::size_t room = global->input_room == 0 ? 64 : 2 * global->input_room;
    input_id *grown = static_cast<input_id *>(std::malloc(room * sizeof *grown));
    if (grown == nullptr) {
      std::fputs("quillon: out of memory\n", global->err);
      return false;
    }
    for (std::size_t i = 0; i < room; ++i) grown[i] = NO_INPUT;
    for (std::size_t i = 0; i < global->input_room; ++i)
      if (!same_id(global->inputs[i], NO_INPUT)) grown[inputs_find(grown, room, global->inputs[i])] = global->inputs[i];
    std::free(global->inputs);
    global->inputs = grown;
    global->input_room = room;
  }
  input_id &place = global->inputs[inputs_find(global->inputs, global->input_room, id)];
  if (same_id(place, id)) return true; // known already
  place = id;
  ++global->input_count;
  return true;
}

bool inputs_contain(const struct global *global, std::uint64_t dev, std::uint64_t ino) {
  if (global->input_room == 0) return false;
  const input_id id = {dev, ino};
  return same_id(global->inputs[inputs_find(global->inputs, global->input_room, id)], id);
}

const char *output_name(struct global *global, const char *program, const struct output_names *names,
                        const char *file_name, char *buffer, bool *refused, std::size_t *mkdir_from) {
  *refused = false;
  if (mkdir_from != nullptr) *mkdir_from = NO_MKDIR;
  if (names->out != nullptr) return names->out;
  if (names->prefix == nullptr && names->suffix == nullptr) return nullptr;

  const std::size_t prefix_length = names->prefix != nullptr ? std::strlen(names->prefix) : 0;
  const std::size_t name_length = std::strlen(file_name);
  if (names->prefix != nullptr && prefix_length + name_length > OUT_NAME_MAX) {
    before_output(&global->hooks);
    std::fprintf(global->err, "%s: output file name too long: %s%s%s\n", program, escaped_name(names->prefix).c_str(),
                 escaped_name(file_name).c_str(), escaped_name(names->suffix != nullptr ? names->suffix : "").c_str());
    global->status_code |= WRITE_ERROR;
    *refused = true;
    return nullptr;
  }
  const std::size_t suffix_length = names->suffix != nullptr ? std::strlen(names->suffix) : 0;
  if (names->suffix != nullptr && prefix_length + name_length + suffix_length > OUT_NAME_MAX) {
    before_output(&global->hooks);
    std::fprintf(global->err, "%s: output file name too long: %s%s\n", program, escaped_name(file_name).c_str(),
                 escaped_name(names->suffix).c_str());
    global->status_code |= WRITE_ERROR;
    *refused = true;
    return nullptr;
  }

  char *p = buffer;
  if (prefix_length > 0) std::memcpy(p, names->prefix, prefix_length);
  p += prefix_length;
  std::memcpy(p, file_name, name_length);
  p += name_length;
  if (suffix_length > 0) std::memcpy(p, names->suffix, suffix_length);
  p[suffix_length] = '\0';
  if (mkdir_from != nullptr && names->prefix != nullptr) *mkdir_from = prefix_length;
  return buffer;
}

// An output name composed with a prefix stays in the prefix's own
// directory (the prefix up to its last '/', or the working directory):
// no ".." after it climbs above it, and no directory of the name that
// exists already resolves outside it through a symbolic link.  Names from
// a list may be anyone's; they must not replace files elsewhere.
bool output_leaves_prefix(const char *out_name, const char *prefix) {
  const char *slash = std::strrchr(prefix, '/');
  const std::size_t dir_length = slash != nullptr ? static_cast<std::size_t>(slash - prefix) + 1 : 0;
  const std::size_t length = std::strlen(out_name);

  long depth = 0;
  for (std::size_t i = dir_length; i < length;) {
    std::size_t end = i;
    while (end < length && out_name[end] != '/') ++end;
    const std::size_t n = end - i;
    if (n == 2 && out_name[i] == '.' && out_name[i + 1] == '.') {
      if (--depth < 0) return true;
    } else if (n > 0 && !(n == 1 && out_name[i] == '.')) {
      ++depth;
    }
    i = end + 1;
  }

  char path[OUT_NAME_MAX + 1];
  if (length > OUT_NAME_MAX) return false; // an explicit --out= name, not composed
  std::memcpy(path, out_name, length + 1);
  if (dir_length > 0) path[dir_length] = '\0';
  char *base = realpath(dir_length > 0 ? path : ".", nullptr);
  if (base == nullptr) return false; // the directory does not exist: nothing below it does
  bool outside = false;
  // Each directory of the name below the prefix's, while they exist.
  for (std::size_t i = dir_length; i < length && !outside; ++i) {
    if (out_name[i] != '/') continue;
    std::memcpy(path, out_name, i);
    path[i] = '\0';
    struct stat st;
    if (lstat(path, &st) != 0) break;
    outside = !resolves_inside(path, base);
  }
  std::free(base);
  return outside;
}

bool output_may_be_stdout(const struct output_names *names, const char *file_name) {
  struct stat out, st;
  if (fstat(STDOUT_FILENO, &out) != 0) return false;
  if (names->out != nullptr) return stat(names->out, &st) == 0 && is_stdout(st);
  if (names->prefix == nullptr && names->suffix == nullptr) return false;
  const std::string prefix = names->prefix != nullptr ? names->prefix : "";
  const std::string suffix = names->suffix != nullptr ? names->suffix : "";
  if (file_name != nullptr) {
    const std::string name = prefix + file_name + suffix;
    return stat(name.c_str(), &st) == 0 && is_stdout(st);
  }
  if (!S_ISREG(out.st_mode)) return false;
  char path[OUT_NAME_MAX * 4];
  const ssize_t n = readlink("/proc/self/fd/1", path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const std::string target = path;
  const std::size_t slash = prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
  char *real = realpath(dir.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string start = real;
  std::free(real);
  if (start.back() != '/') start += '/';
  start += slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  return target.size() >= start.size() + suffix.size() && target.compare(0, start.size(), start) == 0 &&
         target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0;
}
