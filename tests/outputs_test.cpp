// Outputs go only where they were asked for: standard output as an output
// carries the image alone, prefixed names stay below the prefix, links and
// files the user may not write are handled as a copy would handle them, and
// no temporary file or worker outlives a run ended by a signal.
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testutil;

namespace {

const std::string GOOD = "pngsuite/basn2c08.png";

// Temporary outputs left in a directory.
int temporaries(const std::string &dir) {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    n += entry.path().filename().string().rfind(".quillon-", 0) == 0;
  return n;
}

std::string quoted(const std::string &text) { return "'" + text + "'"; }

// ---------------------------------------------------------------------------
// An output that is standard output carries the image alone.

TEST(StandardOutput, CarriesTheImageAloneItsLinesGoToStandardError) {
  struct stdout_case {
    const char *what;
    std::string out_arg;
    const char *redirect; // file standard output goes to; empty: a pipe
  };
  const std::vector<stdout_case> cases = {
      {"a pipe", "--out=/dev/stdout", ""},
      {"a file", "--out=/dev/stdout", "image.png"},
      {"the same file by its own name", "--out=image.png", "image.png"},
  };
  const bytes expected = read_file(corpus(GOOD));
  for (const auto &c : cases) {
    for (const char *jobs : {"--jobs=1", "--jobs=2"}) {
      SCOPED_TRACE(std::string(c.what) + " " + jobs);
      scratch_dir dir;
      write_file(dir / "bad.png", bad_crc_copy(GOOD));
      std::string command = "cd " + quoted(dir.path()) + " && exec " + quoted(QUILLON_BIN) + " " + jobs +
                            " --verdict " + c.out_arg + " bad.png";
      if (*c.redirect != '\0') command += std::string(" > ") + c.redirect;
      const run_result r = run({"/bin/sh", "-c", command});
      EXPECT_EQ(r.status, 0x02);
      if (*c.redirect == '\0') {
        EXPECT_EQ(r.out.size(), expected.size());
        EXPECT_TRUE(r.out == std::string(expected.begin(), expected.end()));
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir / c.redirect), expected);
      }
      // The summary line, the verdict and the tally, all on standard error.
      const auto err = lines(r.err);
      ASSERT_EQ(err.size(), 3U) << r.err;
      EXPECT_EQ(err[0], "IDAT OK  default 15 15 72 3104 bad.png");
      EXPECT_EQ(err[1].rfind("bad.png: repaired", 0), 0U) << r.err;
      EXPECT_EQ(err[2], "quillon: 1 file: 1 repaired");
      EXPECT_EQ(temporaries(dir.path()), 0);
    }
  }
}

// Whichever file of the run writes its image to standard output, no line of
// any file goes there: neither of the files before it nor of those after it,
// named on the command line or in a list, with one job or several.
TEST(StandardOutput, NoLineOfAnyFileOfTheRunGoesThere) {
  struct run_case {
    const char *what;
    std::string args;     // before the files; the files are bad.png (its image wanted) and good.png
    const char *redirect; // file standard output goes to; empty: a pipe
  };
  const std::vector<run_case> cases = {
      {"lines of a later file", "--out=/dev/stdout bad.png good.png", "img.png"},
      {"lines of an earlier file", "good.png --out=/dev/stdout bad.png", "img.png"},
      {"a pipe", "good.png --out=/dev/stdout bad.png", ""},
      {"the output named by the file's own name", "good.png --out=img.png bad.png", "img.png"},
      {"--out= before a list", "--out=/dev/stdout --files-from=list", "img.png"},
      {"a composed name of a list", "--suffix=.fixed --files-from=list2", "bad.png.fixed"},
  };
  const bytes expected = read_file(corpus(GOOD));
  for (const auto &c : cases) {
    for (const char *jobs : {"--jobs=1", "--jobs=2"}) {
      SCOPED_TRACE(std::string(c.what) + " " + jobs);
      scratch_dir dir;
      write_file(dir / "bad.png", bad_crc_copy(GOOD));
      write_file(dir / "good.png", read_file(corpus(GOOD)));
      write_file(dir / "list", bytes{'b', 'a', 'd', '.', 'p', 'n', 'g', '\n', 'g', 'o', 'o', 'd', '.', 'p', 'n', 'g', '\n'});
      // good.png first: its output, good.png.fixed, is written as it should be.
      write_file(dir / "list2", bytes{'g', 'o', 'o', 'd', '.', 'p', 'n', 'g', '\n', 'b', 'a', 'd', '.', 'p', 'n', 'g', '\n'});
      std::string command = "cd " + quoted(dir.path()) + " && exec " + quoted(QUILLON_BIN) + " " + jobs +
                            " --verdict " + c.args;
      if (*c.redirect != '\0') command += std::string(" > ") + c.redirect;
      const run_result r = run({"/bin/sh", "-c", command});
      EXPECT_EQ(r.status, 0x02) << r.err;
      const bytes image = *c.redirect == '\0' ? bytes(r.out.begin(), r.out.end()) : read_file(dir / c.redirect);
      EXPECT_EQ(image.size(), expected.size());
      EXPECT_TRUE(image == expected);
      if (*c.redirect != '\0') {
        EXPECT_EQ(r.out, "");
      }
      // Both files' summary lines and verdicts, and the tally.
      const auto err = lines(r.err);
      EXPECT_EQ(err.size(), 5U) << r.err;
      EXPECT_EQ(std::count(err.begin(), err.end(), "IDAT OK  default 15 15 72 3104 good.png"), 1) << r.err;
      EXPECT_EQ(std::count(err.begin(), err.end(), "good.png: good"), 1) << r.err;
      EXPECT_EQ(std::count(err.begin(), err.end(), "quillon: 2 files: 1 good, 1 repaired"), 1) << r.err;
    }
  }
}

