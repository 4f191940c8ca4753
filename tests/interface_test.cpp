// Tests of what a user of quillon meets first: --help and --version, bad
// options named, "--", options after the last file, verdict lines and the
// tally, the messages of each repair, directories made below a prefix,
// the progress line on a terminal, and whole lines when many processes
// share one pipe.

#include "testutil.h"

#include "base/records.h"
#include "report/verdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using testutil::bytes;
using testutil::chunk;
using testutil::chunk_with;
using testutil::concat;
using testutil::run_result;

// The binary and the two data directories come from macros that the build must define. Tests
// compare some messages with QUILLON exactly, since the usage line repeats the path the program
// was started with.
const std::string QUILLON = QUILLON_BIN;
const std::string EXAMPLES = EXAMPLES_DIR;
const std::string GOOD_PNG = std::string(CORPUS_DIR) + "/pngsuite/basn0g08.png";

using testutil::quillon;

// The script is parsed by /bin/sh, so every path put into it has to go through quoted first; the
// other helpers pass arguments as they are.
run_result shell(const std::string &script) { return testutil::run({"/bin/sh", "-c", script}); }

// Inside single quotes the shell treats everything as plain text except the quote itself. Each one
// is therefore written as a closing quote, an escaped quote and an opening quote: it's becomes
// 'it'\''s'.
std::string quoted(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A greyscale 8-bit image of 4 x 2 pixels around the given IDAT data.
bytes grey_png(const bytes &idat_data, const std::vector<bytes> &middle = {}) {
  // The chunks in middle land between IHDR and IDAT, unchanged, so a caller can pass damaged ones.
  // idat_data must already be compressed; it is wrapped, not deflated, which lets tests alter the
  // zlib stream before the chunk's CRC is made.
  std::vector<bytes> parts = {testutil::png_signature, chunk("IHDR", testutil::ihdr_data(4, 2, 8, 0))};
  for (const bytes &m : middle) parts.push_back(m);
  parts.push_back(chunk("IDAT", idat_data));
  parts.push_back(chunk("IEND", {}));
  return concat(parts);
}

// Two rows, each a filter byte 0 followed by four grey samples: 2 * (1 + 4) = 10 bytes, just what
// a 4 x 2 image of 8-bit grey needs.
const bytes grey_rows = {0, 10, 20, 30, 40, 0, 50, 60, 70, 80};

bytes with_bad_crc(bytes chunk_bytes) {
  // The last byte of a chunk is the end of its stored CRC, so type and data stay intact. XOR with
  // 0x55 changes four bits of it. The argument is a copy, and the caller's chunk is not touched.
  chunk_bytes.back() ^= 0x55;
  return chunk_bytes;
}

// ---------------------------------------------------------------------------
// help, version and bad arguments

TEST(Conventions, HelpAndVersionOnStandardOutput) {
  for (const std::string arg : {"--help", "-h"}) {
    SCOPED_TRACE(arg);
    const run_result r = quillon({arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = testutil::lines(r.out);
    ASSERT_GT(lines.size(), 155u);
    EXPECT_EQ(lines[0], "Usage: " + QUILLON + " {[options] png-file}");
    for (const std::string option : {"    --verdict:", "    --help (-h):", "    --version (-V):", "    --:"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), option), lines.end()) << option;
    // --correct's lines name every correction it makes.
    const auto from = std::find(lines.begin(), lines.end(), "    --correct:");
    const auto to = std::find(from, lines.end(), "    --:");
    std::string correct;
    // Indentation is dropped and the lines are joined by single spaces, so a phrase is found even
    // where the help text wraps it. This needs a stretch without blank lines: find_first_not_of
    // would give npos there, and substr would throw.
    for (auto line = from; line != to; ++line) correct += line->substr(line->find_first_not_of(' ')) + " ";
    for (const char *what : {"single flipped bit in the type, data or stored CRC", "made a chunk's type invalid",
                             "two flipped bits", "one overwritten byte in compressed data", "CR-LF to LF",
                             "LF to CR-LF", "CR to LF", "LF to CR,", "every LF to CR-LF"})
      EXPECT_NE(correct.find(what), std::string::npos) << what << " in " << correct;
  }
  for (const std::string arg : {"--version", "-V"}) {
    SCOPED_TRACE(arg);
    const run_result r = quillon({arg, GOOD_PNG});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("quillon ") + QUILLON_VERSION + "\n") << "and the file is not looked at";
    EXPECT_EQ(r.err, "");
  }
}

TEST(Conventions, EveryBadOptionOrValueIsNamedFirst) {
  // "--out" without '=' counts as an unknown option, while "--out=" is a known one with an
  // unusable value. 2147483648 is 2^31, one more than a signed 32-bit integer holds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--optimise", "unrecognised option"}, {"-x", "unrecognised option"},     {"--out", "unrecognised option"},
      {"-", "unrecognised option"},          {"--strip=al", "invalid value in"}, {"--strip=", "invalid value in"},
      {"--max=8k", "invalid value in"},      {"--max=", "invalid value in"},     {"--max=-1", "invalid value in"},
      {"--max=2147483648", "invalid value in"}, {"--out=", "invalid value in"},
  };
  for (const auto &[arg, what] : cases) {
    SCOPED_TRACE(arg);
    const run_result r = quillon({arg, GOOD_PNG});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "") << "the file after it is never looked at";
    const auto err = testutil::lines(r.err);
    ASSERT_GE(err.size(), 2u);
    // The offending argument is quoted whole and comes before the usage text, so it does not
    // scroll away behind the long help.
    EXPECT_EQ(err[0], "quillon: " + what + " '" + arg + "'");
    EXPECT_EQ(err[1], "Usage: " + QUILLON + " {[options] png-file}");
  }
}

