// The view of the input and its edits, and the IDAT run as a byte source.
#include "input/byteio.h"
#include "input/idatrun.h"
#include "input/patch.h"
#include "input/view.h"
#include "base/records.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testutil::bytes;

// A file record whose input is data, from a regular file or a pipe.
struct viewed {
  struct file file;
  std::FILE *tmp = nullptr;
  int pipe_read = -1;
  std::thread writer;
  viewed(const bytes &data, bool pipe_input = false, struct view_spare *spare = nullptr) {
    std::memset(&file, 0, sizeof file);
    file.input.patch = nullptr;
    file.cursor = file_cursor_at(&file, 0);
    if (pipe_input) {
      // More than a pipe holds is written by a thread while the view reads.
      int fds[2];
      if (pipe(fds) != 0) std::abort();
      writer = std::thread([fd = fds[1], data] {
        for (std::size_t done = 0; done < data.size();) {
          const ssize_t n = write(fd, data.data() + done, data.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        close(fd);
      });
      pipe_read = fds[0];
      view_open(&file.view, pipe_read, spare);
    } else {
      tmp = std::tmpfile();
      if (tmp == nullptr) std::abort();
      if (!data.empty()) std::fwrite(data.data(), 1, data.size(), tmp);
      std::fflush(tmp);
      std::rewind(tmp);
      view_open(&file.view, fileno(tmp), spare);
    }
  }
  ~viewed() {
    if (writer.joinable()) writer.join();
    patch_end(&file);
    view_free(&file.view);
    if (tmp != nullptr) std::fclose(tmp);
    if (pipe_read >= 0) close(pipe_read);
  }
  viewed(const viewed &) = delete;
  viewed &operator=(const viewed &) = delete;
};

bytes counting(std::size_t n) {
  bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i * 13 + 1));
  return b;
}

bytes all_by_next(struct file *file) {
  bytes got;
  for (int ch; (ch = view_next(file)) >= 0;) got.push_back(static_cast<std::uint8_t>(ch));
  return got;
}

// ---------------------------------------------------------------------------
// the view as read

TEST(View, ReadOnceFromAFileOrAPipeAndEndsWhereTheInputEnds) {
  for (const bool pipe_input : {false, true}) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
      SCOPED_TRACE(std::to_string(n) + (pipe_input ? " pipe" : " file"));
      const bytes data = counting(n);
      viewed v(data, pipe_input);
      EXPECT_EQ(v.file.view.data, nullptr); // nothing read before the first read
      errno = 12345;
      EXPECT_EQ(all_by_next(&v.file), data);
      EXPECT_EQ(errno, 12345); // the load leaves errno as it was
      EXPECT_EQ(v.file.view.size, n);
      EXPECT_EQ(v.file.view.file_size, pipe_input ? 0 : n);
      EXPECT_EQ(v.file.view.end_errno, 0);
      EXPECT_EQ(view_next(&v.file), -1); // the end stays the end
      EXPECT_EQ(view_tell(&v.file), n);
    }
  }
}

// Large inputs go to mapped buffers (also one a pipe grows into), which a
// run keeps between files: the next large file is read into the same pages
// and sees none of the bytes the one before left there.
TEST(View, LargeInputsAreMappedAndTheRunKeepsTheBufferForTheNextFile) {
  struct global global;
  std::memset(&global, 0, sizeof global);
  view_spare_init(&global.view_spare);
  const std::uint8_t *kept = nullptr;
  struct size_case {
    std::size_t n;
    bool pipe_input;
    bool mapped;
    bool reuses; // read into the first file's pages
  };
  const size_case cases[] = {
      {(std::size_t{2} << 20) + 5, false, true, false}, // more than a huge page: two of them
      {300000, false, true, true},                      // the spare, larger, is taken
      {300000, true, true, true},                       // a pipe, grown past the limit
      {1000, false, false, false},
      {(std::size_t{5} << 20) + 1, true, true, false},  // grows past the spare: new pages
  };
  std::size_t step = 0;
  for (const size_case &c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + (c.pipe_input ? " pipe" : " file"));
    bytes data = counting(c.n);
    data[c.n / 2] = static_cast<std::uint8_t>(step++); // differs from every file before
    {
      viewed v(data, c.pipe_input, &global.view_spare);
      v.file.global = &global;
      EXPECT_EQ(all_by_next(&v.file), data);
      EXPECT_EQ(v.file.view.size, c.n);
      EXPECT_EQ(v.file.view.mapped != 0, c.mapped);
      if (c.mapped) {
        EXPECT_GE(v.file.view.mapped, c.n);
      }
      if (kept == nullptr) kept = v.file.view.data;
      EXPECT_EQ(v.file.view.data == kept, c.reuses || step == 1);
    }
    // Done: the largest mapped buffer is the run's.
    EXPECT_NE(global.view_spare.data, nullptr);
  }
  EXPECT_GE(global.view_spare.mapped, std::size_t{5} << 20);
  view_spare_end(&global.view_spare);
  EXPECT_EQ(global.view_spare.data, nullptr);
}

