#include "stream/zstream.h"

#include "base/support.h"
#include "input/byteio.h"
#include "input/idatrun.h"
#include "input/view.h"
#include "report/diagnostics.h"
#include "report/findings.h"
#include "report/summary.h"
#include "stream/idat.h"
#include "zlib/zcheck.h"
#include "zlib/zprofile.h"
#include "zlib/inflate.h"
#include "zlib/zscan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace {

std::uint64_t chunk_offset(const struct chunk *chunk) {
  return chunk->chunk_data_pos >= 8 ? chunk->chunk_data_pos - 8 : NO_OFFSET;
}

// Walks the chunk data from its start; remaining counts the bytes still in
// the chunk, offset the position of the next byte.
struct text_walk {
  struct view_cursor at;
  std::uint32_t remaining;
  std::uint32_t offset;

  // The chunk's bytes were read once already, CRC and all: they are in
  // the view, and -1 (past its end) ends a walk as a missing 0 byte would.
  int next() {
    --remaining;
    ++offset;
    return cursor_next(&at);
  }
};

// Reads up to and including a 0 byte while at least limit bytes remain;
// 0 when the limit is reached first.
int skip_to_nul(text_walk &w, std::uint32_t limit) {
  while (w.remaining >= limit) {
    const int ch = w.next();
    if (ch == 0) return 1;
    if (ch < 0) return 0;
  }
  return 0;
}

} // namespace

std::int64_t text_stream_start(struct file *file, std::uint64_t at, std::uint32_t type, std::uint32_t length) {
  text_walk w{file_cursor_at(file, at), length, 0};
  if (type == png_iTXt) {
    if (!skip_to_nul(w, 5)) return TEXT_NO_STREAM; // keyword; at least 4 bytes follow its 0
    if (w.next() == 0) return TEXT_UNCOMPRESSED;
    (void)w.next(); // compression method
    // The language tag and the translated keyword.
    return skip_to_nul(w, 9) && skip_to_nul(w, 8) ? w.offset : TEXT_NO_STREAM;
  }
  // Keyword or profile name, its 0 byte, the compression method, and at
  // least 7 bytes for a stream (two header bytes, an empty block, Adler-32).
  if (!skip_to_nul(w, 9)) return TEXT_NO_STREAM;
  (void)w.next();
  return w.offset;
}

namespace {

// The compressed bytes the check works on: the chunk's data, or the whole
// IDAT run as its length list holds it.
std::uint64_t stream_bytes(struct file *file) {
  if (file->idat == nullptr) return file->chunk->chunk_length;
  struct idat_run run;
  idat_run_start(&run, file_cursor_at(file, file->chunk->chunk_data_pos), file->idat);
  return idat_run_after(&run, ~std::uint64_t{0});
}

// The stream ended before the end of its bytes: the IDAT list is cut to
// end with it, or the chunk's length shortened to it.
void cut_at_end(struct file *file, const zlib_outcome &r) {
  struct chunk *chunk = file->chunk;
  if (file->idat == nullptr) {
    if (r.extra != 0) type_message(file, chunk->chunk_type, "extra compressed data");
    chunk->chunk_length -= r.extra;
    return;
  }
  struct IDAT *idat = file->idat;
  struct idat_run run;
  idat_run_start(&run, file_cursor_at(file, chunk->chunk_data_pos), idat);
  for (std::uint32_t piece = 0; piece <= r.end_piece; ++piece)
    if (!idat_run_chunk(&run)) invariant_failed("the run holds the chunk where its stream ends");
  // Bytes after the end in its chunk, or any later chunk holding data.
  if (r.extra != 0)
    type_message(file, chunk->chunk_type, "extra compressed data");
  else if (file->global->options.errors && idat_run_after(&run, 1) != 0)
    type_message(file, chunk->chunk_type, "extra compressed data");
  struct idat_run at = run;
  idat_run_end_here(&at, run.length - r.extra);
  if (run.lead == 0) idat->idat_list_tail = run.list;
}

// What a usable stream's check found and the output will carry: a window
// changed in its header, check bits made right, bytes after its end cut.
void note_repairs(struct file *file, const zlib_outcome &r, std::uint64_t before) {
  struct chunk *chunk = file->chunk;
  const std::uint32_t type = chunk->chunk_type;
  if (r.ok_bits > r.file_bits) {
    // Too far back: the summary line tells, and --errors leaves it out.
    findings_problem(file, PROBLEM_WINDOW_RAISED, type, chunk_offset(chunk), static_cast<std::uint32_t>(r.file_bits),
                     static_cast<std::uint64_t>(r.ok_bits));
  } else if (r.ok_bits < r.file_bits) {
    note_problem(file, problem_of(PROBLEM_WINDOW_LOWERED, type, chunk_offset(chunk),
                                  static_cast<std::uint32_t>(r.file_bits), static_cast<std::uint64_t>(r.ok_bits)));
  }
  if (r.cksum) findings_problem(file, PROBLEM_CHECK_BITS, type, chunk_offset(chunk));
  const std::uint64_t after = stream_bytes(file);
  if (after < before) findings_problem(file, PROBLEM_EXTRA_DATA, type, chunk_offset(chunk), 0, before - after);
}

// With --correct, the chunk's data become the name and method bytes as
// they are and the profile compressed again; the chunk is kept.  Without,
// the hint names the option.  Whether the chunk is kept.
bool complete_profile(struct file *file, struct chunk *chunk, std::uint32_t start) {
  std::uint32_t size = 0;
  // The cut stream's bytes, read once more from the view.
  const std::uint32_t count = chunk->chunk_length - start;
  std::uint8_t *in = static_cast<std::uint8_t *>(std::malloc(count));
  std::uint8_t *profile = nullptr;
  if (in != nullptr) {
    if (view_read_at(file, chunk->chunk_data_pos + start, in, count) == count) profile = zlib_whole_profile(in, count, &size);
  }
  std::free(in);
  if (profile == nullptr) return false;
  if (!file->global->options.correct) {
    std::free(profile);
    findings_hint(file, HINT_PROFILE);
    report_hint(file);
    return false;
  }
  // The chunk's data as they are (name, method, the cut stream), then room
  // for the stream made again.
  const std::uint32_t length = chunk->chunk_length;
  const uLong room = compressBound(size) + 64;
  std::uint8_t *data = static_cast<std::uint8_t *>(std::malloc(length));
  std::uint8_t *body = static_cast<std::uint8_t *>(std::malloc(start + room));
  bool ok = data != nullptr && body != nullptr && start + room <= PNG_MAX_LENGTH;
  if (ok) {
    ok = view_read_at(file, chunk->chunk_data_pos, data, length) == length;
  }
  std::uint32_t packed = 0;
  if (ok) {
    std::memcpy(body, data, start);
    packed = zlib_compress_again(profile, size, data + start, length - start, body + start, static_cast<std::uint32_t>(room));
    ok = packed > 0;
  }
  std::free(profile);
  std::free(data);
  if (!ok) {
    std::free(body);
    return false;
  }
  std::free(chunk->body);
  chunk->body = body;
  chunk->chunk_length = start + packed;
  problem completed = problem_of(PROBLEM_STREAM_COMPLETED, chunk->chunk_type, chunk_offset(chunk), 0, size);
  completed.proof = PROOF_SIZE;
  note_problem(file, completed);
  return true;
}

} // namespace