TEST(Conventions, DoubleDashEndsTheOptionsAndTrailingOptionsAreNamed) {
  testutil::scratch_dir dir;
  testutil::write_file(dir / "-x.png", testutil::read_file(GOOD_PNG));
  testutil::write_file(dir / "--help", testutil::read_file(GOOD_PNG));
  // env -C changes the directory first, so the names can be given without a path. That is the
  // point of the case: a name that starts with the directory would begin with '/' and not look
  // like an option, with or without "--".
  const run_result r = testutil::run({"/usr/bin/env", "-C", dir.path(), QUILLON, "-q", "--verdict", "--", "-x.png",
                                      "--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-x.png: good\n--help: good\nquillon: 2 files: 2 good\n");
  EXPECT_EQ(r.err, "");

  // Both trailing options are listed in the one warning. The status stays 0, and the missing
  // never.png shows that --out did not reach back to the file before it.
  const run_result t = quillon({GOOD_PNG, "-e", "--out=" + (dir / "never.png")});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.err, "quillon: warning: options after the last file have no effect: -e --out=" + (dir / "never.png") +
                       "\n");
  EXPECT_FALSE(testutil::file_exists(dir / "never.png"));
}

// ---------------------------------------------------------------------------
// verdicts

TEST(Verdict, GoodRepairableUnreadableAndRepaired) {
  testutil::scratch_dir dir;
  const bytes good = testutil::read_file(GOOD_PNG);
  testutil::write_file(dir / "good.png", good);
  testutil::write_file(dir / "bad-crc.png", testutil::read_file(EXAMPLES + "/bad-crc.png"));
  // The signature and IHDR take 8 + 25 = 33 bytes, so at 60 the header is whole and the file
  // breaks off later. The IDAT ERR line checked below shows that image data had been reached.
  testutil::write_file(dir / "cut.png", bytes(good.begin(), good.begin() + 60));
  const std::vector<std::string> files = {dir / "good.png", dir / "bad-crc.png", dir / "cut.png"};

  std::vector<std::string> args = {"-q", "--verdict"};
  args.insert(args.end(), files.begin(), files.end());
  const run_result r = quillon(args);
  // The exit status gathers the bits of all files. The good file adds none and bad-crc.png gives
  // 0x02, as the progress test shows for the same pair; the other three bits come from the cut
  // file.
  EXPECT_EQ(r.status, 0x02 | 0x08 | 0x10 | 0x04);
  EXPECT_EQ(r.out, files[0] + ": good\n" + files[1] + ": repairable: bad CRC in gAMA, kept with a new CRC; its data may be damaged; a bad CRC may be a flipped bit; try --correct\n" + files[2] +
                       ": unreadable: damaged PNG stream; the file ends early; try --salvage to keep the rows before the cut\n" +
                       "quillon: 3 files: 1 good, 1 repairable, 1 unreadable\n")
      << "verdicts and the tally only: no summary and no ERR line";

  // The findings are the same as in the run before, but now an output is named, so the word
  // changes from repairable to repaired in both the verdict and the tally.
  const run_result w = quillon({"-q", "--verdict", "--out=" + (dir / "fixed.png"), files[1], files[0]});
  EXPECT_EQ(w.out, files[1] + ": repaired: bad CRC in gAMA, kept with a new CRC; its data may be damaged; a bad CRC may be a flipped bit; try --correct\n" + files[0] + ": good\n" +
                       "quillon: 2 files: 1 good, 1 repaired\n");

  // Without -q every line stays, each verdict after its file's lines.
  const run_result v = quillon({"--verdict", files[2], files[0]});
  const auto out = testutil::lines(v.out);
  // Two lines for each file and the tally make five. ASSERT stops the test here, because the
  // indexes below would otherwise run past the end.
  ASSERT_EQ(out.size(), 5u) << v.out;
  EXPECT_EQ(out[0].substr(0, 9), "IDAT ERR ");
  EXPECT_EQ(out[1], files[2] + ": unreadable: damaged PNG stream; the file ends early; try --salvage to keep the rows "
                             "before the cut");
  EXPECT_EQ(out[2].substr(0, 8), "IDAT OK ");
  EXPECT_EQ(out[3], files[0] + ": good");
  EXPECT_EQ(out[4], "quillon: 2 files: 1 good, 1 unreadable");
}

