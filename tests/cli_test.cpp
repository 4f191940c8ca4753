// Tests of the command line and the per-file run: the global record, the
// options, the output names, the usage, the files and the ERR line end to
// end.  The layers below have tests of their own (base_test, input_test,
// report_test).
//
// Unit tests call the functions of quillon_core directly and check the
// codes they return.  End-to-end tests run the built program.

#include "testutil.h"
#include "unit_helpers.h"

#include "input/byteio.h"
#include "report/diagnostics.h"
#include "base/records.h"
#include "decode/harness.h"
#include "run/options.h"
#include "output/outputs.h"
#include "run/run.h"
#include "base/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testutil::bytes;
using testutil::run_result;

// The run's usage line and its "output file name too long" message are expected to begin with this
// exact string, the path the program is started by. The other run-level messages begin with the
// fixed word "quillon:" instead, so the two forms cannot be swapped in the expectations below.
const std::string QUILLON = QUILLON_BIN;
const std::string EXAMPLES = EXAMPLES_DIR;
// The tests rely on three properties of this file: a run over it exits with 0, prints one summary
// line, and writes an output equal to the input byte for byte. A replacement must have all three,
// since OutputNames and SameFile compare outputs with it directly.
const std::string GOOD_PNG = std::string(CORPUS_DIR) + "/pngsuite/basn0g08.png";

// ---------------------------------------------------------------------------
// Helpers

using testutil::quillon;
using testutil::quillon_in;

using unit::capture;
using unit::errno_field;
using unit::field;
using unit::records;
using unit::to_string;


// A relative path of exactly length characters naming base in the working
// directory: "./" repeated (with one ".//" when the padding is odd).
std::string padded(std::size_t length, const std::string &base) {
  // The length must equal that of base or exceed it by at least 2, because the subtraction is
  // unsigned and a difference of 1 cannot be filled from pieces of two and three characters. For
  // padded(1020, "a.png") the rest is 1015: one ".//" leaves 1012, which is 506 times "./", and 3
  // + 1012 + 5 = 1020.
  std::size_t rest = length - base.size();
  std::string s;
  if (rest % 2 != 0) {
    // Repeated slashes count as one separator, so the extra character changes the length of the
    // path but not the file it names.
    s = ".//";
    rest -= 3;
  }
  while (rest > 0) {
    s += "./";
    rest -= 2;
  }
  return s + base;
}

// A PNG whose IHDR (with a correct CRC) has width 0.
bytes zero_width_png() {
  // Everything but the width has to be right. ErrLine.InvalidIhdrWidth expects the status field of
  // the ERR line to be 00, and a CRC or length problem ahead of the stop would set a bit there.
  // The exit status of 0x10 in the Run test relies on the same thing.
  return testutil::concat({testutil::png_signature, testutil::chunk("IHDR", testutil::ihdr_data(0, 1, 8, 0)),
                           testutil::chunk("IDAT", testutil::deflate({0, 0})), testutil::chunk("IEND", {})});
}

// ---------------------------------------------------------------------------
// the global record and apply_argument

TEST(GlobalRecord, InitSetsOptionsAndListEndReturnsStatus) {
  struct global g;
  // Filling the record with a non-zero pattern first makes the zeros checked below prove that
  // global_init wrote them. With fresh memory that happened to be zero, a member left out of
  // global_init would go unnoticed.
  std::memset(&g, 0xA5, sizeof g);
  global_init(&g);
  EXPECT_EQ(g.options.errors, 0u);
  EXPECT_EQ(g.options.warnings, 0u);
  EXPECT_EQ(g.options.optimize_zlib, 0u);
  EXPECT_EQ(g.options.quiet, 0u);
  EXPECT_EQ(g.options.verbose, 0u);
  EXPECT_EQ(g.options.skip, SKIP_NONE);
  EXPECT_EQ(g.options.idat_max, 0u);
  EXPECT_EQ(g.status_code, 0);
  EXPECT_EQ(g.idat_spare, nullptr);
  // A value with several bits set (0x20, 0x04 and 0x01) shows that global_end hands back the whole
  // accumulated mask and does not reduce it to a flag or to one of its bits.
  g.status_code = 0x25;
  EXPECT_EQ(global_end(&g), 0x25);
}

// The defaults are the state global_init is expected to leave, so a case names just the members
// its arguments change and the rest are still checked to be untouched. The verdict option has no
// member here; the loop in OptionsSetTheGlobalRecord handles it by label.
struct want_global {
  unsigned errors = 0, warnings = 0, optimize = 0, quiet = 0, verbose = 0, skip = SKIP_NONE;
  std::uint32_t idat_max = 0;
};

// The arguments are applied in order to one record and the expectation describes the state after
// the last of them, not after each one.
struct arg_case {
  const char *label;
  std::vector<std::string> args;
  want_global want;
};

// Builds an expectation from name and value pairs, starting from the defaults. A misspelt name is
// reported as a test failure; without that the case would silently check the default and could
// pass for the wrong reason.
want_global with(std::initializer_list<std::pair<const char *, std::uint32_t>> fields) {
  want_global w;
  for (const auto &[name, v] : fields) {
    const std::string n = name;
    if (n == "errors") w.errors = v;
    else if (n == "warnings") w.warnings = v;
    else if (n == "optimize") w.optimize = v;
    else if (n == "quiet") w.quiet = v;
    else if (n == "verbose") w.verbose = v;
    else if (n == "skip") w.skip = v;
    else if (n == "idat_max") w.idat_max = v;
    else ADD_FAILURE() << "unknown field " << n;
  }
  return w;
}

std::vector<std::string> repeat(const std::string &arg, int n) { return std::vector<std::string>(n, arg); }

// The two counters behave differently. The quiet count stops at 2, so a third -q changes nothing,
// while the verbose count wraps after 7: eight -v give 0 and nine give 1. --debug sets errors and
// warnings to 1, verbose to 7 and quiet back to 0, so order matters: "-q --debug" ends with quiet
// 0, "--debug -q" with quiet 1, and "--debug -v" wraps verbose from 7 to 0.
TEST(ApplyArgument, OptionsSetTheGlobalRecord) {
  // The --max cases fix how it acts on the strip level: none and crc are raised to unsafe, while
  // unused and all, which already remove more, are kept. A later --strip still replaces the level,
  // even with a lower one, and leaves idat_max alone. The row with "--out=--max" shows that the
  // text after "=" is taken as a name and not read as an option again.
  const std::vector<arg_case> cases = {
      {"errors", {"--errors"}, with({{"errors", 1}})},
      {"-e", {"-e"}, with({{"errors", 1}})},
      {"-e twice", {"-e", "--errors"}, with({{"errors", 1}})},
      {"warnings", {"--warnings"}, with({{"warnings", 1}})},
      {"-w", {"-w"}, with({{"warnings", 1}})},
      {"optimize", {"--optimize"}, with({{"optimize", 1}})},
      {"-o twice", {"-o", "-o"}, with({{"optimize", 1}})},
      {"one -q", {"-q"}, with({{"quiet", 1}})},
      {"two quiet", {"--quiet", "-q"}, with({{"quiet", 2}})},
      {"three -q", repeat("-q", 3), with({{"quiet", 2}})},
      {"-q then --debug", {"-q", "--debug"}, with({{"errors", 1}, {"warnings", 1}, {"verbose", 7}})},
      {"--debug then -q", {"--debug", "-q"}, with({{"errors", 1}, {"warnings", 1}, {"quiet", 1}, {"verbose", 7}})},
      {"--debug then -v", {"--debug", "-v"}, with({{"errors", 1}, {"warnings", 1}, {"verbose", 0}})},
      {"one -v", {"-v"}, with({{"verbose", 1}})},
      {"mixed verbose", {"--verbose", "-v", "--verbose"}, with({{"verbose", 3}})},
      {"seven -v", repeat("-v", 7), with({{"verbose", 7}})},
      {"eight -v", repeat("-v", 8), with({{"verbose", 0}})},
      {"nine -v", repeat("-v", 9), with({{"verbose", 1}})},
      {"--max", {"--max"}, with({{"idat_max", 0x7fffffff}, {"skip", SKIP_UNSAFE}})},
      {"--max=100", {"--max=100"}, with({{"idat_max", 100}, {"skip", SKIP_UNSAFE}})},
      {"--max=0", {"--max=0"}, with({{"idat_max", 0}, {"skip", SKIP_UNSAFE}})},
      {"--max= largest chunk", {"--max=2147483647"}, with({{"idat_max", 0x7fffffff}, {"skip", SKIP_UNSAFE}})},
      {"--max= 42 (white space)", {"--max= 42"}, with({{"idat_max", 42}, {"skip", SKIP_UNSAFE}})},
      {"--verdict", {"--verdict"}, with({})},
      {"--max=+7", {"--max=+7"}, with({{"idat_max", 7}, {"skip", SKIP_UNSAFE}})},
      {"--max repeated", {"--max=5", "--max=6"}, with({{"idat_max", 6}, {"skip", SKIP_UNSAFE}})},
      {"crc then --max", {"--strip=crc", "--max"}, with({{"idat_max", 0x7fffffff}, {"skip", SKIP_UNSAFE}})},
      {"unsafe then --max", {"--strip=unsafe", "--max"}, with({{"idat_max", 0x7fffffff}, {"skip", SKIP_UNSAFE}})},
      {"unused then --max=5", {"--strip=unused", "--max=5"}, with({{"idat_max", 5}, {"skip", SKIP_UNUSED}})},
      {"all then --max", {"--strip=all", "--max"}, with({{"idat_max", 0x7fffffff}, {"skip", SKIP_ALL}})},
      {"--max then none", {"--max", "--strip=none"}, with({{"idat_max", 0x7fffffff}, {"skip", SKIP_NONE}})},
      {"--max then crc", {"--max", "--strip=crc"}, with({{"idat_max", 0x7fffffff}, {"skip", SKIP_BAD_CRC}})},
      {"strip none", {"--strip=none"}, with({{"skip", SKIP_NONE}})},
      {"strip crc", {"--strip=crc"}, with({{"skip", SKIP_BAD_CRC}})},
      {"strip unsafe", {"--strip=unsafe"}, with({{"skip", SKIP_UNSAFE}})},
      {"strip unused", {"--strip=unused"}, with({{"skip", SKIP_UNUSED}})},
      {"strip transform", {"--strip=transform"}, with({{"skip", SKIP_TRANSFORM}})},
      {"strip color", {"--strip=color"}, with({{"skip", SKIP_COLOR}})},
      {"strip all", {"--strip=all"}, with({{"skip", SKIP_ALL}})},
      {"strip overridden", {"--strip=all", "--strip=crc"}, with({{"skip", SKIP_BAD_CRC}})},
      {"out/prefix/suffix leave options", {"--out=--max", "--prefix=-q", "--suffix=-v"}, with({})},
      {"everything",
       {"-e", "-w", "-o", "-q", "-v", "-v", "--strip=transform", "--max=1000"},
       with({{"errors", 1}, {"warnings", 1}, {"optimize", 1}, {"quiet", 1}, {"verbose", 2},
             {"skip", SKIP_TRANSFORM}, {"idat_max", 1000}})},
  };
  for (const arg_case &c : cases) {
    SCOPED_TRACE(c.label);
    struct global g;
    global_init(&g);
    output_names names{nullptr, nullptr, nullptr};
    for (const std::string &a : c.args) EXPECT_EQ(apply_argument(&g, &names, a.c_str()), ARG_OPTION) << a;
    // The verdict flag is expected by comparing the label, since want_global has no member for it.
    // A new case that sets the flag under another label fails here until this condition is
    // extended.
    EXPECT_EQ(g.options.verdict, c.label == std::string("--verdict") ? 1u : 0u);
    EXPECT_EQ(g.options.errors, c.want.errors);
    EXPECT_EQ(g.options.warnings, c.want.warnings);
    EXPECT_EQ(g.options.optimize_zlib, c.want.optimize);
    EXPECT_EQ(g.options.quiet, c.want.quiet);
    EXPECT_EQ(g.options.verbose, c.want.verbose);
    EXPECT_EQ(g.options.skip, c.want.skip);
    EXPECT_EQ(g.options.idat_max, c.want.idat_max);
    // Reading options must not touch the status, which later becomes the exit code of the run.
    EXPECT_EQ(g.status_code, 0);
    global_end(&g);
  }
}

