// How the check of a file ends when it fails: each kind of failure gives
// the same lines and status through the library and through the program;
// a failure deep in a check is returned, reported once, with nothing said
// after it; and a broken invariant inside a check fails the file instead
// of ending the process that called it.

#include "testutil.h"
#include "unit_helpers.h"

#include "base/records.h"
#include "decode/harness.h"
#include "report/diagnostics.h"
#include "stream/idat.h"
#include "stream/zstream.h"

#include <quillon.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using testutil::bytes;
using testutil::chunk;
using testutil::concat;
using testutil::ihdr_data;
using testutil::png_signature;
using unit::capture;
using unit::records;

// A grey image of width by height 8-bit pixels, each row filter type 0
// and then the rows' bytes.
bytes grey_png(std::uint32_t width, std::uint32_t height, const std::vector<bytes> &middle, bool random_rows) {
  std::mt19937 gen(7);
  bytes rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) rows.push_back(random_rows ? static_cast<std::uint8_t>(gen()) : x & 0xFF);
  }
  std::vector<bytes> parts = {png_signature, chunk("IHDR", ihdr_data(width, height, 8, 0))};
  parts.insert(parts.end(), middle.begin(), middle.end());
  parts.push_back(chunk("IDAT", testutil::deflate(rows)));
  parts.push_back(chunk("IEND", {}));
  return concat(parts);
}

struct failure_case {
  const char *label;
  bytes data;
  bool to_full; // the output is /dev/full
  std::string out; // the lines on standard output, "f.png" the file's name
  int status;
};

