// Parallel runs and file lists: --jobs=N prints byte for byte what one job
// prints over real and damaged files, with every kind of option between
// them; a worker killed by a signal costs only its file; --files-from takes
// any number of names in one run.

#include "testutil.h"

#include "run/lists.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testutil;

namespace {

const std::string QUILLON = QUILLON_BIN;


// Standard output and standard error into one pipe, as `2>&1` does.
std::string merged_in(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\" 2>&1", "sh", dir, QUILLON};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).out;
}

// A small generator, so that the damage is the same in every run.
struct lcg {
  std::uint64_t state;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % bound);
  }
};

// Damaged copies of a file: cut at three places, a flipped byte inside a
// chunk's data, a bad CRC, a chunk length one too large.
std::vector<bytes> damaged_copies(const bytes &png, lcg &rng) {
  std::vector<bytes> copies;
  for (std::size_t cut : {png.size() / 5, png.size() / 2, png.size() - 7})
    copies.emplace_back(png.begin(), png.begin() + static_cast<long>(cut));
  const auto chunks = chunks_of(png);
  if (chunks.size() < 3) return copies;
  const chunk_view &c = chunks[1 + rng.next(static_cast<std::uint32_t>(chunks.size() - 2))];
  if (c.length > 0) {
    bytes flipped = png;
    flipped[c.offset + 8 + rng.next(c.length)] ^= 0x5A;
    copies.push_back(flipped);
  }
  bytes bad_crc = png;
  bad_crc[c.offset + 8 + c.length + 3] ^= 0x01;
  copies.push_back(bad_crc);
  bytes long_chunk = png;
  const std::uint32_t length = get32(png, c.offset) + 1;
  for (int i = 0; i < 4; ++i) long_chunk[c.offset + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  copies.push_back(long_chunk);
  return copies;
}

// A folder of some 550 real, generated, suite and damaged files, named by
// number; returns their names relative to the folder.
std::vector<std::string> make_folder(const scratch_dir &dir) {
  std::vector<std::string> sources;
  for (const char *folder : {"real", "pngsuite"})
    for (const auto &e : std::filesystem::directory_iterator(corpus(folder)))
      if (e.path().extension() == ".png") sources.push_back(e.path().string());
  std::size_t k = 0;
  for (const auto &e : std::filesystem::directory_iterator(corpus("random")))
    if (e.path().extension() == ".png" && k++ % 20 == 0) sources.push_back(e.path().string());
  std::sort(sources.begin(), sources.end());

  std::vector<std::string> names;
  auto add = [&](const bytes &data) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04zu.png", names.size());
    write_file(dir / name, data);
    names.push_back(name);
  };
  lcg rng{1};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const bytes png = read_file(sources[i]);
    add(png);
    // Every real file and every fourth of the others, damaged.
    if (sources[i].find("/real/") != std::string::npos || i % 4 == 0)
      for (const bytes &copy : damaged_copies(png, rng)) add(copy);
  }
  names.push_back("missing.png");
  write_file(dir / "text.png", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'});
  names.push_back("text.png");
  return names;
}

// The outputs a run wrote (every name ending in .fixed), removed from the
// folder so that the next run writes them afresh.
std::map<std::string, bytes> take_outputs(const scratch_dir &dir) {
  std::map<std::string, bytes> outputs;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file() && e.path().string().size() > 6 &&
        e.path().string().compare(e.path().string().size() - 6, 6, ".fixed") == 0)
      outputs[e.path().string()] = read_file(e.path().string());
  for (const auto &o : outputs) std::filesystem::remove(o.first);
  return outputs;
}