int check_stream(struct file *file, std::uint32_t offset) {
  struct chunk *chunk = file->chunk;
  const std::uint64_t before = stream_bytes(file);
  zlib_source source{};
  const struct view_cursor at = file_cursor_at(file, chunk->chunk_data_pos + offset);
  if (file->idat == nullptr) {
    if (offset >= chunk->chunk_length) {
      (void)fail_invariant(file, "offset < chunk->chunk_length");
      return 0;
    }
    idat_run_stretch(&source.run, at, chunk->chunk_length - offset);
    source.pieces = false;
  } else {
    if (offset != 0) {
      (void)fail_invariant(file, "offset == 0");
      return 0;
    }
    idat_run_start(&source.run, at, file->idat);
    source.pieces = true;
  }
  zlib_check_options options{};
  options.optimize = file->global->options.optimize_zlib != 0;
  options.predict = stream_prediction(file->global);
  options.decoder = options.predict ? stream_decoder(file->global) : nullptr;
  options.known = file->idat != nullptr ? &file->idat_pass : nullptr;
  const zlib_outcome r = zlib_check(source, options);
  file->global->predicted_passes += r.predicted;
  // A check that lost its way in the input, or whose invariant broke,
  // changes nothing and says nothing more: the ERR line tells why it ended.
  if (r.lost) {
    if (errno != 0) file->read_errno = errno;
    (void)reread_failed(file);
  }
  if (r.broken != nullptr) (void)fail_invariant(file, r.broken);
  if (file->stopped != stop_code::none) return 0;

  // The messages in the order the check met what they tell.
  if (r.ok_bits < 16) {
    cut_at_end(file, r);
    chunk->uncompressed = r.uncompressed;
    chunk->compressed = r.compressed;
    if (r.rewrite) {
      // The header of a run with lead bytes follows those of its first chunk.
      chunk->rewrite_offset = offset + (file->idat != nullptr ? file->idat->lead : 0);
      chunk->rewrite_length = 2;
      chunk->rewrite_buffer[0] = r.header_out[0];
      chunk->rewrite_buffer[1] = r.header_out[1];
    } else {
      chunk->rewrite_offset = 0;
      chunk->rewrite_length = 0;
    }
  }
  if (r.check_noted) type_message(file, chunk->chunk_type, "zlib checkum");
  if (r.too_far_back) file->status_code |= TOO_FAR_BACK;
  summary_error(file, chunk->chunk_type, r);
  if (r.usable) note_repairs(file, r, before);
  summary_stream(file, chunk->chunk_type, chunk->chunk_data_pos, file->idat != nullptr, r);
  return r.usable ? 1 : 0;
}

int process_text_stream(struct file *file) {
  struct chunk *chunk = file->chunk;
  if (chunk == nullptr || file->idat != nullptr) {
    (void)fail_invariant(file, "chunk != NULL && file->idat == NULL");
    return 0;
  }
  const std::uint32_t type = chunk->chunk_type;
  const std::int64_t start = text_stream_start(file, chunk->chunk_data_pos, type, chunk->chunk_length);
  if (start == TEXT_UNCOMPRESSED) return 1; // nothing to inflate
  if (start >= 0) {
    if (check_stream(file, static_cast<std::uint32_t>(start))) return 1;
    if (file->stopped != stop_code::none) return 0;
    if (type == png_iCCP && complete_profile(file, chunk, static_cast<std::uint32_t>(start))) return 1;
    findings_problem(file, PROBLEM_BAD_STREAM, type, chunk_offset(chunk));
    return 0;
  }
  // An iTXt too short for its fields is an invalid chunk; a zTXt or iCCP
  // one is only too short for a stream: the finding's line says which.
  note_problem(file, problem_of(PROBLEM_BAD_LAYOUT, type, chunk_offset(chunk)));
  return 0;
}

struct inflate_state *stream_decoder(struct global *global) {
  if (global->decoder == nullptr) global->decoder = inflate_state_new();
  return global->decoder;
}
