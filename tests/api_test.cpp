// The library's interface, through the shared library alone: the contract
// of each call, and reports, lines, messages and repaired bytes that are
// those of the program for the same file and options, on one thread and on
// eight at once.
#include <quillon.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// A file that cannot be opened reads as an empty vector, not as a failure.
bytes read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &name, const bytes &b) {
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Makes one shell word of s. A quote inside closes the word, adds an escaped quote and opens it
// again: a'b becomes 'a'\''b'.
std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A directory of its own for each test, removed with all its contents when the object goes out of
// scope, so paths made from it are good only while it lives.
struct scratch {
  std::string dir;
  scratch() {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/quillon-api.XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~scratch() { std::filesystem::remove_all(dir); }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }
};

struct run_result {
  std::string out, err;
  bytes output;
  int status;
};

// The program over one file, its output (when asked for) in the scratch
// directory.
run_result program(const scratch &s, const std::vector<std::string> &options, const std::string &file, bool output) {
  std::string command = quoted(QUILLON_BIN);
  for (const std::string &o : options) command += " " + quoted(o);
  // Every run writes to the same name, so an output left by the run before would otherwise pass
  // for this one's.
  std::filesystem::remove(s / "program.png");
  if (output) command += " " + quoted("--out=" + (s / "program.png"));
  command += " " + quoted(file) + " >" + quoted(s / "out") + " 2>" + quoted(s / "err");
  const int rc = std::system(command.c_str());
  run_result r;
  // A program ended by a signal gives -1, which no exit status equals.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  const bytes out = read_file(s / "out"), err = read_file(s / "err");
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  // With no file written the output stays empty, which is also what the library's side holds when
  // its sink was never called.
  if (output && std::filesystem::exists(s / "program.png")) r.output = read_file(s / "program.png");
  return r;
}

// Keeps the newline. Text without one gives an empty string, because npos + 1 wraps to 0.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n') + 1); }

// A context with the options of the program's arguments that concern one
// file.
quillon_context *context_for(const std::vector<std::string> &options) {
  quillon_context *c = quillon_context_new();
  if (c == nullptr) return nullptr;
  std::uint64_t quiet = 0;
  for (const std::string &o : options) {
    // Each -q raises the level, so two of them set 1 and then 2. An option that matches no line
    // here is passed over silently, so a new one in option_sets needs its line here too.
    if (o == "-q") quillon_set_option(c, QUILLON_OPT_QUIET, ++quiet);
    if (o == "--correct") quillon_set_option(c, QUILLON_OPT_CORRECT, 1);
    if (o == "--salvage") quillon_set_option(c, QUILLON_OPT_SALVAGE, 1);
    if (o == "--optimize") quillon_set_option(c, QUILLON_OPT_OPTIMIZE, 1);
    if (o == "-e") quillon_set_option(c, QUILLON_OPT_ERRORS, 1);
    if (o == "--strip=all") quillon_set_option(c, QUILLON_OPT_STRIP, QUILLON_STRIP_ALL);
    if (o == "--max=1000") quillon_set_option(c, QUILLON_OPT_MAX, 1000);
  }
  return c;
}

// A sink that accepts everything: it appends, so the output may arrive in any number of pieces,
// and 0 tells the library to go on.
int collect(void *opaque, const void *data, size_t length) {
  bytes *b = static_cast<bytes *>(opaque);
  const unsigned char *p = static_cast<const unsigned char *>(data);
  b->insert(b->end(), p, p + length);
  return 0;
}

int refuse(void *, const void *, size_t) { return -1; }

// Lines arrive without their newline; adding it back makes the text comparable with what the
// program wrote to stderr.
void gather(void *opaque, const char *line, size_t length) {
  std::string *text = static_cast<std::string *>(opaque);
  text->append(line, length);
  *text += '\n';
}

// Takes ownership of a string the library allocated and frees it. A null becomes "(null)", so that
// a missing string shows up as a mismatch instead of crashing the test.
std::string taken(char *text) {
  std::string s = text != nullptr ? text : "(null)";
  std::free(text);
  return s;
}

// What one check through the library gives, in the program's terms.
struct api_result {
  int status;
  std::string json, verdict, lines, messages;
  bytes output;
};

// Runs one check with a context and a report of its own, so nothing carries over between calls and
// several threads may call it at once. The name in file only labels the report; the bytes come
// from data. Everything is copied into the result before the report and context are freed.
api_result check(const std::vector<std::string> &options, const std::string &file, const bytes &data, bool output) {
  api_result r;
  quillon_context *c = context_for(options);
  quillon_set_messages(c, gather, &r.messages);
  quillon_report *report = nullptr;
  r.status = quillon_check_memory(c, data.data(), data.size(), file.c_str(), output ? collect : nullptr, &r.output,
                                  &report);
  r.json = taken(quillon_report_json(report));
  r.verdict = taken(quillon_report_verdict_line(report));
  // These lines belong to the report, unlike the two strings above, so they are copied and not
  // freed.
  r.lines = quillon_report_lines(report) != nullptr ? quillon_report_lines(report) : "(null)";
  quillon_report_free(report);
  quillon_context_free(c);
  return r;
}

// The corpus files the comparisons run over, and damaged copies of some.
std::vector<std::string> sample_files(const scratch &s) {
  std::vector<std::string> files;
  for (const char *name : {"pngsuite/basn0g08.png", "pngsuite/ctzn0g04.png", "pngsuite/basn3p08.png",
                           "pngsuite/xlfn0g04.png", "pngsuite/xcrn0g04.png", "pngsuite/oi9n2c16.png",
                           "real/tango-icon-128.png"})
    files.push_back(std::string(CORPUS_DIR) + "/" + name);
  for (const char *name : {"bad-crc.png", "too-far-back.png", "wrong-length.png", "damaged-itxt.png"})
    files.push_back(std::string(EXAMPLES_DIR) + "/" + name);
  const bytes good = read_file(std::string(CORPUS_DIR) + "/pngsuite/basn3p08.png");
  bytes flipped = good;
  // Changes a single bit, which a chunk's CRC-32 always detects.
  flipped[60] ^= 0x40; // in PLTE
  write_file(s / "flipped.png", flipped);
  // Keeps the first three fifths, so 1000 bytes would leave 600.
  write_file(s / "cut.png", bytes(good.begin(), good.begin() + static_cast<long>(good.size() * 3 / 5)));
  // An IEND chunk is 12 bytes: four of length, four of type, no data and four of CRC.
  bytes no_end(good.begin(), good.end() - 12);
  write_file(s / "no-iend.png", no_end);
  for (const char *name : {"flipped.png", "cut.png", "no-iend.png"}) files.push_back(s / name);
  return files;
}

// Each set is given to the program as arguments and to the library through context_for, so both
// must understand every string in it.
const std::vector<std::vector<std::string>> option_sets = {
    {}, {"--correct"}, {"--salvage"}, {"--correct", "--salvage"}, {"--optimize"}, {"--strip=all", "--max=1000"},
    {"--correct", "-q"}, {"-e", "-q", "-q"}};

TEST(Api, BadArgumentsAreRefusedAndChangeNothing) {
  EXPECT_STREQ(quillon_version(), QUILLON_VERSION);
  quillon_context *c = quillon_context_new();
  ASSERT_NE(c, nullptr);
  // Any non-null value will do: it is never followed, and it lets the check after the first call
  // prove that the library itself stored the null.
  quillon_report *report = reinterpret_cast<quillon_report *>(&report);
  const unsigned char byte = 0;
  EXPECT_EQ(quillon_check_memory(nullptr, &byte, 1, "a", nullptr, nullptr, &report), QUILLON_EARG);
  EXPECT_EQ(report, nullptr); // set to null on every failure
  // A null pointer with a length of 1 is refused; the next call has good data but nowhere to put
  // the report.
  EXPECT_EQ(quillon_check_memory(c, nullptr, 1, "a", nullptr, nullptr, &report), QUILLON_EARG);
  EXPECT_EQ(quillon_check_memory(c, &byte, 1, "a", nullptr, nullptr, nullptr), QUILLON_EARG);
  EXPECT_EQ(quillon_check_fd(c, -1, "a", nullptr, nullptr, &report), QUILLON_EARG);
  EXPECT_EQ(quillon_repair_file(c, nullptr, nullptr, &report), QUILLON_EARG);
  EXPECT_EQ(quillon_repair_in_place(c, "a.png", "", &report), QUILLON_EARG);
  EXPECT_EQ(quillon_set_option(nullptr, QUILLON_OPT_CORRECT, 1), QUILLON_EARG);
  EXPECT_EQ(quillon_set_option(c, static_cast<quillon_option>(99), 1), QUILLON_EARG);
  // From here each value lies just outside what its option takes: 2 for a switch, one past the
  // last strip mode, 3 where two -q give 2, and a limit of 0.
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_CORRECT, 2), QUILLON_EARG);
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_STRIP, QUILLON_STRIP_ALL + 1), QUILLON_EARG);
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_QUIET, 3), QUILLON_EARG);
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_SALVAGE_LIMIT, 0), QUILLON_EARG);
  // This is 2^31, one more than a signed 32-bit integer can hold.
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_MAX, 0x80000000u), QUILLON_EARG);
  EXPECT_EQ(quillon_set_option(c, QUILLON_OPT_VERBOSE, 8), QUILLON_EARG);
  EXPECT_EQ(quillon_set_messages(nullptr, nullptr, nullptr), QUILLON_EARG);
  EXPECT_EQ(quillon_report_status(nullptr), QUILLON_EARG);
  EXPECT_EQ(quillon_report_verdict(nullptr), nullptr);
  EXPECT_EQ(quillon_report_json(nullptr), nullptr);
  EXPECT_EQ(quillon_report_lines(nullptr), nullptr);
  EXPECT_STREQ(quillon_result_text(QUILLON_EARG), "bad argument");
  // Freeing null is allowed, as with free, and must do nothing.
  quillon_report_free(nullptr);
  quillon_context_free(nullptr);
  // The refused values left the options as they were: a plain check.
  const bytes good = read_file(std::string(CORPUS_DIR) + "/pngsuite/basn0g08.png");
  // Uses the same context that met all the refusals, so any value that had slipped through could
  // change this verdict.
  EXPECT_EQ(quillon_check_memory(c, good.data(), good.size(), "g.png", nullptr, nullptr, &report), 0);
  EXPECT_STREQ(quillon_report_verdict(report), "good");
  quillon_report_free(report);
  quillon_context_free(c);
}