TEST(ParallelRun, PrintsWhatOneJobPrints) {
  scratch_dir dir;
  const std::vector<std::string> names = make_folder(dir);
  ASSERT_GT(names.size(), 500u);
  std::filesystem::create_directory(dir / "out");

  // Options between the files, so that workers forked for earlier options
  // must give way: messages, quiet, strip levels, the window search, re-cut
  // IDAT chunks, outputs by suffix, by prefix and by --out=, and a name too
  // long to be written.
  const std::vector<std::vector<std::string>> options = {
      {"-e"},           {"--verdict"},       {"--suffix=.fixed"}, {"-q"},          {"--strip=crc"},     {"-o"},
      {"--max=1000"},   {"-w"},              {"--strip=all"}, {"--out=one.fixed"}, {"-v"},
      {"--max=0"},      {"--prefix=" + std::string(1100, 'p')}, {"--prefix=out/"}, {"--strip=none"},
      {"-q"},           {"--debug"},         {"--salvage"},
  };
  std::vector<std::string> args;
  std::vector<std::string> parallel_args{"--jobs=8"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 37 == 5) {
      const auto &o = options[(i / 37) % options.size()];
      args.insert(args.end(), o.begin(), o.end());
      parallel_args.insert(parallel_args.end(), o.begin(), o.end());
    }
    // The job count changes too, and with it nothing that is printed.
    if (i % 202 == 50) parallel_args.push_back("-j1");
    if (i % 202 == 151) parallel_args.insert(parallel_args.end(), {"-j", "3"});
    if (i % 101 == 80) parallel_args.push_back("--jobs=8");
    args.push_back(names[i]);
    parallel_args.push_back(names[i]);
  }

  const run_result one = quillon_in(dir.path(), args);
  const auto one_outputs = take_outputs(dir);
  EXPECT_GT(one_outputs.size(), 100u);
  EXPECT_GT(lines(one.out).size(), 300u);
  // Verdicts from the 42nd file on, and the tally of every file last.
  const std::string tally = "quillon: " + std::to_string(names.size()) + " files: ";
  EXPECT_EQ(lines(one.out).back().substr(0, tally.size()), tally);
  EXPECT_GT(lines(one.err).size(), 1000u);
  EXPECT_NE(one.status & 0x10, 0);

  const run_result many = quillon_in(dir.path(), parallel_args);
  EXPECT_EQ(many.status, one.status);
  EXPECT_TRUE(many.out == one.out) << "standard output differs";
  EXPECT_TRUE(many.err == one.err) << "standard error differs";
  EXPECT_TRUE(take_outputs(dir) == one_outputs) << "the output files differ";

  // Every file's lines and messages in one stream, over a part of them.
  std::vector<std::string> plain{"-e", "-v"};
  plain.insert(plain.end(), names.begin() + 100, names.begin() + 250);
  const std::string merged_one = merged_in(dir.path(), plain);
  plain.insert(plain.begin(), "--jobs=0");
  EXPECT_TRUE(merged_in(dir.path(), plain) == merged_one) << "the merged output differs";
}

// One slow file first and hundreds of small ones behind it: the small ones
// are all checked (their outputs written) while the slow one is still
// under way, and what is printed is still that of one job.  The slow file
// is a FIFO that gets its bytes only once every other output is there.
TEST(ParallelRun, SmallFilesGoOnBehindOneSlowFile) {
  scratch_dir dir;
  const bytes slow = read_file(corpus("real/transparency.png"));
  const bytes small = bad_crc_copy("pngsuite/basn0g01.png");
  std::vector<std::string> args{"-e", "--verdict", "--suffix=.fixed", "a-slow.png"};
  constexpr int SMALL = 400; // more than the queue of files ever held before, and than its first table
  for (int i = 0; i < SMALL; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "b%03d.png", i);
    write_file(dir / name, small);
    args.push_back(name);
  }
  ASSERT_EQ(mkfifo((dir / "a-slow.png").c_str(), 0600), 0) << std::strerror(errno);

  std::vector<std::string> parallel{"--jobs=4"};
  parallel.insert(parallel.end(), args.begin(), args.end());
  run_result many;
  std::thread runner([&] { many = quillon_in(dir.path(), parallel); });
  // Not a timing: the wait ends as soon as the outputs are there, and the
  // limit only keeps a run that stalls from hanging the test.
  int written = 0;
  for (int tries = 0; tries < 6000 && written < SMALL; ++tries) {
    written = 0;
    for (int i = 0; i < SMALL; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "b%03d.png.fixed", i);
      written += file_exists(dir / name);
    }
    if (written < SMALL) usleep(20000);
  }
  EXPECT_EQ(written, SMALL) << "the small files stalled behind the slow one";
  {
    // Opening blocks until the worker holding the FIFO reads it.
    const int fd = open((dir / "a-slow.png").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, slow.data(), slow.size()), static_cast<ssize_t>(slow.size()));
    close(fd);
  }
  runner.join();
  const auto many_outputs = take_outputs(dir);

  std::filesystem::remove(dir / "a-slow.png");
  write_file(dir / "a-slow.png", slow);
  const run_result one = quillon_in(dir.path(), args);
  EXPECT_EQ(lines(one.out).size(), 2u * (SMALL + 1) + 1);
  EXPECT_EQ(many.status, one.status);
  EXPECT_TRUE(many.out == one.out) << "standard output differs";
  EXPECT_TRUE(many.err == one.err) << "standard error differs";
  EXPECT_TRUE(take_outputs(dir) == many_outputs) << "the output files differ";
}