TEST(Verdict, DetailsNameEachProblemAndRepairsGetMessages) {
  testutil::scratch_dir dir;
  const bytes stream = testutil::deflate(grey_rows);
  bytes trailing = testutil::read_file(EXAMPLES + "/bad-crc.png");
  for (char c : std::string("junk")) trailing.push_back(static_cast<std::uint8_t>(c));
  bytes extra = stream;
  // The 23 bytes are added to the compressed stream before the chunk is built. They lie inside
  // IDAT under a matching CRC, so only the decoder can tell that they are surplus.
  for (int i = 0; i < 23; ++i) extra.push_back(static_cast<std::uint8_t>(i));
  bytes check_bits = stream;
  // The first two bytes of a zlib stream, read as one 16-bit number, must be a multiple of 31.
  // 0x789C is 30876 = 31 * 996; flipping the lowest bit moves the number by one, so it no longer
  // divides, while window size and method stay as they were.
  check_bits[1] ^= 0x01;
  std::vector<bytes> texts;
  // Twenty damaged text chunks with the texts 'a' to 't', more problems than one verdict line
  // spells out.
  for (int i = 0; i < 20; ++i) texts.push_back(with_bad_crc(chunk("tEXt", {'k', 0, static_cast<std::uint8_t>('a' + i)})));

  struct detail_case {
    const char *name;
    bytes png;
    std::vector<std::string> options;
    std::string verdict;               // after "NAME: "
    std::vector<std::string> messages; // with -e, each after "NAME: "
  };
  const std::vector<std::string> twenty_crcs(20, "tEXt: bad CRC");
  std::string sixteen_crcs = "repairable: ";
  // The verdict names the first sixteen problems and sums up the rest, 20 - 16 = 4, as "and 4
  // more". The messages printed with -e have no such limit, which is why twenty_crcs lists all
  // twenty.
  for (int i = 0; i < 16; ++i) sixteen_crcs += std::string(i == 0 ? "" : "; ") + "bad CRC in tEXt, kept with a new CRC; its data may be damaged";
  // A window lowered by -o leaves a file good, since a needlessly large window is no fault; 8
  // bits, or 256 bytes, are plenty for ten bytes of rows. In the zTXt case the byte 0xff after the
  // header asks for deflate block type 3, which is reserved, hence "invalid block type".
  const std::vector<detail_case> cases = {
      {"wrong length", testutil::read_file(EXAMPLES + "/wrong-length.png"), {},
       "repairable: wrong length of gAMA (1, true 4)", {"gAMA: wrong length 1, true length 4"}},
      {"too far back", testutil::read_file(EXAMPLES + "/too-far-back.png"), {},
       "repairable: IDAT window raised from 8 to 11 bits", {}},
      {"bytes after IEND", trailing, {}, "repairable: bad CRC in gAMA, kept with a new CRC; its data may be damaged; bytes after IEND removed; a bad CRC may be a flipped bit; try --correct",
       {"gAMA: bad CRC", "IEND: bytes after IEND left out"}},
      {"data after the image data", grey_png(extra), {},
       "repairable: 23 bytes after the end of the image data removed", {"IDAT: extra compressed data"}},
      {"check bits", grey_png(check_bits), {},
       "repairable: IDAT window lowered from 15 to 8 bits; wrong check bits in the zlib header of IDAT",
       {"IDAT: zlib checkum", "IDAT: window lowered from 15 to 8 bits"}},
      {"optimized only", grey_png(stream), {"-o"}, "good: IDAT window lowered from 15 to 8 bits",
       {"IDAT: window lowered from 15 to 8 bits"}},
      {"bad CRC removed", testutil::read_file(EXAMPLES + "/bad-crc.png"), {"--strip=crc"},
       "repairable: bad CRC in gAMA, chunk removed; a bad CRC may be a flipped bit; try --correct", {"gAMA: skipped: bad CRC"}},
      {"unusable zTXt", grey_png(stream, {chunk("zTXt", {'k', 0, 0, 0x78, 0x9c, 0xff, 0xff, 0xff, 0xff, 0, 0})}), {},
       "repairable: unusable zlib stream in zTXt, chunk removed",
       {"zTXt: zlib error: -3 (Z_DATA_ERROR) (invalid block type)"}},
      {"many problems", grey_png(stream, texts), {},
       sixteen_crcs + "; and 4 more; a bad CRC may be a flipped bit; try --correct",
       twenty_crcs},
  };
  for (const detail_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / "in.png";
    testutil::write_file(in, c.png);
    std::vector<std::string> args = {"-q", "--verdict"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(in);
    const run_result r = quillon(args);
    // The tally must repeat the word that opens the verdict, so it is cut from the expected text
    // up to the first colon. Each verdict in the table therefore needs a colon, even the good one.
    EXPECT_EQ(r.out, in + ": " + c.verdict + "\nquillon: 1 file: 1 " + c.verdict.substr(0, c.verdict.find(':')) + "\n");

    // The same file is run again with -e in front. Standard error must match exactly and in order,
    // so an empty list of messages means that nothing at all is printed.
    args.insert(args.begin(), "-e");
    const run_result e = quillon(args);
    std::string messages;
    for (const std::string &m : c.messages) messages += in + ": " + m + "\n";
    EXPECT_EQ(e.err, messages);
  }
}

// A chunk kept with a bad CRC is written with a CRC computed afresh over
// data that nothing vouches for (a tRNS with a flipped bit moves the
// transparent grey); the verdict says so unless --correct proved the chunk
// restored, or the chunk is IDAT, whose data the stream's check value
// covers.
TEST(Verdict, AChunkKeptWithABadCrcMayHoldDamagedData) {
  testutil::scratch_dir dir;
  // The chunk is 14 bytes long: length at 0, type at 4, data at 8 and 9, CRC from 10 to 13. The
  // offsets given to flipped below count from there.
  const bytes trns = chunk("tRNS", {0, 10});
  auto flipped = [](bytes c, std::size_t at, int bit) {
    c[at] ^= static_cast<std::uint8_t>(1 << bit);
    return c;
  };
  // The first flip turns the grey value 10 into 14. The second hits the second byte of the stored
  // CRC and leaves the data sound, but without --correct the two cases look alike and get the same
  // verdict.
  const bytes data_flip = flipped(trns, 9, 2), crc_flip = flipped(trns, 11, 5);
  const bytes two_flips = flipped(flipped(trns, 9, 2), 8, 0);
  // A third flipped bit is more than the two that the --correct cases restore here, so the chunk
  // is kept as damaged. The data is now 1, 78 instead of 0, 10.
  const bytes three_flips = flipped(two_flips, 9, 6);
  const bytes idat = chunk("IDAT", testutil::deflate(grey_rows));
  // Only the last byte of the stored CRC changes, so the compressed stream is still whole and its
  // own check value holds.
  const bytes idat_crc = flipped(idat, idat.size() - 1, 0);
  // Unlike grey_png, this adds no IDAT of its own: each case passes it in middle, which is how
  // idat_crc can take its place.
  auto png_with = [](const std::vector<bytes> &middle) {
    std::vector<bytes> parts = {testutil::png_signature, chunk("IHDR", testutil::ihdr_data(4, 2, 8, 0))};
    parts.insert(parts.end(), middle.begin(), middle.end());
    parts.push_back(chunk("IEND", {}));
    return concat(parts);
  };
  const std::string damaged = "bad CRC in tRNS, kept with a new CRC; its data may be damaged";
  struct crc_case {
    const char *name;
    bytes png;
    std::vector<std::string> options;
    std::string details;
  };
  // Without --correct a bad CRC is told the option that may restore it.
  const std::string hint = "; a bad CRC may be a flipped bit; try --correct";
  // The "10 bytes" in the restored cases are what the CRC relation spans: 4 of type, 2 of data and
  // 4 of stored CRC. Where --correct was given but proved nothing the hint is absent, since it
  // would advise an option already in use, and two bad CRCs still end in a single hint.
  const std::vector<crc_case> cases = {
      {"flipped data bit", png_with({data_flip, idat}), {}, damaged + hint},
      {"the same, restored", png_with({data_flip, idat}), {"--correct"},
       "bad CRC in tRNS; flipped bit in the data of tRNS restored, by CRC-32 alone (assumes at most 1 "
       "flipped bit in 10 bytes)"},
      {"two flipped bits, restored", png_with({two_flips, idat}), {"--correct"},
       "bad CRC in tRNS; two flipped bits in the data of tRNS restored, by CRC-32 alone (assumes at most 2 "
       "flipped bits in 10 bytes)"},
      {"three flipped bits: nothing proven", png_with({three_flips, idat}), {"--correct"}, damaged},
      {"flipped CRC bit, restored", png_with({crc_flip, idat}), {"--correct"},
       "bad CRC in tRNS; flipped bit in the stored CRC of tRNS restored, by CRC-32 alone (assumes at "
       "most 1 flipped bit in 10 bytes)"},
      {"flipped CRC bit, not restored", png_with({crc_flip, idat}), {}, damaged + hint},
      {"IDAT, its stream checked", png_with({trns, idat_crc}), {}, "bad CRC in IDAT" + hint},
      {"removed by --strip=crc", png_with({crc_flip, idat}), {"--strip=crc"}, "bad CRC in tRNS, chunk removed" + hint},
      {"two bad CRCs, one hint", png_with({crc_flip, idat_crc}), {}, damaged + "; bad CRC in IDAT" + hint},
  };
  for (const crc_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / "in.png";
    testutil::write_file(in, c.png);
    std::vector<std::string> args = {"-q", "--verdict"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(in);
    const run_result r = quillon(args);
    // The bits 0x10 and 0x20 appear elsewhere in these tests with unreadable and unwritten files.
    // A bad CRC, restored or not, must set neither.
    EXPECT_EQ(r.status & 0xF0, 0);
    EXPECT_EQ(testutil::lines(r.out).at(0), in + ": repairable: " + c.details);
  }
  // With -e the messages of a bad CRC stay "bad CRC" alone; in JSON the
  // hint is the hint member.
  const std::string in = dir / "in.png";
  testutil::write_file(in, png_with({crc_flip, idat_crc}));
  const run_result e = quillon({"-e", in});
  EXPECT_EQ(e.err, in + ": tRNS: bad CRC\n" + in + ": IDAT: bad CRC\n");
  const run_result json = quillon({"--json", in});
  // The closing brace in the searched text also pins the place of the member: the hint has to be
  // the last one in its object.
  EXPECT_NE(testutil::lines(json.out).at(0).find("\"hint\": \"--correct\"}"), std::string::npos) << json.out;
}

// An unreadable file is told the option that may read more of it: a
// signature as a line-end conversion leaves it, --correct; a file that
// ends inside or after its image data, --salvage.  The ERR line and the
// messages stay as they are; the hint is a line of its own and a clause
// at the end of the verdict.
TEST(Verdict, UnreadableFilesNameTheOptionThatMayHelp) {
  testutil::scratch_dir dir;
  const bytes good = grey_png(testutil::deflate(grey_rows));
  const bytes body(good.begin() + 8, good.end());
  // damaged_ihdr: a bit of IHDR's data flipped, its CRC then not matching.
  auto signed_as = [&body](const bytes &signature, bool damaged_ihdr = false) {
    bytes png = concat({signature, body});
    // Length and type of IHDR take 8 bytes, so this flips a bit in the first byte of the width: 4
    // becomes 0x01000004. The offset is taken from signature.size() because the converted
    // signatures are 7, 8 or 9 bytes long.
    if (damaged_ihdr) png[signature.size() + 8] ^= 0x01;
    return png;
  };
  // Chunk 0 is IHDR, so chunk 1 is IDAT. The cuts below are measured from here: 12 bytes on is
  // four bytes into its data, 2 bytes back is within the CRC of IHDR.
  const std::size_t idat_at = testutil::chunks_of(good).at(1).offset;
  auto cut = [&good](std::size_t n) { return bytes(good.begin(), good.begin() + static_cast<long>(n)); };
  const std::string correct = "line ends converted as text, try --correct";
  const std::string salvage = "try --salvage to keep the rows before the cut";
  const std::string correct_e = "hint: the signature shows line ends converted as text; try --correct";
  const std::string salvage_e = "hint: the file ends early; try --salvage to keep the rows before the cut";
  const std::string signature = "not a PNG (signature)", early = "damaged PNG stream; the file ends early";
  // tRNS, 14 bytes, before IDAT.
  const bytes trns_png = grey_png(testutil::deflate(grey_rows), {with_bad_crc(chunk("tRNS", {0, 10}))});
  struct hint_case {
    const char *name;
    bytes png;
    std::vector<std::string> options;
    std::string verdict;               // after "NAME: "
    std::vector<std::string> messages; // with -e, each after "NAME: "
  };
  // A sound signature ends in 0D 0A 1A 0A, and the first four cases are what each line-end
  // conversion makes of those bytes. Cutting off the last 12 bytes removes exactly IEND, which has
  // no data. A cut before IDAT gets no --salvage hint, because there are no rows to keep. In the
  // last case tRNS moves IDAT by 14 bytes, so adding 14 cuts at the same spot in its data.
  const std::vector<hint_case> cases = {
      {"CR-LF to LF", signed_as({0x89, 'P', 'N', 'G', 0x0A, 0x1A, 0x0A}), {}, "unreadable: " + signature + "; " + correct,
       {"libpng error: " + signature, correct_e}},
      {"LF to CR-LF", signed_as({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0D, 0x0A}), {},
       "unreadable: " + signature + "; " + correct, {"libpng error: " + signature, correct_e}},
      {"CR to LF", signed_as({0x89, 'P', 'N', 'G', 0x0A, 0x0A, 0x1A, 0x0A}), {},
       "unreadable: " + signature + "; " + correct, {"libpng error: " + signature, correct_e}},
      {"LF to CR", signed_as({0x89, 'P', 'N', 'G', 0x0D, 0x0D, 0x1A, 0x0D}), {},
       "unreadable: " + signature + "; " + correct, {"libpng error: " + signature, correct_e}},
      // Any other damage to the signature before a sound IHDR is undone
      // by --correct too, with a hint of its own.
      {"another bad signature", signed_as({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}), {},
       "unreadable: " + signature + "; damaged signature before a sound IHDR, try --correct",
       {"libpng error: " + signature, "hint: the signature is damaged and a sound IHDR follows it; try --correct"}},
      {"a bad signature before a damaged IHDR", signed_as({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}, true), {},
       "unreadable: " + signature, {"libpng error: " + signature}},
      {"cut inside IDAT", cut(idat_at + 12), {}, "unreadable: " + early + "; " + salvage,
       {"read failure: damaged PNG stream", salvage_e}},
      {"cut before IEND", cut(good.size() - 12), {}, "unreadable: " + early + "; " + salvage,
       {"read failure: damaged PNG stream", salvage_e}},
      {"cut before IDAT", cut(idat_at - 2), {}, "unreadable: " + early, {"read failure: damaged PNG stream"}},
      {"cut, with --correct", cut(idat_at + 12), {"--correct"}, "unreadable: " + early + "; " + salvage,
       {"read failure: damaged PNG stream", salvage_e}},
      // The verdict ends with the option that reads further, not the bad
      // CRC's hint.
      {"cut after a bad CRC", bytes(trns_png.begin(), trns_png.begin() + static_cast<long>(idat_at + 12 + 14)), {},
       "unreadable: damaged PNG stream; bad CRC in tRNS, kept with a new CRC; its data may be damaged; "
       "the file ends early; " + salvage,
       {"tRNS: bad CRC", "read failure: damaged PNG stream", salvage_e}},
  };
  for (const hint_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / "in.png";
    testutil::write_file(in, c.png);
    std::vector<std::string> args = {"-e", "--verdict"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(in);
    const run_result r = quillon(args);
    const auto out = testutil::lines(r.out);
    // Without -q a file prints its ERR line before the verdict, and the tally follows: three
    // lines. The hint may appear in the second of them, but not in the first.
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0].find("hint"), std::string::npos) << "the ERR line is as it was";
    EXPECT_EQ(out[1], in + ": " + c.verdict);
    std::string messages;
    for (const std::string &m : c.messages) messages += in + ": " + m + "\n";
    EXPECT_EQ(r.err, messages);
  }
  // Given the option, the file is not told to use it.
  const std::string in = dir / "in.png";
  // Each option is now given for the damage it is meant for, and the word "try" must be gone from
  // both verdict and tally.
  testutil::write_file(in, signed_as({0x89, 'P', 'N', 'G', 0x0A, 0x1A, 0x0A}));
  EXPECT_EQ(quillon({"-q", "--verdict", "--correct", in}).out.find("try"), std::string::npos);
  testutil::write_file(in, cut(idat_at + 12));
  EXPECT_EQ(quillon({"-q", "--verdict", "--salvage", in}).out.find("try"), std::string::npos);
}

// Wrong check bits in a zlib header have no status bit of their own: the
// status is 0, and the verdict is what tells such a file from a sound one.
TEST(Verdict, WrongCheckBitsAreFoundByTheVerdictNotTheStatus) {
  testutil::scratch_dir dir;
  auto wrong_check = [](bytes stream) {
    // Flips the lowest check bit in the second byte of the zlib header; the compressed data behind
    // it is unchanged and still decodes.
    stream[1] ^= 0x01;
    return stream;
  };
  const bytes stream = testutil::deflate(grey_rows);
  const bytes text = testutil::deflate({'h', 'e', 'l', 'l', 'o'});
  // A zTXt chunk holds the keyword, a zero byte, the compression method 0 and then the zlib
  // stream. The damaged header thus starts at the fourth byte of the data.
  bytes ztxt = {'k', 0, 0};
  for (std::uint8_t b : wrong_check(text)) ztxt.push_back(b);
  const std::vector<std::pair<std::string, bytes>> cases = {
      {"IDAT", grey_png(wrong_check(stream))},
      {"zTXt", grey_png(stream, {chunk("zTXt", ztxt)})},
  };
  for (const auto &[type, png] : cases) {
    SCOPED_TRACE(type);
    const std::string in = dir / "in.png";
    testutil::write_file(in, png);
    const run_result q = quillon({"-q", in});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, "");
    const run_result v = quillon({"-q", "--verdict", in});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find(in + ": repairable: "), std::string::npos) << v.out;
    // The line end in the searched text makes this the last clause of the verdict, so no hint may
    // follow it.
    EXPECT_NE(v.out.find("wrong check bits in the zlib header of " + type + "\n"), std::string::npos) << v.out;
    const run_result s = quillon({in});
    // Without -q or --verdict the fault still shows, as the word CHK in the summary line.
    EXPECT_NE(s.out.find(type + " CHK "), std::string::npos) << s.out;
  }
}