std::vector<failure_case> failure_cases() {
  const std::string ok = unit::errno_field(0);
  // A bit depth of 3 is none of grey's.
  const bytes invalid = concat({png_signature, chunk("IHDR", ihdr_data(8, 4, 3, 0)), chunk("IEND", {})});
  const bytes bad_stream = concat({png_signature, chunk("IHDR", ihdr_data(8, 4, 8, 0)),
                             chunk("IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), chunk("IEND", {})});
  return {
      {"invalid IHDR", invalid, false, "IHDR ERR 00 invalid " + ok + " " + ok + " IHDR:_bit_depth f.png\n", 0x10},
      {"too short", bytes(png_signature.begin(), png_signature.begin() + 5), false,
       "HEAD ERR 08 read " + ok + " " + ok + " not_a_PNG_(too_short) f.png\n", 0x18},
      {"unusable image data", bad_stream, false,
       "IDAT SKP default 15 Z_DATA_ERROR 3 invalid_block_type f.png\nIDAT ERR 00 zlib " + ok + " " + ok +
           " could_not_uncompress_IDAT f.png\n",
       0x10},
      {"libpng's own error", grey_png(8, 4, {chunk("QUAK", {'x'})}, false), false,
       "IDAT ERR 00 libpng " + ok + " " + ok + " QUAK:_unhandled_critical_chunk f.png\n",
       0x10},
      {"write failure", grey_png(128, 64, {}, true), true,
       "IDAT OK  maximum 15 15 8267 8256 f.png\nIDAT ERR 20 write " + ok + " " + unit::errno_field(ENOSPC) +
           " write_byte f.png\n",
       0x30},
  };
}

TEST(Failures, SameLinesAndStatusThroughTheLibraryAndTheProgram) {
  testutil::scratch_dir dir;
  for (const failure_case &c : failure_cases()) {
    SCOPED_TRACE(c.label);
    if (c.to_full && !testutil::file_exists("/dev/full")) continue;
    testutil::write_file(dir / "f.png", c.data);

    std::vector<std::string> args;
    if (c.to_full) args.push_back("--out=/dev/full");
    args.push_back("f.png");
    const testutil::run_result program = testutil::quillon_in(dir.path(), args);
    EXPECT_EQ(program.out, c.out);
    EXPECT_EQ(program.status, c.status);

    quillon_context *context = quillon_context_new();
    ASSERT_NE(context, nullptr);
    quillon_report *report = nullptr;
    int status;
    if (c.to_full)
      status = quillon_repair_file(context, (dir / "f.png").c_str(), "/dev/full", &report);
    else
      status = quillon_check_memory(context, c.data.data(), c.data.size(), "f.png", nullptr, nullptr, &report);
    ASSERT_NE(report, nullptr);
    std::string lines = quillon_report_lines(report);
    // A file named by its path is reported by it.
    for (std::size_t at; (at = lines.find(dir / "f.png")) != std::string::npos;) lines.replace(at, (dir / "f.png").size(), "f.png");
    EXPECT_EQ(lines, c.out);
    EXPECT_EQ(status, c.status);
    quillon_report_free(report);
    quillon_context_free(context);
  }
}

// A zTXt chunk whose recorded length runs past the end of the input, as
// when the program has lost its way in it: the re-read that fails inside
// the text chunk's zlib check fails the file, and the check returns with
// no summary line and no zlib message after the ERR line.
TEST(Failures, ReReadPastTheEndInsideATextChunkCheck) {
  const bytes stream = testutil::deflate(bytes(200, 'a'));
  bytes data = {'k', 'e', 'y', 0, 0};
  for (std::size_t i = 0; i < 6; ++i) data.push_back(stream[i]); // the header and a little of the data
  for (unsigned errors : {0U, 1U}) {
    SCOPED_TRACE(errors);
    records r;
    r.input(data);
    r.global.options.errors = errors;
    struct chunk c;
    std::memset(&c, 0, sizeof c);
    c.chunk_type = png_zTXt;
    c.chunk_data_pos = 0;
    c.chunk_length = static_cast<std::uint32_t>(5 + stream.size()); // the whole stream: more than the input holds
    r.file.chunk = &c;
    r.file.emitting_type = png_zTXt; // as chunk_init sets it
    r.file.input.type = png_zTXt;
    int kept = -1;
    const std::string text = capture({1, 2}, [&] {
      errno = 0; // as a file's opening leaves it
      kept = process_text_stream(&r.file);
    });
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(r.file.stopped, CODE_UNEXPECTED);
    EXPECT_EQ(r.file.status_code, FILE_ERROR);
    const std::string err_line = "zTXt ERR 00 unexpected " + unit::errno_field(0) + " " + unit::errno_field(0) + " reread x.png\n";
    EXPECT_EQ(text, (errors != 0 ? std::string("x.png: unexpected error: reread\n") : std::string()) + err_line);
    r.file.chunk = nullptr;
  }
}

// A broken invariant of a check that can return its failure: the file
// fails with CODE_UNEXPECTED and the invariant's text, the message goes out
// whatever --errors says, and the process goes on.
TEST(Failures, BrokenInvariantFailsTheFileAndTheProcessGoesOn) {
  records r;
  r.file.input.type = png_IDAT;
  r.file.chunk = nullptr;
  r.file.idat = nullptr; // no run to add a length to
  stop_code code = stop_code::none;
  const std::string text = capture({1, 2}, [&] { code = IDAT_record_length(&r.file); });
  EXPECT_EQ(code, CODE_UNEXPECTED);
  EXPECT_EQ(r.file.stopped, CODE_UNEXPECTED);
  EXPECT_EQ(r.file.status_code, UNEXPECTED_ERROR | FILE_ERROR);
  EXPECT_EQ(text, "x.png: unexpected error: assertion failed: idat != NULL && chunk != NULL\n"
                  "IDAT ERR 40 unexpected " +
                      unit::errno_field(0) + " " + unit::errno_field(0) +
                      " assertion_failed:_idat_!=_NULL_&&_chunk_!=_NULL x.png\n");
  EXPECT_STREQ(r.file.stop_message, "assertion failed: idat != NULL && chunk != NULL");
}

// The same for a text chunk's stream asked for with no chunk being
// emitted: the check gives the stream up and the file fails.
TEST(Failures, BrokenInvariantOfATextStreamFailsTheFile) {
  records r;
  r.file.input.type = png_zTXt;
  r.file.chunk = nullptr;
  r.file.idat = nullptr;
  int kept = -1;
  const std::string text = capture({1, 2}, [&] { kept = process_text_stream(&r.file); });
  EXPECT_EQ(kept, 0);
  EXPECT_EQ(r.file.stopped, CODE_UNEXPECTED);
  EXPECT_EQ(r.file.status_code, UNEXPECTED_ERROR | FILE_ERROR);
  EXPECT_NE(text.find("x.png: unexpected error: assertion failed: chunk != NULL && file->idat == NULL\n"),
            std::string::npos)
      << text;
}

// The chunk layer sets the chunk and the run up in the records the file's
// owner gave it; without them, or over a chunk still being emitted, the
// file fails with the invariant's text instead of the process ending.
TEST(Failures, EmittedRecordsSetUpOnlyInTheirStorageAndOnlyOnce) {
  struct setup_case {
    const char *name;
    bool storage;     // chunk_storage and idat_storage given
    bool emitting;    // a chunk is being emitted already
    bool run;         // IDAT_init, else chunk_init
    const char *text; // of the broken invariant; null when the set-up works
  };
  const setup_case cases[] = {
      {"chunk", true, false, false, nullptr},
      {"run", true, false, true, nullptr},
      {"chunk without storage", false, false, false, "file->chunk == NULL"},
      {"chunk over a chunk", true, true, false, "file->chunk == NULL"},
      {"run without storage", false, false, true, "file->chunk == NULL && file->idat == NULL"},
      {"run over a chunk", true, true, true, "file->chunk == NULL && file->idat == NULL"},
  };
  for (const setup_case &c : cases) {
    SCOPED_TRACE(c.name);
    records r;
    struct chunk chunk_storage, emitted;
    struct IDAT idat_storage;
    std::memset(&emitted, 0, sizeof emitted);
    r.file.input.type = png_IDAT;
    r.file.input.length = 10;
    r.file.input.data_pos = 41;
    r.file.salvage.idat_seen = 0;
    r.file.emitting_type = 0;
    if (c.storage) {
      r.file.chunk_storage = &chunk_storage;
      r.file.idat_storage = &idat_storage;
    }
    if (c.emitting) r.file.chunk = &emitted;
    stop_code code = stop_code::none;
    const std::string text = capture({1, 2}, [&] { code = c.run ? IDAT_init(&r.file) : chunk_init(&r.file); });
    if (c.text == nullptr) {
      EXPECT_EQ(code, stop_code::none);
      EXPECT_EQ(text, "");
      ASSERT_EQ(r.file.chunk, &chunk_storage);
      EXPECT_EQ(chunk_storage.chunk_type, png_IDAT);
      EXPECT_EQ(chunk_storage.chunk_length, 10u);
      EXPECT_EQ(r.file.emitting_type, png_IDAT);
      EXPECT_EQ(r.file.idat, c.run ? &idat_storage : nullptr);
      // The first run's data are where a salvage starts.
      EXPECT_EQ(r.file.salvage.idat_seen, c.run ? 1 : 0);
      if (c.run) {
        EXPECT_EQ(r.file.salvage.idat_pos, 41u);
        IDAT_end(&r.file);
        EXPECT_EQ(r.file.chunk, nullptr);
        r.file.input.data_pos = 99;
        ASSERT_EQ(IDAT_init(&r.file), stop_code::none);
        EXPECT_EQ(r.file.salvage.idat_pos, 41u) << "a later run leaves it";
        IDAT_end(&r.file);
      } else {
        chunk_end(&r.file.chunk);
      }
    } else {
      EXPECT_EQ(code, CODE_UNEXPECTED);
      EXPECT_EQ(r.file.stopped, CODE_UNEXPECTED);
      EXPECT_EQ(r.file.status_code, UNEXPECTED_ERROR | FILE_ERROR);
      EXPECT_EQ(r.file.stop_message, std::string("assertion failed: ") + c.text);
      EXPECT_EQ(r.file.chunk, c.emitting ? &emitted : nullptr);
      EXPECT_EQ(r.file.idat, nullptr);
      EXPECT_EQ(r.file.salvage.idat_seen, 0);
    }
    r.file.chunk = nullptr;
  }
}

} // namespace
