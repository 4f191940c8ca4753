// The report layer: the formatters of fields and types, the messages, the
// ERR line and stop.
#include "testutil.h"
#include "unit_helpers.h"

#include "input/byteio.h"
#include "input/view.h"
#include "report/diagnostics.h"
#include "report/findings.h"
#include "report/json.h"
#include "report/verdict.h"
#include "base/records.h"
#include "decode/harness.h"
#include "base/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testutil::bytes;
using unit::capture;
using unit::errno_field;
using unit::field;
using unit::records;
using unit::to_string;

// ---------------------------------------------------------------------------
// formatters and messages

TEST(Diagnostics, EmitString) {
  // Each case pairs an input with the exact text emit_string must write for it.
  struct esc_case {
    std::string in, out;
  };
  // White space becomes an underscore; a control byte or a byte from 0x7f up becomes a backslash
  // and three octal digits, with leading zeros kept, so 0x07 gives \007 and 0xe9 gives \351. A
  // backslash in the input is not doubled, so the output can't be turned back into the input
  // without doubt.
  const std::vector<esc_case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a b\tc\nd\ve\ff\rg", "a_b_c_d_e_f_g"},
      {"not a PNG (signature)", "not_a_PNG_(signature)"},
      {"\x01", "\\001"},
      {"\x07", "\\007"},
      {"\x08", "\\010"},
      {"\x0e", "\\016"},
      {"\x1f", "\\037"},
      {"\x7f", "\\177"},
      {"\x80", "\\200"},
      {"\xe9", "\\351"},
      {"\xff", "\\377"},
      {"!~", "!~"},
      {"\\", "\\"},
  };
  for (const esc_case &c : cases) {
    EXPECT_EQ(to_string([&](std::FILE *f) { emit_string(c.in.c_str(), f); }), c.out) << c.in;
  }
  // Every byte against the reference.
  std::string all;
  // The loop starts at 1 because the text is handed over through c_str(), where a zero byte would
  // end it early.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string got = to_string([&](std::FILE *f) { emit_string(all.c_str(), f); });
  EXPECT_EQ(got, field(all));
  // The ERR line separates its fields by spaces, so a space left in an escaped message would shift
  // the fields after it for whoever splits the line.
  EXPECT_EQ(got.find(' '), std::string::npos);
}

// type_char turns one byte of a chunk type into one printable character, and type_name applies the
// same mapping to the four bytes, highest byte first.
TEST(Diagnostics, TypeCharAndTypeName) {
  // The top bit makes no difference: 0xC1 gives 'A' as 0x41 does, and 0xFF gives '9' as 0x7F does.
  // Different bytes may share a character, such as 0x00 and 0x40 for '@', or 0x20 and 0x60 for
  // '!', so the printed form can't be turned back into the bytes.
  const std::pair<int, char> chars[] = {{0x20, '!'}, {0x31, 'q'}, {0x7F, '9'}, {0x1B, '0'}, {0x00, '@'},
                                        {0x40, '@'}, {0x60, '!'}, {'A', 'A'}, {'Z', 'Z'}, {'a', 'a'},
                                        {'z', 'z'}, {0x5B, '0'}, {0x7B, '5'}, {0xC1, 'A'}, {0xE1, 'a'},
                                        {0xFF, '9'}, {0x3F, '9'}, {0x1F, '4'}};
  for (const auto &[in, want] : chars) EXPECT_EQ(type_char(in), want) << std::hex << in;
  // Letters must map to themselves, so that an undamaged chunk type prints as its own name. The
  // whole byte range is walked, but only the 52 letters are checked here.
  for (int ch = 0; ch < 256; ++ch) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
      EXPECT_EQ(type_char(ch), ch);
    }
  }
  EXPECT_EQ(to_string([](std::FILE *f) { type_name(png_IHDR, f); }), "IHDR");
  // The bytes 00 20 31 41 become '@', '!', 'q' and 'A'. The zero byte in front is printed and does
  // not cut the name short.
  EXPECT_EQ(to_string([](std::FILE *f) { type_name(0x00203141, f); }), "@!qA");
  EXPECT_EQ(to_string([](std::FILE *f) { type_name(0x6F20776F, f); }), "o!wo"); // "o wo" of "hello world"
  EXPECT_EQ(to_string([](std::FILE *f) { type_sep(f); }), ": ");
}