TEST(Verdict, FilesThatCannotBeCheckedOrWritten) {
  testutil::scratch_dir dir;
  const std::string missing = dir / "missing.png";
  const std::string in_dir = dir / "nowhere/out.png";
  // Four inputs in one run: a name that does not exist, a directory, and the good file twice with
  // a different --out before each. The first output lies in a directory that is not there, the
  // second is the input itself, which must be refused.
  const run_result r = quillon({"-q", "--verdict", missing, dir.path(), "--out=" + in_dir, GOOD_PNG, "--out=" + GOOD_PNG,
                                GOOD_PNG});
  // Both kinds of failure meet in one status, and neither ends the run: each file still gets its
  // verdict and the tally counts four.
  EXPECT_EQ(r.status, 0x30);
  EXPECT_EQ(r.out, missing + ": unreadable: cannot open the file: No such file or directory\n" + dir.path() +
                       ": unreadable: cannot open the file: Is a directory\n" + GOOD_PNG +
                       ": not written: cannot open the output: No such file or directory\n" + GOOD_PNG +
                       ": not written: output would overwrite the input file\n" +
                       "quillon: 4 files: 2 unreadable, 2 not written\n");
  // /dev/full can be opened, but writes to it fail with "No space left on device", so it tests an
  // error that comes after a successful open. Systems without it skip this part.
  if (testutil::file_exists("/dev/full")) {
    const run_result f = quillon({"-q", "--verdict", "--out=/dev/full", GOOD_PNG});
    EXPECT_EQ(f.out, GOOD_PNG + ": not written: output write error: No space left on device\n" +
                         "quillon: 1 file: 1 not written\n");
  }
}