TEST(ApplyArgument, BadOptionsAndFileNames) {
  // These are names the parser does not know as written, which includes a known name with a value
  // it does not take ("--quiet=1") and one lacking the "=" it needs ("--out"). Matching is exact
  // in case and length, and short options cannot be joined, so "-eq" is refused and not read as -e
  // and -q.
  const std::vector<std::string> bad = {"-",          "---",        "--out",     "--prefix", "--suffix",   "--strip",
                                        "--maxx",     "--max8",     "--Debug",   "--debug=1", "--errorsx", "-x",
                                        "-eq",        "-O",         "--quiet=1", "--verbose2", "--optimise", "--bogus",
                                        "--help=1",   "-H",         "--verdicts", "-v2",       "--json=1",   "--jsonl"};
  // Here the name is known but the value is unusable, a separate kind because the user gets a
  // different message for it. The --max rows mark the limits: 2147483648 is one above the largest
  // accepted size, 99999999999999999999 does not fit in 64 bits, "0x10" is not decimal, and a
  // blank after the number is refused although one before it is accepted in the test above.
  const std::vector<std::string> bad_values = {"--strip=",      "--strip=bogus", "--strip=NONE", "--strip=none2",
                                               "--strip=al",    "--max=",        "--max=8k",     "--max=abc",
                                               "--max=-1",      "--max=2147483648", "--max=99999999999999999999",
                                               "--max=1 ",      "--max=0x10",    "--out=",
                                               "--salvage-limit=", "--salvage-limit=0", "--salvage-limit=-1",
                                               "--salvage-limit=1e9", "--salvage-limit=99999999999999999999"};
  // These arguments ask the caller to do something, such as print a text or stop reading options.
  // They get kinds of their own and, like the refused ones, must leave the record unchanged.
  const std::vector<std::pair<std::string, arg_kind>> special = {
      {"--help", ARG_HELP}, {"-h", ARG_HELP}, {"--version", ARG_VERSION}, {"-V", ARG_VERSION}, {"--", ARG_END_OPTIONS}};
  // Each argument meets a fresh record, so no case depends on the one before. The two checks
  // inside show that a refused argument leaves no trace: for "--max=8k" the 8 that could be read
  // must not end up in idat_max.
  auto kind_of = [](const std::string &a) {
    struct global g;
    global_init(&g);
    output_names names{nullptr, nullptr, nullptr};
    const arg_kind kind = apply_argument(&g, &names, a.c_str());
    EXPECT_EQ(g.options.idat_max, 0u) << a;
    EXPECT_EQ(names.out, nullptr) << a;
    global_end(&g);
    return kind;
  };
  for (const std::string &a : bad) EXPECT_EQ(kind_of(a), ARG_BAD) << a;
  for (const std::string &a : bad_values) EXPECT_EQ(kind_of(a), ARG_BAD_VALUE) << a;
  for (const auto &[a, kind] : special) EXPECT_EQ(kind_of(a), kind) << a;
  // Only a '-' in the first position makes an argument an option. An empty string, a leading blank
  // and a "--max" further along in a path are all file names, and a file name must leave both the
  // names and the options as they were.
  const std::vector<std::string> files = {"a.png", "", "x-y.png", " -leading-blank", "+q", "/tmp/--max"};
  for (const std::string &a : files) {
    struct global g;
    global_init(&g);
    output_names names{nullptr, nullptr, nullptr};
    EXPECT_EQ(apply_argument(&g, &names, a.c_str()), ARG_FILE) << a;
    EXPECT_EQ(names.out, nullptr);
    EXPECT_EQ(names.prefix, nullptr);
    EXPECT_EQ(names.suffix, nullptr);
    EXPECT_EQ(g.options.idat_max, 0u);
    EXPECT_EQ(g.options.skip, SKIP_NONE);
    global_end(&g);
  }
}

// jobs_argument looks after the options for jobs and file lists alone. It answers ARG_FILE for
// whatever is not one of them, so in this test that kind also covers "-q" and a "--jobs" without a
// value, and does not mean that the argument really names a file.
TEST(JobsArgument, KindsValuesAndTheArgumentsTaken) {
  // Each case: the arguments, the kind of the first, the index after it,
  // and what the settings hold then.
  struct jobs_case {
    std::vector<std::string> args;
    arg_kind kind;
    // The index is expected to end on the last argument used, not on the one after it. "-j 4" uses
    // two arguments and gives 1; "-j5" and "--jobs=3" use one and give 0. A refused "-j" also
    // leaves it at 0, so the caller still knows which argument to name.
    int index;
    // The limit is 1 until an option changes it, and refused values leave it there. A number above
    // JOBS_MAX is accepted and lowered to JOBS_MAX, as "--jobs=1000" shows.
    int limit;
    bool null_names;
    const char *list;
  };
  const std::vector<jobs_case> cases = {
      {{"--jobs=3"}, ARG_OPTION, 0, 3, false, nullptr},
      {{"-j", "4", "a.png"}, ARG_OPTION, 1, 4, false, nullptr},
      {{"-j5"}, ARG_OPTION, 0, 5, false, nullptr},
      {{"--jobs=1000"}, ARG_OPTION, 0, JOBS_MAX, false, nullptr},
      {{"--null"}, ARG_OPTION, 0, 1, true, nullptr},
      {{"--files-from=names.txt"}, ARG_LIST, 0, 1, false, "names.txt"},
      {{"-j"}, ARG_BAD_VALUE, 0, 1, false, nullptr},
      {{"-j", "-q"}, ARG_BAD_VALUE, 0, 1, false, nullptr},
      {{"--files-from="}, ARG_BAD_VALUE, 0, 1, false, nullptr},
      {{"--jobs"}, ARG_FILE, 0, 1, false, nullptr},
      {{"-q"}, ARG_FILE, 0, 1, false, nullptr},
      {{"a.png"}, ARG_FILE, 0, 1, false, nullptr},
  };
  for (const jobs_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<char *> argv;
    // The pointers refer to the strings held by the case, which outlive the call. The array has no
    // null pointer at its end, unlike the argv of main, so jobs_argument has to stop at the count
    // it is given; the lone "-j" is the case that would otherwise read past the end.
    for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
    jobs_arguments args;
    jobs_arguments_init(&args);
    int index = 0;
    EXPECT_EQ(jobs_argument(&args, static_cast<int>(argv.size()), argv.data(), &index), c.kind);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(args.limit, c.limit);
    EXPECT_EQ(args.null_names, c.null_names);
    // A list is expected to be counted as well as named, so the two checks together tell "no list
    // given" from a list whose name was lost.
    EXPECT_EQ(args.lists, c.list != nullptr ? 1 : 0);
    if (c.list != nullptr) EXPECT_STREQ(args.list_name, c.list);
    else EXPECT_EQ(args.list_name, nullptr);
  }
}