// The progress line on a terminal is the parent's: with jobs it is drawn
// between files, never inside what a worker printed, and taken away the
// messages are those of one job.
TEST(ParallelRun, ProgressLineIsDrawnByTheParentOnly) {
  std::vector<std::string> args{QUILLON, "-e", "--verdict", "--jobs=4"};
  for (const auto &e : std::filesystem::directory_iterator(EXAMPLES_DIR))
    if (e.path().extension() == ".png") args.push_back(e.path().string());
  args.push_back(corpus("pngsuite/xcsn0g01.png"));
  args.push_back("missing.png");
  std::sort(args.begin() + 4, args.end());
  const std::string total = std::to_string(args.size() - 4);

  const run_result many = run_on_terminal(args, false, true, 200);
  std::vector<std::string> one_args = args;
  one_args.erase(one_args.begin() + 3);
  const run_result one = run(one_args);
  EXPECT_EQ(many.status, one.status);
  EXPECT_EQ(many.out, one.out);

  // Every drawing begins with the erase sequence and runs to the next one;
  // an erase without a drawing after it takes away the line just drawn,
  // and nothing else erases.
  const std::string erase = "\r\033[K";
  std::string messages;
  std::size_t drawn = 0;
  bool line_shown = false;
  for (std::size_t at = 0; at < many.err.size();) {
    if (many.err.compare(at, erase.size(), erase) != 0) {
      messages += many.err[at++];
      line_shown = false;
      continue;
    }
    at += erase.size();
    if (many.err.compare(at, 9, "quillon: ") == 0 && many.err.find(" of " + total + " files, ", at) != std::string::npos) {
      const std::size_t next = many.err.find('\r', at);
      const std::string line = many.err.substr(at, next - at);
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      ++drawn;
      line_shown = true;
      at = next == std::string::npos ? many.err.size() : next;
    } else {
      EXPECT_TRUE(line_shown) << "an erase with no line to take away, at " << at;
      line_shown = false;
    }
  }
  EXPECT_GT(drawn, 2u);
  EXPECT_EQ(messages, one.err);
}

// ---------------------------------------------------------------------------
// A worker killed while it holds a file.  The file is a FIFO: the worker
// that opens it waits there for data, and the test, having found which
// process holds the FIFO open, kills it from outside, as the system or a
// user would.  SIGSEGV stands for a crash.

std::string text_of(const std::string &path) {
  const bytes data = read_file(path);
  return std::string(data.begin(), data.end());
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent *e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = text_of("/proc/" + std::string(e->d_name) + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      children.push_back(pid);
  }
  closedir(proc);
  return children;
}

bool holds_open(pid_t pid, const std::string &path) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *fds = opendir(fd_dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent *e = readdir(fds)) {
    char target[4096];
    const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = true;
  }
  closedir(fds);
  return found;
}

