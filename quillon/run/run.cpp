#include "run/run.h"

#include "report/diagnostics.h"
#include "report/findings.h"
#include "decode/harness.h"
#include "run/jobs.h"
#include "run/options.h"
#include "output/outputs.h"
#include "run/progress.h"
#include "salvage/salvage.h"
#include "report/verdict.h"
#include "report/json.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

void one_file(struct global *global, const char *file_name, const char *out_name, struct findings *findings,
              std::size_t mkdir_from) {
  struct control control;
  if (global->options.verbose > 0)
    std::fprintf(stderr, "FILE %s -> %s\n", escaped_name(file_name).c_str(),
                 out_name != nullptr ? escaped_name(out_name).c_str() : "<none>");
  if (control_init(&control, global, file_name, out_name, findings, mkdir_from) == 0) read_or_salvage(&control);
  control_end(&control);
}

namespace {

// Lines are written whole, each in one write, up to this length: longer
// than any line but one naming a file of a very long name.
constexpr std::size_t LINE_BUFFER_SIZE = 16384;

// Options after the last file act on nothing: they are named.
void warn_trailing_options(int argc, char **argv, int last_file) {
  std::string names;
  for (int i = last_file + 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) continue;
    names += ' ';
    names += argv[i];
  }
  if (!names.empty()) std::fprintf(stderr, "quillon: warning: options after the last file have no effect:%s\n", names.c_str());
}

struct run_state {
  struct global *global;
  struct output_names names;
  const char *program;
  char buffer[OUT_NAME_MAX + 1];
  int done;
  unsigned long json_objects; // files reported as JSON objects
  struct jobs jobs;
};

// One file argument: its output name, then the file; in a worker with more
// than one job.  What it gives the run comes back in the outcome.
file_outcome run_file(void *context, const char *name) {
  run_state *run = static_cast<run_state *>(context);
  struct global *global = run->global;
  const int before = global->status_code;
  global->status_code = 0;
  global->lines_to_stderr = 0;
  file_outcome outcome;
  bool refused = false;
  std::size_t mkdir_from = NO_MKDIR;
  // In place the output name is the file's own: nothing else names one.
  const char *out_name = name;
  if (!global->options.in_place)
    out_name = output_name(global, run->program, &run->names, name, run->buffer, &refused, &mkdir_from);
  const bool outside = !refused && mkdir_from != NO_MKDIR && output_leaves_prefix(out_name, run->names.prefix);
  if (outside) {
    // Refused before the file is read, as an output that cannot be
    // opened is; the file counts as processed.
    progress_hide();
    emit_name(out_name, stderr);
    std::fputs(": output would be written outside the prefix's directory\n", stderr);
    global->status_code |= WRITE_ERROR;
    findings_init(&outcome.findings, 1);
    outcome.findings.refused = 1;
    outcome.findings.status = WRITE_ERROR;
    findings_reason(&outcome.findings, "output would be written outside the prefix's directory", 0);
  } else if (!refused) {
    one_file(global, name, out_name, &outcome.findings, mkdir_from);
  } else {
    findings_init(&outcome.findings, 1);
    outcome.findings.refused = 1;
    outcome.findings.status = WRITE_ERROR;
    findings_reason(&outcome.findings, "output file name too long", 0);
  }
  outcome.status = global->status_code;
  outcome.processed = refused ? 0 : 1;
  outcome.verdict = global->options.verdict;
  outcome.json = global->options.json;
  outcome.lines_to_stderr = global->lines_to_stderr;
  global->status_code = before;
  return outcome;
}

// Called in the order of the files, after the file's own lines.
void apply_outcome(void *context, const char *name, const file_outcome *outcome) {
  run_state *run = static_cast<run_state *>(context);
  struct global *global = run->global;
  global->status_code |= outcome->status;
  run->done += outcome->processed;
  tally_add(&global->tally, &outcome->findings);
  if (outcome->lines_to_stderr) global->stdout_taken = 1;
  std::FILE *out = global->stdout_taken ? stderr : stdout;
  if (outcome->json) {
    progress_hide();
    json_file(name, &outcome->findings, out);
    ++run->json_objects;
  } else if (outcome->verdict) {
    progress_hide();
    verdict_print(name, &outcome->findings, out);
    ++global->verdicts;
  }
}