TEST(Diagnostics, Strcode) {
  // Indexed by the numeric value of the stop code, so the order of the words must follow the order
  // of the codes. Entry 0 is only a filler to make the first real code land on index 1.
  const char *words[] = {"INVALID", "warning", "libpng", "zlib", "invalid", "read", "write", "unexpected"};
  for (int code = 1; code <= 7; ++code) EXPECT_STREQ(strcode(stop_code{code}), words[code]);
  // Values on either side of the range, a negative one included, must fall back to a fixed word
  // and not index outside a table. The upper case "INVALID" keeps this apart from the lower case
  // "invalid" of code 4.
  for (int code : {0, 8, -1, 100}) EXPECT_STREQ(strcode(stop_code{code}), "INVALID") << code;
}

// emit_error prints whatever the options say, while log_error prints the same line only when the
// errors option is set.
TEST(Diagnostics, EmitErrorPrefixesAndErrno) {
  struct emit_case {
    stop_code code;
    int read_errno, write_errno;
    std::string line;
  };
  // The wording of strerror belongs to the C library, so the expected text is fetched at run time.
  const std::string eio = std::strerror(EIO), epipe = std::strerror(EPIPE);
  // The two errno values differ, so a line that took the wrong one would show it. A read failure
  // shows only the read errno and a write failure only the write errno. An unexpected error
  // prefers the read errno and falls back to the write errno: with 0 and EPIPE it prints EPIPE.
  // The other codes show neither, and a zero errno leaves out the brackets altogether. The codes 0
  // and 8 lie just outside the range and share the internal error prefix.
  const std::vector<emit_case> cases = {
      {CODE_WARNING, EIO, EPIPE, "f name.png: libpng warning: the message\n"},
      {CODE_LIBPNG, EIO, EPIPE, "f name.png: libpng error: the message\n"},
      {CODE_ZLIB, EIO, EPIPE, "f name.png: zlib error: the message\n"},
      {CODE_INVALID, EIO, EPIPE, "f name.png: invalid the message\n"},
      {CODE_READ, EIO, EPIPE, "f name.png: read failure: the message [" + eio + "]\n"},
      {CODE_READ, 0, EPIPE, "f name.png: read failure: the message\n"},
      {CODE_WRITE, EIO, EPIPE, "f name.png: write error the message [" + epipe + "]\n"},
      {CODE_WRITE, EIO, 0, "f name.png: write error the message\n"},
      {CODE_UNEXPECTED, EIO, EPIPE, "f name.png: unexpected error: the message [" + eio + "]\n"},
      {CODE_UNEXPECTED, 0, EPIPE, "f name.png: unexpected error: the message [" + epipe + "]\n"},
      {CODE_UNEXPECTED, 0, 0, "f name.png: unexpected error: the message\n"},
      {stop_code{0}, EIO, EPIPE, "f name.png: INVALID (internal error): the message\n"},
      {stop_code{8}, EIO, EPIPE, "f name.png: INVALID (internal error): the message\n"},
  };
  for (const emit_case &c : cases) {
    SCOPED_TRACE(c.line);
    records r;
    r.file.file_name = "f name.png";
    r.file.read_errno = c.read_errno;
    r.file.write_errno = c.write_errno;
    r.global.options.errors = 0;
    // The errors option is 0 at this point, which shows that emit_error does not consult it.
    EXPECT_EQ(capture({2}, [&] { emit_error(&r.file, c.code, "the message"); }), c.line);
    EXPECT_EQ(capture({2}, [&] { log_error(&r.file, c.code, "the message"); }), "");
    r.global.options.errors = 1;
    EXPECT_EQ(capture({2}, [&] { log_error(&r.file, c.code, "the message"); }), c.line);
  }
}