// The verdict is judged from the findings record alone, as a record that
// came from another process would be.
TEST(Verdict, JudgedAndTalliedFromTheRecordAlone) {
  struct findings f;
  struct tally t;
  tally_init(&t);
  // Each call starts a fresh record in f, fills in the given status and problems, and adds it to
  // the one tally. The tally is set up only once, outside, so it grows with each call, and f is
  // left holding the last case for the printing below.
  auto judge = [&](int status, int out_named, std::initializer_list<problem_kind> kinds, bool salvaged = false) {
    findings_init(&f, out_named);
    f.status = status;
    f.salvaged = salvaged;
    for (problem_kind k : kinds) f.problems[f.count++] = problem{k, png_IDAT, 8, 11, NO_OFFSET, 0};
    tally_add(&t, &f);
    return verdict_of(&f);
  };
  EXPECT_EQ(judge(0, 0, {}), VERDICT_GOOD);
  EXPECT_EQ(judge(0, 1, {PROBLEM_WINDOW_LOWERED}), VERDICT_GOOD);
  EXPECT_EQ(judge(0, 0, {PROBLEM_AFTER_IEND}), VERDICT_REPAIRABLE) << "a fault without a status bit";
  EXPECT_EQ(judge(TOO_FAR_BACK, 1, {PROBLEM_WINDOW_RAISED}), VERDICT_REPAIRED);
  // An output was named here too, but FILE_ERROR outranks it and the file is not called repaired.
  // The next case has the same bit with salvaged set, and that turns unreadable into salvaged.
  EXPECT_EQ(judge(FILE_ERROR | CRC_ERROR, 1, {PROBLEM_BAD_CRC}), VERDICT_UNREADABLE);
  EXPECT_EQ(judge(FILE_ERROR, 1, {}, true), VERDICT_SALVAGED);
  EXPECT_EQ(judge(UNEXPECTED_ERROR, 0, {}), VERDICT_UNREADABLE);
  // A failed write outranks the repair, even though a problem was found and an output named. This
  // must stay the last call, because its record is the one copied and printed.
  EXPECT_EQ(judge(WRITE_ERROR | CRC_ERROR, 1, {PROBLEM_BAD_CRC}), VERDICT_NOT_WRITTEN);

  struct findings copy;
  // The verdict is printed from a copy made byte by byte. The record has to stay a plain struct
  // that means the same at another address, or it could not be handed from one process to another.
  std::memcpy(&copy, &f, sizeof copy);
  std::FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  verdict_print("x.png", &copy, out);
  tally_print(&t, out);
  std::rewind(out);
  char line[256];
  std::string text;
  while (std::fgets(line, sizeof line, out) != nullptr) text += line;
  std::fclose(out);
  // The tally adds up to the eight judge calls: 2 + 1 + 1 + 1 + 2 + 1.
  EXPECT_EQ(text, "x.png: not written: bad CRC in IDAT, chunk removed\n"
                  "quillon: 8 files: 2 good, 1 repaired, 1 repairable, 1 salvaged, 2 unreadable, 1 not written\n");
}

