// End-to-end tests of marrowline, the filter that repairs iTXt chunks whose
// recorded length is too small: streams go in on standard input and the
// bytes that come out are compared with the expected ones.
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using testutil::bytes;
using testutil::chunk;
using testutil::chunk_with;
using testutil::concat;
using testutil::corpus;
using testutil::crc32_of;
using testutil::read_file;

// Largest length the filter can still repair; a search that would go past
// it gives up.
constexpr std::uint32_t repair_limit = 499988;

bytes to_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// Runs the filter and checks that it behaved like a silent filter.
bytes filter(const bytes &input, const std::vector<std::string> &extra_args = {}) {
  std::vector<std::string> argv{MARROWLINE_BIN};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  const auto r = testutil::run(argv, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  return bytes(r.out.begin(), r.out.end());
}

// The data of an iTXt chunk of exactly `size` bytes (at least 13): an
// uncompressed text under the keyword "Comment", its characters varying
// along the chunk.
bytes itxt_data(std::size_t size) {
  bytes d = to_bytes(std::string("Comment\0\0\0en\0Kommentar\0", 23));
  for (std::size_t i = 0; d.size() < size; ++i) d.push_back(static_cast<std::uint8_t>(' ' + (i * 37 + i / 91) % 95));
  d.resize(size);
  return d;
}

// An iTXt chunk whose data and CRC are intact but whose length field tells
// `short_by` bytes fewer than there are.
bytes short_itxt(const bytes &data, std::uint32_t short_by) {
  return chunk_with("iTXt", data, static_cast<std::uint32_t>(data.size()) - short_by, crc32_of("iTXt", data));
}

// A PNG stream with the given chunks inserted right after its IHDR.
bytes after_ihdr(const bytes &png, const std::vector<bytes> &inserted) {
  const auto chunks = testutil::chunks_of(png);
  EXPECT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.at(0).type, "IHDR");
  const auto at = static_cast<long>(chunks.at(0).offset + 12 + chunks.at(0).length);
  bytes out(png.begin(), png.begin() + at);
  for (const auto &c : inserted) out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), png.begin() + at, png.end());
  return out;
}