// type_message obeys the errors option as log_error does, for a damaged type as well as a known
// one. The message is printed as given: "a b" keeps its space, unlike in the ERR line.
TEST(Diagnostics, TypeMessages) {
  records r;
  r.file.file_name = "t.png";
  r.global.options.errors = 0;
  EXPECT_EQ(capture({2}, [&] { type_message(&r.file, 0x00486472, "msg"); }), "");
  EXPECT_EQ(capture({2}, [&] { type_message(&r.file, png_tEXt, "msg"); }), "");
  r.global.options.errors = 1;
  EXPECT_EQ(capture({2}, [&] { type_message(&r.file, 0x00486472, "a b"); }), "t.png: @Hdr: a b\n");
  EXPECT_EQ(capture({2}, [&] { type_message(&r.file, png_tEXt, "a b"); }), "t.png: tEXt: a b\n");
}

// current_type chooses the chunk type that a message is pinned to. Without a current chunk it is
// the type last held by the input, even when that is 0; with one it is the chunk's own type, save
// for one combination that gives 0.
TEST(Diagnostics, CurrentType) {
  records r;
  struct chunk c;
  std::memset(&c, 0, sizeof c);
  r.file.input.type = png_IEND;
  r.file.chunk = nullptr;
  EXPECT_EQ(current_type(&r.file, CODE_LIBPNG), png_IEND);
  r.file.input.type = 0;
  EXPECT_EQ(current_type(&r.file, CODE_LIBPNG), 0u);
  r.file.input.type = png_IEND;
  r.file.chunk = &c;
  c.chunk_type = png_IDAT;
  struct ct_case {
    stop_code code;
    std::uint32_t write_count, type, want;
  };
  // The result is 0 only when three things meet: a code of libpng's (error or warning), a
  // write_count of exactly 8, and a type other than IHDR. The other rows break one condition at a
  // time: a count of 7 or 9, a read or zlib code, or the type IHDR.
  const ct_case cases[] = {
      {CODE_LIBPNG, 8, png_IDAT, 0},         {CODE_WARNING, 8, png_IDAT, 0},
      {CODE_LIBPNG, 9, png_IDAT, png_IDAT},  {CODE_LIBPNG, 7, png_IDAT, png_IDAT},
      {CODE_READ, 8, png_IDAT, png_IDAT},    {CODE_ZLIB, 8, png_IDAT, png_IDAT},
      {CODE_LIBPNG, 8, png_IHDR, png_IHDR},  {CODE_INVALID, 8, png_IHDR, png_IHDR},
  };
  for (const ct_case &k : cases) {
    c.chunk_type = k.type;
    r.file.emitting_type = k.type; // as chunk_init sets it
    r.file.output.write_count = k.write_count;
    EXPECT_EQ(current_type(&r.file, k.code), k.want) << static_cast<int>(k.code) << " " << k.write_count;
  }
  // c is declared after r and so is destroyed before it; clearing the pointer keeps r from holding
  // the address of a dead object.
  r.file.chunk = nullptr;
}