// ---------------------------------------------------------------------------
// output directories below the prefix

TEST(Prefix, DirectoriesBelowThePrefixAreMade) {
  testutil::scratch_dir dir;
  const bytes crc = testutil::read_file(EXAMPLES + "/bad-crc.png");
  std::filesystem::create_directories(dir / "photos/a/b");
  // Only fixed/photos exists beforehand. The path a/b below it has to be made by the program,
  // while top.png tests a directory that is already there.
  std::filesystem::create_directories(dir / "fixed/photos");
  testutil::write_file(dir / "photos/top.png", crc);
  testutil::write_file(dir / "photos/a/b/deep.png", crc);
  // After the cd, find yields relative names, and the output name is prefix plus name:
  // photos/a/b/deep.png goes to fixed/photos/a/b/deep.png. With {} + both files can go to one run
  // under the same prefix.
  const run_result r = shell("cd " + quoted(dir.path()) +
                             " && find photos -name '*.png' -exec " + quoted(QUILLON) + " -q --prefix=fixed/ {} +");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testutil::read_file(dir / "fixed/photos/top.png"), testutil::read_file(dir / "fixed/photos/a/b/deep.png"));
  // Both inputs are copies of one file, so equal outputs are expected; but two empty files would
  // be equal as well, and this rules that out.
  EXPECT_FALSE(testutil::read_file(dir / "fixed/photos/a/b/deep.png").empty());

  // The prefix itself is not made: a mistyped one fails, and leaves nothing.
  const run_result m = shell("cd " + quoted(dir.path()) + " && " + quoted(QUILLON) + " -q --prefix=fixd/ photos/top.png");
  EXPECT_EQ(m.status, 0x20);
  EXPECT_EQ(m.err, "fixd/photos: No such file or directory\n");
  EXPECT_FALSE(testutil::file_exists(dir / "fixd"));

  // A directory that cannot be made is reported, and nothing is written.
  testutil::write_file(dir / "fixed/plain", {});
  const run_result f = shell("cd " + quoted(dir.path()) + " && mkdir -p plain && cp photos/top.png plain/x.png && " +
                             quoted(QUILLON) + " -q --prefix=fixed/ plain/x.png");
  EXPECT_EQ(f.status, 0x20);
  EXPECT_EQ(f.err, "fixed/plain/x.png: Not a directory\n");
}