TEST(View, PositionsSeeksAndReadsPastTheEnd) {
  const bytes data = counting(100);
  viewed v(data);
  std::uint8_t buffer[200];
  view_seek(&v.file, 90);
  EXPECT_EQ(view_read(&v.file, buffer, 200), 10u);
  EXPECT_EQ(bytes(buffer, buffer + 10), bytes(data.begin() + 90, data.end()));
  view_seek(&v.file, 150); // beyond the end: reads end, the position is kept
  EXPECT_EQ(view_next(&v.file), -1);
  EXPECT_EQ(view_tell(&v.file), 150u);
  EXPECT_EQ(view_skip(&v.file, 5), 0u);
  view_seek(&v.file, 3);
  EXPECT_EQ(view_skip(&v.file, 10), 10u);
  EXPECT_EQ(view_next(&v.file), data[13]);
  EXPECT_TRUE(view_holds(&v.file, 99));
  EXPECT_FALSE(view_holds(&v.file, 100));
  EXPECT_EQ(view_tell(&v.file), 14u); // view_holds keeps the position
}

// Without an edit the whole rest is handed out in place, from the buffer.
TEST(View, FastPathHandsOutTheBufferItself) {
  const bytes data = counting(5000);
  viewed v(data);
  view_seek(&v.file, 1000);
  const std::uint8_t *bytes_at = nullptr;
  EXPECT_EQ(view_span(&v.file, 1 << 20, &bytes_at), 4000u);
  EXPECT_EQ(bytes_at, v.file.view.data + 1000);
  EXPECT_EQ(view_span(&v.file, 10, &bytes_at), 0u);
}

// A failed read ends the input; the first read past its end tells the
// reason as the first read of a byte does, errno included.
TEST(View, TheErrnoOfAFailedReadIsReportedAtTheEnd) {
  for (const int reason : {0, EIO}) {
    SCOPED_TRACE(reason);
    viewed v(counting(6));
    view_load(&v.file);
    v.file.view.end_errno = reason;
    v.file.status_code = 0;
    v.file.read_errno = 777;
    std::uint32_t value = 0;
    EXPECT_EQ(read_4(&v.file, &value), 4);
    errno = 0;
    EXPECT_EQ(read_4(&v.file, &value), 2);
    EXPECT_EQ(v.file.status_code, TRUNCATED);
    EXPECT_EQ(v.file.read_errno, reason);
    EXPECT_EQ(errno, reason);
  }
}

// ---------------------------------------------------------------------------
// edits laid over the view: pieces and flips

struct edit_case {
  const char *name;
  std::vector<patch_piece> pieces;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> flips; // position, mask
  bytes expected;                                           // of the input 0..9 as read
};