// fail first prints the message line if the errors option is set, then the ERR line unless quiet
// is 2. It stores the code and the message in the file record, and a second call on the same file
// finds them there and returns the stored code.
TEST(Diagnostics, FailPrintsErrLineOnceAndReturnsTheCode) {
  struct stop_case {
    const char *label;
    unsigned errors, quiet;
    std::uint32_t type;
    int status, read_errno, write_errno;
    stop_code code;
    const char *what;
    std::string want;
  };
  const std::string ok = errno_field(0);
  // The ERR line holds the type, the status as two hex digits, the word for the code, the read and
  // write errno fields, the escaped message and the file name. Only the message is escaped: in the
  // first case the tab, the spaces and the line feed become underscores and the bell becomes \007,
  // while the message line above it carries the same text raw. The file name comes last and keeps
  // its space.
  const std::vector<stop_case> cases = {
      {"errors first", 1, 0, png_IHDR, 0x0A, 0, ENOSPC, CODE_READ, "bad\tthing here\n\a",
       std::string("my file.png: read failure: bad\tthing here\n\a\n") + "IHDR ERR 0a read " + ok + " " +
           errno_field(ENOSPC) + " bad_thing_here_\\007 my file.png\n"},
      {"no errors", 0, 0, png_IHDR, 0, EIO, 0, CODE_UNEXPECTED, "reread",
       "IHDR ERR 00 unexpected " + errno_field(EIO) + " " + ok + " reread my file.png\n"},
      {"quiet 1 still prints", 0, 1, png_IDAT, 0x48, 0, 0, CODE_LIBPNG, "x",
       "IDAT ERR 48 libpng " + ok + " " + ok + " x my file.png\n"},
      {"quiet 2 prints nothing", 0, 2, png_IDAT, 0x08, 0, 0, CODE_LIBPNG, "x", ""},
      {"quiet 2 with errors", 1, 2, png_IDAT, 0x08, 0, 0, CODE_ZLIB, "z", "my file.png: zlib error: z\n"},
      {"type 0 is HEAD", 0, 0, 0, 0, 0, 0, CODE_UNEXPECTED, "read beyond IEND",
       "HEAD ERR 00 unexpected " + ok + " " + ok + " read_beyond_IEND my file.png\n"},
      {"odd type bytes", 0, 0, 0x00203141, 0x7f, 0, 0, CODE_INVALID, "v",
       "@!qA ERR 7f invalid " + ok + " " + ok + " v my file.png\n"},
      {"unknown code", 0, 0, png_IEND, 0, 0, 0, stop_code{9}, "u", "IEND ERR 00 INVALID " + ok + " " + ok + " u my file.png\n"},
  };
  for (const stop_case &c : cases) {
    SCOPED_TRACE(c.label);
    records r;
    r.global.options.errors = c.errors;
    r.global.options.quiet = c.quiet;
    r.file.file_name = "my file.png";
    r.file.input.type = c.type;
    r.file.chunk = nullptr;
    r.file.status_code = c.status;
    r.file.read_errno = c.read_errno;
    r.file.write_errno = c.write_errno;
    stop_code got = stop_code::none, again = stop_code::none;
    // Both output streams are captured into one string, so the order of the message line and the
    // ERR line is checked too.
    const std::string text = capture({1, 2}, [&] {
      got = fail(&r.file, c.code, c.what);
      // A later failure of the same file is not reported: the first holds.
      again = fail(&r.file, CODE_WRITE, "later");
    });
    EXPECT_EQ(got, c.code);
    // The second call passes CODE_WRITE, yet must answer with the first code. Had it printed
    // anything, the comparison of the text below would fail.
    EXPECT_EQ(again, c.code);
    EXPECT_EQ(r.file.stopped, c.code);
    EXPECT_EQ(text, c.want);
    // FILE_ERROR is added to the status but is not part of the printed one: a file with status 0
    // prints 00 and ends with the bit set.
    EXPECT_EQ(r.file.status_code, c.status | FILE_ERROR);
    EXPECT_STREQ(r.file.stop_message, c.what);
  }
}


// A finding as it is recorded and the -e line its one call prints.
problem flip_of(std::uint32_t type, const flip_note &note) { return flip_problem(type, 33, note); }

// Builds the note of a single corrected bit. The assumption about the number of flipped bits is
// filled in only for a proof by CRC, because the line for a proof by the zlib stream does not
// state one.
flip_note one_bit(flip_place place, std::uint64_t byte, int bit, proof_kind proof) {
  flip_note n{};
  n.place = place;
  n.byte = byte;
  n.bit = static_cast<std::uint8_t>(bit);
  n.proof = proof;
  if (proof == PROOF_CRC) {
    n.assumed_bits = 1;
    n.assumed_bytes = 21;
  }
  return n;
}

flip_note two_bits(flip_place first, std::uint64_t byte, int bit, flip_place second, std::uint64_t byte2, int bit2) {
  flip_note n = one_bit(first, byte, bit, PROOF_CRC);
  // wide packs a kind flag with both places: the first in the low bits, the second shifted up by
  // 4. place, set by one_bit, still names the first.
  n.wide = FLIP_TWO_BITS | static_cast<std::uint32_t>(first) | (static_cast<std::uint32_t>(second) << 4);
  n.byte2 = byte2;
  n.bit2 = static_cast<std::uint8_t>(bit2);
  // These overwrite the single-bit assumption that one_bit has just stored, and the line must
  // quote the new pair: at most 2 flipped bits in 17 bytes.
  n.assumed_bits = 2;
  n.assumed_bytes = 17;
  return n;
}