// ---------------------------------------------------------------------------
// the progress line

TEST(Progress, OnATerminalOnlyAndNeverInsideMessages) {
  const std::string crc = EXAMPLES + "/bad-crc.png";
  // Carriage return, then the terminal sequence that clears from the cursor to the end of the
  // line. Redrawing over a longer line without it would leave the tail of the old text on the
  // screen.
  const std::string erase = "\r\033[K";

  const run_result two = testutil::run_on_terminal({QUILLON, "-q", GOOD_PNG, crc}, false, true, 200);
  EXPECT_EQ(two.status, 0x02);
  EXPECT_EQ(two.out, "");
  // The first number counts finished files, so it is 0 while the first of two is being read.
  // bad-crc.png does not count as repaired later on, since no output was named.
  EXPECT_NE(two.err.find(erase + "quillon: 0 of 2 files, 0 repaired, 0 unreadable: " + GOOD_PNG), std::string::npos)
      << two.err;
  EXPECT_NE(two.err.find(erase + "quillon: 1 of 2 files, 0 repaired, 0 unreadable: " + crc), std::string::npos);
  EXPECT_EQ(two.err.substr(two.err.size() - erase.size()), erase) << "erased at the end";
  EXPECT_EQ(two.err.find('\n'), std::string::npos);

  // A narrow terminal: the name is cut from the front to fit.
  const run_result narrow = testutil::run_on_terminal({QUILLON, "-q", GOOD_PNG, crc}, false, true, 60);
  std::size_t at = 0;
  // Each round looks at one drawn line: the text from just behind an erase sequence to the next
  // carriage return, or to the end of the output. Moving at past the match is what lets the search
  // advance.
  while ((at = narrow.err.find(erase, at)) != std::string::npos) {
    at += erase.size();
    const std::size_t end = narrow.err.find('\r', at);
    // One column fewer than the terminal's 60. A line that filled the last column could wrap, and
    // a carriage return would then erase only its lower part.
    EXPECT_LE((end == std::string::npos ? narrow.err.size() : end) - at, 59u);
  }
  EXPECT_NE(narrow.err.find("unreadable: ..."), std::string::npos) << narrow.err;

  // Traces run all through a file: with -v the line is never drawn.
  const run_result v = testutil::run_on_terminal({QUILLON, "-q", "-v", GOOD_PNG, crc}, false, true, 200);
  EXPECT_EQ(v.err.find('\r'), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("FILE " + crc + " -> <none>\n"), std::string::npos);

  // One file, or standard error not a terminal: no line.
  EXPECT_EQ(testutil::run_on_terminal({QUILLON, "-q", GOOD_PNG}, false, true).err, "");
  EXPECT_EQ(quillon({"-q", GOOD_PNG, crc}).err, "");

  // With -e each message is a line of its own: the progress line is erased
  // before it and comes back only after the file.
  const run_result e = testutil::run_on_terminal({QUILLON, "-q", "-e", crc, GOOD_PNG, crc}, false, true, 200);
  const std::string message = crc + ": gAMA: bad CRC\n";
  std::size_t found = 0, pos = 0;
  while ((pos = e.err.find(message, pos)) != std::string::npos) {
    ++found;
    // pos is unsigned, so the subtraction below would wrap round if a message stood at the very
    // start. The assertion rules that out before the preceding bytes are compared.
    ASSERT_GE(pos, erase.size());
    EXPECT_EQ(e.err.substr(pos - erase.size(), erase.size()), erase);
    pos += message.size();
  }
  EXPECT_EQ(found, 2u) << e.err;
}

