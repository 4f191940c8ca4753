// The report layer: the formatters of fields and types, the messages, the
// ERR line and stop.
#include "testutil.h"
#include "unit_helpers.h"

#include "input/byteio.h"
#include "input/view.h"
#include "report/diagnostics.h"
#include "base/records.h"
#include "decode/harness.h"
#include "base/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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
  struct esc_case {
    std::string in, out;
  };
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
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string got = to_string([&](std::FILE *f) { emit_string(all.c_str(), f); });
  EXPECT_EQ(got, field(all));
  EXPECT_EQ(got.find(' '), std::string::npos);
}

TEST(Diagnostics, TypeCharAndTypeName) {
  const std::pair<int, char> chars[] = {{0x20, '!'}, {0x31, 'q'}, {0x7F, '9'}, {0x1B, '0'}, {0x00, '@'},
                                        {0x40, '@'}, {0x60, '!'}, {'A', 'A'}, {'Z', 'Z'}, {'a', 'a'},
                                        {'z', 'z'}, {0x5B, '0'}, {0x7B, '5'}, {0xC1, 'A'}, {0xE1, 'a'},
                                        {0xFF, '9'}, {0x3F, '9'}, {0x1F, '4'}};
  for (const auto &[in, want] : chars) EXPECT_EQ(type_char(in), want) << std::hex << in;
  for (int ch = 0; ch < 256; ++ch) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
      EXPECT_EQ(type_char(ch), ch);
    }
  }
  EXPECT_EQ(to_string([](std::FILE *f) { type_name(png_IHDR, f); }), "IHDR");
  EXPECT_EQ(to_string([](std::FILE *f) { type_name(0x00203141, f); }), "@!qA");
  EXPECT_EQ(to_string([](std::FILE *f) { type_name(0x6F20776F, f); }), "o!wo"); // "o wo" of "hello world"
  EXPECT_EQ(to_string([](std::FILE *f) { type_sep(f); }), ": ");
}

TEST(Diagnostics, Strcode) {
  const char *words[] = {"INVALID", "warning", "libpng", "zlib", "invalid", "read", "write", "unexpected"};
  for (int code = 1; code <= 7; ++code) EXPECT_STREQ(strcode(stop_code{code}), words[code]);
  for (int code : {0, 8, -1, 100}) EXPECT_STREQ(strcode(stop_code{code}), "INVALID") << code;
}

TEST(Diagnostics, EmitErrorPrefixesAndErrno) {
  struct emit_case {
    stop_code code;
    int read_errno, write_errno;
    std::string line;
  };
  const std::string eio = std::strerror(EIO), epipe = std::strerror(EPIPE);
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
    EXPECT_EQ(capture({2}, [&] { emit_error(&r.file, c.code, "the message"); }), c.line);
    EXPECT_EQ(capture({2}, [&] { log_error(&r.file, c.code, "the message"); }), "");
    r.global.options.errors = 1;
    EXPECT_EQ(capture({2}, [&] { log_error(&r.file, c.code, "the message"); }), c.line);
  }
}

TEST(Diagnostics, TypeAndChunkMessages) {
  records r;
  r.file.file_name = "t.png";
  struct chunk c;
  std::memset(&c, 0, sizeof c);
  c.file = &r.file;
  c.global = &r.global;
  c.chunk_type = png_tEXt;
  r.global.options.errors = 0;
  EXPECT_EQ(capture({2}, [&] { type_message(&r.file, 0x00486472, "msg"); }), "");
  EXPECT_EQ(capture({2}, [&] { chunk_message(&c, "msg"); }), "");
  r.global.options.errors = 1;
  EXPECT_EQ(capture({2}, [&] { type_message(&r.file, 0x00486472, "a b"); }), "t.png: @Hdr: a b\n");
  EXPECT_EQ(capture({2}, [&] { chunk_message(&c, "a b"); }), "t.png: tEXt: a b\n");
}

TEST(Diagnostics, CurrentType) {
  records r;
  struct chunk c;
  std::memset(&c, 0, sizeof c);
  c.file = &r.file;
  r.file.type = png_IEND;
  r.file.chunk = nullptr;
  EXPECT_EQ(current_type(&r.file, CODE_LIBPNG), png_IEND);
  r.file.type = 0;
  EXPECT_EQ(current_type(&r.file, CODE_LIBPNG), 0u);
  r.file.type = png_IEND;
  r.file.chunk = &c;
  c.chunk_type = png_IDAT;
  struct ct_case {
    stop_code code;
    std::uint32_t write_count, type, want;
  };
  const ct_case cases[] = {
      {CODE_LIBPNG, 8, png_IDAT, 0},         {CODE_WARNING, 8, png_IDAT, 0},
      {CODE_LIBPNG, 9, png_IDAT, png_IDAT},  {CODE_LIBPNG, 7, png_IDAT, png_IDAT},
      {CODE_READ, 8, png_IDAT, png_IDAT},    {CODE_ZLIB, 8, png_IDAT, png_IDAT},
      {CODE_LIBPNG, 8, png_IHDR, png_IHDR},  {CODE_INVALID, 8, png_IHDR, png_IHDR},
  };
  for (const ct_case &k : cases) {
    c.chunk_type = k.type;
    r.file.write_count = k.write_count;
    EXPECT_EQ(current_type(&r.file, k.code), k.want) << static_cast<int>(k.code) << " " << k.write_count;
  }
  r.file.chunk = nullptr;
}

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
    r.file.type = c.type;
    r.file.chunk = nullptr;
    r.file.status_code = c.status;
    r.file.read_errno = c.read_errno;
    r.file.write_errno = c.write_errno;
    stop_code got = stop_code::none, again = stop_code::none;
    const std::string text = capture({1, 2}, [&] {
      got = fail(&r.file, c.code, c.what);
      // A later failure of the same file is not reported: the first holds.
      again = fail(&r.file, CODE_WRITE, "later");
    });
    EXPECT_EQ(got, c.code);
    EXPECT_EQ(again, c.code);
    EXPECT_EQ(r.file.stopped, c.code);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(r.file.status_code, c.status | FILE_ERROR);
    EXPECT_STREQ(r.file.stop_message, c.what);
  }
}


} // namespace
