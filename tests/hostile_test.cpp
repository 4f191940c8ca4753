// Faults that hostile and unusual inputs showed: outputs naming other inputs
// of the run, libpng's requests for 0 bytes, file names that would split a
// line, and standard output or input that cannot be written or read.
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// ---------------------------------------------------------------------------
// An output that names another input of the run is refused.

TEST(OutputNamingAnInput, EveryInputOfTheRunIsKept) {
  struct refusal_case {
    std::vector<std::string> args;
    std::string refused; // the output name refused
  };
  const std::vector<refusal_case> cases = {
      // The output of the first file would replace the second before it is read.
      {{"--out=second.png", "first.png", "second.png"}, "second.png"},
      // A prefix over a glob that meets an earlier output.
      {{"--prefix=fixed-", "first.png", "fixed-first.png"}, "fixed-first.png"},
      // An input read before the output is written.
      {{"second.png", "--out=second.png", "first.png"}, "second.png"},
      // The same file under another name.
      {{"--out=./link.png", "first.png", "second.png"}, "./link.png"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    scratch_dir dir;
    const bytes first = bad_crc_copy("pngsuite/basn2c08.png");
    const bytes second = bad_crc_copy("pngsuite/basn0g08.png");
    write_file(dir / "first.png", first);
    write_file(dir / "second.png", second);
    write_file(dir / "fixed-first.png", second);
    std::filesystem::create_hard_link(dir / "second.png", dir / "link.png");

    const run_result r = quillon_in(dir.path(), c.args);
    EXPECT_EQ(r.status, 0x22);
    EXPECT_EQ(r.err, c.refused + ": output would overwrite an input file\n");
    EXPECT_EQ(read_file(dir / "first.png"), first);
    EXPECT_EQ(read_file(dir / "second.png"), second);
    EXPECT_EQ(read_file(dir / "fixed-first.png"), second);
    // The refused file is not read: one summary line for the other input.
    EXPECT_EQ(lines(r.out).size(), 1U) << r.out;
  }
}

// A long list: every name read so far stays an input of the run however
// many come before or after it.  The list first names fixed-a0 to fixed-a59,
// then a0 to a239: the outputs of a0 to a59 would replace listed inputs.
TEST(OutputNamingAnInput, EveryNameOfALongListIsKept) {
  scratch_dir dir;
  const bytes png = bad_crc_copy("pngsuite/basn0g08.png");
  std::string list, refused;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "fixed-a" + std::to_string(i) + ".png";
    write_file(dir / name, png);
    list += name + "\n";
    refused += name + ": output would overwrite an input file\n";
  }
  for (int i = 0; i < 240; ++i) {
    write_file(dir / ("a" + std::to_string(i) + ".png"), png);
    list += "a" + std::to_string(i) + ".png\n";
  }
  write_file(dir / "list.txt", bytes(list.begin(), list.end()));
  const run_result r = quillon_in(dir.path(), {"-q", "--prefix=fixed-", "--files-from=list.txt"});
  EXPECT_EQ(r.status, 0x22);
  EXPECT_EQ(r.err, refused);
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(read_file(dir / ("fixed-a" + std::to_string(i) + ".png")) == png) << i;
  EXPECT_TRUE(file_exists(dir / "fixed-a239.png"));
  EXPECT_TRUE(file_exists(dir / "fixed-fixed-a0.png"));
}

TEST(OutputNamingAnInput, OutputsBesideTheInputsAreWritten) {
  scratch_dir dir;
  write_file(dir / "a.png", bad_crc_copy("pngsuite/basn2c08.png"));
  write_file(dir / "fixed-a.png", bytes(100, 1)); // not an input of this run
  const run_result r = quillon_in(dir.path(), {"--prefix=fixed-", "a.png"});
  EXPECT_EQ(r.status, 0x02);
  EXPECT_EQ(read_file(dir / "fixed-a.png"), read_file(corpus("pngsuite/basn2c08.png")));
}

// ---------------------------------------------------------------------------
// Empty chunks that libpng reads itself ask the read callback for 0 bytes.