// The names are pointers into the argument strings and not copies, so this test compares addresses
// and not just text. It follows that the arguments must live as long as the output_names record
// that refers to them.
TEST(ApplyArgument, OutputNameOptionsPointIntoTheArguments) {
  struct global g;
  global_init(&g);
  output_names names{nullptr, nullptr, nullptr};
  const char *out = "--out=x.png";
  const char *prefix = "--prefix=";
  const char *suffix = "--suffix=.fixed";
  EXPECT_EQ(apply_argument(&g, &names, out), ARG_OPTION);
  EXPECT_EQ(apply_argument(&g, &names, prefix), ARG_OPTION);
  EXPECT_EQ(apply_argument(&g, &names, suffix), ARG_OPTION);
  // The offsets are the lengths of the option texts: "--out=" has 6 characters, "--prefix=" and
  // "--suffix=" have 9 each.
  EXPECT_EQ(names.out, out + 6);
  EXPECT_EQ(names.prefix, prefix + 9); // empty, but set
  EXPECT_STREQ(names.prefix, "");
  EXPECT_EQ(names.suffix, suffix + 9);
  // An empty value is allowed for the prefix and the suffix but refused for --out. The refusal
  // must not disturb the name set earlier, which is why names.out is compared with the first
  // argument again.
  const char *out2 = "--out=";
  EXPECT_EQ(apply_argument(&g, &names, out2), ARG_BAD_VALUE) << "an empty output name";
  EXPECT_EQ(names.out, out + 6);
  global_end(&g);
}

// ---------------------------------------------------------------------------
// output_name

TEST(OutputName, Composition) {
  // A null pointer means that the option was not given, an empty string that it was given without
  // text. The difference decides whether there is an output at all.
  struct name_case {
    const char *out, *prefix, *suffix, *file, *expect;
  };
  // The rules in order: a name from --out wins and ignores prefix and suffix; otherwise either of
  // these, even an empty one, gives prefix + file + suffix; with none of the three the result is
  // null and nothing is written. An empty prefix therefore yields the input's own name, which this
  // function accepts; refusing it is left to the opening of the files, tested in SameFile.
  const name_case cases[] = {
      {nullptr, nullptr, nullptr, "a.png", nullptr},
      {"x.png", nullptr, nullptr, "a.png", "x.png"},
      {"x.png", "p/", ".s", "a.png", "x.png"},
      {"", nullptr, nullptr, "a.png", ""},
      {nullptr, nullptr, ".fixed", "a.png", "a.png.fixed"},
      {nullptr, "out/", nullptr, "a.png", "out/a.png"},
      {nullptr, "out/", ".new", "a.png", "out/a.png.new"},
      {nullptr, "", nullptr, "a.png", "a.png"},
      {nullptr, nullptr, "", "a.png", "a.png"},
      {nullptr, "", "", "dir/a.png", "dir/a.png"},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " out=" + (c.out ? c.out : "null") + " prefix=" + (c.prefix ? c.prefix : "null") +
                 " suffix=" + (c.suffix ? c.suffix : "null"));
    struct global g;
    global_init(&g);
    output_names names{c.out, c.prefix, c.suffix};
    // The limit counts the characters of the name, so the buffer needs one more for the
    // terminating zero.
    char buffer[OUT_NAME_MAX + 1];
    // Starting from true shows that output_name clears the flag itself when it accepts a name. The
    // length test below starts from false for the opposite reason.
    bool refused = true;
    const char *name = output_name(&g, "prog", &names, c.file, buffer, &refused);
    EXPECT_FALSE(refused);
    if (c.expect == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.expect);
    }
    if (c.out != nullptr) {
      // Comparing the pointers and not the text shows that a name from --out is returned as it is,
      // without passing through the buffer.
      EXPECT_EQ(name, c.out); // the pending name itself, unchanged
    }
    EXPECT_EQ(g.status_code, 0);
    global_end(&g);
  }
}

TEST(OutputName, PendingNameIsNotLimited) {
  struct global g;
  global_init(&g);
  // With 3000 characters the name is far longer than the buffer. It can be accepted because it is
  // not copied, so the limit applies just to names put together from parts. The long file name
  // must not count against it either.
  const std::string long_out(3000, 'o');
  output_names names{long_out.c_str(), "p/", ".s"};
  char buffer[OUT_NAME_MAX + 1];
  bool refused = true;
  EXPECT_EQ(output_name(&g, "prog", &names, std::string(2000, 'f').c_str(), buffer, &refused), long_out.c_str());
  EXPECT_FALSE(refused);
  EXPECT_EQ(g.status_code, 0);
  global_end(&g);
}

TEST(OutputName, LengthLimitAndTheTwoMessages) {
  // A std::string cannot be null, so "-" stands for an option that was not given and is turned
  // into a null pointer before the call. An empty string keeps its own meaning of an option given
  // without text.
  struct limit_case {
    const char *label;
    std::string prefix; // "-" for none
    std::string suffix; // "-" for none
    std::size_t file_length;
    std::string message; // empty when accepted; P, F and S stand for prefix, file name and suffix
  };
  const std::string none = "-";
  // The length is checked in two steps, and the step that fails decides the message. If prefix and
  // file name alone exceed 1024, the message shows prefix, name and suffix. If they fit and the
  // suffix goes over, it shows name and suffix without the prefix: "pre/" with 1017 characters
  // makes 1021, which fits, and ".new" makes 1025. Without a prefix the second step is the one
  // that can fail, hence FS.
  const std::vector<limit_case> cases = {
      {"prefix+name 1024", "pre/", none, 1020, ""},
      {"prefix+name 1025", "pre/", none, 1021, "prog: output file name too long: PF\n"},
      {"prefix+name 1025 with suffix", "pre/", ".s", 1021, "prog: output file name too long: PFS\n"},
      {"name+suffix 1024", none, ".fixed", 1018, ""},
      {"name+suffix 1025", none, ".fixed", 1019, "prog: output file name too long: FS\n"},
      {"all three 1024", "pre/", ".new", 1016, ""},
      {"only the suffix overflows", "pre/", ".new", 1017, "prog: output file name too long: FS\n"},
      {"empty prefix, name 1024", "", none, 1024, ""},
      {"empty prefix, name 1025", "", none, 1025, "prog: output file name too long: PF\n"},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.label);
    struct global g;
    global_init(&g);
    const std::string file(c.file_length, 'f');
    output_names names{nullptr, c.prefix == none ? nullptr : c.prefix.c_str(),
                       c.suffix == none ? nullptr : c.suffix.c_str()};
    char buffer[OUT_NAME_MAX + 1];
    // Both results start with the value that a refusal must change or an acceptance must replace:
    // the flag is false and the name null, so the refused cases prove that the flag was set.
    bool refused = false;
    const char *name = nullptr;
    const std::string err =
        capture({2}, [&] { name = output_name(&g, "prog", &names, file.c_str(), buffer, &refused); });
    if (c.message.empty()) {
      EXPECT_FALSE(refused);
      ASSERT_NE(name, nullptr);
      // The accepted cases that reach this line are built to be exactly as long as the limit,
      // which makes them one character shorter than the nearest refused ones. A case with a
      // shorter name would need a different check.
      EXPECT_EQ(std::strlen(name), OUT_NAME_MAX);
      EXPECT_EQ(std::string(name), (c.prefix == none ? "" : c.prefix) + file + (c.suffix == none ? "" : c.suffix));
      EXPECT_EQ(err, "");
      EXPECT_EQ(g.status_code, 0);
    } else {
      EXPECT_TRUE(refused);
      EXPECT_EQ(name, nullptr);
      std::string want;
      // The capital letters P, F and S are replaced by the parts and other characters are copied.
      // The fixed words of the message must therefore contain none of these three capitals.
      for (char ch : c.message) {
        if (ch == 'P') want += c.prefix == none ? "" : c.prefix;
        else if (ch == 'F') want += file;
        else if (ch == 'S') want += c.suffix == none ? "" : c.suffix;
        else want += ch;
      }
      EXPECT_EQ(err, want);
      EXPECT_EQ(g.status_code, WRITE_ERROR);

      // The next, shorter file is unaffected: no refusal, its own name.
      refused = true;
      name = output_name(&g, "prog", &names, "b.png", buffer, &refused);
      EXPECT_FALSE(refused);
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::string(name), (c.prefix == none ? "" : c.prefix) + "b.png" + (c.suffix == none ? "" : c.suffix));
      // The status bits accumulate over a run, so accepting a later name must not clear the error
      // left by the earlier one.
      EXPECT_EQ(g.status_code, WRITE_ERROR);
    }
    global_end(&g);
  }
}