TEST(Api, ASinkThatFailsAndAFileThatCannotBeRead) {
  const bytes bad = read_file(std::string(EXAMPLES_DIR) + "/bad-crc.png");
  quillon_context *c = quillon_context_new();
  quillon_report *report = nullptr;
  const int status = quillon_check_memory(c, bad.data(), bad.size(), "bad.png", refuse, nullptr, &report);
  // Statuses are bits that combine: the fault found in the file is still reported beside the
  // failure to write its repair.
  EXPECT_EQ(status, QUILLON_CRC_ERROR | QUILLON_WRITE_ERROR);
  EXPECT_STREQ(quillon_report_verdict(report), "not written");
  quillon_report_free(report);

  // The context serves again after a failed write. Each report is freed before the next call,
  // which overwrites the pointer.
  EXPECT_EQ(quillon_repair_file(c, "/nonexistent/a.png", nullptr, &report), QUILLON_FILE_ERROR);
  EXPECT_STREQ(quillon_report_verdict(report), "unreadable");
  // Even a file that cannot be opened yields a report to read and free. Only the start of the
  // system's message is matched.
  EXPECT_NE(taken(quillon_report_json(report)).find("\"reason\": \"cannot open the file: No such file"), std::string::npos);
  quillon_report_free(report);

  // A descriptor is read from where it stands to its end, and left open.
  const int fd = open((std::string(EXAMPLES_DIR) + "/too-far-back.png").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(quillon_check_fd(c, fd, "tfb.png", nullptr, nullptr, &report), QUILLON_TOO_FAR_BACK);
  EXPECT_STREQ(quillon_report_verdict(report), "repairable");
  // F_GETFD gives the descriptor's flags, 0 here because it was opened without O_CLOEXEC; had the
  // library closed it, the call would return -1.
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);
  close(fd);
  quillon_report_free(report);
  quillon_context_free(c);
}