TEST(ParallelRun, WorkerKilledBySignalIsReportedAndTheRunGoesOn) {
  const std::string good = corpus("pngsuite/basn0g08.png"), crc = EXAMPLES_DIR "/bad-crc.png";
  for (int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(sig);
    scratch_dir dir;
    const std::string fifo = std::filesystem::canonical(dir.path()).string() + "/stuck.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = dir / "out.txt", err = dir / "err.txt";

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      execl(QUILLON_BIN, QUILLON_BIN, "-e", "-v", "--verdict", "--jobs=2", good.c_str(), fifo.c_str(), crc.c_str(), good.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }

    // The worker holding the FIFO has opened it once a writer can open it.
    int writer = -1;
    for (int i = 0; i < 3000 && writer < 0; ++i) {
      writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(writer, 0) << "no worker opened the FIFO";
    pid_t worker = -1;
    for (int i = 0; i < 3000 && worker < 0; ++i) {
      for (pid_t child : children_of(pid))
        if (holds_open(child, fifo)) worker = child;
      if (worker < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(worker, 0) << "no worker holds the FIFO";
    ASSERT_EQ(kill(worker, sig), 0);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(writer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0x52); // the killed worker's 0x50 and bad-crc.png's 0x02

    const std::string message = "worker killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    std::string field = message;
    for (char &c : field)
      if (c == ' ') c = '_';
    // The killed worker's file gets its ERR line and its verdict, and is
    // counted in the tally.
    const std::vector<std::string> expected_out = {"IDAT OK  default 15 15 65 1056 " + good,
                                                   good + ": good",
                                                   "HEAD ERR 40 unexpected Success Success " + field + " " + fifo,
                                                   fifo + ": unreadable: " + message,
                                                   "IDAT OK  default 15 15 72 3104 " + crc,
                                                   crc + ": repairable: bad CRC in gAMA, kept with a new CRC; its "
                                                         "data may be damaged; a bad CRC may be a flipped bit; try --correct",
                                                   "IDAT OK  default 15 15 65 1056 " + good,
                                                   good + ": good",
                                                   "quillon: 4 files: 2 good, 1 repairable, 1 unreadable"};
    EXPECT_EQ(lines(text_of(out)), expected_out);
    // What the worker had printed before it died comes first, unless
    // SIGKILL gave it no chance to send it.
    std::vector<std::string> expected = {"FILE " + good + " -> <none>", " INFO", " END"};
    if (sig != SIGKILL) expected.insert(expected.end(), {"FILE " + fifo + " -> <none>", " INFO"});
    expected.insert(expected.end(), {fifo + ": unexpected error: " + message, "FILE " + crc + " -> <none>", " INFO",
                                     crc + ": gAMA: bad CRC", " END", "FILE " + good + " -> <none>", " INFO", " END"});
    EXPECT_EQ(lines(text_of(err)), expected);
  }
}

// ---------------------------------------------------------------------------
// --files-from

TEST(FilesFrom, HundredThousandNamesInOneRun) {
  scratch_dir dir;
  // Names linked to a few files (a file takes some 65,000 links at most).
  for (const char *good : {"good0.png", "good1.png", "good2.png", "good3.png"}) write_file(dir / good, tiny_png(1, 1));
  write_file(dir / "crc.png", read_file(EXAMPLES_DIR "/bad-crc.png"));
  constexpr int NAMES = 100000;
  std::string newline_list, null_list;
  for (int i = 0; i < NAMES; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "n%06d.png", i);
    const std::string target = i == 54321 ? "crc.png" : "good" + std::to_string(i % 4) + ".png";
    ASSERT_EQ(link((dir / target).c_str(), (dir / name).c_str()), 0) << std::strerror(errno);
    const std::string listed = i == 77777 ? std::string("gone.png") : std::string(name);
    newline_list += listed + "\n";
    null_list += listed + '\0';
  }
  write_file(dir / "names.txt", bytes(newline_list.begin(), newline_list.end()));

  // One job from a file of lines; four from NUL-separated names on
  // standard input, one summary line for each file read.
  const run_result lines_run = quillon_in(dir.path(), {"-q", "--files-from=names.txt"});
  EXPECT_EQ(lines_run.status, 0x12);
  EXPECT_EQ(lines_run.out, "");
  EXPECT_EQ(lines_run.err, "gone.png: No such file or directory\n");
  const run_result null_run =
      quillon_in(dir.path(), {"--jobs=4", "--null", "--files-from=-"}, bytes(null_list.begin(), null_list.end()));
  EXPECT_EQ(null_run.status, 0x12);
  EXPECT_EQ(null_run.err, "gone.png: No such file or directory\n");
  const auto out = lines(null_run.out);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(NAMES - 1));
  EXPECT_EQ(out[54321].substr(out[54321].size() - 12), " n054321.png");
  EXPECT_EQ(out[NAMES - 2].substr(out[NAMES - 2].size() - 12), " n099999.png");
}

TEST(FilesFrom, NamesTakeTheOptionsWhereTheListStands) {
  scratch_dir dir;
  const bytes crc = read_file(EXAMPLES_DIR "/bad-crc.png");
  write_file(dir / "a.png", crc);
  write_file(dir / "-b.png", crc);
  write_file(dir / "c.png", crc);
  const std::string list = "a.png\n\n-b.png\nc.png"; // an empty line; no newline at the end
  write_file(dir / "list.txt", bytes(list.begin(), list.end()));

  for (const char *jobs : {"--jobs=1", "--jobs=3"}) {
    SCOPED_TRACE(jobs);
    // -e and --out= before the list act on it (--out= on its first name);
    // -q after it does not.
    const run_result r = quillon_in(dir.path(), {jobs, "-e", "--out=first.png", "--files-from=list.txt", "-q", "c.png"});
    EXPECT_EQ(r.status, 0x02);
    EXPECT_EQ(r.out, "IDAT OK  default 15 15 72 3104 a.png\nIDAT OK  default 15 15 72 3104 -b.png\n"
                     "IDAT OK  default 15 15 72 3104 c.png\n");
    std::string err;
    for (const char *name : {"a.png", "-b.png", "c.png", "c.png"})
      err += std::string(name) + ": gAMA: bad CRC\n";
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(file_exists(dir / "first.png"));
    std::filesystem::remove(dir / "first.png");
  }

  struct list_case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<list_case> cases = {
      // An empty list checks nothing and is no usage error.
      {{"--files-from=/dev/null"}, 0, "", ""},
      // A list that cannot be opened: the run goes on.
      {{"--files-from=nothing.txt", "a.png"},
       0x12,
       "IDAT OK  default 15 15 72 3104 a.png\n",
       "quillon: cannot open file list nothing.txt: No such file or directory\n"},
      {{"--files-from=.", "--jobs=2", "a.png"},
       0x12,
       "IDAT OK  default 15 15 72 3104 a.png\n",
       "quillon: cannot read file list .: Is a directory\n"},
  };
  for (const list_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const run_result r = quillon_in(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The names of a list are inputs of the run once read, also for workers
// forked before: an output that would replace one is refused.  The first
// two names start the two workers; fixed-a.png is read after both.
TEST(FilesFrom, ListedNamesAreInputsForEveryWorker) {
  const bytes crc = read_file(EXAMPLES_DIR "/bad-crc.png");
  for (const char *jobs : {"--jobs=1", "--jobs=2"}) {
    SCOPED_TRACE(jobs);
    scratch_dir dir;
    for (const char *name : {"g0.png", "g1.png", "fixed-a.png", "a.png"}) write_file(dir / name, crc);
    const std::string list = "g0.png\ng1.png\nfixed-a.png\na.png\n";
    write_file(dir / "list.txt", bytes(list.begin(), list.end()));
    const run_result r = quillon_in(dir.path(), {jobs, "-q", "--prefix=fixed-", "--files-from=list.txt"});
    EXPECT_EQ(r.status, 0x22);
    EXPECT_EQ(r.err, "fixed-a.png: output would overwrite an input file\n");
    EXPECT_TRUE(read_file(dir / "fixed-a.png") == crc) << "an input was replaced";
    EXPECT_TRUE(file_exists(dir / "fixed-g1.png"));
    EXPECT_TRUE(file_exists(dir / "fixed-fixed-a.png"));
  }
}

// Standard output that cannot be written: one message and 0x20, as with
// one job.
TEST(ParallelRun, StandardOutputWriteErrorAsWithOneJob) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", QUILLON, "--jobs=1"};
  for (const char *name : {"basn0g08.png", "basn2c08.png", "basi0g01.png", "xcsn0g01.png"})
    args.push_back(corpus(std::string("pngsuite/") + name));
  const run_result one = run(args);
  args[4] = "--jobs=3";
  const run_result many = run(args);
  EXPECT_EQ(one.status, 0x22);
  EXPECT_EQ(one.err, "quillon: write error on standard output: No space left on device\n");
  EXPECT_EQ(many.status, one.status);
  EXPECT_EQ(many.err, one.err);
}

// The names of a list as file_list_next gives them: the delimiter ends a
// name, an empty name is passed over, the last name needs no delimiter, and
// a list read to its end is closed and read again from its start by the
// next call.
TEST(FileList, NamesAsTheDelimiterEndsThem) {
  struct list_case {
    const char *label;
    std::string text;
    bool null_names;
    std::vector<std::string> names;
  };
  const std::vector<list_case> cases = {
      {"lines", "a.png\n\nb c.png\n\n\nlast.png", false, {"a.png", "b c.png", "last.png"}},
      {"NUL-ended", std::string("x\ny.png\0\0z.png\0", 15), true, {"x\ny.png", "z.png"}},
      // A name is a C string: a NUL in a line ends the name there.
      {"a NUL in a line list", std::string("p\0q\nr\n", 6), false, {"p", "r"}},
      {"empty", "", false, {}},
      {"blank lines only", "\n\n", false, {}},
  };
  scratch_dir dir;
  for (const list_case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "list";
    write_file(path, bytes(c.text.begin(), c.text.end()));
    file_list list;
    file_list_init(&list);
    file_list_start(&list, path.c_str(), c.null_names);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> got;
      const char *name = nullptr;
      list_read r;
      while ((r = file_list_next(&list, &name)) == list_read::name) got.emplace_back(name);
      EXPECT_EQ(r, list_read::end);
      EXPECT_EQ(list.stream, nullptr);
      EXPECT_EQ(got, c.names) << "round " << round;
    }
    file_list_end(&list);
  }

  file_list list;
  file_list_init(&list);
  const std::string missing = dir / "missing";
  file_list_start(&list, missing.c_str(), false);
  const char *name = nullptr;
  EXPECT_EQ(file_list_next(&list, &name), list_read::cannot_open);
  EXPECT_EQ(list.error, ENOENT);
  EXPECT_EQ(name, nullptr);
  file_list_end(&list);
}

TEST(Jobs, OptionValues) {
  const std::string good = corpus("pngsuite/basn0g08.png");
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--jobs=0", good}, {"-j", "3", good}, {"-j3", good}, {"--jobs=100000", good}, {"--null", good}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv{QUILLON};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "IDAT OK  default 15 15 65 1056 " + good + "\n");
  }
  // A value that is no count, missing, or signed; an empty list name: the
  // option named with its value, then the usage.
  struct bad_case {
    std::vector<std::string> args;
    std::string message;
  };
  const auto invalid = [](const std::string &named) { return "quillon: invalid value in '" + named + "'"; };
  for (const bad_case &c : std::vector<bad_case>{{{"--jobs=", good}, invalid("--jobs=")},
                                                 {{"--jobs=x", good}, invalid("--jobs=x")},
                                                 {{"--jobs=-1", good}, invalid("--jobs=-1")},
                                                 {{"--jobs=2k", good}, invalid("--jobs=2k")},
                                                 {{"-j", "x", good}, invalid("-j x")},
                                                 {{good, "-j"}, "quillon: no value after '-j'"},
                                                 {{"-jx", good}, invalid("-jx")},
                                                 {{"--files-from=", good}, invalid("--files-from=")}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv{QUILLON};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run(argv);
    EXPECT_EQ(r.status, 255);
    const auto err = lines(r.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[0], c.message);
    EXPECT_EQ(err[1].substr(0, 7), "Usage: ");
  }
}

} // namespace