// ---------------------------------------------------------------------------
// whole lines

// Lines of one process never break into those of another, and messages on
// standard error keep their place beside the lines they belong to.
TEST(WholeLines, FifteenHundredFilesThroughEightProcesses) {
  testutil::scratch_dir dir;
  const std::vector<std::string> kinds = {std::string(CORPUS_DIR) + "/pngsuite/ctzn0g04.png", GOOD_PNG,
                                          EXAMPLES + "/bad-crc.png", EXAMPLES + "/too-far-back.png"};
  // What one run prints for each kind, with its name as NAME.
  std::vector<std::vector<std::string>> template_lines;
  for (const std::string &k : kinds) {
    // Each kind of file is run once by itself under the name NAME. Its lines become a pattern in
    // which only the name has to be exchanged, so the test needs no fixed copy of the summaries.
    testutil::write_file(dir / "NAME", testutil::read_file(k));
    const run_result r = testutil::run({"/usr/bin/env", "-C", dir.path(), QUILLON, "-e", "NAME"});
    // Both streams go into one list. Their order is lost, which does no harm, because the lines
    // are counted further down and not compared in sequence.
    template_lines.push_back(testutil::lines(r.out + r.err));
  }
  std::remove((dir / "NAME").c_str());

  std::map<std::string, int> expected;
  std::string list;
  for (int i = 0; i < 1500; ++i) {
    // The run of x is 40 to 129 characters long, so line lengths differ from file to file and
    // breaks would not always fall in the same place. The number in front keeps each name unique.
    const std::string name = "file-" + std::to_string(i) + "-" + std::string(40 + i % 90, 'x') + ".png";
    const std::size_t kind = static_cast<std::size_t>(i) % kinds.size();
    testutil::write_file(dir / name, testutil::read_file(kinds[kind]));
    for (std::string line : template_lines[kind]) {
      const std::size_t at = line.find("NAME");
      // Each pattern line must contain NAME: with at equal to npos, replace would throw. So the
      // runs above may print only lines that carry the file's name, which a tally line would not.
      line.replace(at, 4, name);
      ++expected[line];
    }
    list += name;
    // The names are ended by zero bytes because xargs reads the list with -0. Adding it as a char
    // matters: as a string literal it would append nothing.
    list += '\0';
  }
  testutil::write_file(dir / "list", bytes(list.begin(), list.end()));
  // 1500 names at 150 a run make ten runs, up to eight of them at once. They inherit the same open
  // log for both output streams, so their writes meet in one file. "echo done" ends the script,
  // and the statuses of the runs are not looked at.
  const run_result r = shell("cd " + quoted(dir.path()) + " && xargs -0 -P8 -n150 " + quoted(QUILLON) +
                             " -e < list > log 2>&1; echo done");
  EXPECT_EQ(r.out, "done\n");
  const bytes log = testutil::read_file(dir / "log");
  std::map<std::string, int> got;
  // A line broken by another process turns up as text that was not expected, and the whole line it
  // should have been is one short, so both faults show in the comparison.
  for (const std::string &line : testutil::lines(std::string(log.begin(), log.end()))) ++got[line];
  EXPECT_EQ(got.size(), expected.size());
  // The maps are compared inside EXPECT_TRUE, so a failure prints this one sentence and not 1500
  // files' worth of lines; the size check above gives a first clue.
  EXPECT_TRUE(got == expected) << "a line of the log is not a whole line of one file";

  // In one process the message comes before the summary line of its file.
  const run_result order = shell(quoted(QUILLON) + " -e " + quoted(EXAMPLES + "/bad-crc.png") + " " + quoted(GOOD_PNG) +
                                 " 2>&1");
  const auto lines = testutil::lines(order.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], EXAMPLES + "/bad-crc.png: gAMA: bad CRC");
  EXPECT_EQ(lines[1].substr(0, 8), "IDAT OK ");
  EXPECT_EQ(lines[2].substr(lines[2].size() - GOOD_PNG.size()), GOOD_PNG);
}

} // namespace