flip_note one_byte(std::uint64_t byte, std::uint8_t was, std::uint8_t now) {
  // The bit number 0 is a filler. FLIP_ONE_BYTE makes the line speak of the whole byte, giving the
  // old value but not the restored one.
  flip_note n = one_bit(FLIP_DATA, byte, 0, PROOF_STREAM);
  n.wide = FLIP_ONE_BYTE | static_cast<std::uint32_t>(FLIP_DATA);
  n.previous = was;
  n.restored = now;
  return n;
}

problem completed_profile() {
  problem p = problem_of(PROBLEM_STREAM_COMPLETED, png_iCCP, 33, 0, 3144);
  // The proof is set after problem_of, which is given only the kind, type, offset and two numbers.
  // The line ends in "proven by the profile's size" on account of it.
  p.proof = PROOF_SIZE;
  return p;
}

struct line_case {
  problem p;
  const char *what; // said in place of the record's words, or null
  std::string line; // "" for none
};

// The table is a static local, built on the first call and shared by reference afterwards.
const std::vector<line_case> &line_cases() {
  // Kinds without wording of their own, such as PROBLEM_WINDOW_RAISED or PROBLEM_CHECK_BITS,
  // expect an empty line. For a bad CRC the fourth argument adds "skipped: " while the fifth
  // changes nothing. The length 4000000000 does not fit a signed 32-bit number and would print as
  // negative if handled as one. PROBLEM_BAD_LAYOUT is worded differently for zTXt and iTXt, and
  // findings about the file as a whole carry type 0 and print no chunk name.
  static const std::vector<line_case> cases = {
      {problem_of(PROBLEM_BAD_CRC, png_tEXt, 33), nullptr, "t.png: tEXt: bad CRC\n"},
      {problem_of(PROBLEM_BAD_CRC, png_tEXt, 33, 0, 1), nullptr, "t.png: tEXt: bad CRC\n"},
      {problem_of(PROBLEM_BAD_CRC, png_tEXt, 33, 1), nullptr, "t.png: tEXt: skipped: bad CRC\n"},
      {problem_of(PROBLEM_BAD_CRC, 0x00486472, 33), nullptr, "t.png: @Hdr: bad CRC\n"},
      {problem_of(PROBLEM_LENGTH, png_IDAT, 33, 100, 4000000000U), nullptr,
       "t.png: IDAT: wrong length 100, true length 4000000000\n"},
      {problem_of(PROBLEM_WINDOW_LOWERED, png_zTXt, 33, 15, 9), nullptr, "t.png: zTXt: window lowered from 15 to 9 bits\n"},
      {problem_of(PROBLEM_WINDOW_RAISED, png_IDAT, 33, 8, 15), nullptr, ""},
      {problem_of(PROBLEM_CHECK_BITS, png_IDAT, 33), nullptr, ""},
      {problem_of(PROBLEM_EXTRA_DATA, png_IDAT, 33, 0, 4), nullptr, ""},
      {problem_of(PROBLEM_BAD_STREAM, png_zTXt, 33), nullptr, ""},
      {problem_of(PROBLEM_BAD_LAYOUT, png_zTXt, 33), nullptr, "t.png: zTXt: too short\n"},
      {problem_of(PROBLEM_BAD_LAYOUT, png_iTXt, 33), nullptr, "t.png: invalid iTXt chunk length\n"},
      {problem_of(PROBLEM_AFTER_IEND, png_IEND, 33), nullptr, "t.png: IEND: bytes after IEND left out\n"},
      {problem_of(PROBLEM_RESERVED_BIT, 0x74655874, 33), nullptr,
       "t.png: teXt: reserved bit set in the chunk type (third letter lower case): read as an unknown chunk\n"},
      {problem_of(PROBLEM_FIXED_LENGTH, png_cICP, 33, 5, 4), nullptr, "t.png: cICP: length 5, not 4: chunk removed\n"},
      {problem_of(PROBLEM_SIGNATURE, 0, NO_OFFSET, 1), nullptr,
       "t.png: damaged signature restored (1 byte), proven by the CRC-32 of the IHDR after it\n"},
      {problem_of(PROBLEM_SIGNATURE, 0, NO_OFFSET, 3), nullptr,
       "t.png: damaged signature restored (3 bytes), proven by the CRC-32 of the IHDR after it\n"},
      {dimensions_problem(8, 640, 480, 640, 224), nullptr,
       "t.png: IHDR: width and height restored (640x480, found 640x224), proven by CRC-32 and the image data's size\n"},
      {completed_profile(), nullptr,
       "t.png: iCCP: zlib stream cut short completed: the whole profile (3144 bytes), proven by the profile's size\n"},
      {flip_of(png_tEXt, one_bit(FLIP_DATA, 12, 3, PROOF_CRC)), nullptr,
       "t.png: tEXt: bit 3 of data byte 12 corrected, by CRC-32 alone (assumes at most 1 flipped bit in 21 bytes)\n"},
      {flip_of(png_IDAT, one_bit(FLIP_DATA, 70000, 7, PROOF_STREAM)), nullptr,
       "t.png: IDAT: bit 7 of data byte 70000 corrected, proven by the zlib stream\n"},
      {flip_of(png_IEND, one_bit(FLIP_TYPE, 2, 5, PROOF_CRC)), nullptr,
       "t.png: IEND: bit 5 of type byte 2 corrected, by CRC-32 alone (assumes at most 1 flipped bit in 21 bytes)\n"},
      {flip_of(png_gAMA, one_bit(FLIP_CRC, 3, 0, PROOF_CRC)), nullptr,
       "t.png: gAMA: stored CRC damaged, data intact, by CRC-32 alone (assumes at most 1 flipped bit in 21 bytes)\n"},
      {flip_of(png_IHDR, two_bits(FLIP_TYPE, 0, 1, FLIP_CRC, 2, 6)), nullptr,
       "t.png: IHDR: bit 1 of type byte 0 corrected, bit 6 of CRC byte 2 corrected, by CRC-32 alone (assumes at most 2 "
       "flipped bits in 17 bytes)\n"},
      {flip_of(png_IHDR, two_bits(FLIP_DATA, 4, 0, FLIP_DATA, 4, 7)), nullptr,
       "t.png: IHDR: bit 0 of data byte 4 corrected, bit 7 of data byte 4 corrected, by CRC-32 alone (assumes at most 2 "
       "flipped bits in 17 bytes)\n"},
      {flip_of(png_zTXt, one_byte(40, 0x00, 0x9c)), nullptr,
       "t.png: zTXt: data byte 40 restored (was 0x00), proven by the zlib stream\n"},
      {problem_of(PROBLEM_SALVAGE_LIMIT, png_IDAT, 33, 0, 1000), "not salvaged: too big",
       "t.png: IDAT: not salvaged: too big\n"},
      {problem_of(PROBLEM_LINE_ENDS, 0, NO_OFFSET, 0, 3), "line ends converted CR-LF to LF: undone",
       "t.png: line ends converted CR-LF to LF: undone\n"},
      {animation_problem(png_fcTL, 33, ANIM_DISPOSE, 2, 7, 0), "animation: dispose op 7 in frame 2",
       "t.png: fcTL: animation: dispose op 7 in frame 2\n"},
  };
  return cases;
}