TEST(StandardOutput, AnOutputNamedMinusIsAFile) {
  scratch_dir dir;
  write_file(dir / "bad.png", bad_crc_copy(GOOD));
  const run_result r = quillon_in(dir.path(), {"--out=-", "bad.png"});
  EXPECT_EQ(r.status, 0x02);
  EXPECT_EQ(read_file(dir / "-"), read_file(corpus(GOOD)));
  EXPECT_EQ(r.out, "IDAT OK  default 15 15 72 3104 bad.png\n");
}

// ---------------------------------------------------------------------------
// Names composed with --prefix stay in the prefix's own directory.

TEST(PrefixedOutputs, NamesThatLeaveThePrefixDirectoryAreRefused) {
  struct prefix_case {
    std::vector<std::string> args; // run in work/, the input last
    std::string shown;             // the refused output name; empty when it is written
    std::string written;           // below work/, when it is written
  };
  const std::vector<prefix_case> cases = {
      {{"--prefix=out/", "../a.png"}, "out/../a.png", ""},
      {{"--prefix=fixed/", "./../../work/a.png"}, "fixed/./../../work/a.png", ""},
      // "pre-.." is a name, not the parent directory.
      {{"--prefix=out/pre-", "../a.png"}, "", "out/pre-../a.png"},
      {{"--prefix=out/", "--suffix=/../../x.png", "a.png"}, "out/a.png/../../x.png", ""},
      // out/link is a symbolic link to a directory outside the prefix's.
      {{"--prefix=out/", "link/a.png"}, "out/link/a.png", ""},
      {{"--prefix=out/", "link/../a.png"}, "out/link/../a.png", ""},
      // A directory the name needs is made below the prefix's.
      {{"--prefix=out/", "sub/../a.png"}, "", "out/a.png"},
      {{"--prefix=out/", "./sub/a.png"}, "", "out/sub/a.png"},
  };
  const bytes bad = bad_crc_copy(GOOD);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    scratch_dir dir;
    const std::string work = dir / "work";
    std::filesystem::create_directories(work + "/out");
    std::filesystem::create_directories(work + "/sub");
    std::filesystem::create_directories(work + "/link");
    std::filesystem::create_directories(dir / "outside/deep");
    std::filesystem::create_symlink(dir / "outside/deep", work + "/out/link");
    for (const std::string name : {"a.png", "work/a.png", "work/sub/a.png", "work/link/a.png"})
      write_file(dir / name, bad);

    const run_result r = quillon_in(work, c.args);
    if (!c.shown.empty()) {
      EXPECT_EQ(r.status, 0x20);
      EXPECT_EQ(r.err, c.shown + ": output would be written outside the prefix's directory\n");
      EXPECT_EQ(r.out, ""); // not read
      EXPECT_EQ(read_file(dir / "a.png"), bad);
      EXPECT_TRUE(std::filesystem::is_empty(dir / "outside/deep"));
      EXPECT_FALSE(file_exists(dir / "x.png"));
      EXPECT_FALSE(file_exists(work + "/x.png"));
      EXPECT_FALSE(file_exists(work + "/fixed"));
    } else {
      EXPECT_EQ(r.status, 0x02) << r.err;
      EXPECT_EQ(read_file(work + "/" + c.written), read_file(corpus(GOOD)));
    }
    EXPECT_EQ(read_file(work + "/a.png"), bad);
  }
}

// With --verdict the refusal is a verdict of its own and the run goes on.
TEST(PrefixedOutputs, ARefusedNameIsNotWrittenAndTheRunGoesOn) {
  scratch_dir dir;
  std::filesystem::create_directories(dir / "work/out");
  write_file(dir / "a.png", bad_crc_copy(GOOD));
  write_file(dir / "work/b.png", bad_crc_copy(GOOD));
  const run_result r = quillon_in(dir / "work", {"--verdict", "-q", "--prefix=out/", "../a.png", "b.png"});
  EXPECT_EQ(r.status, 0x22);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(lines(r.out)[0].rfind("../a.png: not written", 0), 0U) << r.out;
  EXPECT_EQ(read_file(dir / "work/out/b.png"), read_file(corpus(GOOD)));
}

// ---------------------------------------------------------------------------
// A status of 16 or more leaves no output, whatever the name is.

TEST(FailedOutputs, ACutInputWritesNothing) {
  struct cut_case {
    const char *what;
    std::string out_arg;    // run in the scratch directory
    const char *redirect;   // standard output, or empty
    std::string checked;    // the file that must stay as it was, or absent
  };
  const std::vector<cut_case> cases = {
      {"a new file", "--out=new.png", "", "new.png"},
      {"an existing file", "--out=old.png", "", "old.png"},
      {"a dangling link", "--out=dangling.png", "", "target/new.png"},
      {"a link through a link", "--out=chain.png", "", "target/new.png"},
      {"/dev/stdout on a file", "--out=/dev/stdout", "stdout.png", "stdout.png"},
  };
  const bytes good = read_file(corpus("real/kodim23.png"));
  const bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    std::filesystem::create_directories(dir / "target");
    write_file(dir / "cut.png", cut);
    write_file(dir / "good.png", good);
    write_file(dir / "old.png", bytes(100, 3));
    std::filesystem::create_symlink("target/new.png", dir / "dangling.png");
    std::filesystem::create_symlink("dangling.png", dir / "chain.png");
    const bool existed = file_exists(dir / c.checked);
    const bytes before = read_file(dir / c.checked);
    std::string command = "cd " + quoted(dir.path()) + " && exec " + quoted(QUILLON_BIN) + " " + c.out_arg + " cut.png";
    if (*c.redirect != '\0') command += std::string(" > ") + c.redirect;
    const run_result r = run({"/bin/sh", "-c", command});
    EXPECT_GE(r.status, 16);
    EXPECT_LT(r.status, 0x20);
    EXPECT_EQ(file_exists(dir / c.checked), existed || *c.redirect != '\0');
    EXPECT_EQ(read_file(dir / c.checked), before);
    EXPECT_EQ(temporaries(dir.path()) + temporaries(dir / "target"), 0);

    // The whole file goes to the same place, written beside the link's target.
    if (*c.redirect != '\0') continue;
    const run_result whole = quillon_in(dir.path(), {c.out_arg, "good.png"});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(read_file(dir / c.checked), good);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.png"));
    EXPECT_EQ(temporaries(dir.path()) + temporaries(dir / "target"), 0);
  }
}