bytes corpus_file(const std::string &name) {
  bytes data = read_file(corpus(name));
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

const bytes trailer = to_bytes("bytes after IEND");

// The filter may rightly stop reading before its input is all sent (at
// IEND); that must not end the test program.
[[maybe_unused]] const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Equality of two streams that reports where they part instead of dumping
// megabytes of bytes.
testing::AssertionResult same(const bytes &got, const bytes &want) {
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                     << ", first difference at offset " << i;
}

// Signature and IHDR of every stream made by tiny_png or taken from the
// corpus files used here.
constexpr std::size_t head_size = 33;

TEST(Marrowline, StreamsWithoutITxtPassThroughUpToIend) {
  for (const std::string name : {"pngsuite/basn0g08.png", "pngsuite/basi6a16.png", "pngsuite/ct1n0g04.png",
                                 "pngsuite/ctzn0g04.png", "random/rand_10_10_1_3_0_0_1.png"}) {
    SCOPED_TRACE(name);
    const bytes png = corpus_file(name);
    EXPECT_TRUE(same(filter(png), png));
    EXPECT_TRUE(same(filter(concat({png, trailer, png})), png));
  }
}

TEST(Marrowline, IntactITxtPassesThroughUnchanged) {
  // The corpus files that carry iTXt chunks of their own.
  for (const std::string name : {"pngsuite/cten0g04.png", "pngsuite/ctjn0g04.png", "real/exoplanet-diagram.png"}) {
    SCOPED_TRACE(name);
    const bytes png = corpus_file(name);
    EXPECT_TRUE(same(filter(concat({png, trailer})), png));
  }
  const bytes base = corpus_file("pngsuite/basn0g08.png");
  // 300 needs two length bytes (00 00 01 2C); 499987 is the largest length
  // held in the buffer, 499988 and 600000 are streamed past it.
  for (const std::size_t size : {13u, 300u, 499987u, 499988u, 600000u}) {
    SCOPED_TRACE(size);
    const bytes png = after_ihdr(base, {chunk("iTXt", itxt_data(size)), chunk("tEXt", to_bytes(std::string("Title\0next", 10)))});
    EXPECT_TRUE(same(filter(concat({png, trailer})), png));
  }
}

TEST(Marrowline, ShortITxtLengthIsRepaired) {
  const bytes base = corpus_file("pngsuite/basn2c08.png");
  const bytes next = chunk("tEXt", to_bytes(std::string("Author\0someone", 14)));
  struct Case {
    std::size_t size;
    std::uint32_t short_by;
  };
  for (const Case c : {Case{40, 1}, Case{300, 3}, Case{300, 17}, Case{260, 17}, Case{70000, 17},
                       Case{repair_limit - 1, 7}}) {
    SCOPED_TRACE(testing::Message() << c.size << " short by " << c.short_by);
    const bytes data = itxt_data(c.size);
    const bytes damaged = after_ihdr(base, {short_itxt(data, c.short_by), next});
    const bytes repaired = after_ihdr(base, {chunk("iTXt", data), next});
    EXPECT_TRUE(same(filter(concat({damaged, trailer})), repaired));
  }
  // Several damaged chunks in a row, each mended on its own.
  const bytes a = itxt_data(120), b = itxt_data(5000), d = itxt_data(31);
  const bytes damaged = after_ihdr(base, {short_itxt(a, 1), short_itxt(b, 17), chunk("iTXt", d), short_itxt(d, 3)});
  const bytes repaired = after_ihdr(base, {chunk("iTXt", a), chunk("iTXt", b), chunk("iTXt", d), chunk("iTXt", d)});
  EXPECT_TRUE(same(filter(damaged), repaired));
}

TEST(Marrowline, OtherlyCasedITxtIsCopiedAsItsRecordedLengthSays) {
  // The length field tells 20 bytes fewer than there are, and the data hold
  // a whole IEND chunk right after where that length makes the chunk and its
  // CRC end.  A chunk copied by its recorded length thus ends the stream
  // there; an iTXt is mended instead and the stream goes on past it.
  const bytes iend = chunk("IEND", {});
  const bytes png = testutil::tiny_png(4, 4);
  const bytes head(png.begin(), png.begin() + head_size);
  bytes data = itxt_data(200);
  const std::size_t recorded = data.size() - 20;
  std::copy(iend.begin(), iend.end(), data.begin() + static_cast<long>(recorded + 4));
  const bytes idat = chunk("IDAT", testutil::deflate(bytes(20, 0)));

  for (const std::string type : {"itxt", "ITXT", "iTXT", "Itxt"}) {
    SCOPED_TRACE(type);
    const bytes input =
        concat({head, chunk_with(type, data, static_cast<std::uint32_t>(recorded), crc32_of(type, data)), idat, iend});
    const bytes expected(input.begin(), input.begin() + static_cast<long>(head_size + 8 + recorded + 4 + iend.size()));
    EXPECT_TRUE(same(filter(input), expected));
  }
  EXPECT_TRUE(same(filter(concat({head, short_itxt(data, 20), idat, iend, trailer})),
                   concat({head, chunk("iTXt", data), idat, iend})));
}

TEST(Marrowline, ShortAndTruncatedInputs) {
  const bytes png = testutil::tiny_png(3, 3);
  // Within the signature every byte read is written.
  for (const std::size_t n : {0u, 1u, 5u, 7u, 8u}) {
    SCOPED_TRACE(n);
    const bytes start(png.begin(), png.begin() + static_cast<long>(n));
    EXPECT_TRUE(same(filter(start), start));
    const bytes text = to_bytes(std::string("not a png").substr(0, n));
    EXPECT_TRUE(same(filter(text), text));
  }
  // An incomplete chunk header is dropped; a chunk cut within its data or
  // CRC is written as far as it goes.
  struct Case {
    std::size_t cut;
    std::size_t kept;
  };
  for (const Case c : {Case{9, 8}, Case{15, 8}, Case{16, 16}, Case{20, 20}, Case{30, 30}, Case{head_size + 3, head_size},
                       Case{head_size + 7, head_size}, Case{head_size + 8, head_size + 8}}) {
    SCOPED_TRACE(c.cut);
    EXPECT_TRUE(same(filter(bytes(png.begin(), png.begin() + static_cast<long>(c.cut))),
                     bytes(png.begin(), png.begin() + static_cast<long>(c.kept))));
  }
}

TEST(Marrowline, NonPngInputIsReadAsChunksAfterItsFirstEightBytes) {
  // Text: the four characters after the first eight make a length far
  // beyond the input, so all of it is copied; with fewer than eight after
  // them the header is incomplete and dropped.
  const bytes text = to_bytes("This is plain text, not an image at all.\n");
  EXPECT_TRUE(same(filter(text), text));
  EXPECT_TRUE(same(filter(to_bytes("plain text\n")), to_bytes("plain te")));
  // Another signature before well-formed chunks: the chunks are followed as
  // in a PNG, to IEND, and a short iTXt is mended.
  const bytes ihdr = chunk("IHDR", testutil::ihdr_data(1, 1, 8, 0));
  const bytes data = itxt_data(90);
  EXPECT_TRUE(same(filter(concat({to_bytes("GIF89a!!"), ihdr, short_itxt(data, 3), chunk("IEND", {}), trailer})),
                   concat({to_bytes("GIF89a!!"), ihdr, chunk("iTXt", data), chunk("IEND", {})})));
}

TEST(Marrowline, UnrepairableITxtComesOutAsItWentInWithAllThatFollows) {
  const bytes base = corpus_file("pngsuite/basn0g08.png");
  const bytes head(base.begin(), base.begin() + head_size);
  const bytes data = itxt_data(400);
  const bytes whole = chunk("iTXt", data);
  const std::uint32_t bad_crc = crc32_of("iTXt", data) ^ 1;
  const bytes later_damage = short_itxt(itxt_data(50), 3);  // mended if the chunks were still followed
  const bytes big_idat = chunk("IDAT", bytes(600000, 0x5a));
  // Three bytes short, and cut two bytes before its end: the search starts,
  // then runs out of input.
  bytes cut_in_search = concat({head, short_itxt(data, 3)});
  cut_in_search.resize(cut_in_search.size() - 2);

  struct Case {
    const char *what;
    bytes input;
  };
  const std::vector<Case> cases = {
      {"CRC never matches before the end",
       concat({after_ihdr(base, {chunk_with("iTXt", data, 400, bad_crc), later_damage}), trailer})},
      {"short and CRC never matches", concat({after_ihdr(base, {chunk_with("iTXt", data, 397, bad_crc)}), trailer})},
      {"search reaches the limit",
       concat({after_ihdr(base, {chunk_with("iTXt", data, 397, bad_crc), big_idat, later_damage}), trailer})},
      {"true length just past the limit",
       concat({after_ihdr(base, {short_itxt(itxt_data(repair_limit), 1), later_damage}), trailer})},
      {"input ends within the data", concat({head, bytes(whole.begin(), whole.begin() + 8 + 10)})},
      {"input ends within the CRC", concat({head, bytes(whole.begin(), whole.end() - 2)})},
      {"input ends within the search", cut_in_search},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(same(filter(c.input), c.input));
  }
}

struct fd_run {
  int status;
  std::string err;
  off_t input_read;  // bytes the filter took from its standard input
};

// Runs the filter with a standard output made by open_stdout and the input
// in a file whose read position the child shares with us.
fd_run run_with_stdout(const bytes &input, const std::function<int()> &open_stdout) {
  testutil::scratch_dir dir;
  const std::string in_path = dir / "in", err_path = dir / "err";
  testutil::write_file(in_path, input);
  const int in = open(in_path.c_str(), O_RDONLY);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int out = open_stdout();
  EXPECT_TRUE(in >= 0 && err >= 0 && out >= 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // The filter itself must cope with a closed pipe.
    std::signal(SIGPIPE, SIG_DFL);
    execl(MARROWLINE_BIN, MARROWLINE_BIN, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out);
  close(err);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  const off_t input_read = lseek(in, 0, SEEK_CUR);
  close(in);
  const bytes text = read_file(err_path);
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws), std::string(text.begin(), text.end()), input_read};
}