// ---------------------------------------------------------------------------
// the usage message and the argument loop, end to end

// The help lines whose text is fixed, by line number from 0.
struct help_line {
  int line;
  const char *text;
};
// The numbers count the 154 basic help lines and leave out the blocks in added_help. New help text
// belongs in a block there, since a line inserted here would shift the number of each entry after
// it as well as those in empty_help_lines. The texts are compared character for character, leading
// blanks included. Lines that appear in neither table are checked only for not being empty, a few
// of them also for their indentation.
const help_line quoted_help[] = {
    {3, "OPTIONS"},
    {4, "  OPERATION"},
    {8, R"q(    --optimize (-o):)q"},
    {9, R"q(      Find the smallest deflate window size for the compressed data.)q"},
    {10, R"q(    --strip=[none|crc|unsafe|unused|transform|color|all]:)q"},
    {11, R"q(        none (default):   Retain all chunks.)q"},
    {12, R"q(        crc:    Remove chunks with a bad CRC.)q"},
    {13, R"q(        unsafe: Remove chunks that may be unsafe to retain if the image data)q"},
    {14, R"q(                is modified.  This is set automatically if --max is given but)q"},
    {15, R"q(                may be cancelled by a later --strip=none.)q"},
    {16, R"q(        unused: Remove chunks not used by libpng when decoding an image.)q"},
    {17, R"q(                This retains any chunks that might be used by libpng image)q"},
    {18, R"q(                transformations.)q"},
    {19, R"q(        transform: unused+bKGD.)q"},
    {20, R"q(        color:  transform+iCCP and cHRM.)q"},
    {21, R"q(        all:    color+gAMA and sRGB.)q"},
    {22, R"q(      Only ancillary chunks are ever removed.  In addition the tRNS and sBIT)q"},
    {23, R"q(      chunks are never removed as they affect exact interpretation of the)q"},
    {24, R"q(      image pixel values.  The following known chunks are treated specially)q"},
    {25, R"q(      by the above options:)q"},
    {26, R"q(        gAMA, sRGB [all]: These specify the gamma encoding used for the pixel)q"},
    {27, R"q(            values.)q"},
    {28, R"q(        cHRM, iCCP [color]: These specify how colors are encoded.  iCCP also)q"},
    {29, R"q(            specifies the exact encoding of a pixel value however in practice)q"},
    {30, R"q(            most programs will ignore it.)q"},
    {31, R"q(        bKGD [transform]: This is used by libpng transforms.    --max=<number>:)q"},
    {32, R"q(      Use IDAT chunks sized <number>.  If no number is given the the IDAT)q"},
    {33, R"q(      chunks will be the maximum size permitted; 2^31-1 bytes.  If the option)q"},
    {34, R"q(      is omitted the original chunk sizes will not be changed.  When the)q"},
    {35, R"q(      option is given --strip=unsafe is set automatically, this may be)q"},
    {36, R"q(      cancelled if you know that all unknown unsafe-to-copy chunks really are)q"},
    {37, R"q(      safe to copy across an IDAT size change.  This is true of all chunks)q"},
    {38, R"q(      that have ever been formally proposed as PNG extensions.)q"},
    {39, "  MESSAGES"},
    {41, R"q(    --quiet (-q):)q"},
    {42, R"q(      Do not output the summaries except for files which cannot be read. With)q"},
    {43, R"q(      two --quiets these are not output either.)q"},
    {44, R"q(    --errors (-e):)q"},
    {45, R"q(      Output errors from libpng and the program (except too-far-back).)q"},
    {46, R"q(    --warnings (-w):)q"},
    {47, R"q(      Output warnings from libpng.)q"},
    {48, "  OUTPUT"},
    {50, R"q(    --out=<file>:)q"},
    {51, R"q(      Write the optimized/corrected version of the next PNG to <file>.  This)q"},
    {52, R"q(      overrides the following two options)q"},
    {53, R"q(    --suffix=<suffix>:)q"},
    {54, R"q(      Set --out=<name><suffix> for all following files unless overridden on)q"},
    {55, R"q(      a per-file basis by explicit --out.)q"},
    {56, R"q(    --prefix=<prefix>:)q"},
    {57, R"q(      Set --out=<prefix><name> for all the following files unless overridden)q"},
    {58, R"q(      on a per-file basis by explicit --out.)q"},
    {59, R"q(      These two options can be used together to produce a suffix and prefix.)q"},
    {60, "  INTERNAL OPTIONS"},
    {62, R"q(EXIT CODES)q"},
    {63, R"q(  *** SUBJECT TO CHANGE ***)q"},
    {64, R"q(  The program exit code is value in the range 0..127 holding a bit mask of)q"},
    {65, R"q(  the following codes.  Notice that the results for each file are combined)q"},
    {66, R"q(  together - check one file at a time to get a meaningful error code!)q"},
    {67, R"q(    0x01: The zlib too-far-back error existed in at least one chunk.)q"},
    {68, R"q(    0x02: At least once chunk had a CRC error.)q"},
    {69, R"q(    0x04: A chunk length was incorrect.)q"},
    {70, R"q(    0x08: The file was truncated.)q"},
    {71, R"q(  Errors less than 16 are potentially recoverable, for a single file if the)q"},
    {72, R"q(  exit code is less than 16 the file could be read (with corrections if a)q"},
    {73, R"q(  non-zero code is returned).)q"},
    {74, R"q(    0x10: The file could not be read, even with corrections.)q"},
    {75, R"q(    0x20: The output file could not be written.)q"},
    {76, R"q(    0x40: An unexpected, potentially internal, error occured.)q"},
    {77, R"q(  If the command line arguments are incorrect the program exits with exit)q"},
    {78, R"q(  255.  Some older operating systems only support 7-bit exit codes, on those)q"},
    {79, R"q(  systems it is suggested that this program is first tested by supplying)q"},
    {80, R"q(  invalid arguments.)q"},
    {82, "DESCRIPTION"},
    {83, "  quillon:"},
    {92, R"q(        "invalid distance too far back")q"},
    {114, R"q(     chunk reason comp-level p1 p2 p3 p4 file)q"},
    {116, R"q(  p1 through p4 vary according to the 'reason'.  There are always 8 space)q"},
    {117, R"q(  separated fields.  Reasons specific formats are:)q"},
    {119, R"q(     chunk ERR status code read-errno write-errno message file)q"},
    {120, R"q(     chunk SKP comp-level file-bits zlib-rc compressed message file)q"},
    {121, R"q(     chunk ??? comp-level file-bits ok-bits compressed uncompress file)q"},
    {123, R"q(  The various fields are)q"},
    {125, R"q($1 chunk:      The chunk type of a chunk in the file or 'HEAD' if a problem)q"},
    {126, R"q(               is reported by libpng at the start of the IDAT stream.)q"},
    {127, R"q($2 reason:     One of:)q"},
    {128, R"q(          CHK: A zlib header checksum was detected and fixed.)q"},
    {129, R"q(          TFB: The zlib too far back error was detected and fixed.)q"},
    {130, R"q(          OK : No errors were detected in the zlib stream and optimization)q"},
    {131, R"q(               was not requested, or was not possible.)q"},
    {132, R"q(          OPT: The zlib stream window bits value could be improved (and was).)q"},
    {133, R"q(          SKP: The chunk was skipped because of a zlib issue (zlib-rc) with)q"},
    {134, R"q(               explanation 'message')q"},
    {135, R"q(          ERR: The read of the file was aborted.  The parameters explain why.)q"},
    {136, R"q($3 status:     For 'ERR' the accumulate status code from 'EXIT CODES' above.)q"},
    {137, R"q(               This is printed as a 2 digit hexadecimal value)q"},
    {138, R"q(   comp-level: The recorded compression level (FLEVEL) of a zlib stream)q"},
    {139, R"q(               expressed as a string {supfast,stdfast,default,maximum})q"},
    {140, R"q($4 code:       The file exit code; where stop was called, as a fairly terse)q"},
    {141, R"q(               string {warning,libpng,zlib,invalid,read,write,unexpected}.)q"},
    {142, R"q(   file-bits:  The zlib window bits recorded in the file.)q"},
    {143, R"q($5 read-errno: A system errno value from a read translated by strerror(3).)q"},
    {144, R"q(   zlib-rc:    A zlib return code as a string (see zlib.h).)q"},
    {145, R"q(   ok-bits:    The smallest zlib window bits value that works.)q"},
    {146, R"q($6 write-errno:A system errno value from a write translated by strerror(3).)q"},
    {147, R"q(   compressed: The count of compressed bytes in the zlib stream, when the)q"},
    {148, R"q(               reason is 'SKP'; this is a count of the bytes read from the)q"},
    {149, R"q(               stream when the fatal error was encountered.)q"},
    {150, R"q($7 message:    An error message (spaces replaced by _, as in all parameters),)q"},
    {151, R"q(   uncompress: The count of bytes from uncompressing the zlib stream; this)q"},
    {152, R"q(               may not be the same as the number of bytes in the image.)q"},
    {153, R"q($8 file:       The name of the file (this may contain spaces).)q"},
};