TEST(View, EditsComposeOverTheBytesAsRead) {
  const bytes data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::uint64_t rest = ~std::uint64_t{0} >> 2;
  const edit_case cases[] = {
      {"none", {}, {}, data},
      {"one flip", {}, {{4, 0x80}}, {0, 1, 2, 3, 0x84, 5, 6, 7, 8, 9}},
      {"flips at both ends", {}, {{0, 1}, {9, 0x10}}, {1, 1, 2, 3, 4, 5, 6, 7, 8, 0x19}},
      {"a byte put in", {{0, 0, 3, 0}, {3, PATCH_LITERAL, 1, 0xCC}, {4, 3, rest, 0}}, {},
       {0, 1, 2, 0xCC, 3, 4, 5, 6, 7, 8, 9}},
      {"a byte left out", {{0, 0, 2, 0}, {2, 3, rest, 0}}, {}, {0, 1, 3, 4, 5, 6, 7, 8, 9}},
      {"a flip on a byte put in and one after",
       {{0, 0, 1, 0}, {1, PATCH_LITERAL, 2, 0xA0}, {3, 1, rest, 0}},
       {{2, 0x01}, {5, 0x40}},
       {0, 0xA0, 0xA1, 1, 2, 0x43, 4, 5, 6, 7, 8, 9}},
  };
  for (const edit_case &c : cases) {
    SCOPED_TRACE(c.name);
    viewed v(data);
    if (!c.pieces.empty()) {
      ASSERT_EQ(patch_init(&v.file), 1);
      auto *pieces = static_cast<patch_piece *>(std::malloc(c.pieces.size() * sizeof(patch_piece)));
      std::memcpy(pieces, c.pieces.data(), c.pieces.size() * sizeof(patch_piece));
      patch_set_pieces(&v.file, pieces, c.pieces.size());
    }
    for (const auto &[pos, mask] : c.flips) {
      patch_flip flip{};
      flip.offset = pos;
      flip.mask = mask;
      ASSERT_EQ(patch_add_flip(&v.file, flip), 1);
    }
    // Byte by byte, and in runs of every length from every start: the same
    // bytes across each edit's boundaries, and short only at the end.
    view_seek(&v.file, 0);
    EXPECT_EQ(all_by_next(&v.file), c.expected);
    for (std::size_t start = 0; start <= c.expected.size(); ++start) {
      for (std::size_t n = 1; n <= c.expected.size() + 2; ++n) {
        view_seek(&v.file, start);
        std::uint8_t buffer[32];
        const std::size_t got = view_read(&v.file, buffer, n);
        const std::size_t want = std::min(n, c.expected.size() - start);
        ASSERT_EQ(got, want) << start << " " << n;
        EXPECT_EQ(bytes(buffer, buffer + got), bytes(c.expected.begin() + static_cast<long>(start),
                                                     c.expected.begin() + static_cast<long>(start + got)));
      }
    }
  }
}

// Cursors of their own over one view: each moves alone, and what each sees
// of an edit made while it lives.  A cursor made after the edit sees it; a
// live one sees it where it has not filled yet (after the edit it knew of,
// with a patch in place), keeps the stretch it holds (the input as read,
// without edits, is one stretch), and sees it from its position on once
// refreshed; the chunk reader's own cursor is refreshed by every edit.
TEST(View, EachReaderHasItsOwnCursorAndWhatALiveOneSeesOfAnEdit) {
  const bytes data = counting(20);
  std::uint8_t flipped[20];
  for (std::size_t i = 0; i < 20; ++i) flipped[i] = data[i];
  flipped[12] ^= 0x04;
  struct sight_case {
    const char *name;
    std::uint64_t early; // a patch with a flip there already in place; 0 for none
    bool refresh;        // cursor_refresh after the edit
    bool sees;           // the live cursor, at 8, sees the flip at 12
  };
  const sight_case cases[] = {
      {"one stretch held, no patch yet", 0, false, false},
      {"one stretch held, refreshed", 0, true, true},
      {"stretch held to the end, patch in place", 3, false, false},
      {"patch in place, refreshed", 3, true, true},
      {"stretch held to an earlier edit, filled again after it", 10, false, true},
  };
  for (const sight_case &c : cases) {
    SCOPED_TRACE(c.name);
    viewed v(data);
    if (c.early != 0) {
      patch_flip early{};
      early.offset = c.early;
      early.mask = 0x01;
      ASSERT_EQ(patch_init(&v.file), 1);
      ASSERT_EQ(patch_add_flip(&v.file, early), 1);
    }
    view_seek(&v.file, 5);
    struct view_cursor live = file_cursor_at(&v.file, 8);
    EXPECT_EQ(cursor_next(&live), data[8]); // fills a stretch from 8
    EXPECT_EQ(view_tell(&v.file), 5u) << "another cursor moves the chunk reader's not at all";
    ASSERT_EQ(v.file.input.patch != nullptr || patch_init(&v.file) == 1, true);
    patch_flip flip{};
    flip.offset = 12;
    flip.mask = 0x04;
    ASSERT_EQ(patch_add_flip(&v.file, flip), 1);
    if (c.refresh) cursor_refresh(&live);
    std::uint8_t got[4];
    ASSERT_EQ(cursor_read(&live, got, 4), 4u);
    EXPECT_EQ(got[3], c.sees ? flipped[12] : data[12]);
    EXPECT_EQ(cursor_tell(&live), 13u);
    // A cursor made now sees every edit, and so does the chunk reader's.
    struct view_cursor fresh = file_cursor_at(&v.file, 12);
    EXPECT_EQ(cursor_next(&fresh), flipped[12]);
    view_seek(&v.file, 12);
    EXPECT_EQ(view_next(&v.file), flipped[12]);
  }
}

