// The library's interface (include/quillon.h) over the core: a context is
// a run's record with its own streams for lines and messages, a report is
// a file's findings with the lines it printed.
#include "quillon.h"

#include "base/records.h"
#include "decode/harness.h"
#include "report/json.h"
#include "report/verdict.h"
#include "salvage/salvage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

// Created with new and destroyed with delete, because partial has a constructor and a destructor.
// Both streams hold this object's address as their cookie, so a context must stay where it was
// made and outlive them.
struct quillon_context {
  struct global global;
  quillon_message_fn *message;
  void *opaque;
  std::string partial; // a message line not yet ended
  // Set up over message_write; text written here reaches the callback only when stdio flushes it.
  std::FILE *messages; // the run's standard error: lines to the callback
  std::FILE *lines;    // the run's standard output: into the report being made
};

// Plain memory from calloc, released with free. findings lies inside the report, so what the core
// records there outlasts the control block that pointed to it.
struct quillon_report {
  struct findings findings;
  char *name;
  char *lines; // what the program prints on standard output for the file
  std::size_t lines_size;
};

namespace {

constexpr char VERSION[] = QUILLON_VERSION;

// The message stream: whole lines to the callback, without their newline.
ssize_t message_write(void *cookie, const char *data, std::size_t size) {
  quillon_context *context = static_cast<quillon_context *>(cookie);
  // Writes need not match lines: for "ab\ncd" the callback gets "ab" with length 2, while "cd"
  // stays in partial until a later write brings its newline.
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') {
      context->partial += data[i];
      continue;
    }
    if (context->message != nullptr) context->message(context->opaque, context->partial.data(), context->partial.size());
    // Cleared even without a callback, so unheard lines don't pile up. The text passed to the
    // callback is therefore good only during that call.
    context->partial.clear();
  }
  // Reporting the full size tells stdio that everything was taken; a smaller count would set the
  // stream's error state.
  return static_cast<ssize_t>(size);
}

ssize_t discard_write(void *, const char *, std::size_t size) { return static_cast<ssize_t>(size); }

// The streams are write-only and have no close function, so fclose flushes them but leaves the
// cookie itself alone. Returns null when the stream cannot be made.
std::FILE *cookie_stream(void *cookie, cookie_write_function_t *write) {
  cookie_io_functions_t io = {nullptr, write, nullptr, nullptr};
  return fopencookie(cookie, "w", io);
}

// Larger values are refused before the callers mask with 1, which would otherwise turn 2 into 0
// without notice.
bool flag_value(std::uint64_t value) { return value <= 1; }

// One file through the core, with the context's options: the input from
// memory, from an open stream, or by name.
enum class input_kind { memory, stream, name };

// Only the members of the chosen kind are set: data and size for memory, stream for stream, path
// for name. The others are null or 0, which is why a non-null stream alone tells run_one that
// there is something to close.
struct input {
  input_kind kind;
  const void *data;
  std::size_t size;
  std::FILE *stream; // closed by the check
  const char *path;
};

// Every path disposes of in.stream: the early returns close it here, and otherwise
// control_init_stream receives it. A negative QUILLON_E code from here means no report was made;
// otherwise the result is the status stored in the report.
int run_one(quillon_context *context, const input &in, const char *name, const char *out_name,
            quillon_report **report) {
  if (report == nullptr) {
    if (in.stream != nullptr) std::fclose(in.stream);
    return QUILLON_EARG;
  }
  *report = nullptr;
  quillon_report *r = static_cast<quillon_report *>(std::calloc(1, sizeof *r));
  char *shown = r != nullptr ? strdup(name) : nullptr;
  // Each allocation is tried only if the one before succeeded, so the single test of lines covers
  // all three. The zeroed report also makes r->lines null until the memory stream sets it.
  std::FILE *lines = shown != nullptr ? open_memstream(&r->lines, &r->lines_size) : nullptr;
  if (lines == nullptr) {
    if (in.stream != nullptr) std::fclose(in.stream);
    std::free(shown);
    std::free(r);
    return QUILLON_ENOMEM;
  }
  r->name = shown;
  struct global *global = &context->global;
  global->out = lines;
  global->err = context->messages;
  // The context serves many checks, so what the previous file left in these run-wide fields is
  // reset before the next one starts.
  global->status_code = 0;
  global->lines_to_stderr = 0;
  global->stdout_taken = 0;
  global->stdout_failed = 0;

  struct control control;
  int init;
  switch (in.kind) {
  case input_kind::memory:
    init = control_init_memory(&control, global, shown, out_name, in.data, in.size, &r->findings);
    break;
  case input_kind::stream:
    init = control_init_stream(&control, global, shown, out_name, in.stream, &r->findings);
    break;
  case input_kind::name:
  default:
    init = control_init(&control, global, in.path, out_name, &r->findings);
    break;
  }
  // Reading is skipped when set-up failed, but control_end runs either way.
  if (init == 0) read_or_salvage(&control);
  control_end(&control);
  // Pushes buffered messages through message_write now, so that the callback hears of this file
  // before the call returns.
  std::fflush(context->messages);
  // Closing the memory stream is what settles r->lines and r->lines_size, so it must come before
  // the report is handed out. After it global->out would point to a closed stream, hence the
  // switch back to the context's own.
  std::fclose(lines);
  global->out = context->lines;
  *report = r;
  return r->findings.status;
}