// expect_usage checks this list in both directions: the lines named here must be empty and the
// remaining ones must not be. The number of entries, 14, appears there again as a literal and has
// to change together with the list.
const int empty_help_lines[] = {2, 61, 81, 91, 93, 98, 101, 105, 109, 113, 115, 118, 122, 124};

// The lines of the options added to the help text: each block follows the
// help line numbered `after`, so the numbered lines keep their order.
struct added_block {
  int after;
  std::vector<std::string> lines;
};
const added_block added_help[] = {
    {30,
     {"        cICP, mDCV, cLLI [color]: These specify the colour space of the",
      "            pixels, the display they were mastered on and the light levels",
      "            of HDR images.",
      "        eXIf [unused]: Exif metadata, not used in decoding."}},
    {38,
     {"    --correct:", "      Restore what the CRCs prove:",
      "        - a single flipped bit in the type, data or stored CRC of a chunk",
      "          (chunks with a zlib stream only when the corrected stream",
      "          inflates, other chunks only up to 64 KiB of data), also one that",
      "          made a chunk's type invalid;",
      "        - two flipped bits in one chunk: in a chunk of at most 33 bytes of",
      "          type and data, or in compressed data when exactly one pair makes",
      "          the stream inflate to its end with a matching check value;",
      "        - one overwritten byte in compressed data, proven the same way;",
      "        - line ends converted as text (CR-LF to LF, LF to CR-LF, CR to LF,",
      "          LF to CR, and every LF to CR-LF), recognised from the signature",
      "          and undone chunk by chunk."}},
    {38,
     {"    --memory-limit=<bytes>:",
      "      Read only images whose rows (four of the full width) need at most",
      "      <bytes> bytes (default 1073741824, 1 GiB); a larger one is not read",
      "      and the limit is named.  libpng keeps no larger chunk in memory."}},
    {38,
     {"    --:", "      End the options: every later argument names a file, also one that",
      "      begins with '-'."}},
    {47,
     {"    --verdict:", "      After the lines of each file print one line 'file: verdict', the",
      "      verdict being good, repaired, repairable, salvaged, unreadable or",
      "      not written, followed by the problems found.  At the end print the",
      "      count of files by verdict.  With --quiet only these lines remain.", "    --json:",
      "      Report each file as one JSON object on a line of its own, in place of",
      "      its summary lines and verdict, and the run as a last object with the",
      "      number of files, their count by verdict and the exit status.", "    --help (-h):",
      "      Print this text on standard output and exit with status 0.", "    --version (-V):",
      "      Print the program's name and version and exit with status 0."}},
    {59,
     {"      The directories below the prefix that an output name needs are made.", "    --salvage:",
      "      When the image data of a file cannot all be used (the file is cut",
      "      short, IEND is missing, the compressed data are invalid or too few),",
      "      write a complete PNG all the same: the rows decoded from undamaged",
      "      data, the missing rows filled with zero bytes.  It is reported by the",
      "      line 'IDAT SAL rows kept-rows all-rows compressed uncompressed file'.",
      "      Rows kept from image data that fail inside chunks whose CRCs match",
      "      are not verified: the line then begins 'IDAT SAL unverified'.",
      "    --salvage-limit=<pixels>:",
      "      Salvage only images of at most <pixels> pixels (default 268435456,",
      "      16384 by 16384); a larger one is checked as without --salvage.",
      "    --in-place[=<suffix>]:",
      "      Replace each following file by its output where their bytes differ,",
      "      keeping its permissions and modification time; a file that cannot be",
      "      read to its end stays as it is.  With <suffix> the original is kept",
      "      as <file><suffix>.  A salvage that lost rows replaces the file only",
      "      with a <suffix>.  Not with --out, --prefix or --suffix.",
      "  FILES",
      "    --jobs=<number> (-j <number>):",
      "      Check up to <number> files at once, each in a process of its own; 0",
      "      means one for each online processor (default 1).  The output and the",
      "      exit code are those of a run with one job: every file's lines and",
      "      messages together, in the order of the files.", "    --files-from=<file>:",
      "      Read the names of the files to check from <file> ('-' for standard",
      "      input), one a line, and check each with the options given before",
      "      --files-from.", "    --null:",
      "      Names in the lists of the following --files-from options end with a",
      "      NUL byte instead of a newline."}},
};

// Checks that the lines of err from index start on are exactly the usage
// line, the 154 help lines and the added blocks in their places.
void expect_usage(const std::vector<std::string> &lines, std::size_t start, const std::string &program = QUILLON) {
  // The size of the blocks is summed from the table, so adding a block needs no change to the
  // expected line count below.
  std::size_t added = 0;
  for (const added_block &b : added_help) added += b.lines.size();
  // The count is 1 usage line plus 154 help lines plus the added ones, behind the `start` lines
  // the caller has already dealt with. It is checked first, and fatally, because the loops below
  // index the lines without further checks. A fatal failure here leaves this helper but not the
  // test that called it.
  ASSERT_EQ(lines.size(), start + 155 + added) << "usage line, 154 help lines and the added ones expected";
  EXPECT_EQ(lines[start], "Usage: " + program + " {[options] png-file}");
  std::vector<std::string> help;
  std::size_t at = start + 1;
  // Takes the output apart again: each basic line is collected into `help` under its own number,
  // and any block that belongs behind it is compared and stepped over at once. Afterwards help[i]
  // is basic line i however many lines were added before it.
  for (int line = 0; line < 154; ++line) {
    help.push_back(lines[at++]);
    for (const added_block &b : added_help) {
      if (b.after != line) continue;
      for (const std::string &text : b.lines) EXPECT_EQ(lines[at++], text) << "added after help line " << line;
    }
  }
  for (const help_line &h : quoted_help) EXPECT_EQ(help[h.line], h.text) << "help line " << h.line;
  std::vector<bool> empty(154, false);
  for (int e : empty_help_lines) empty[e] = true;
  int empties = 0;
  for (std::size_t i = 0; i < help.size(); ++i) {
    if (help[i].empty()) ++empties;
    EXPECT_EQ(help[i].empty(), empty[i]) << "help line " << i << ": \"" << help[i] << "\"";
  }
  // --debug is accepted by the parser but must not be mentioned in the help. The search covers the
  // lines before `start` too, so a caller cannot use this helper after a message that quotes
  // --debug.
  for (const std::string &line : lines) EXPECT_EQ(line.find("--debug"), std::string::npos) << line;
  EXPECT_EQ(empties, 14);
  // Lines described rather than quoted keep their indentation.
  for (int i : {5, 6, 7, 40, 49}) {
    // Together the two checks ask for exactly six blanks: the first six characters are blank and
    // the seventh is not.
    EXPECT_EQ(help[i].substr(0, 6), "      ") << "help line " << i;
    EXPECT_NE(help[i][6], ' ') << "help line " << i;
  }
  for (int i : {0, 1}) EXPECT_NE(help[i][0], ' ') << "help line " << i;
}

TEST(Usage, NoFileArgumentGivesUsageAnd255) {
  testutil::scratch_dir dir;
  // The third list gives an output name and a prefix but no input. Besides the usage it has to
  // show that options on their own create no file, which is checked after the loop.
  const std::vector<std::vector<std::string>> arg_lists = {
      {},
      {"-q"},
      {"-v", "--max=5", "--strip=all", "--out=" + (dir / "never.png"), "--prefix=" + dir.path() + "/p-"},
  };
  for (const auto &args : arg_lists) {
    SCOPED_TRACE(args.size());
    const run_result r = quillon(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // Options without a file say so first; no argument at all asks for
    // the usage alone.
    const auto err = testutil::lines(r.err);
    if (args.empty()) {
      expect_usage(err, 0);
    } else {
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err[0], "quillon: no file named");
      expect_usage(err, 1);
    }
  }
  EXPECT_FALSE(testutil::file_exists(dir / "never.png"));
}