TEST(EmptyChunks, ReadToTheEnd) {
  const bytes good = read_file(corpus("pngsuite/basn2c08.png"));
  const std::size_t after_ihdr = chunks_of(good)[1].offset;
  for (const char *type : {"tEXt", "pCAL", "sPLT", "zTXt", "iTXt"}) {
    SCOPED_TRACE(type);
    scratch_dir dir;
    bytes png(good.begin(), good.begin() + static_cast<long>(after_ihdr));
    const bytes empty = chunk(type, {});
    png.insert(png.end(), empty.begin(), empty.end());
    png.insert(png.end(), good.begin() + static_cast<long>(after_ihdr), good.end());
    write_file(dir / "in.png", png);

    const run_result r = run({QUILLON_BIN, "--out=" + dir / "out.png", dir / "in.png"});
    EXPECT_EQ(r.out.find(" ERR "), std::string::npos) << r.out;
    EXPECT_LT(r.status, 0x10);
    image a, b;
    ASSERT_TRUE(decode_png(corpus("pngsuite/basn2c08.png"), a));
    EXPECT_TRUE(decode_png(dir / "out.png", b) && a == b);
  }
}

// ---------------------------------------------------------------------------
// File names with control characters keep each line whole.

// The name field as a reader recovers it: each backslash starts three octal
// digits.
std::string unescape(const std::string &field) {
  std::string name;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      name += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      name += field[i];
    }
  }
  return name;
}

// The eighth field of a line: the chunk type and the reason take four and
// three characters ("OK " among them), then five blank-separated fields.
std::string name_field(const std::string &line) {
  std::size_t at = 9;
  for (int i = 0; i < 5; ++i) at = line.find(' ', at) + 1;
  return line.substr(at);
}

struct name_case {
  std::string name;
  std::string field; // as the lines show it
};

const std::vector<name_case> &name_cases() {
  static const std::vector<name_case> cases = {
      {"two\nlines.png", "two\\012lines.png"},
      {"tab\there\r.png", "tab\\011here\\015.png"},
      {"del\x7f.png", "del\\177.png"},
      {"esc\x1b[31m.png", "esc\\033[31m.png"},
      // A backslash in such a name, or in any name, is escaped too: a name
      // that reads like an escape is not mistaken for one.
      {"back\\012slash.png", "back\\134012slash.png"},
      // Every other name exactly as given.
      {"with blanks and \xc3\xa9.png", "with blanks and \xc3\xa9.png"},
  };
  return cases;
}

TEST(FileNames, ControlCharactersAreEscaped) {
  const std::vector<name_case> &cases = name_cases();
  const bytes good = read_file(corpus("pngsuite/ctzn0g04.png")); // four zTXt streams and IDAT
  for (const auto &c : cases) {
    SCOPED_TRACE(c.field);
    scratch_dir dir;
    write_file(dir / c.name, good);
    run_result r = quillon_in(dir.path(), {c.name});
    EXPECT_EQ(r.status, 0);
    auto out = lines(r.out);
    EXPECT_EQ(out.size(), 5U) << r.out;
    for (const auto &line : out) {
      EXPECT_EQ(name_field(line), c.field);
      EXPECT_EQ(unescape(name_field(line)), c.name);
    }

    // The ERR line of a file cut short, and a SKP line.
    bytes cut(good.begin(), good.begin() + 100);
    write_file(dir / c.name, cut);
    r = quillon_in(dir.path(), {c.name});
    out = lines(r.out);
    ASSERT_EQ(out.size(), 1U) << r.out;
    EXPECT_NE(out[0].find(" ERR "), std::string::npos);
    EXPECT_EQ(name_field(out[0]), c.field);

    bytes skp = good;
    const auto chunks = chunks_of(skp);
    for (const auto &ch : chunks) {
      if (ch.type != "zTXt") continue;
      bytes data(skp.begin() + static_cast<long>(ch.offset + 8), skp.begin() + static_cast<long>(ch.offset + 8 + ch.length));
      data[data.size() - 6] ^= 0xFF; // inside the stream, CRC made to match
      const bytes fixed = chunk("zTXt", data);
      std::copy(fixed.begin(), fixed.end(), skp.begin() + static_cast<long>(ch.offset));
      break;
    }
    write_file(dir / c.name, skp);
    r = quillon_in(dir.path(), {c.name});
    out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out[0].find(" SKP "), std::string::npos) << r.out;
    for (const auto &line : out) EXPECT_EQ(name_field(line), c.field);
  }
}