// A check with the repaired stream to a sink: the run's sink for one call.
int run_to_sink(quillon_context *context, const input &in, const char *name, quillon_write_fn *sink, void *opaque,
                quillon_report **report) {
  context->global.sink = {sink, opaque};
  // "-" as output name goes with a sink; without one the output name is null and the file is only
  // checked.
  const int rc = run_one(context, in, name != nullptr ? name : "-", sink != nullptr ? "-" : nullptr, report);
  // Cleared so that a later quillon_repair_file on the same context writes to its named file and
  // not to this caller's sink.
  context->global.sink = {nullptr, nullptr};
  return rc;
}

// The text is a separate malloc buffer that the caller owns; the report stays unchanged. Null
// stands for a null report or a failed stream.
char *rendered(const quillon_report *report, bool json) {
  if (report == nullptr) return nullptr;
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = open_memstream(&text, &size);
  if (out == nullptr) return nullptr;
  if (json)
    json_file(report->name, &report->findings, out);
  else
    verdict_print(report->name, &report->findings, out);
  // text is valid only after the close, which also ends it with a null byte. If the close fails,
  // the partial buffer is freed.
  if (std::fclose(out) != 0) {
    std::free(text);
    return nullptr;
  }
  return text;
}

} // namespace

// The calls of quillon.h are the library's only visible symbols (every
// other one is hidden; quillon.map lists what the shared library exports).
#pragma GCC visibility push(default)
extern "C" {

const char *quillon_version(void) { return VERSION; }

const char *quillon_result_text(int result) {
  switch (result) {
  case QUILLON_EARG:
    return "bad argument";
  case QUILLON_ENOMEM:
    return "out of memory";
  case QUILLON_EIO:
    return "input or output error";
  case QUILLON_EINTERNAL:
    return "internal error";
  default:
    // Results that are not error codes are file statuses, so a damaged file's positive status also
    // reads "success": the call itself worked.
    return result >= 0 ? "success" : "unknown result";
  }
}

quillon_context *quillon_context_new(void) {
  // The nothrow form yields null on exhaustion, keeping an exception from crossing into C callers.
  quillon_context *context = new (std::nothrow) quillon_context;
  if (context == nullptr) return nullptr;
  global_init(&context->global);
  context->message = nullptr;
  context->opaque = nullptr;
  context->messages = cookie_stream(context, message_write);
  context->lines = cookie_stream(context, discard_write);
  // Both streams are assigned before the test, so quillon_context_free can tell which of them
  // exists and close just that one.
  if (context->messages == nullptr || context->lines == nullptr) {
    quillon_context_free(context);
    return nullptr;
  }
  // Until a check gives them the report's, both streams are the context's
  // own: no path of the core reaches the process's standard streams.
  context->global.out = context->lines;
  context->global.err = context->messages;
  return context;
}

void quillon_context_free(quillon_context *context) {
  if (context == nullptr) return;
  // Closing flushes, which may still call message_write and use partial and the callback; the
  // context must be alive until both streams are closed.
  if (context->messages != nullptr) std::fclose(context->messages);
  if (context->lines != nullptr) std::fclose(context->lines);
  (void)global_end(&context->global);
  delete context;
}

// Each value is checked against its range before it is stored, so a refused value leaves the
// option as it was and the masks below drop no set bits.
int quillon_set_option(quillon_context *context, quillon_option option, uint64_t value) {
  if (context == nullptr) return QUILLON_EARG;
  struct options &o = context->global.options;
  switch (option) {
  case QUILLON_OPT_CORRECT:
    if (!flag_value(value)) return QUILLON_EARG;
    o.correct = value & 1;
    return QUILLON_OK;
  case QUILLON_OPT_SALVAGE:
    if (!flag_value(value)) return QUILLON_EARG;
    o.salvage = value & 1;
    return QUILLON_OK;
  case QUILLON_OPT_SALVAGE_LIMIT:
    if (value == 0 || value > 1000000000000000000ULL) return QUILLON_EARG;
    o.salvage_limit = value;
    // Marks the limit as chosen by the caller, so that it alone bounds a salvage.
    o.salvage_limit_set = 1;
    return QUILLON_OK;
  case QUILLON_OPT_MEMORY_LIMIT:
    if (value < MEMORY_LIMIT_MIN || value > MEMORY_LIMIT_MAX) return QUILLON_EARG;
    o.memory_limit = value;
    return QUILLON_OK;
  case QUILLON_OPT_OPTIMIZE:
    if (!flag_value(value)) return QUILLON_EARG;
    o.optimize_zlib = value & 1;
    return QUILLON_OK;
  case QUILLON_OPT_STRIP:
    if (value > QUILLON_STRIP_ALL) return QUILLON_EARG;
    o.skip = value & 7;
    return QUILLON_OK;
  case QUILLON_OPT_MAX:
    if (value > PNG_MAX_LENGTH) return QUILLON_EARG;
    o.idat_max = static_cast<std::uint32_t>(value);
    // As --max: unknown unsafe-to-copy chunks may depend on the IDAT layout.
    if (o.skip < SKIP_UNSAFE) o.skip = SKIP_UNSAFE;
    return QUILLON_OK;
  case QUILLON_OPT_ERRORS:
    if (!flag_value(value)) return QUILLON_EARG;
    o.errors = value & 1;
    return QUILLON_OK;
  case QUILLON_OPT_WARNINGS:
    if (!flag_value(value)) return QUILLON_EARG;
    o.warnings = value & 1;
    return QUILLON_OK;
  case QUILLON_OPT_VERBOSE:
    if (value > 7) return QUILLON_EARG;
    o.verbose = value & 7;
    return QUILLON_OK;
  case QUILLON_OPT_QUIET:
    if (value > 2) return QUILLON_EARG;
    o.quiet = value & 3;
    return QUILLON_OK;
  }
  return QUILLON_EARG;
}

int quillon_set_messages(quillon_context *context, quillon_message_fn *message, void *opaque) {
  if (context == nullptr) return QUILLON_EARG;
  context->message = message;
  context->opaque = opaque;
  return QUILLON_OK;
}

int quillon_check_memory(quillon_context *context, const void *data, size_t size, const char *name,
                         quillon_write_fn *sink, void *opaque, quillon_report **report) {
  // Cleared before the other arguments are judged, so after any failure the caller holds null and
  // can pass it to quillon_report_free.
  if (report != nullptr) *report = nullptr;
  // Null data is accepted with size 0, as an empty input.
  if (context == nullptr || report == nullptr || (data == nullptr && size != 0)) return QUILLON_EARG;
  const input in = {input_kind::memory, data, size, nullptr, nullptr};
  return run_to_sink(context, in, name, sink, opaque, report);
}

int quillon_check_fd(quillon_context *context, int fd, const char *name, quillon_write_fn *sink, void *opaque,
                     quillon_report **report) {
  if (report != nullptr) *report = nullptr;
  if (context == nullptr || report == nullptr || fd < 0) return QUILLON_EARG;
  // The check closes its stream, so it works on a duplicate and the caller's descriptor stays
  // open. Both share one file offset, so reading moves the caller's position too.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // EBADF means the caller's number was not an open descriptor; other failures, such as no free
  // descriptor, count as input or output errors.
  if (own < 0) return errno == EBADF ? QUILLON_EARG : QUILLON_EIO;
  std::FILE *stream = fdopen(own, "rb");
  if (stream == nullptr) {
    // Until fdopen succeeds no stream owns the duplicate, so it is closed by hand.
    close(own);
    return QUILLON_ENOMEM;
  }
  const input in = {input_kind::stream, nullptr, 0, stream, nullptr};
  return run_to_sink(context, in, name, sink, opaque, report);
}

int quillon_repair_file(quillon_context *context, const char *path, const char *out_path, quillon_report **report) {
  if (report != nullptr) *report = nullptr;
  if (context == nullptr || report == nullptr || path == nullptr) return QUILLON_EARG;
  context->global.options.in_place = 0;
  const input in = {input_kind::name, nullptr, 0, nullptr, path};
  return run_one(context, in, path, out_path, report);
}

int quillon_repair_in_place(quillon_context *context, const char *path, const char *suffix,
                            quillon_report **report) {
  if (report != nullptr) *report = nullptr;
  // An empty suffix would give the kept original the same name as its replacement; a null one
  // means no original is kept.
  if (context == nullptr || report == nullptr || path == nullptr || (suffix != nullptr && suffix[0] == '\0'))
    return QUILLON_EARG;
  struct options &o = context->global.options;
  o.in_place = 1;
  // Borrowed, not copied: the caller's string has to last for this call only, and the pointer is
  // dropped after it.
  o.in_place_suffix = suffix;
  const input in = {input_kind::name, nullptr, 0, nullptr, path};
  const int rc = run_one(context, in, path, path, report);
  o.in_place = 0;
  o.in_place_suffix = nullptr;
  return rc;
}

void quillon_report_free(quillon_report *report) {
  if (report == nullptr) return;
  std::free(report->name);
  std::free(report->lines);
  std::free(report);
}

int quillon_report_status(const quillon_report *report) {
  return report != nullptr ? report->findings.status : QUILLON_EARG;
}

const char *quillon_report_verdict(const quillon_report *report) {
  return report != nullptr ? verdict_name(verdict_of(&report->findings)) : nullptr;
}

// The text belongs to the report and goes with it. Null means no report, while an empty string
// means a report without lines.
const char *quillon_report_lines(const quillon_report *report) {
  return report != nullptr ? (report->lines != nullptr ? report->lines : "") : nullptr;
}

char *quillon_report_json(const quillon_report *report) { return rendered(report, true); }

char *quillon_report_verdict_line(const quillon_report *report) { return rendered(report, false); }

} // extern "C"
#pragma GCC visibility pop