// Runs every sample file under every option set through both the library and the program, and
// expects equal results. The program runs three times for each pair, because its plain lines, its
// JSON and its verdict line come from different options.
TEST(Api, ReportsLinesMessagesAndBytesAreTheProgramsOwn) {
  scratch s;
  for (const std::string &file : sample_files(s)) {
    const bytes data = read_file(file);
    for (const auto &options : option_sets) {
      // The label names the file and options in a failure, which the loops would otherwise hide.
      std::string label = file;
      for (const std::string &o : options) label += " " + o;
      SCOPED_TRACE(label);
      std::vector<std::string> with_e = options;
      // Both sides get -e here. The last option set already has it, and setting it twice changes
      // nothing.
      with_e.push_back("-e");
      const api_result a = check(with_e, file, data, true);
      const run_result lines = program(s, with_e, file, true);
      EXPECT_EQ(a.status, lines.status);
      EXPECT_EQ(a.messages, lines.err);
      EXPECT_EQ(a.lines, lines.out);
      EXPECT_EQ(a.output, lines.output);
      // The program's JSON is asked for without the added -e, yet compared with the report of the
      // check that had it, so -e must not alter the JSON.
      std::vector<std::string> json_options = options;
      json_options.push_back("--json");
      const run_result json = program(s, json_options, file, true);
      // The program names its output; the library's went to the sink.
      std::string want = first_line(json.out);
      const std::string named = "\"output\": \"" + (s / "program.png") + "\"";
      // When no output is named there is nothing to replace, and the line is compared as it
      // stands.
      if (want.find(named) != std::string::npos) want.replace(want.find(named), named.size(), "\"output\": \"-\"");
      EXPECT_EQ(a.json, want);
      std::vector<std::string> verdict_options = options;
      // Only the program is given the extra -q; the library's verdict line must come out the same
      // without it. Neither side is asked for an output here.
      verdict_options.insert(verdict_options.end(), {"-q", "--verdict"});
      const api_result v = check(options, file, data, false);
      EXPECT_EQ(v.verdict, first_line(program(s, verdict_options, file, false).out));
    }
  }
}