void file_argument(run_state *run, const char *name) {
  // Traces go to standard error all through a file: the line waits.
  if (run->global->options.verbose == 0) progress_show(&run->global->tally, name);
  jobs_file(&run->jobs, name);
  if (run->names.out != nullptr) {
    run->names.out = nullptr; // --out= applies to one file argument
    jobs_changed(&run->jobs);
  }
}

// An option that cannot be used with one before it: named with it, then
// the usage.
[[noreturn]] void conflict(const char *program, const struct output_names *names, const char *arg) {
  progress_end();
  const std::size_t length = std::strcspn(arg, "=");
  std::fprintf(stderr, "quillon: %.*s cannot be used with %s\n", static_cast<int>(length), arg,
               conflicting_option(names, arg));
  usage(program);
}

// A value that --jobs cannot take, named; "-j" takes the next argument.
void bad_value(int argc, char **argv, int i) {
  const char *arg = argv[i];
  if (std::strcmp(arg, "-j") != 0)
    std::fprintf(stderr, "quillon: invalid value in '%s'\n", arg);
  else if (i + 1 < argc)
    std::fprintf(stderr, "quillon: invalid value in '-j %s'\n", argv[i + 1]);
  else
    std::fputs("quillon: no value after '-j'\n", stderr);
}

} // namespace

namespace {

// A run ended by one of these signals, or by a crash, first ends its
// workers and removes its temporary outputs; a signal that was ignored when
// the program started stays so.
void catch_fatal_signals() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
    struct sigaction action, old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = jobs_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (const int other : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&action.sa_mask, other);
    (void)sigaction(sig, &action, nullptr);
  }
}

// Every file argument is an input of the run, whichever file it is read
// with; the arguments after one that ends the run are never reached.  When
// any output of the run is standard output, which then carries that image
// alone, every file's lines go to standard error, those of the files
// before it too.
// Returns their count, the progress line's total: unknown (0, no line)
// when a list names more.
unsigned long scan_inputs(struct global *global, int argc, char **argv) {
  unsigned long total_files = 0;
  bool has_list = false;
  struct global scratch;
  struct output_names scratch_names = {nullptr, nullptr, nullptr};
  global_init(&scratch);
  bool ended = false;
  struct jobs_arguments scratch_args;
  jobs_arguments_init(&scratch_args);
  for (int i = 1; i < argc; ++i) {
    arg_kind kind = ARG_FILE;
    if (!ended) {
      // The options of parallel runs, with the count after "-j"; the
      // names of a list become inputs as the list is read.
      kind = jobs_argument(&scratch_args, argc, argv, &i);
      if (kind == ARG_LIST) {
        has_list = true;
        // --out= names the first name of the list; a prefix or suffix may
        // compose standard output's name from any of them.
        if (!scratch.options.in_place && output_may_be_stdout(&scratch_names, nullptr)) global->stdout_taken = 1;
        scratch_names.out = nullptr;
        continue;
      }
      if (kind == ARG_FILE) kind = apply_argument(&scratch, &scratch_names, argv[i]);
    }
    if (kind == ARG_END_OPTIONS) ended = true;
    // In place, no file may be read before the options are known to agree.
    if (kind == ARG_CONFLICT) conflict(argv[0] != nullptr ? argv[0] : "quillon", &scratch_names, argv[i]);
    if (kind == ARG_BAD || kind == ARG_BAD_VALUE || kind == ARG_HELP || kind == ARG_VERSION) break;
    if (kind == ARG_FILE) {
      if (!inputs_add(global, argv[i])) std::exit(UNEXPECTED_ERROR);
      if (!scratch.options.in_place && output_may_be_stdout(&scratch_names, argv[i])) global->stdout_taken = 1;
      ++total_files;
      scratch_names.out = nullptr; // --out= applies to one file argument
    }
  }
  (void)global_end(&scratch);
  return has_list ? 0 : total_files;
}