// An existing output the user could not open for writing is refused, not
// replaced through the rename.  Root may write any file, so the run is made
// as an unprivileged user; the test is skipped where that is not possible.
TEST(FailedOutputs, AFileTheUserCannotWriteIsRefused) {
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  {
    std::vector<std::string> probe = as_nobody;
    probe.push_back("/bin/true");
    if (geteuid() != 0 || run(probe).status != 0) GTEST_SKIP() << "cannot run as an unprivileged user";
  }
  for (const mode_t mode : {0444, 0644}) {
    SCOPED_TRACE(mode);
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0); // the user may make files here
    write_file(dir / "in.png", bad_crc_copy(GOOD));
    write_file(dir / "theirs.png", bytes(100, 3));
    ASSERT_EQ(chmod((dir / "theirs.png").c_str(), mode), 0);

    std::vector<std::string> argv = as_nobody;
    for (const std::string &arg : {std::string(QUILLON_BIN), "--out=" + dir / "theirs.png", dir / "in.png"})
      argv.push_back(arg);
    const run_result r = run(argv);
    EXPECT_EQ(r.status, 0x20);
    EXPECT_EQ(r.err, dir / "theirs.png" + ": Permission denied\n");
    EXPECT_EQ(r.out, ""); // not read
    EXPECT_EQ(read_file(dir / "theirs.png"), bytes(100, 3));
    struct stat st;
    ASSERT_EQ(stat((dir / "theirs.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(temporaries(dir.path()), 0);
  }
}

// ---------------------------------------------------------------------------
// Signals.  The input is a FIFO that gives nothing: the run waits there with
// its temporary output made.

// A child running quillon in dir, its standard output and error sent to
// files (discarded by default).
pid_t start_quillon(const std::string &dir, const std::vector<std::string> &args, const std::string &out = "/dev/null",
                    const std::string &err = "/dev/null") {
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char *> argv{const_cast<char *>(QUILLON_BIN)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUILLON_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits, up to a bound that only a broken run reaches, for a condition.
template <typename F> bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The write end of a FIFO, once a reader has it open; -1 if none comes.
int open_writer(const std::string &fifo) {
  int fd = -1;
  eventually([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
  return fd;
}

// The process is asleep, as it is once it waits for its input.
bool sleeping(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

std::vector<pid_t> children_of(pid_t pid) {
  const std::string p = std::to_string(pid);
  std::ifstream in("/proc/" + p + "/task/" + p + "/children");
  std::vector<pid_t> children;
  for (pid_t child; in >> child;) children.push_back(child);
  return children;
}

// The process has the file open.
bool holds(pid_t pid, const std::string &path) {
  std::error_code ec;
  for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  return false;
}

int wait_status(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return ws;
}

TEST(Signals, ACrashRemovesTheTemporaryFile) {
  for (const int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
    SCOPED_TRACE(strsignal(sig));
    scratch_dir dir;
    ASSERT_EQ(mkfifo((dir / "in.png").c_str(), 0600), 0);
    const pid_t pid = start_quillon(dir.path(), {"--out=out.png", "in.png"});
    ASSERT_GT(pid, 0);
    const int fd = open_writer(dir / "in.png");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually([&] { return outputs_under_way(dir.path()) == 1 && sleeping(pid); }));
    kill(pid, sig);
    const int ws = wait_status(pid);
    close(fd);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << ws;
    EXPECT_EQ(temporaries(dir.path()), 0);
    EXPECT_FALSE(file_exists(dir / "out.png"));
  }
}

TEST(Signals, TheEndOfAParallelRunEndsItsWorkers) {
  scratch_dir dir;
  const std::vector<std::string> names = {"a.png", "b.png"};
  for (const auto &name : names) ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
  const pid_t pid = start_quillon(dir.path(), {"--jobs=2", "--prefix=out-", "a.png", "b.png"});
  ASSERT_GT(pid, 0);
  std::vector<int> writers;
  for (const auto &name : names) writers.push_back(open_writer(dir / name));
  for (const int fd : writers) ASSERT_GE(fd, 0);
  std::vector<pid_t> workers;
  EXPECT_TRUE(eventually([&] {
    workers = children_of(pid);
    if (workers.size() != 2 || outputs_under_way(dir.path()) != 2) return false;
    for (const pid_t w : workers)
      if (!sleeping(w)) return false;
    return true;
  }));

  kill(pid, SIGTERM);
  const int ws = wait_status(pid);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
  // The workers are gone with the run, and left nothing: the whole file
  // that a worker would still read finds no reader.
  for (const pid_t w : workers) EXPECT_NE(kill(w, 0), 0) << w;
  EXPECT_EQ(temporaries(dir.path()), 0);
  std::signal(SIGPIPE, SIG_IGN);
  const bytes good = read_file(corpus(GOOD));
  for (const int fd : writers) {
    EXPECT_LT(write(fd, good.data(), good.size()), 0);
    close(fd);
  }
  EXPECT_FALSE(file_exists(dir / "out-a.png"));
  EXPECT_FALSE(file_exists(dir / "out-b.png"));
}

TEST(Signals, TheParentRemovesTheTemporaryFileOfAWorkerThatDies) {
  // The output of the file whose worker dies is a file, or standard output,
  // where the death's ERR line must not go.
  for (const bool to_stdout : {false, true}) {
    SCOPED_TRACE(to_stdout);
    scratch_dir dir;
    ASSERT_EQ(mkfifo((dir / "in.png").c_str(), 0600), 0);
    write_file(dir / "good.png", read_file(corpus(GOOD)));
    std::vector<std::string> args = {"--jobs=2", "--prefix=out-", "in.png", "good.png"};
    if (to_stdout) args.insert(args.begin() + 2, "--out=/dev/stdout");
    const pid_t pid = start_quillon(dir.path(), args, dir / "stdout", dir / "stderr");
    ASSERT_GT(pid, 0);
    const int fd = open_writer(dir / "in.png");
    ASSERT_GE(fd, 0);
    pid_t worker = 0;
    EXPECT_TRUE(eventually([&] {
      if (!to_stdout && outputs_under_way(dir.path()) != 1) return false;
      for (const pid_t w : children_of(pid))
        if (sleeping(w) && holds(w, dir / "in.png")) worker = w;
      return worker != 0;
    }));
    ASSERT_NE(worker, 0);
    // SIGKILL: the worker itself can do nothing.
    kill(worker, SIGKILL);
    const int ws = wait_status(pid);
    close(fd);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0x50) << ws;
    EXPECT_EQ(temporaries(dir.path()), 0);
    EXPECT_FALSE(file_exists(dir / "out-in.png"));
    EXPECT_EQ(read_file(dir / "out-good.png"), read_file(corpus(GOOD)));
    const std::string death = "HEAD ERR 40 unexpected Success Success worker_killed_by_signal_9_(Killed) in.png";
    const bytes out = read_file(dir / "stdout"), err = read_file(dir / "stderr");
    const auto out_lines = lines(std::string(out.begin(), out.end()));
    const auto err_lines = lines(std::string(err.begin(), err.end()));
    const auto &death_lines = to_stdout ? err_lines : out_lines;
    ASSERT_FALSE(death_lines.empty());
    EXPECT_EQ(death_lines[0], death);
    // Standard output carries no line of any file of the run.
    if (to_stdout) {
      EXPECT_EQ(out_lines, std::vector<std::string>{});
      EXPECT_EQ(std::count(err_lines.begin(), err_lines.end(), "IDAT OK  default 15 15 72 3104 good.png"), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// --in-place: a file is replaced by its output only when that mends or
// changes it, the original kept beside it when a suffix asks for it.

struct file_id {
  ino_t ino;
  mode_t mode;
  struct timespec mtime;
};

file_id id_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mode, st.st_mtim};
}

// The kinds of input the table's cases start from.
enum class input_kind { damaged, good, cut, line_ends, flipped };

const std::string PALETTED = "pngsuite/basn3p08.png";

bytes input_of(input_kind kind) {
  switch (kind) {
  case input_kind::damaged:
    return bad_crc_copy(GOOD); // read to its end; its output is the corpus file
  case input_kind::good:
    return read_file(corpus("pngsuite/basn0g08.png")); // --optimize lowers its window
  case input_kind::cut: {
    bytes b = read_file(corpus("pngsuite/basn0g08.png"));
    b.resize(b.size() * 3 / 5); // 9 of 32 rows can be salvaged
    return b;
  }
  case input_kind::flipped: {
    // Bit 6 of data byte 30 of PLTE: a CRC mismatch that --correct undoes.
    bytes b = read_file(corpus(PALETTED));
    const auto c = chunks_of(b);
    for (const auto &v : c)
      if (v.type == "PLTE") b[v.offset + 8 + 30] ^= 0x40;
    return b;
  }
  case input_kind::line_ends: {
    const bytes b = read_file(corpus(GOOD));
    bytes lf;
    for (std::size_t i = 0; i < b.size(); ++i)
      if (!(b[i] == '\r' && i + 1 < b.size() && b[i + 1] == '\n')) lf.push_back(b[i]);
    return lf;
  }
  }
  return {};
}

TEST(InPlace, ReplacesOnlyWhatItMendsOrChanges) {
  struct in_place_case {
    std::vector<std::string> options; // before the file a.png
    input_kind input;
    int status;
    std::string verdict; // the verdict line of a.png
    bool replaced;
    std::string err;        // standard error
    std::string kept;       // the name the original is kept under, if any
  };
  const std::string lost = "a.png: not replaced in place: 23 of 32 rows lost; --in-place=SUFFIX replaces it and "
                           "keeps the original\n";
  const std::string unproven = "a.png: not replaced in place: a bad CRC left unproven; --correct may restore the "
                               "data, --in-place=SUFFIX replaces it and keeps the original\n";
  const std::vector<in_place_case> cases = {
      // A CRC mismatch kept with a fresh CRC would be gone for good.
      {{"--in-place"}, input_kind::damaged, 0x02,
       "a.png: repairable: not replaced in place: a bad CRC left unproven; try --correct or --in-place=SUFFIX; "
       "bad CRC in gAMA, kept with a new CRC; its data may be damaged",
       false, unproven, ""},
      {{"--in-place"}, input_kind::flipped, 0x02,
       "a.png: repairable: not replaced in place: a bad CRC left unproven; try --correct or --in-place=SUFFIX; "
       "bad CRC in PLTE, kept with a new CRC; its data may be damaged",
       false, unproven, ""},
      {{"--in-place", "--correct"}, input_kind::flipped, 0x02,
       "a.png: repaired in place: bad CRC in PLTE; flipped bit in the data of PLTE restored, by CRC-32 alone (assumes at most 1 flipped bit in 776 bytes)", true, "", ""},
      {{"--in-place=.orig"}, input_kind::flipped, 0x02,
       "a.png: repaired in place: bad CRC in PLTE, kept with a new CRC; its data may be damaged; a bad CRC may be a flipped bit; try --correct", true,
       "", "a.png.orig"},
      {{"--in-place"}, input_kind::good, 0x00, "a.png: good", false, "", ""},
      {{"--optimize", "--in-place"}, input_kind::good, 0x00,
       "a.png: rewritten in place: IDAT window lowered from 15 to 9 bits", true, "", ""},
      // Its gAMA chunk goes.
      {{"--in-place", "--strip=all"}, input_kind::good, 0x00, "a.png: rewritten in place", true, "", ""},
      {{"--in-place", "--strip=crc"}, input_kind::good, 0x00, "a.png: good", false, "", ""},
      {{"--in-place"}, input_kind::cut, 0x1c,
       "a.png: unreadable: damaged PNG stream; the file ends early; try --salvage to keep the rows before the cut",
       false, "", ""},
      {{"--in-place", "--salvage"}, input_kind::cut, 0x1c,
       "a.png: salvaged: 9 of 32 rows kept after damaged PNG stream, not replaced in place; the file ends early",
       false, lost, ""},
      {{"--in-place=.orig", "--salvage"}, input_kind::cut, 0x1c,
       "a.png: salvaged in place: 9 of 32 rows kept after damaged PNG stream; the file ends early", true, "",
       "a.png.orig"},
      {{"--in-place=~", "--correct"}, input_kind::line_ends, 0x04,
       "a.png: repaired in place: line ends converted as text undone in 4 chunks, by CRC-32 alone (assumes line "
       "ends converted as text)",
       true, "", "a.png~"},
      {{"--in-place=.orig"}, input_kind::damaged, 0x02,
       "a.png: repaired in place: bad CRC in gAMA, kept with a new CRC; its data may be damaged; a bad CRC may be a flipped bit; try --correct", true, "",
       "a.png.orig"},
      // Nothing to mend, nothing kept.
      {{"--in-place=.orig"}, input_kind::good, 0x00, "a.png: good", false, "", ""},
  };
  for (const auto &c : cases) {
    for (const char *jobs : {"--jobs=1", "--jobs=2"}) {
      SCOPED_TRACE(testing::PrintToString(c.options) + " " + jobs);
      scratch_dir dir;
      const bytes original = input_of(c.input);
      write_file(dir / "a.png", original);
      ASSERT_EQ(chmod((dir / "a.png").c_str(), 0604), 0);
      const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.png").c_str(), old_times, 0), 0);
      const file_id before = id_of(dir / "a.png");

      std::vector<std::string> args = {jobs, "-q", "--verdict"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back("a.png");
      const run_result r = quillon_in(dir.path(), args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(lines(r.out)[0], c.verdict);
      EXPECT_EQ(r.err, c.err);

      const bytes now = read_file(dir / "a.png");
      const file_id after = id_of(dir / "a.png");
      if (c.replaced) {
        EXPECT_NE(now, original);
        EXPECT_NE(after.ino, before.ino);
        if (c.input == input_kind::damaged || c.input == input_kind::line_ends) {
          EXPECT_EQ(now, read_file(corpus(GOOD)));
        }
        if (c.input == input_kind::flipped && c.kept.empty()) {
          EXPECT_EQ(now, read_file(corpus(PALETTED)));
        }
        // A new modification time, as sed -i gives: rsync and make see
        // the file changed even when its size is the same.
        EXPECT_GT(after.mtime.tv_sec, before.mtime.tv_sec);
      } else {
        EXPECT_EQ(now, original);
        EXPECT_EQ(after.ino, before.ino) << "not even rewritten with the same bytes";
      }
      // Permissions stay those of the original, and so does the time of a
      // file that was not replaced.
      EXPECT_EQ(after.mode & 07777, 0604U);
      if (!c.replaced) {
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
        EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
      }
      if (!c.kept.empty()) {
        EXPECT_EQ(read_file(dir / c.kept), original);
        EXPECT_EQ(id_of(dir / c.kept).ino, before.ino) << "the original itself, kept by a link";
      }
      std::size_t names = 0;
      for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir.path())) ++names;
      EXPECT_EQ(names, c.kept.empty() ? 1U : 2U) << "no temporary file, no other name";
    }
  }
}

// A kept name that exists refuses the file before it is read: nothing is
// overwritten, and the other files of the run go on.
TEST(InPlace, AKeptNameThatExistsRefusesTheFile) {
  scratch_dir dir;
  const bytes bad = bad_crc_copy(GOOD);
  write_file(dir / "a.png", bad);
  write_file(dir / "a.png.orig", bytes(10, 7));
  write_file(dir / "b.png", bad);
  write_file(dir / "list", {'a', '.', 'p', 'n', 'g', '\n', 'b', '.', 'p', 'n', 'g', '\n'});
  for (const char *jobs : {"--jobs=1", "--jobs=2"}) {
    SCOPED_TRACE(jobs);
    write_file(dir / "b.png", bad);
    std::filesystem::remove(dir / "b.png.orig");
    const run_result r = quillon_in(dir.path(), {jobs, "-q", "--verdict", "--in-place=.orig", "--files-from=list"});
    EXPECT_EQ(r.status, 0x22);
    EXPECT_EQ(r.out, "a.png: not written: not replaced in place: a.png.orig exists; bad CRC in gAMA, kept with a new "
                     "CRC; its data may be damaged; a bad CRC may be a flipped bit; try --correct\n"
                     "b.png: repaired in place: bad CRC in gAMA, kept with a new CRC; its data may be damaged; a bad CRC may be a flipped bit; try --correct\n"
                     "quillon: 2 files: 1 repaired in place, 1 not written\n");
    EXPECT_EQ(r.err, "a.png: not replaced in place: a.png.orig exists\n");
    EXPECT_EQ(read_file(dir / "a.png"), bad);
    EXPECT_EQ(read_file(dir / "a.png.orig"), bytes(10, 7));
    EXPECT_EQ(read_file(dir / "b.png"), read_file(corpus(GOOD)));
    EXPECT_EQ(read_file(dir / "b.png.orig"), bad);
    EXPECT_EQ(temporaries(dir.path()), 0);
  }
}

// A second run over what a first one left: a file that needs nothing is
// left alone, whatever its kept name holds; a kept name holding the
// original's bytes (a run cut between keeping the original and replacing
// it, by a link or by a copy) is the original kept, and the run finishes.
TEST(InPlace, ASecondRunFinishesOrLeavesAlone) {
  const bytes bad = bad_crc_copy(GOOD), good = read_file(corpus(GOOD));
  const std::string repaired = "a.png: repaired in place: bad CRC in gAMA, kept with a new CRC; its data may be "
                               "damaged; a bad CRC may be a flipped bit; try --correct";
  enum class left { nothing, link, copy };
  for (const left before : {left::nothing, left::link, left::copy}) {
    for (const char *jobs : {"--jobs=1", "--jobs=2"}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(before)) + " " + jobs);
      scratch_dir dir;
      write_file(dir / "a.png", bad);
      if (before == left::link) {
        ASSERT_EQ(link((dir / "a.png").c_str(), (dir / "a.png.orig").c_str()), 0);
      }
      if (before == left::copy) write_file(dir / "a.png.orig", bad);
      const std::vector<std::string> args = {jobs, "-q", "--verdict", "--in-place=.orig", "a.png"};
      const run_result first = quillon_in(dir.path(), args);
      EXPECT_EQ(first.status, 0x02);
      EXPECT_EQ(lines(first.out)[0], repaired);
      EXPECT_EQ(first.err, "");
      EXPECT_EQ(read_file(dir / "a.png"), good);
      EXPECT_EQ(read_file(dir / "a.png.orig"), bad);
      const run_result second = quillon_in(dir.path(), args);
      EXPECT_EQ(second.status, 0);
      EXPECT_EQ(second.out, "a.png: good\nquillon: 1 file: 1 good\n");
      EXPECT_EQ(second.err, "");
      EXPECT_EQ(read_file(dir / "a.png"), good);
      EXPECT_EQ(read_file(dir / "a.png.orig"), bad);
      EXPECT_EQ(temporaries(dir.path()), 0);
    }
  }
}

// --json names an output only when one was written: not for a file left
// as it was, nor for a salvage that was not put in place.
TEST(InPlace, JsonNamesTheOutputOnlyWhenTheFileWasReplaced) {
  struct json_case {
    std::vector<std::string> options;
    input_kind input;
    std::string output; // the member as written
  };
  const std::vector<json_case> cases = {
      {{"--in-place"}, input_kind::good, "\"output\": null"},
      {{"--in-place=.orig"}, input_kind::good, "\"output\": null"},
      {{"--in-place"}, input_kind::damaged, "\"output\": null"},
      {{"--in-place", "--salvage"}, input_kind::cut, "\"output\": null"},
      {{"--in-place=.orig"}, input_kind::damaged, "\"output\": \"a.png\""},
      {{"--in-place=.orig", "--salvage"}, input_kind::cut, "\"output\": \"a.png\""},
  };
  for (const auto &c : cases) {
    for (const char *jobs : {"--jobs=1", "--jobs=2"}) {
      SCOPED_TRACE(testing::PrintToString(c.options) + " " + jobs);
      scratch_dir dir;
      write_file(dir / "a.png", input_of(c.input));
      std::vector<std::string> args = {jobs, "-q", "--json"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back("a.png");
      const run_result r = quillon_in(dir.path(), args);
      EXPECT_NE(lines(r.out)[0].find(c.output), std::string::npos) << lines(r.out)[0];
    }
  }
}

// The replacement keeps the original's extended attributes and ACLs, as
// it keeps its permissions; skipped where the filesystem has none.
TEST(InPlace, AttributesAndAclsSurvive) {
  scratch_dir dir;
  write_file(dir / "a.png", bad_crc_copy(GOOD));
  const std::string name = dir / "a.png";
  const std::string comment = "from the scanner";
  if (setxattr(name.c_str(), "user.comment", comment.data(), comment.size(), 0) != 0)
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  // An access ACL: owner rw, user 65534 r, group r, mask r, others r.
  const bytes acl = {2, 0, 0, 0,                                   // version
                     1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,           // owner
                     2, 0, 4, 0, 0xfe, 0xff, 0, 0,                 // user 65534
                     4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,           // group
                     0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,        // mask
                     0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};       // others
  const bool acls = setxattr(name.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const run_result r = quillon_in(dir.path(), {"-q", "--in-place=.orig", "a.png"});
  EXPECT_EQ(r.status, 0x02);
  EXPECT_EQ(read_file(name), read_file(corpus(GOOD)));
  char value[256];
  const ssize_t n = getxattr(name.c_str(), "user.comment", value, sizeof value);
  ASSERT_GE(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), comment);
  if (acls) {
    const ssize_t m = getxattr(name.c_str(), "system.posix_acl_access", value, sizeof value);
    ASSERT_GE(m, 0) << std::strerror(errno);
    EXPECT_EQ(bytes(value, value + m), acl);
  }
}

// The same file named more than once with several jobs: each name after
// the first reads what the one before left, as with one job, every run.
TEST(InPlace, TheSameFileNamedTwiceAsWithOneJob) {
  scratch_dir dir;
  std::filesystem::create_symlink("a.png", dir / "link.png");
  const std::vector<std::string> names = {"a.png", "a.png", "./a.png", "link.png", "a.png", "a.png"};
  std::string one_job;
  for (int round = 0; round < 6; ++round) {
    const char *jobs = round == 0 ? "--jobs=1" : round % 2 ? "--jobs=2" : "--jobs=6";
    SCOPED_TRACE(jobs);
    write_file(dir / "a.png", input_of(input_kind::flipped));
    std::vector<std::string> args = {jobs, "-q", "--verdict", "--correct", "--in-place"};
    args.insert(args.end(), names.begin(), names.end());
    const run_result r = quillon_in(dir.path(), args);
    if (round == 0) {
      one_job = r.out;
      EXPECT_EQ(lines(r.out)[0], "a.png: repaired in place: bad CRC in PLTE; flipped bit in the data of PLTE restored, by CRC-32 alone (assumes at most 1 flipped bit in 776 bytes)");
      EXPECT_EQ(lines(r.out)[1], "a.png: good");
    }
    EXPECT_EQ(r.out, one_job);
    EXPECT_EQ(r.status, 0x02);
    EXPECT_EQ(read_file(dir / "a.png"), read_file(corpus(PALETTED)));
  }
}

// Signals at each step of a replacement.  The preloaded hold_shim holds
// the program at one system call, waiting on a FIFO; the test sends a
// signal there, then lets the call go on.  Whatever the step and signal,
// no temporary file is left, the name holds the original or the whole
// replacement, the kept name the original or nothing, a parallel run's
// parent reports a replacement that was made, and a second run finishes
// what the first began.

// A child running quillon in dir with the shim and env, its standard output
// to out.
pid_t start_held(const std::string &dir, const std::vector<std::string> &args,
                 const std::vector<std::pair<std::string, std::string>> &env, const std::string &out) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open("/dev/null", O_WRONLY), 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("LD_PRELOAD", HOLD_SHIM, 1);
    // A sanitized program is preloaded after the shim.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(QUILLON_BIN)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUILLON_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

enum class hit { process, parent, worker };

struct hold_case {
  std::string at;   // HOLD_AT
  std::string fail; // HOLD_FAIL, or ""
};

TEST(InPlaceSignals, EveryStepLeavesAWholeFileAndNoTemporary) {
  const std::vector<hold_case> points = {
      {"tmpfile", ""},     {"named", "tmpfile:95"},  {"mkstemp", ""}, {"fsync:1", ""},
      {"link", ""},        {"linkat", ""},           {"rename", ""},  {"fsync:2", ""},
      {"utimensat", ""},   {"renameat2", "link:1"},  {"rename", "link:1"}, {"rename", "tmpfile:95"},
  };
  struct shot {
    hit whom;
    int sig;
  };
  const std::vector<shot> shots = {{hit::process, SIGTERM}, {hit::process, SIGHUP}, {hit::process, SIGINT},
                                   {hit::process, SIGKILL}, {hit::parent, SIGTERM}, {hit::worker, SIGTERM},
                                   {hit::worker, SIGSEGV},  {hit::worker, SIGKILL}};
  const bytes original = input_of(input_kind::flipped), repaired = read_file(corpus(PALETTED));
  int tried = 0, left = 0;
  for (const bool suffix : {false, true}) {
    for (const auto &point : points) {
      for (const auto &[whom, sig] : shots) {
        // A process of one job killed outright between naming its
        // temporary file and renaming it leaves that name: the one window
        // no handler can close.
        if (whom == hit::process && sig == SIGKILL &&
            (point.at == "rename" || point.at == "renameat2" || point.fail == "tmpfile:95" || point.at == "named"))
          continue;
        SCOPED_TRACE(point.at + " " + point.fail + " " + strsignal(sig) + (suffix ? " suffix" : "") +
                     (whom == hit::process ? " one job" : whom == hit::parent ? " parent" : " worker"));
        scratch_dir dir;
        write_file(dir / "a.png", original);
        const std::string fifo = std::filesystem::canonical(dir.path()).string() + "/hold";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {whom == hit::process ? "--jobs=1" : "--jobs=2", "-q", "--verdict",
                                         "--correct", suffix ? "--in-place=.orig" : "--in-place", "a.png"};
        std::vector<std::pair<std::string, std::string>> env = {{"HOLD_AT", point.at}, {"HOLD_FIFO", fifo}};
        if (!point.fail.empty()) env.emplace_back("HOLD_FAIL", point.fail);
        const pid_t pid = start_held(dir.path(), args, env, dir / "out");
        ASSERT_GT(pid, 0);
        // The held call opens the FIFO; a program that never makes the
        // call ends without opening it.
        int writer = -1;
        eventually([&] {
          writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (writer >= 0) return true;
          int ws;
          return waitpid(pid, &ws, WNOHANG) == pid ? (kill(pid, 0), true) : false;
        });
        if (writer < 0) {
          (void)wait_status(pid);
          continue;
        }
        ++tried;
        pid_t target = pid;
        if (whom == hit::worker) {
          target = 0;
          EXPECT_TRUE(eventually([&] {
            for (const pid_t w : children_of(pid))
              if (holds(w, fifo)) target = w;
            return target != 0;
          }));
          ASSERT_NE(target, 0);
        }
        kill(target, sig);
        if (sig == SIGKILL) eventually([&] { return whom != hit::process || kill(pid, 0) != 0 || !holds(pid, fifo); });
        close(writer);
        const int ws = wait_status(pid);
        (void)ws;

        const bytes now = read_file(dir / "a.png");
        const bool replaced = now == repaired;
        const int temps = temporaries(dir.path());
        bool bad = temps != 0 || (!replaced && now != original);
        EXPECT_EQ(temps, 0);
        EXPECT_TRUE(replaced || now == original);
        if (suffix) {
          const bool kept = file_exists(dir / "a.png.orig");
          if (kept) {
            EXPECT_EQ(read_file(dir / "a.png.orig"), original);
          }
          if (replaced) {
            EXPECT_TRUE(kept);
          }
          bad = bad || (replaced && !kept) || (kept && read_file(dir / "a.png.orig") != original);
        }
        if (whom == hit::worker) {
          // The parent outlives its worker and reports the file as it is.
          const bytes out = read_file(dir / "out");
          const auto out_lines = lines(std::string(out.begin(), out.end()));
          ASSERT_FALSE(out_lines.empty());
          if (replaced) {
            EXPECT_EQ(out_lines[0].rfind("a.png: repaired in place", 0), 0U) << out_lines[0];
            EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0x02) << ws;
            bad = bad || out_lines[0].rfind("a.png: repaired in place", 0) != 0;
          }
        }
        // A second run finishes what the first began, or finds the file
        // mended; it refuses nothing.
        const run_result again = quillon_in(dir.path(), {"-q", "--correct", suffix ? "--in-place=.orig" : "--in-place",
                                                         "a.png"});
        EXPECT_EQ(again.status, replaced ? 0 : 0x02) << again.err;
        EXPECT_EQ(read_file(dir / "a.png"), repaired);
        if (suffix) {
          EXPECT_EQ(read_file(dir / "a.png.orig"), original);
        }
        EXPECT_EQ(temporaries(dir.path()), 0);
        bad = bad || again.status != (replaced ? 0 : 0x02) || read_file(dir / "a.png") != repaired;
        left += bad;
      }
    }
  }
  std::printf("signals at held steps: %d tried, %d left a fault\n", tried, left);
  EXPECT_GT(tried, 0);
}

// A symbolic link is followed: the file it names is replaced and the link
// stays a link; the original is kept beside the file replaced.
TEST(InPlace, ALinkIsFollowedAndStaysALink) {
  scratch_dir dir;
  std::filesystem::create_directories(dir / "store");
  const bytes bad = bad_crc_copy(GOOD);
  write_file(dir / "store/a.png", bad);
  std::filesystem::create_symlink("store/a.png", dir / "link.png");
  const run_result r = quillon_in(dir.path(), {"-q", "--in-place=.orig", "link.png"});
  EXPECT_EQ(r.status, 0x02);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.png"));
  EXPECT_EQ(std::filesystem::read_symlink(dir / "link.png"), "store/a.png");
  EXPECT_EQ(read_file(dir / "store/a.png"), read_file(corpus(GOOD)));
  EXPECT_EQ(read_file(dir / "store/a.png.orig"), bad);
  EXPECT_FALSE(file_exists(dir / "link.png.orig"));
  EXPECT_EQ(temporaries(dir.path()) + temporaries(dir / "store"), 0);
}

// What cannot be replaced by a rename is refused: a device, and a file in
// a directory the user may not write (as an unprivileged user, skipped
// where that cannot be).
TEST(InPlace, WhatCannotBeReplacedIsLeftAsItWas) {
  {
    const run_result r = quillon({"--in-place", "/dev/null"});
    EXPECT_EQ(r.status, 0x20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "/dev/null: not replaced in place: not a regular file\n");
  }
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  {
    std::vector<std::string> probe = as_nobody;
    probe.push_back("/bin/true");
    if (geteuid() != 0 || run(probe).status != 0) GTEST_SKIP() << "cannot run as an unprivileged user";
  }
  scratch_dir dir;
  std::filesystem::create_directories(dir / "ro");
  const bytes bad = bad_crc_copy(GOOD);
  write_file(dir / "ro/a.png", bad);
  ASSERT_EQ(chmod((dir / "ro/a.png").c_str(), 0666), 0);
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::vector<std::string> argv = as_nobody;
  for (const std::string &arg : {std::string(QUILLON_BIN), std::string("--verdict"), std::string("--in-place=.orig"),
                                 dir / "ro/a.png"})
    argv.push_back(arg);
  const run_result r = run(argv);
  EXPECT_EQ(r.status, 0x20);
  const std::string name = dir / "ro/a.png";
  EXPECT_EQ(r.err, name + ": not replaced in place: cannot make a file beside it: Permission denied\n");
  EXPECT_EQ(r.out, name + ": not written: not replaced in place: cannot make a file beside it: Permission denied\n"
                          "quillon: 1 file: 1 not written\n");
  EXPECT_EQ(read_file(dir / "ro/a.png"), bad);
  EXPECT_FALSE(file_exists(dir / "ro/a.png.orig"));
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0755), 0);
}

// In a directory with the sticky bit, another user's file cannot be renamed
// over, and a kept link to it could not be removed again: the file is
// refused before anything is made (as an unprivileged user, skipped where
// that cannot be).
TEST(InPlace, AStickyDirectoryLeavesNothingBehind) {
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  {
    std::vector<std::string> probe = as_nobody;
    probe.push_back("/bin/true");
    if (geteuid() != 0 || run(probe).status != 0) GTEST_SKIP() << "cannot run as an unprivileged user";
  }
  scratch_dir dir;
  std::filesystem::create_directories(dir / "shared");
  ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const bytes bad = input_of(input_kind::flipped);
  const std::string name = dir / "shared/a.png";
  write_file(name, bad);
  ASSERT_EQ(chmod(name.c_str(), 0666), 0);
  for (const char *in_place : {"--in-place=.orig", "--in-place"}) {
    SCOPED_TRACE(in_place);
    std::vector<std::string> argv = as_nobody;
    for (const std::string &arg : {std::string(QUILLON_BIN), std::string("--verdict"), std::string("--correct"),
                                   std::string(in_place), name})
      argv.push_back(arg);
    const run_result r = run(argv);
    EXPECT_EQ(r.status, 0x20);
    EXPECT_EQ(r.err, name + ": not replaced in place: its directory is sticky and the file is another user's\n");
    EXPECT_EQ(read_file(name), bad);
    EXPECT_FALSE(file_exists(name + ".orig"));
    EXPECT_EQ(temporaries(dir / "shared"), 0);
  }
}

} // namespace