// An edit made after bytes were handed out is seen from the next read on,
// and a settle that drops a tentative flip gives the bytes as read back.
TEST(View, EditsTakeEffectAtOnceAndTentativeFlipsCanBeDropped) {
  const bytes data = counting(20);
  viewed v(data);
  EXPECT_EQ(view_next(&v.file), data[0]);
  patch_flip flip{};
  flip.offset = 1;
  flip.mask = 0x02;
  flip.tentative = 1;
  ASSERT_EQ(patch_add_flip(&v.file, flip), 1);
  EXPECT_EQ(view_next(&v.file), data[1] ^ 0x02);
  const std::uint8_t *in_place = nullptr;
  EXPECT_EQ(view_span(&v.file, 100, &in_place), 18u); // in place again after the flip
  EXPECT_EQ(in_place, v.file.view.data + 2);
  patch_settle(&v.file, 0);
  view_seek(&v.file, 1);
  EXPECT_EQ(view_next(&v.file), data[1]);
}

// ---------------------------------------------------------------------------
// the IDAT run as a byte source

// The run: a header before it, the IDAT chunks with these data, and an
// IEND after it; the list holds their lengths in blocks of two.
struct run_fixture {
  bytes file_bytes;
  bytes joined;                    // the data of the run, in order
  std::vector<std::uint64_t> at;   // position of each chunk's data
  std::vector<std::uint32_t> lengths;
  std::vector<IDAT_list> blocks;
  struct IDAT idat;
  explicit run_fixture(const std::vector<bytes> &data) {
    file_bytes = testutil::png_signature;
    for (const bytes &d : data) {
      at.push_back(file_bytes.size() + 8);
      const bytes c = testutil::chunk("IDAT", d);
      file_bytes.insert(file_bytes.end(), c.begin(), c.end());
      joined.insert(joined.end(), d.begin(), d.end());
      lengths.push_back(static_cast<std::uint32_t>(d.size()));
    }
    const bytes end = testutil::chunk("IEND", {});
    file_bytes.insert(file_bytes.end(), end.begin(), end.end());
    blocks.resize((lengths.size() + 1) / 2);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      blocks[b].next = b + 1 < blocks.size() ? &blocks[b + 1] : nullptr;
      blocks[b].length = 2;
      blocks[b].count = static_cast<unsigned int>(std::min<std::size_t>(2, lengths.size() - 2 * b));
      blocks[b].lengths = &lengths[2 * b];
    }
    std::memset(&idat, 0, sizeof idat);
    idat.idat_list_head = &blocks.front();
    idat.idat_list_tail = &blocks.back();
  }
};

TEST(IdatRun, ReadsTheDataOfEveryChunkAcrossTheirBoundaries) {
  const std::vector<std::vector<bytes>> runs = {
      {counting(10)},
      {counting(3), counting(5), counting(7)},
      {bytes{}, counting(4), bytes{}, bytes{}, counting(1)}, // chunks of length 0 give nothing
      {counting(70000), counting(2)},
  };
  for (const auto &data : runs) {
    SCOPED_TRACE(data.size());
    run_fixture f(data);
    for (const std::size_t step : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 20}) {
      viewed v(f.file_bytes);
      view_seek(&v.file, f.at[0]);
      struct idat_run run;
      idat_run_start(&run, v.file.cursor, &f.idat);
      bytes got;
      std::vector<std::uint8_t> buffer(step);
      for (std::size_t n; (n = idat_run_read(&run, buffer.data(), step)) > 0;)
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
      EXPECT_EQ(got, f.joined);
      EXPECT_FALSE(run.failed);
    }
    // Chunk by chunk: each chunk's length and where its data are, and each
    // CRC as stored.
    viewed v(f.file_bytes);
    view_seek(&v.file, f.at[0]);
    struct idat_run run;
    idat_run_start(&run, v.file.cursor, &f.idat);
    for (std::size_t i = 0; i < data.size(); ++i) {
      ASSERT_TRUE(idat_run_chunk(&run)) << i;
      EXPECT_EQ(run.length, f.lengths[i]);
      EXPECT_EQ(run.data_at, f.at[i]);
      EXPECT_EQ(cursor_tell(&run.at), f.at[i]);
      EXPECT_EQ(idat_run_crc(&run), chunk_crc::match);
      EXPECT_EQ(cursor_tell(&run.at), f.at[i]); // the CRC look keeps the position
      EXPECT_EQ(view_tell(&v.file), f.at[0]) << "the run moves no other reader";
    }
    EXPECT_FALSE(idat_run_chunk(&run));
  }
}