// The arguments in order: options change the run as they come, each file
// argument (or listed name) is run.  Returns the index of the last file
// argument or list; after help and version *done_status is the exit status
// and the loop ends there; bad arguments end the process (options.h).
int argument_loop(run_state *run, int argc, char **argv, int *done_status) {
  struct global *global = run->global;
  const char *program = run->program;
  int last_file = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    arg_kind kind = ARG_FILE;
    if (!options_ended) {
      kind = jobs_argument(&run->jobs.args, argc, argv, &i);
      if (kind == ARG_FILE) {
        kind = apply_argument(global, &run->names, arg);
        if (kind == ARG_OPTION) jobs_changed(&run->jobs);
      }
    }
    // Whatever ends the run here comes after the lines of every file before.
    if (kind != ARG_FILE && kind != ARG_OPTION && kind != ARG_LIST && kind != ARG_END_OPTIONS) jobs_finish(&run->jobs);
    switch (kind) {
    case ARG_OPTION:
      continue;
    case ARG_END_OPTIONS:
      options_ended = true;
      continue;
    case ARG_LIST:
      last_file = i;
      for (const char *name; (name = jobs_list_next(&run->jobs)) != nullptr;) file_argument(run, name);
      continue;
    case ARG_HELP:
      progress_end();
      print_usage(program, stdout);
      *done_status = std::fflush(stdout) == 0 ? 0 : WRITE_ERROR;
      return last_file;
    case ARG_VERSION:
      progress_end();
      std::printf("quillon %s\n", QUILLON_VERSION);
      *done_status = std::fflush(stdout) == 0 ? 0 : WRITE_ERROR;
      return last_file;
    case ARG_BAD:
      progress_end();
      std::fprintf(stderr, "quillon: unrecognised option '%s'\n", arg);
      usage(program);
    case ARG_BAD_VALUE:
      progress_end();
      bad_value(argc, argv, i);
      usage(program);
    case ARG_CONFLICT:
      conflict(program, &run->names, arg);
    case ARG_FILE:
      break;
    }
    last_file = i;
    file_argument(run, arg);
  }
  return last_file;
}

} // namespace

int quillon_main(int argc, char **argv, bool reference) {
  const char *program = argv[0] != nullptr ? argv[0] : "quillon";
  // Each line goes out in one write, so that the lines of processes that
  // share a pipe never mix, and messages keep their place beside the lines.
  // Standard output is sent at the end of each line (end_line): a
  // line-buffered stream would take every byte through its slow path.
  std::setvbuf(stdout, nullptr, _IOFBF, LINE_BUFFER_SIZE);
  std::setvbuf(stderr, nullptr, _IOLBF, LINE_BUFFER_SIZE);

  struct global global;
  run_state run;
  run.global = &global;
  run.names = {nullptr, nullptr, nullptr};
  run.program = program;
  run.done = 0;
  run.json_objects = 0;

  global_init(&global);
  global.options.reference = reference ? 1 : 0;
  catch_fatal_signals();
  const unsigned long total_files = scan_inputs(&global, argc, argv);
  // Run-level messages begin with the program's own name, not the path it
  // was started by.
  jobs_init(&run.jobs, &global, "quillon", run_file, apply_outcome, &run);
  progress_start(total_files);
  int done_status = -1;
  const int last_file = argument_loop(&run, argc, argv, &done_status);
  if (done_status >= 0) {
    // --help or --version: their text is the run's whole output.
    jobs_end(&run.jobs);
    (void)global_end(&global);
    return done_status;
  }
  jobs_finish(&run.jobs);
  progress_end();

  const bool listed = run.jobs.args.lists > 0;
  jobs_end(&run.jobs);
  // A file list counts as file arguments even when it is empty.
  if (run.done == 0 && !listed) {
    // Options alone: a file to act on is missing.  No argument at all is
    // a request for the usage, and a refused name was reported.
    if (argc > 1 && last_file == 0) std::fputs("quillon: no file named\n", stderr);
    usage(program);
  }
  warn_trailing_options(argc, argv, last_file);
  // An empty list under --verdict has its tally too: 0 files.
  if (global.verdicts > 0 || (run.done == 0 && global.options.verdict && !global.options.json))
    tally_print(&global.tally, global.stdout_taken ? stderr : stdout);
  // The run's object closes the objects, also of a list that named no file.
  if (run.json_objects > 0 || global.options.json)
    json_run(&global.tally, global.status_code, global.stdout_taken ? stderr : stdout);
  std::fflush(stdout);
  stdout_check(&global, errno);
  return global_end(&global);
}
