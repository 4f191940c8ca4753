#include "report/diagnostics.h"

#include "report/findings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void stdout_check(struct global *global, int saved_errno) {
  if (std::ferror(global->out) && !global->stdout_failed) {
    const int err = errno;
    global->stdout_failed = 1;
    global->status_code |= WRITE_ERROR;
    before_output(&global->hooks);
    std::fprintf(global->err, "quillon: write error on standard output: %s\n", std::strerror(err != 0 ? err : EIO));
  }
  errno = saved_errno;
}

namespace {

struct code_info {
  const char *word;   // in the ERR line
  const char *prefix; // on standard error
};

constexpr code_info code_table[] = {
    {"INVALID", "INVALID (internal error):"},
    {"warning", "libpng warning:"},
    {"libpng", "libpng error:"},
    {"zlib", "zlib error:"},
    {"invalid", "invalid"},
    {"read", "read failure:"},
    {"write", "write error"},
    {"unexpected", "unexpected error:"},
};

const code_info &code_entry(stop_code code) {
  if (code < CODE_WARNING || code > CODE_UNEXPECTED) return code_table[0];
  return code_table[static_cast<int>(code)];
}

// The recorded errno a code's messages carry.
int code_errno(const struct file *file, stop_code code) {
  switch (code) {
  case CODE_READ:
    return file->read_errno;
  case CODE_WRITE:
    return file->write_errno;
  case CODE_UNEXPECTED:
    return file->read_errno != 0 ? file->read_errno : file->write_errno;
  default:
    return 0;
  }
}

} // namespace

const char *strcode(stop_code code) { return code_entry(code).word; }

void emit_error(struct file *file, stop_code code, const char *what) {
  const int err = code_errno(file, code);
  const char *prefix = code_entry(code).prefix;
  before_output(&file->global->hooks);
  emit_name(file->file_name, file->global->err);
  if (err != 0)
    std::fprintf(file->global->err, ": %s %s [%s]\n", prefix, what, std::strerror(err));
  else
    std::fprintf(file->global->err, ": %s %s\n", prefix, what);
}

void log_error(struct file *file, stop_code code, const char *what) {
  if (file->global->options.errors) emit_error(file, code, what);
}

void type_name(std::uint32_t type, std::FILE *out) { std::fputs(type_text(type).text, out); }

void type_sep(std::FILE *out) { std::fputs(": ", out); }

void type_message(struct file *file, std::uint32_t type, const char *what) {
  if (!file->global->options.errors) return;
  before_output(&file->global->hooks);
  emit_name(file->file_name, file->global->err);
  type_sep(file->global->err);
  type_name(type, file->global->err);
  type_sep(file->global->err);
  std::fputs(what, file->global->err);
  std::putc('\n', file->global->err);
}

void file_message(struct file *file, const char *what) {
  if (!file->global->options.errors) return;
  before_output(&file->global->hooks);
  emit_name(file->file_name, file->global->err);
  std::fprintf(file->global->err, ": %s\n", what);
}

void note_problem(struct file *file, const problem &p, const char *what) {
  findings_add(file, p);
  if (!file->global->options.errors) return;
  char text[400];
  problem_message(text, sizeof text, p, what);
  if (text[0] != '\0') file_message(file, text);
}

std::uint32_t current_type(struct file *file, stop_code code) {
  if (file->chunk == nullptr) return file->input.type;
  // A libpng error at the very start of the image data, once the IDAT
  // header has been handed on and none of its data, shows as "HEAD".
  if ((code == CODE_WARNING || code == CODE_LIBPNG) && file->emitting_type == png_IDAT && file->output.write_count == 8)
    return 0;
  return file->emitting_type;
}

void end_line(std::FILE *out) {
  std::putc('\n', out);
  std::fflush(out);
}

std::FILE *report_stream(const struct global *global) {
  return global->lines_to_stderr || global->stdout_taken ? global->err : global->out;
}

void end_name_line(struct global *global, const char *name, int saved_errno) {
  std::FILE *out = report_stream(global);
  emit_name(name, out);
  end_line(out);
  stdout_check(global, saved_errno);
}

void report_perror(struct file *file, const char *name) {
  const int err = errno;
  before_output(&file->global->hooks);
  emit_name(name, file->global->err);
  std::fprintf(file->global->err, ": %s\n", std::strerror(err));
  errno = err;
}

namespace {

// A file cut short inside or after its image data may give up its rows to
// --salvage, when the option was not given; a failure of the output or of
// the program itself is no reason to try.
void hint_salvage(struct file *file, stop_code code) {
  if (file->global->options.salvage || code == CODE_WRITE || code == CODE_UNEXPECTED) return;
  if ((file->status_code & TRUNCATED) == 0) return;
  if (file->salvage.idat_seen || (file->state != STATE_SIGNATURE && file->input.type == png_IDAT)) findings_hint(file, HINT_SALVAGE);
}

} // namespace

void report_hint(struct file *file) {
  struct findings *findings = file->findings;
  // A bad CRC's hint is the verdict's and the JSON report's alone: the
  // messages of a chunk with a bad CRC are "bad CRC" and what --correct did.
  if (!file->global->options.errors || findings == nullptr || findings->hint == HINT_NONE ||
      findings->hint == HINT_CRC || findings->hint_shown)
    return;
  file_message(file, hint_message(static_cast<finding_hint>(findings->hint)));
  findings->hint_shown = 1;
}

void hint_bad_crc(struct file *file) {
  if (!file->global->options.correct) findings_hint(file, HINT_CRC);
}

void report_stop(struct file *file, stop_code code, const char *what) {
  log_error(file, code, what);
  hint_salvage(file, code);
  // The hint follows the message it explains.
  report_hint(file);
  findings_file_reason(file, what, code_errno(file, code));
  findings_stop(file, code, current_type(file, code), what);
  // With verdicts and --quiet the verdict line tells why the file was
  // abandoned; the ERR line would say it twice.
  const unsigned int quiet = file->global->options.quiet;
  if (quiet < 2 && !(file->global->options.verdict && quiet > 0) && !file->global->options.json) {
    before_output(&file->global->hooks); // standard output may be the same terminal
    std::FILE *out = report_stream(file->global);
    const std::uint32_t type = current_type(file, code);
    if (type != 0)
      type_name(type, out);
    else
      std::fputs("HEAD", out);
    std::fprintf(out, " ERR %.2x %s ", static_cast<unsigned>(file->status_code), strcode(code));
    emit_string(std::strerror(file->read_errno), out);
    std::putc(' ', out);
    emit_string(std::strerror(file->write_errno), out);
    std::putc(' ', out);
    emit_string(what, out);
    std::putc(' ', out);
    end_name_line(file->global, file->file_name, errno);
  }
}

stop_code fail(struct file *file, stop_code code, const char *what) {
  if (file->stopped != stop_code::none) return file->stopped;
  std::snprintf(file->stop_message, sizeof file->stop_message, "%s", what);
  report_stop(file, code, what);
  file->status_code |= FILE_ERROR;
  file->stopped = code;
  return code;
}

stop_code fail_invalid(struct file *file, const char *what) { return fail(file, CODE_INVALID, what); }

stop_code fail_invariant(struct file *file, const char *text) {
  if (file->stopped != stop_code::none) return file->stopped;
  char what[sizeof file->stop_message];
  std::snprintf(what, sizeof what, "assertion failed: %s", text);
  file->status_code |= UNEXPECTED_ERROR;
  if (!file->global->options.errors) emit_error(file, CODE_UNEXPECTED, what); // fail prints it with --errors
  return fail(file, CODE_UNEXPECTED, what);
}