// Each finding's one call records it whole and prints its line with -e,
// nothing without; the line comes from the record, so a file that keeps no
// record prints it all the same.
TEST(Findings, NoteProblemRecordsAndPrintsItsLine) {
  for (const line_case &c : line_cases()) {
    SCOPED_TRACE(c.line);
    // Runs each case with a record attached and again with none, where the line must come out the
    // same.
    for (const bool kept : {true, false}) {
      records r;
      r.file.file_name = "t.png";
      auto f = std::make_unique<struct findings>();
      findings_init(f.get(), 0);
      r.file.findings = kept ? f.get() : nullptr;
      r.global.options.errors = 0;
      // Silent, but not without effect: this call must still add to the record, as the count of 2
      // below shows.
      EXPECT_EQ(capture({1, 2}, [&] { note_problem(&r.file, c.p, c.what); }), "");
      r.global.options.errors = 1;
      EXPECT_EQ(capture({1, 2}, [&] { note_problem(&r.file, c.p, c.what); }), c.line);
      if (!kept) continue;
      // An ASSERT, since the loop after it reads the first two entries and would otherwise compare
      // ones that were never filled.
      ASSERT_EQ(f->count, 2);
      for (int i = 0; i < 2; ++i) {
        const problem &got = f->problems[i];
        EXPECT_EQ(got.kind, c.p.kind);
        EXPECT_EQ(got.type, c.p.type);
        EXPECT_EQ(got.offset, c.p.offset);
        EXPECT_EQ(got.value, c.p.value);
        EXPECT_EQ(got.count, c.p.count);
        EXPECT_EQ(got.bit, c.p.bit);
        EXPECT_EQ(got.byte2, c.p.byte2);
        EXPECT_EQ(got.bit2, c.p.bit2);
        EXPECT_EQ(got.previous, c.p.previous);
        EXPECT_EQ(got.proof, c.p.proof);
      }
    }
  }
}