// The lines on standard error and the verdicts escape a name as the
// summary lines do: a message, a libpng or zlib error, the open failure of
// a missing file and of a directory, a refused output, the trace, and the
// progress line.  A name with a newline can no longer forge a line.
TEST(FileNames, EveryLineThatNamesAFileEscapesIt) {
  const bytes good = read_file(corpus("pngsuite/ctzn0g04.png"));
  bytes skp = good; // a zTXt stream damaged under a matching CRC: a zlib message
  for (const auto &ch : chunks_of(skp)) {
    if (ch.type != "zTXt") continue;
    bytes data(skp.begin() + static_cast<long>(ch.offset + 8), skp.begin() + static_cast<long>(ch.offset + 8 + ch.length));
    data[data.size() - 6] ^= 0xFF;
    const bytes fixed = chunk("zTXt", data);
    std::copy(fixed.begin(), fixed.end(), skp.begin() + static_cast<long>(ch.offset));
    break;
  }
  const std::vector<std::pair<std::string, bytes>> kinds = {
      {"crc", bad_crc_copy("pngsuite/ctzn0g04.png")}, {"cut", bytes(good.begin(), good.begin() + 100)}, {"skp", skp}};
  for (const auto &c : name_cases()) {
    SCOPED_TRACE(c.field);
    scratch_dir dir;
    std::vector<std::string> args = {"-e", "-q", "--verdict"};
    for (const auto &[sub, png] : kinds) {
      std::filesystem::create_directory(dir / sub);
      write_file(dir / (sub + "/" + c.name), png);
      args.push_back(sub + "/" + c.name);
    }
    std::filesystem::create_directories(dir / ("folder/" + c.name));
    args.insert(args.end(), {"missing/" + c.name, "folder/" + c.name, "--out=crc/" + c.name, "crc/" + c.name});

    const run_result r = quillon_in(dir.path(), args);
    // Every line begins with the escaped name, and each file has its lines.
    std::vector<std::string> seen;
    for (const std::string &line : lines(r.err + r.out)) {
      if (line.rfind("quillon: ", 0) == 0) continue; // the tally
      const std::size_t slash = line.find('/');
      ASSERT_NE(slash, std::string::npos) << line;
      const std::string sub = line.substr(0, slash);
      EXPECT_EQ(line.substr(slash + 1, c.field.size() + 2), c.field + ": ") << line;
      if (std::find(seen.begin(), seen.end(), sub) == seen.end()) seen.push_back(sub);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"crc", "cut", "folder", "missing", "skp"}));
    EXPECT_NE(r.err.find("missing/" + c.field + ": No such file or directory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("folder/" + c.field + ": Is a directory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("crc/" + c.field + ": output would overwrite the input file\n"), std::string::npos) << r.err;

    const run_result v = quillon_in(dir.path(), {"-q", "-v", "crc/" + c.name});
    EXPECT_EQ(lines(v.err).at(0), "FILE crc/" + c.field + " -> <none>");

    const run_result t = run_on_terminal({QUILLON_BIN, "-q", dir / ("crc/" + c.name), dir / ("cut/" + c.name)}, false,
                                         true, 250);
    EXPECT_NE(t.err.find("unreadable: " + dir / ("cut/" + c.field)), std::string::npos) << t.err;
    std::string shown = t.err;
    for (std::size_t at; (at = shown.find("\r\033[K")) != std::string::npos;) shown.erase(at, 4);
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), [](char ch) { return ch >= 0 && ch < 0x20; }), 0) << shown;
  }
}

// ---------------------------------------------------------------------------
// Standard output and input that fail.

TEST(StandardStreams, OutputOnAFullDevice) {
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string good = corpus("pngsuite/basn0g08.png");
  // One file (lost when the output is flushed at the end) and many (lost
  // as they are written): one message, and 0x20 with the file's own bits.
  for (int files : {1, 300}) {
    std::string command = "exec '" + std::string(QUILLON_BIN) + "'";
    for (int i = 0; i < files; ++i) command += " '" + good + "'";
    command += " > /dev/full";
    const run_result r = run({"/bin/sh", "-c", command});
    EXPECT_EQ(r.status, 0x20) << files;
    EXPECT_EQ(r.err, "quillon: write error on standard output: " + std::string(std::strerror(ENOSPC)) + "\n");
  }
  // The lines of a damaged file are lost as well; its own status stays.
  scratch_dir dir;
  const bytes whole = read_file(good);
  write_file(dir / "cut.png", bytes(whole.begin(), whole.begin() + 60));
  const run_result r = run({"/bin/sh", "-c", "exec '" + std::string(QUILLON_BIN) + "' '" + (dir / "cut.png") + "' > /dev/full"});
  EXPECT_EQ(r.status, 0x20 | 0x1C);
  EXPECT_NE(r.err.find("quillon: write error on standard output: "), std::string::npos);
}

TEST(StandardStreams, MarrowlineReadingADirectory) {
  scratch_dir dir;
  const run_result r = run({"/bin/sh", "-c", "exec '" + std::string(MARROWLINE_BIN) + "' < '" + dir.path() + "'"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "marrowline: read error: " + std::string(std::strerror(EISDIR)) + "\n");
  EXPECT_EQ(r.out, "");
}

} // namespace