// Checks that calls running at the same time do not disturb each other: each job is first run
// alone, then again among eight threads, and the two results must agree.
TEST(Api, EightThreadsGiveWhatOneGives) {
  scratch s;
  struct job {
    std::string file;
    bytes data;
    std::vector<std::string> options;
    api_result alone;
  };
  std::vector<job> jobs;
  for (const std::string &file : sample_files(s))
    for (const auto &options : option_sets) jobs.push_back({file, read_file(file), options, {}});
  // All of these finish before the first thread starts, so they are a true single-threaded
  // reference.
  for (job &j : jobs) j.alone = check(j.options, j.file, j.data, true);
  // Sized in advance so that no thread makes the vector grow; each writes only its own elements,
  // and no lock is needed.
  std::vector<api_result> together(jobs.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&jobs, &together, t] {
      // Thread 3 takes jobs 3, 11, 19 and so on. With eight option sets per file, each thread
      // keeps to one set across all files, so different options run side by side.
      for (std::size_t i = static_cast<std::size_t>(t); i < jobs.size(); i += 8)
        together[i] = check(jobs[i].options, jobs[i].file, jobs[i].data, true);
    });
  // Joining all threads first makes their results complete and visible to the comparisons below.
  for (std::thread &t : threads) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].file);
    EXPECT_EQ(together[i].status, jobs[i].alone.status);
    EXPECT_EQ(together[i].json, jobs[i].alone.json);
    EXPECT_EQ(together[i].lines, jobs[i].alone.lines);
    EXPECT_EQ(together[i].output, jobs[i].alone.output);
  }
}

} // namespace