TEST(IdatRun, ACutChunkEndsTheSourceAndACrcTellsDamageFromACut) {
  run_fixture f({counting(6), counting(9)});
  struct crc_case {
    const char *name;
    std::size_t keep;          // bytes of the file kept
    std::size_t flip_at;       // a byte whose low bit is flipped; 0 for none
    chunk_crc first, second;
    bool failed;
  };
  const std::size_t second_data = f.at[1];
  const crc_case cases[] = {
      {"whole", f.file_bytes.size(), 0, chunk_crc::match, chunk_crc::match, false},
      {"damaged data", f.file_bytes.size(), second_data + 3, chunk_crc::match, chunk_crc::mismatch, false},
      {"damaged CRC", f.file_bytes.size(), f.at[0] + 6 + 1, chunk_crc::mismatch, chunk_crc::match, false},
      {"cut in the CRC", second_data + 9 + 2, 0, chunk_crc::match, chunk_crc::cut, false},
      {"cut in the data", second_data + 4, 0, chunk_crc::match, chunk_crc::cut, true},
  };
  for (const crc_case &c : cases) {
    SCOPED_TRACE(c.name);
    bytes input(f.file_bytes.begin(), f.file_bytes.begin() + static_cast<long>(c.keep));
    if (c.flip_at != 0) input[c.flip_at] ^= 1;
    viewed v(input);
    view_seek(&v.file, f.at[0]);
    struct idat_run run;
    idat_run_start(&run, v.file.cursor, &f.idat);
    ASSERT_TRUE(idat_run_chunk(&run));
    EXPECT_EQ(idat_run_crc(&run), c.first);
    ASSERT_TRUE(idat_run_chunk(&run));
    EXPECT_EQ(idat_run_crc(&run), c.second);
    view_seek(&v.file, f.at[0]);
    idat_run_start(&run, v.file.cursor, &f.idat);
    std::uint8_t buffer[64];
    const std::size_t got = idat_run_read(&run, buffer, sizeof buffer);
    EXPECT_EQ(run.failed, c.failed);
    EXPECT_EQ(got, c.failed ? 6 + 4 : 15u);
  }
}

// Passing over bytes by the lengths alone ends in the chunk that holds the
// last of them, a chunk's end staying in that chunk, with the view at the
// next byte; reading then goes on from there, and two passes make one.
TEST(IdatRun, SkipEndsInTheChunkWhereTheBytesEnd) {
  run_fixture f({counting(3), bytes{}, counting(4), bytes{}, bytes{}, counting(2)});
  const std::uint64_t total = f.joined.size();
  for (std::uint64_t offset = 0; offset <= total + 1; ++offset) {
    SCOPED_TRACE(offset);
    // The first chunk whose data reach offset bytes of the run.
    std::size_t chunk = 0;
    std::uint64_t before = 0;
    while (chunk + 1 < f.lengths.size() && before + f.lengths[chunk] < offset) before += f.lengths[chunk++];
    const std::uint64_t passed = offset < total ? offset : total;
    for (const std::uint64_t first : {std::uint64_t{0}, offset / 2}) {
      viewed v(f.file_bytes);
      view_seek(&v.file, f.at[0]);
      struct idat_run run;
      idat_run_start(&run, v.file.cursor, &f.idat);
      ASSERT_EQ(idat_run_skip(&run, first), first);
      ASSERT_EQ(idat_run_skip(&run, offset - first), passed - first);
      EXPECT_EQ(run.index + 2 * static_cast<std::size_t>(run.list - f.blocks.data()), chunk);
      EXPECT_EQ(run.length - run.left, passed - before);
      EXPECT_EQ(cursor_tell(&run.at), f.at[chunk] + (passed - before));
      EXPECT_EQ(view_tell(&v.file), f.at[0]) << "the run moves no other reader";
      std::uint8_t buffer[16];
      const std::size_t got = idat_run_read(&run, buffer, sizeof buffer);
      EXPECT_EQ(bytes(buffer, buffer + got), bytes(f.joined.begin() + static_cast<long>(passed), f.joined.end()));
      EXPECT_FALSE(run.failed);
    }
  }
}