TEST(Usage, BadOptionAfterAFileEndsTheRun) {
  testutil::scratch_dir dir;
  const std::string a = dir / "a.png", b = dir / "b.png";
  testutil::write_file(a, testutil::read_file(GOOD_PNG));
  testutil::write_file(b, testutil::read_file(GOOD_PNG));
  for (const std::string bad : {"--bogus", "-", "--out", "--strip=bogus", "--maxx"}) {
    SCOPED_TRACE(bad);
    // Arguments are acted on as they are reached. a.png is therefore finished before the bad one
    // is seen, and neither the --out nor the file after it takes effect. The -v makes the trace
    // lines on stderr show which files were started.
    const run_result r = quillon({"-v", a, bad, "--out=" + (dir / "b-out.png"), b});
    EXPECT_EQ(r.status, 255);
    // a.png's summary line, nothing for b.png.
    const auto out = testutil::lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_EQ(out[0].substr(0, 5), "IDAT ");
    // The last field of a summary line is the file name, so the end of the line is compared: the
    // name's length plus one for the blank in front of it.
    EXPECT_EQ(out[0].substr(out[0].size() - a.size() - 1), " " + a);
    const auto err = testutil::lines(r.err);
    ASSERT_GE(err.size(), 4u);
    EXPECT_EQ(err[0], "FILE " + a + " -> <none>");
    EXPECT_EQ(err[1], " INFO");
    EXPECT_EQ(err[2], " END");
    // Of the arguments tried, "--strip=bogus" is the one whose name is known, so it is reported
    // for its value; the others are reported as unknown options.
    const std::string named = bad == "--strip=bogus" ? "invalid value in" : "unrecognised option";
    EXPECT_EQ(err[3], "quillon: " + named + " '" + bad + "'");
    expect_usage(err, 4); // and no "FILE b.png" line: b.png was never looked at
    EXPECT_FALSE(testutil::file_exists(dir / "b-out.png"));
  }
}

TEST(Run, ExitStatusIsTheOrOfTheFiles) {
  testutil::scratch_dir dir;
  const std::string missing = dir / "missing.png";
  const std::string zero = dir / "zero width.png";
  testutil::write_file(zero, zero_width_png());
  const std::string crc = EXAMPLES + "/bad-crc.png", tfb = EXAMPLES + "/too-far-back.png",
                    len = EXAMPLES + "/wrong-length.png";
  struct status_case {
    std::vector<std::string> files;
    int status;
  };
  // The status of the run is the bitwise or of the status of its files, so order and repetition do
  // not matter: 0x02 with 0x10 gives 0x12 either way round, and two files with a bad CRC still
  // give 0x02 and not 0x04. The last row combines 0x02, 0x10 and 0x01 to 0x13 and also shows that
  // an unreadable file does not stop those after it.
  const std::vector<status_case> cases = {
      {{GOOD_PNG}, 0x00},
      {{crc}, 0x02},
      {{tfb}, 0x01},
      {{len}, 0x04},
      {{missing}, 0x10},
      {{crc, missing}, 0x12},
      {{missing, crc}, 0x12},
      {{tfb, len}, 0x05},
      {{crc, crc, GOOD_PNG}, 0x02},
      {{zero, tfb}, 0x11},
      {{crc, zero, tfb}, 0x13},
  };
  for (const status_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.files));
    const run_result r = quillon(c.files);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

// ---------------------------------------------------------------------------
// output names end to end

TEST(OutputNames, OutAppliesToOneFilePrefixAndSuffixStay) {
  testutil::scratch_dir dir;
  for (const char *name : {"a.png", "b.png", "c.png"}) testutil::write_file(dir / name, testutil::read_file(GOOD_PNG));
  std::filesystem::create_directory(dir / "out");
  struct names_case {
    std::vector<std::string> args;
    std::vector<std::string> created; // besides a.png, b.png, c.png and out/
  };
  // An --out is used up by the next file, while a prefix or suffix stays. In the second row b.png
  // goes to y.png and c.png gets the suffix again. When an option is repeated before a file the
  // last one counts, and a second --prefix replaces the first and is not appended to it.
  const std::vector<names_case> cases = {
      {{"--out=x.png", "a.png", "b.png"}, {"x.png"}},
      {{"--suffix=.fixed", "a.png", "--out=y.png", "b.png", "c.png"}, {"a.png.fixed", "y.png", "c.png.fixed"}},
      {{"--prefix=out/", "--suffix=.new", "a.png"}, {"out/a.png.new"}},
      {{"--prefix=out/", "a.png", "--prefix=out/2-", "b.png"}, {"out/a.png", "out/2-b.png"}},
      {{"--out=x.png", "--out=z.png", "a.png"}, {"z.png"}},
  };
  for (const names_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const run_result r = quillon_in(dir.path(), c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> found;
    // The whole directory is listed and not just the expected names looked up, so a temporary file
    // left behind or an output under a second name fails the test as well.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir.path())) {
      const std::string rel = std::filesystem::relative(e.path(), dir.path()).string();
      if (rel == "a.png" || rel == "b.png" || rel == "c.png" || rel == "out") continue;
      found.push_back(rel);
    }
    std::vector<std::string> want = c.created;
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    for (const std::string &f : c.created) {
      EXPECT_EQ(testutil::read_file(dir / f), testutil::read_file(GOOD_PNG)) << f;
      // Removing the outputs gives the next case the same starting directory. Without it the files
      // of one case would turn up among those found for the next.
      std::filesystem::remove(dir / f);
    }
  }
}

TEST(OutputNames, TooLongPrefixedNameIsRefusedAndTheRunGoesOn) {
  testutil::scratch_dir dir;
  testutil::write_file(dir / "a.png", testutil::read_file(GOOD_PNG));
  testutil::write_file(dir / "b.png", testutil::read_file(GOOD_PNG));
  std::filesystem::create_directory(dir / "out");
  // The padding is made of many short path components, so the system still accepts the path and
  // the limit that is met is the program's own 1024. With "out/" in front the path still leads to
  // out/b.png, which is why that name is looked for at the end.
  const std::string refused = padded(1021, "b.png"); // "out/" + 1021 = 1025
  const std::string accepted = padded(1020, "a.png"); // "out/" + 1020 = 1024
  const run_result r = quillon_in(dir.path(), {"--prefix=out/", refused, accepted});
  EXPECT_EQ(r.status, WRITE_ERROR);
  EXPECT_EQ(r.err, QUILLON + ": output file name too long: out/" + refused + "\n");
  const auto out = testutil::lines(r.out);
  // A refused file is not read at all, so the single summary line belongs to the accepted one.
  ASSERT_EQ(out.size(), 1u) << r.out;
  EXPECT_EQ(out[0].substr(out[0].size() - accepted.size() - 1), " " + accepted);
  EXPECT_TRUE(testutil::file_exists(dir / "out/a.png"));
  EXPECT_FALSE(testutil::file_exists(dir / "out/b.png"));
}

TEST(OutputNames, TooLongSuffixedNameIsRefusedWithoutThePrefix) {
  testutil::scratch_dir dir;
  testutil::write_file(dir / "a.png", testutil::read_file(GOOD_PNG));
  testutil::write_file(dir / "b.png", testutil::read_file(GOOD_PNG));
  std::filesystem::create_directory(dir / "out");
  const std::string refused = padded(1018, "b.png");  // 4 + 1018 = 1022 fits, + ".new" = 1026
  const std::string accepted = padded(1016, "a.png"); // 4 + 1016 + 4 = 1024
  const run_result r = quillon_in(dir.path(), {"--prefix=out/", "--suffix=.new", refused, accepted});
  EXPECT_EQ(r.status, WRITE_ERROR);
  // Prefix and name fit together and it is the suffix that goes over the limit, so the message is
  // the one without the prefix, although a prefix was given.
  EXPECT_EQ(r.err, QUILLON + ": output file name too long: " + refused + ".new\n");
  EXPECT_EQ(testutil::lines(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(testutil::file_exists(dir / "out/a.png.new"));
  EXPECT_FALSE(testutil::file_exists(dir / "out/b.png.new"));
}

TEST(OutputNames, SingleRefusedFileGivesUsage) {
  testutil::scratch_dir dir;
  testutil::write_file(dir / "a.png", testutil::read_file(GOOD_PNG));
  // The name and its suffix make 1032 characters, above the limit of 1024.
  const std::string name = padded(1030, "a.png");
  const run_result r = quillon_in(dir.path(), {"--suffix=.x", name});
  // The run in the tests above ended with the write error because another file was processed. Here
  // the refused file was the only one, so the run counts as having had no file: it ends with 255
  // and the usage, after the message about the name.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  const auto err = testutil::lines(r.err);
  ASSERT_GE(err.size(), 1u);
  EXPECT_EQ(err[0], QUILLON + ": output file name too long: " + name + ".x");
  expect_usage(err, 1);
  EXPECT_FALSE(testutil::file_exists(dir / "a.png.x"));
}

// Run-level messages begin with "quillon:" and name what is wrong: the
// bad value, the missing file, the list, the options that cannot go
// together, the output's directory.  Where the usage follows, the message
// comes first; a conflict is found before any file is read.
TEST(RunMessages, NameWhatIsWrong) {
  struct message_case {
    std::vector<std::string> args; // run in a directory holding a.png
    int status;
    std::string out;
    std::vector<std::string> err; // before the usage, when status is 255
  };
  const std::string missing = std::string("No such file or directory");
  // In a conflict the message names the later option first: "--suffix" followed by "--in-place"
  // gives "--in-place cannot be used with --suffix". The row with a file between the two options
  // shows that conflicts are looked for ahead of the run, unlike a bad option, which is met after
  // the files before it are done. An empty file list is a valid run over 0 files with status 0,
  // whereas "-o" alone names no source of files and gets the usage.
  const std::vector<message_case> cases = {
      {{"-j", "x.png"}, 255, "", {"quillon: invalid value in '-j x.png'"}},
      {{"-q", "a.png", "-j"}, 255, "", {"quillon: no value after '-j'"}},
      {{"-o"}, 255, "", {"quillon: no file named"}},
      {{"--files-from=none.txt"}, 0x10, "", {"quillon: cannot open file list none.txt: " + missing}},
      {{"--verdict", "--files-from=/dev/null"}, 0, "quillon: 0 files\n", {}},
      {{"--verdict", "-q", "--prefix=nonexist/", "a.png"},
       0x20,
       "a.png: not written: cannot open the output: " + missing + "\nquillon: 1 file: 1 not written\n",
       {"nonexist/a.png: " + missing, "nonexist/a.png: the output's directory nonexist/ does not exist"}},
      {{"-q", "--prefix=a.png/pre-", "a.png"},
       0x20,
       "",
       {"a.png/pre-a.png: Not a directory", "a.png/pre-a.png: the output's directory a.png/ is not a directory"}},
      {{"--in-place", "--out=x.png", "a.png"}, 255, "", {"quillon: --out cannot be used with --in-place"}},
      {{"--suffix=.x", "--in-place=.orig", "a.png"}, 255, "", {"quillon: --in-place cannot be used with --suffix"}},
      {{"--prefix=p/", "a.png", "--in-place", "a.png"}, 255, "", {"quillon: --in-place cannot be used with --prefix"}},
      {{"--in-place=", "a.png"}, 255, "", {"quillon: invalid value in '--in-place='"}},
  };
  // The input has a bad CRC, so its corrected form differs from it. If one of the --in-place rows
  // went ahead by mistake, the comparison after the run would find changed bytes.
  const bytes bad = testutil::read_file(EXAMPLES + "/bad-crc.png");
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testutil::scratch_dir dir;
    testutil::write_file(dir / "a.png", bad);
    const run_result r = testutil::quillon_in(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    const auto err = testutil::lines(r.err);
    if (c.status == 255) {
      // The range built below reaches c.err.size() lines into err, so a shorter output has to end
      // the test here.
      ASSERT_GE(err.size(), c.err.size());
      EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + static_cast<long>(c.err.size())), c.err);
      expect_usage(err, c.err.size());
    } else {
      EXPECT_EQ(err, c.err);
    }
    // Nothing was written, and a conflict left the input unread.
    EXPECT_EQ(testutil::read_file(dir / "a.png"), bad);
    std::size_t names = 0;
    // Counting the entries finds what the comparison of a.png cannot: an output, a kept original
    // or a temporary file left beside it.
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(dir.path())) ++names;
    EXPECT_EQ(names, 1U);
  }
}