TEST(Marrowline, WriteErrorsAreReported) {
  struct Case {
    const char *what;
    std::function<int()> open_stdout;
    int error;
  };
  const std::vector<Case> cases = {
      {"full device", [] { return open("/dev/full", O_WRONLY); }, ENOSPC},
      {"pipe without reader",
       [] {
         int p[2];
         if (pipe(p) != 0) return -1;
         close(p[0]);
         return p[1];
       },
       EPIPE},
  };
  const bytes small = testutil::tiny_png(2, 2);
  const bytes large = corpus_file("real/kodim02.png");
  for (const auto &c : cases) {
    for (const bytes *input : {&small, &large}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << input->size() << " bytes");
      const fd_run r = run_with_stdout(*input, c.open_stdout);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("marrowline: write error: ") + std::strerror(c.error) + "\n");
      // The first failed write ends the run: the rest of a large input is
      // left unread.
      if (input == &large) {
        EXPECT_LT(r.input_read, static_cast<off_t>(large.size()) / 2);
      }
    }
  }
}

TEST(Marrowline, LargeStreamsGoThrough) {
  const bytes painting = corpus_file("real/fantasy-painting.png");
  EXPECT_TRUE(same(filter(painting), painting));

  // A few megabytes of large text chunks, every other one with a short length.
  std::vector<bytes> damaged, repaired;
  for (std::size_t i = 0; i < 12; ++i) {
    const bytes data = itxt_data(300000 + i * 1000);
    damaged.push_back(i % 2 ? short_itxt(data, 17) : chunk("iTXt", data));
    repaired.push_back(chunk("iTXt", data));
  }
  EXPECT_TRUE(same(filter(after_ihdr(painting, damaged)), after_ihdr(painting, repaired)));
}

} // namespace

// The filter takes no arguments: a file name given where standard input is
// read must not leave it waiting on the terminal, or exit 0 with nothing.
TEST(Marrowline, ArgumentsHelpVersionAndTerminal) {
  const std::string usage = "usage: marrowline < in.png > out.png\n";
  const bytes tiny = testutil::tiny_png(5, 3);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"damaged.png"}, {"-"}, {"--bogus"}, {"--help", "x.png"}, {"--version", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv{MARROWLINE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = testutil::run(argv, tiny);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.substr(0, usage.size()), usage);
    EXPECT_NE(r.err.find("standard input"), std::string::npos) << r.err;
  }

  const auto help = testutil::run({MARROWLINE_BIN, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.substr(0, usage.size()), usage);
  EXPECT_NE(help.out.find("standard input"), std::string::npos);

  const auto version = testutil::run({MARROWLINE_BIN, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("marrowline ") + QUILLON_VERSION + "\n");

  const auto tty = testutil::run_on_terminal({MARROWLINE_BIN}, true, false);
  EXPECT_EQ(tty.status, 2);
  EXPECT_EQ(tty.out, "");
  EXPECT_NE(tty.err.find("standard input is a terminal"), std::string::npos) << tty.err;
}