// What lies after the current chunk, by the lengths alone, before the
// first chunk, at each chunk and across the blocks of the list; the run
// and the view stay where they are.
TEST(IdatRun, TheChunksAfterTheCurrentOne) {
  run_fixture f({counting(5), bytes{}, counting(7), counting(1), bytes{}});
  viewed v(f.file_bytes);
  view_seek(&v.file, f.at[0]);
  struct idat_run run;
  idat_run_start(&run, v.file.cursor, &f.idat);
  const std::uint64_t total = f.joined.size();
  for (std::size_t i = 0; i <= f.lengths.size(); ++i) {
    SCOPED_TRACE(i);
    // Before the first entry i is 0 with nothing entered; then chunk i - 1.
    if (i > 0) {
      ASSERT_TRUE(idat_run_chunk(&run));
    }
    std::uint64_t after = 0;
    for (std::size_t k = i; k < f.lengths.size(); ++k) after += f.lengths[k];
    const struct idat_run kept = run;
    const std::uint64_t here = cursor_tell(&run.at);
    EXPECT_EQ(idat_run_last(&run), i == f.lengths.size());
    EXPECT_EQ(idat_run_next_length(&run), i < f.lengths.size() ? f.lengths[i] : 0u);
    EXPECT_EQ(idat_run_after(&run, ~std::uint64_t{0}), after);
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{6}, total})
      EXPECT_EQ(idat_run_after(&run, limit), std::min(after, limit)) << limit;
    EXPECT_TRUE(kept.list == run.list && kept.index == run.index && kept.started == run.started &&
                kept.left == run.left && kept.data_at == run.data_at);
    EXPECT_EQ(cursor_tell(&run.at), here);
  }
  EXPECT_FALSE(idat_run_chunk(&run));
  // A block after the tail, left by an earlier file, is not the run's.
  f.idat.idat_list_tail = &f.blocks[1];
  idat_run_start(&run, v.file.cursor, &f.idat);
  EXPECT_EQ(idat_run_after(&run, ~std::uint64_t{0}), 5u + 7u + 1u);
  EXPECT_EQ(idat_run_skip(&run, 100), 5u + 7u + 1u);
  EXPECT_EQ(run.index, 1u);
  EXPECT_TRUE(idat_run_last(&run));
  EXPECT_EQ(idat_run_next_length(&run), 0u);
  // A stretch has no chunk after its own.
  struct idat_run stretch;
  idat_run_stretch(&stretch, v.file.cursor, 4);
  EXPECT_TRUE(idat_run_last(&stretch));
  EXPECT_EQ(idat_run_after(&stretch, 100), 0u);
}

// A single chunk's stream is a run of one stretch.
TEST(IdatRun, AStretchIsARunOfOne) {
  const bytes data = counting(30);
  viewed v(data);
  view_seek(&v.file, 5);
  struct idat_run run;
  idat_run_stretch(&run, v.file.cursor, 20);
  std::uint8_t buffer[64];
  EXPECT_EQ(idat_run_read(&run, buffer, sizeof buffer), 20u);
  EXPECT_EQ(bytes(buffer, buffer + 20), bytes(data.begin() + 5, data.begin() + 25));
  EXPECT_FALSE(idat_run_chunk(&run));
  EXPECT_FALSE(run.failed);
}


// ---------------------------------------------------------------------------
// the CRC of chunk data

// The folded CRC against zlib's crc32 at every length to 300 and beyond,
// from every alignment to 16, from the register of a fresh chunk and from
// one in mid-chunk.
TEST(ChunkCrc, TheFoldedCrcIsZlibsAtEveryLengthAndAlignment) {
  bytes data(70000 + 16);
  std::uint32_t seed = 1;
  for (std::uint8_t &b : data) {
    seed = seed * 1103515245U + 12345U;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const std::size_t n : {std::size_t{1023}, std::size_t{4096}, std::size_t{65536 + 7}, std::size_t{70000}}) lengths.push_back(n);
  for (const std::uint32_t start : {0xFFFFFFFFU, 0x12345678U}) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      for (const std::size_t n : lengths) {
        const std::uint32_t want =
            static_cast<std::uint32_t>(crc32_z(start ^ 0xFFFFFFFFUL, data.data() + offset, n)) ^ 0xFFFFFFFFU;
        ASSERT_EQ(crc_many_with(start, data.data() + offset, n, true), want) << n << " from " << offset;
        ASSERT_EQ(crc_many_with(start, data.data() + offset, n, false), want) << n << " from " << offset;
        ASSERT_EQ(crc_many(start, data.data() + offset, n), want) << n << " from " << offset;
      }
    }
  }
}

} // namespace