// A record full: the finding is counted, its line still printed.
TEST(Findings, NoteProblemBeyondTheRoom) {
  records r;
  r.file.file_name = "t.png";
  auto f = std::make_unique<struct findings>();
  findings_init(f.get(), 0);
  r.file.findings = f.get();
  r.global.options.errors = 1;
  // Fills the record to its last place. The entries are identical and each still takes a place of
  // its own; none are merged.
  for (int i = 0; i < FINDINGS_PROBLEMS; ++i) findings_problem(&r.file, PROBLEM_CHECK_BITS, png_IDAT, 0);
  EXPECT_EQ(capture({2}, [&] { note_problem(&r.file, problem_of(PROBLEM_BAD_CRC, png_tEXt, 33)); }),
            "t.png: tEXt: bad CRC\n");
  // The count stays at the capacity and the surplus finding goes into more, so code that walks the
  // problems by count never runs past the array.
  EXPECT_EQ(f->count, FINDINGS_PROBLEMS);
  EXPECT_EQ(f->more, 1);
}

// The -e line, the verdict and the JSON report spell a type the same way,
// a damaged one included.
TEST(Findings, OneSpellingOfTypes) {
  struct type_case {
    std::uint32_t type;
    const char *text;
  };
  // Includes types with bytes that are no letters: 0xFFFFFFFF spells "9999", since each 0xFF byte
  // maps to '9'.
  const std::vector<type_case> cases = {
      {png_IHDR, "IHDR"}, {0x00486472, "@Hdr"}, {0x00203141, "@!qA"}, {0x6F20776F, "o!wo"}, {0xFFFFFFFF, "9999"}};
  for (const type_case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(type_text(c.type).text, c.text);
    EXPECT_EQ(to_string([&](std::FILE *out) { type_name(c.type, out); }), c.text);
    records r;
    r.file.file_name = "t.png";
    auto f = std::make_unique<struct findings>();
    findings_init(f.get(), 0);
    r.file.findings = f.get();
    r.global.options.errors = 1;
    // This one call prints the line and also stores the finding that the verdict and the JSON
    // report below are made from, so it has to come before them.
    const std::string line =
        capture({2}, [&] { note_problem(&r.file, problem_of(PROBLEM_LENGTH, c.type, 33, 1, 2)); });
    EXPECT_EQ(line, std::string("t.png: ") + c.text + ": wrong length 1, true length 2\n");
    const std::string verdict = to_string([&](std::FILE *out) { verdict_print("t.png", f.get(), out); });
    // Only the part that names the chunk is searched for, which leaves the rest of the verdict
    // free to change without breaking this test.
    EXPECT_NE(verdict.find(std::string("wrong length of ") + c.text + " (1, true 2)"), std::string::npos) << verdict;
    const std::string json = to_string([&](std::FILE *out) { json_file("t.png", f.get(), out); });
    EXPECT_NE(json.find(std::string("\"chunk\": \"") + c.text + "\""), std::string::npos) << json;
  }
}

} // namespace