// ---------------------------------------------------------------------------
// opening and closing, end to end

TEST(Files, MissingInput) {
  testutil::scratch_dir dir;
  const std::string missing = dir / "missing.png";
  // The output name is given to show that no output is created for an input that cannot be opened.
  const run_result r = quillon({"--out=" + (dir / "out.png"), missing});
  EXPECT_EQ(r.status, FILE_ERROR);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, missing + ": " + std::strerror(ENOENT) + "\n");
  EXPECT_FALSE(testutil::file_exists(dir / "out.png"));
}

TEST(Files, OutputInMissingDirectory) {
  testutil::scratch_dir dir;
  const std::string out = dir / "no-such-dir/x.png";
  const std::string zero = dir / "zero.png";
  testutil::write_file(zero, zero_width_png());
  // Even for a file that would be abandoned: the input is not read.
  for (const std::string &in : {GOOD_PNG, zero}) {
    const run_result r = quillon({"--out=" + out, in});
    EXPECT_EQ(r.status, WRITE_ERROR);
    EXPECT_EQ(r.out, "");
    // With --out the system's error text is the whole message. The second line that describes the
    // directory is expected in RunMessages, where the name comes from a prefix.
    EXPECT_EQ(r.err, out + ": " + std::strerror(ENOENT) + "\n");
  }
}

TEST(Files, VerboseOneTraces) {
  testutil::scratch_dir dir;
  const run_result r = quillon({"-v", GOOD_PNG});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testutil::lines(r.err), (std::vector<std::string>{"FILE " + GOOD_PNG + " -> <none>", " INFO", " END"}));
  EXPECT_EQ(testutil::lines(r.out).size(), 1u);
  const std::string out = dir / "o.png";
  const run_result w = quillon({"-v", "--out=" + out, GOOD_PNG});
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(testutil::lines(w.err), (std::vector<std::string>{"FILE " + GOOD_PNG + " -> " + out, " INFO", " END"}));
}

TEST(Files, WriteErrorAtClose) {
  // /dev/full is a Linux device that can be opened like a file but fails each write with ENOSPC,
  // which gives a write error without filling a disk. Systems without it skip the test.
  if (!testutil::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const run_result r = quillon({"--out=/dev/full", GOOD_PNG});
  EXPECT_EQ(r.status, WRITE_ERROR);
  // Two lines are expected: the first names the output with the system's reason, the second names
  // the input whose output was lost.
  EXPECT_EQ(r.err, std::string("/dev/full: ") + std::strerror(ENOSPC) + "\n" + GOOD_PNG +
                       ": write error output write error\n");
  // The file itself was read to its end: its summary line, no ERR line.
  const auto out = testutil::lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].find(" ERR "), std::string::npos);
}

// ---------------------------------------------------------------------------
// the ERR line, end to end

TEST(ErrLine, InvalidIhdrWidth) {
  testutil::scratch_dir dir;
  const std::string name = dir / "zero width.png";
  testutil::write_file(name, zero_width_png());
  // The third field holds the status gathered before the stop, 00 here because nothing had been
  // wrong until then, while the exit status is FILE_ERROR. Both errno fields are 0 because the
  // file was rejected for its content and no system call failed. The blank in "IHDR: width"
  // becomes '_' so that the line can still be split at blanks.
  const std::string line =
      "IHDR ERR 00 invalid " + errno_field(0) + " " + errno_field(0) + " IHDR:_width " + name + "\n";
  EXPECT_EQ(errno_field(0), "Success"); // glibc's text, as the brief quotes it

  const run_result plain = quillon({name});
  EXPECT_EQ(plain.status, FILE_ERROR);
  EXPECT_EQ(plain.out, line);
  EXPECT_EQ(plain.err, "");

  // One -q removes the summaries of files that can be read, but the ERR line stays. The second -q
  // removes that too. The exit status is the same in all runs, so a script can rely on it with any
  // amount of output.
  const run_result quiet1 = quillon({"-q", name});
  EXPECT_EQ(quiet1.status, FILE_ERROR);
  EXPECT_EQ(quiet1.out, line);

  const run_result quiet2 = quillon({"-q", "-q", name});
  EXPECT_EQ(quiet2.status, FILE_ERROR);
  EXPECT_EQ(quiet2.out, "");
  EXPECT_EQ(quiet2.err, "");

  // -e adds the message on stderr in its readable form with blanks, and the ERR line on stdout
  // does not change.
  const run_result errors = quillon({"-e", name});
  EXPECT_EQ(errors.status, FILE_ERROR);
  EXPECT_EQ(errors.out, line);
  EXPECT_EQ(errors.err, name + ": invalid IHDR: width\n");

  // Eight fields: seven without blanks, then the file name with its blank.
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (int i = 0; i < 7; ++i) {
    const std::size_t blank = line.find(' ', at);
    ASSERT_NE(blank, std::string::npos);
    fields.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  // The name is the rest of the line and not a field up to the next blank, since it may contain
  // blanks itself. The 1 taken off is the newline at the end.
  fields.push_back(line.substr(at, line.size() - at - 1));
  EXPECT_EQ(fields, (std::vector<std::string>{"IHDR", "ERR", "00", "invalid", "Success", "Success", "IHDR:_width", name}));
}

TEST(ErrLine, NotAPngSignature) {
  testutil::scratch_dir dir;
  const std::string name = dir / "hello text.txt";
  const std::string text = "hello world, this is not a PNG file\n";
  testutil::write_file(name, bytes(text.begin(), text.end()));
  const run_result r = quillon({name});
  EXPECT_EQ(r.status, FILE_ERROR);
  // The first field shows bytes 4 to 7 of the text, "o wo", where a chunk type is reported. The
  // blank in it appears as '!', whereas blanks in the message become '_'. The name at the end
  // keeps its blank.
  EXPECT_EQ(r.out, "o!wo ERR 00 libpng " + errno_field(0) + " " + errno_field(0) + " not_a_PNG_(signature) " + name + "\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Deliberate change: an output name that names the input is refused.

TEST(SameFile, OutputNamingTheInputIsRefused) {
  testutil::scratch_dir dir;
  const bytes original = testutil::read_file(EXAMPLES + "/bad-crc.png");
  // This directory stays empty. It has to exist so that the path "d/../a.png" can be resolved.
  std::filesystem::create_directory(dir / "d");
  struct same_case {
    std::vector<std::string> args;
    std::string shown; // the output name in the message
  };
  // What counts is whether both names lead to the same file, not whether they are spelled alike.
  // The rows reach a.png by a relative and an absolute path, through "..", by an empty prefix or
  // suffix, and through a hard link and a symbolic link on either side. The message shows the
  // output name as it was put together and not the resolved path.
  const std::vector<same_case> cases = {
      {{"--out=a.png", "a.png"}, "a.png"},
      {{"--out=" + (dir / "a.png"), "a.png"}, dir / "a.png"},
      {{"--out=d/../a.png", "a.png"}, "d/../a.png"},
      {{"--out=a.png", dir / "a.png"}, "a.png"},
      {{"--prefix=", "a.png"}, "a.png"},
      {{"--suffix=", "a.png"}, "a.png"},
      {{"--prefix=./", "a.png"}, "./a.png"},
      {{"--out=hard.png", "a.png"}, "hard.png"},
      {{"--out=sym.png", "a.png"}, "sym.png"},
      {{"--out=a.png", "sym.png"}, "a.png"},
      {{"--out=hard.png", "sym.png"}, "hard.png"},
      {{"-e", "-v", "--out=sym.png", "hard.png"}, "sym.png"},
  };
  for (const same_case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The three names are made anew for each case, so a case that did damage cannot affect the
    // next. In the first round there is nothing to remove, which std::filesystem::remove reports
    // by its result and not as an error. For sym.png it removes the link itself and not its
    // target.
    std::filesystem::remove(dir / "a.png");
    std::filesystem::remove(dir / "hard.png");
    std::filesystem::remove(dir / "sym.png");
    testutil::write_file(dir / "a.png", original);
    std::filesystem::create_hard_link(dir / "a.png", dir / "hard.png");
    std::filesystem::create_symlink("a.png", dir / "sym.png");

    const run_result r = quillon_in(dir.path(), c.args);
    EXPECT_EQ(r.status, WRITE_ERROR);
    EXPECT_EQ(r.out, ""); // unread: no summary line, no ERR line
    const auto err = testutil::lines(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), c.shown + ": output would overwrite the input file");
    // The case that begins with "-e" is also the one with -v, which adds the line about the file
    // being started.
    EXPECT_EQ(err.size(), c.args[0] == "-e" ? 2u : 1u) << r.err; // with -v the FILE line comes first
    EXPECT_EQ(testutil::read_file(dir / "a.png"), original);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "sym.png"));
    // Equal bytes alone would not reveal an output moved into place under one of the names. That
    // would separate the two hard links and bring the count down to 1.
    EXPECT_EQ(std::filesystem::hard_link_count(dir / "a.png"), 2u);
  }
}

TEST(SameFile, RunGoesOnAndOtherExistingOutputsAreOverwritten) {
  testutil::scratch_dir dir;
  const bytes original = testutil::read_file(GOOD_PNG);
  testutil::write_file(dir / "a.png", original);
  testutil::write_file(dir / "other.png", bytes(1000, 0x55)); // exists, but is another file
  // Three files are run: a.png onto itself, which is refused, a.png onto other.png, which is
  // written, and the bad CRC example without an output. The refused file still uses up its --out,
  // so the second --out applies to the second a.png. Two summary lines remain, and the status
  // joins the write error of the first with the CRC error of the last.
  const run_result r =
      quillon_in(dir.path(), {"--out=a.png", "a.png", "--out=other.png", "a.png", EXAMPLES + "/bad-crc.png"});
  EXPECT_EQ(r.status, WRITE_ERROR | CRC_ERROR);
  EXPECT_EQ(r.err, "a.png: output would overwrite the input file\n");
  EXPECT_EQ(testutil::lines(r.out).size(), 2u) << r.out;
  EXPECT_EQ(testutil::read_file(dir / "a.png"), original);
  EXPECT_EQ(testutil::read_file(dir / "other.png"), original);
}

TEST(SameFile, FileInitRecordsEexist) {
  testutil::scratch_dir dir;
  const bytes original = testutil::read_file(GOOD_PNG);
  testutil::write_file(dir / "a.png", original);
  std::filesystem::create_hard_link(dir / "a.png", dir / "link.png");
  const std::string in = dir / "a.png", out = dir / "link.png";
  records r;
  int rc = -1;
  // No chunk is read in this test, so null can be passed for the chunk and IDAT storage.
  const std::string err = capture({2}, [&] { rc = file_init(&r.file, &r.global, in.c_str(), out.c_str(), nullptr, nullptr); });
  EXPECT_EQ(rc, WRITE_ERROR);
  EXPECT_EQ(err, out + ": output would overwrite the input file\n");
  // EEXIST is recorded by the program's own comparison, as no system call failed. The read side
  // stays at 0, so the error belongs to the output alone.
  EXPECT_EQ(r.file.write_errno, EEXIST);
  EXPECT_EQ(r.file.read_errno, 0);
  EXPECT_EQ(r.file.status_code, WRITE_ERROR);
  EXPECT_NE(r.file.input.file, nullptr); // open, closed unread by file_end
  EXPECT_EQ(r.file.output.out, nullptr);
  int status = -1;
  // The second capture shows that file_end does not report the refusal again. It returns the
  // status of the file and adds it to the global record, which is checked two lines further on.
  const std::string err2 = capture({2}, [&] { status = file_end(&r.file); });
  EXPECT_EQ(status, WRITE_ERROR);
  EXPECT_EQ(err2, "");
  EXPECT_EQ(r.global.status_code, WRITE_ERROR);
  r.file.input.file = nullptr; // file_end closed it and scrubbed the record
  r.file.output.out = nullptr;
  EXPECT_EQ(testutil::read_file(in), original);
}

TEST(FileInit, MissingInputAndGoodOpen) {
  testutil::scratch_dir dir;
  const std::string missing = dir / "missing.png", out = dir / "out.png";
  {
    records r;
    int rc = -1;
    const std::string err =
        capture({2}, [&] { rc = file_init(&r.file, &r.global, missing.c_str(), out.c_str(), nullptr, nullptr); });
    EXPECT_EQ(rc, FILE_ERROR);
    EXPECT_EQ(err, missing + ": " + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(r.file.read_errno, ENOENT);
    EXPECT_EQ(r.file.status_code, FILE_ERROR);
    EXPECT_EQ(r.file.input.file, nullptr);
    EXPECT_EQ(r.file.output.out, nullptr);
    EXPECT_FALSE(testutil::file_exists(out));
    // After a failed file_init, file_end still has to be called: it passes the file's status on to
    // the global record. It must therefore cope with a record whose input and output are both
    // null.
    EXPECT_EQ(file_end(&r.file), FILE_ERROR);
    EXPECT_EQ(r.global.status_code, FILE_ERROR);
    r.file.input.file = nullptr;
    r.file.output.out = nullptr;
  }
  {
    records r;
    struct chunk chunk_storage;
    struct IDAT idat_storage;
    // Setting errno to an error beforehand makes the 0 expected below prove that file_init clears
    // it, and does not just leave it as it was.
    errno = EINVAL;
    EXPECT_EQ(file_init(&r.file, &r.global, GOOD_PNG.c_str(), out.c_str(), &chunk_storage, &idat_storage), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(r.file.status_code, 0);
    EXPECT_EQ(r.file.read_errno, 0);
    EXPECT_EQ(r.file.write_errno, 0);
    EXPECT_EQ(r.file.input.read_count, 0u);
    EXPECT_EQ(r.file.state, STATE_SIGNATURE);
    // The storage is handed over by address and is not in use yet: both pointers stay null after
    // opening, while chunk_storage and idat_storage already refer to the caller's objects. Those
    // objects must outlive the file record.
    EXPECT_EQ(r.file.chunk, nullptr);
    EXPECT_EQ(r.file.idat, nullptr);
    EXPECT_STREQ(r.file.file_name, GOOD_PNG.c_str());
    EXPECT_STREQ(r.file.output.out_name, out.c_str());
    EXPECT_EQ(r.file.global, &r.global);
    EXPECT_EQ(r.file.chunk_storage, &chunk_storage);
    EXPECT_EQ(r.file.idat_storage, &idat_storage);
    EXPECT_NE(r.file.input.file, nullptr);
    EXPECT_NE(r.file.output.out, nullptr);
    // The output is written beside its name and put in place only when the
    // file was read to its end.
    EXPECT_FALSE(testutil::file_exists(out));
    ASSERT_NE(r.file.output.temp_name, nullptr);
    // Where the system allows it the temporary output has no name until
    // it is complete.
    EXPECT_TRUE(r.file.output.temp_unnamed ? !testutil::file_exists(r.file.output.temp_name)
                                    : testutil::file_exists(r.file.output.temp_name));
    // No reading takes place in this test, so the mark that the input was read to its end is set
    // by hand. With it file_end is expected to give the output its final name, which the next
    // checks confirm.
    r.file.read_to_end = 1;
    EXPECT_EQ(file_end(&r.file), 0);
    EXPECT_TRUE(testutil::file_exists(out));
    EXPECT_EQ(r.global.status_code, 0);
    r.file.input.file = nullptr;
    r.file.output.out = nullptr;
  }
}

} // namespace
