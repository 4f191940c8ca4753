#include "stream/frames.h"

#include "base/support.h"
#include "input/byteio.h"
#include "input/idatrun.h"
#include "input/patch.h"
#include "input/view.h"
#include "report/diagnostics.h"
#include "report/findings.h"
#include "stream/correct.h"
#include "stream/idat.h"
#include "zlib/inflate.h"
#include "stream/zstream.h"
#include "zlib/zscan.h"

#include <bit>
#include <cinttypes>
#include <cstdio>

namespace {

// Up to n bytes of the chunk whose header was read last, from its data's
// start.
std::size_t read_fields(struct file *file, std::uint8_t *bytes, std::size_t n) {
  if (n > file->input.length) n = file->input.length;
  return view_read_at(file, file->input.data_pos, bytes, n);
}

// A fault of the animation, found in the chunk of type at offset: a
// problem of the file and its -e message.  once: reported for the first
// such fault of the file only (what follows a broken structure says
// nothing new).
void fault(struct file *file, std::uint32_t type, std::uint64_t offset, animation_fault what, std::uint64_t a,
           std::uint64_t b, bool once, const char *text) {
  const std::uint32_t bit = std::uint32_t{1} << what;
  if (once && (file->animation.anim_reported & bit) != 0) return;
  file->animation.anim_reported |= bit;
  file->status_code |= STREAM_ERROR;
  note_problem(file, animation_problem(type, offset, what, file->animation.frame_number, a, b), text);
}

// With --correct, whether the sequence number of the fcTL or fdAT chunk
// whose header is at `at` is proven to be `expected` by its neighbours:
// those before it ran on to expected - 1 (the caller knows), and the chunk
// after it is an fcTL or fdAT that carries expected + 1.  A single number
// out of a consecutive run is damage; a decoder would end the animation
// there.
bool sequence_proven(struct file *file, std::uint64_t at, std::uint32_t expected) {
  if (!file->global->options.correct || !file->animation.anim_sequence_ok) return false;
  struct view_cursor c = file_cursor_at(file, at);
  std::uint8_t h[12];
  bool proven = false;
  if (cursor_read(&c, h, 8) == 8) {
    cursor_seek(&c, at + 12 + load_be32(h));
    if (cursor_read(&c, h, 12) == 12) {
      const std::uint32_t length = load_be32(h), type = load_be32(h + 4);
      proven = ((type == png_fcTL && length == 26) || (type == png_fdAT && length >= 4)) &&
               load_be32(h + 8) == expected + 1;
    }
  }
  return proven;
}

// The sequence number of the chunk at `at` put right: the bytes that
// differ are laid over the input, as a correction's flipped bits are, so
// that the chunk is handed on (and written, with its CRC computed afresh)
// with the number its neighbours prove.  False when memory runs out.
bool restore_sequence(struct file *file, std::uint64_t at, std::uint32_t found, std::uint32_t expected) {
  if (file->input.patch == nullptr && !patch_init(file)) return false;
  for (int i = 0; i < 4; ++i) {
    const int shift = 24 - 8 * i;
    const std::uint8_t mask = static_cast<std::uint8_t>(((found ^ expected) >> shift) & 0xFF);
    if (mask == 0) continue;
    patch_flip flip{};
    flip.offset = at + 8 + static_cast<std::uint64_t>(i);
    flip.mask = mask;
    flip.tentative = 0;
    flip.bit = static_cast<std::uint8_t>(std::countr_zero(mask));
    flip.index = static_cast<std::uint32_t>(i);
    if (!patch_add_flip(file, flip)) return false;
  }
  return true;
}

// Sequence numbers run from 0 over fcTL and fdAT in file order; after the
// first that does not, none is looked at, unless its neighbours prove the
// right one and --correct restores it.  The number the chunk carries from
// now on.
std::uint32_t sequence(struct file *file, std::uint32_t type, std::uint64_t at, std::uint32_t found) {
  if (!file->animation.anim_sequence_ok) return found;
  const std::uint32_t expected = file->animation.anim_sequence;
  if (found == expected) {
    ++file->animation.anim_sequence;
    return found;
  }
  char text[128];
  if (sequence_proven(file, at, expected) && restore_sequence(file, at, found, expected)) {
    std::snprintf(text, sizeof text,
                  "sequence number %" PRIu32 " restored to %" PRIu32 ", proven by the sequence numbers around it",
                  found, expected);
    const int before = file->findings != nullptr ? file->findings->count : 0;
    fault(file, type, at, ANIM_SEQUENCE, found, expected, false, text);
    if (file->findings != nullptr && file->findings->count > before) file->findings->problems[before].restored = 1;
    ++file->animation.anim_sequence;
    return expected;
  }
  std::snprintf(text, sizeof text, "sequence number %" PRIu32 ", %" PRIu32 " expected", found, file->animation.anim_sequence);
  fault(file, type, at, ANIM_SEQUENCE, found, file->animation.anim_sequence, false, text);
  file->animation.anim_sequence_ok = false;
  return found;
}

void no_data(struct file *file, std::uint32_t type, std::uint64_t at) {
  if (file->animation.frame_state != FRAME_PENDING && file->animation.frame_state != FRAME_UNCHECKED) return;
  char text[64];
  std::snprintf(text, sizeof text, "frame %" PRIu32 " has no fdAT", file->animation.frame_number);
  fault(file, type, at, ANIM_FRAME_NO_DATA, 0, 0, true, text);
}

void note_fcTL(struct file *file, std::uint64_t at) {
  ++file->animation.anim_fctl_count;
  if (file->salvage.idat_seen) {
    ++file->animation.frames_after_idat;
    no_data(file, png_fcTL, at);
  } else {
    ++file->animation.frames_before_idat;
  }
  file->animation.frame_number = file->animation.anim_fctl_count - 1;
  std::uint8_t f[26];
  const std::size_t got = read_fields(file, f, sizeof f);
  char text[128];
  if (file->input.length != 26) {
    std::snprintf(text, sizeof text, "wrong length %" PRIu32 ", 26 expected", file->input.length);
    fault(file, png_fcTL, at, ANIM_FCTL_LENGTH, file->input.length, 26, true, text);
  }
  if (got >= 4) sequence(file, png_fcTL, at, load_be32(f));
  if (!file->salvage.idat_seen && file->animation.frames_before_idat > 1)
    fault(file, png_fcTL, at, ANIM_FCTL_BEFORE_IDAT, 0, 0, true, "a second fcTL before the image data");

  std::uint8_t state = FRAME_UNCHECKED;
  if (got == 26 && file->input.length == 26) {
    const std::uint32_t w = load_be32(f + 4), h = load_be32(f + 8), x = load_be32(f + 12), y = load_be32(f + 16);
    const bool before = !file->salvage.idat_seen;
    const bool inside = w != 0 && h != 0 && std::uint64_t{x} + w <= file->input.width && std::uint64_t{y} + h <= file->input.height &&
                        (!before || (x == 0 && y == 0 && w == file->input.width && h == file->input.height));
    if (!inside) {
      std::snprintf(text, sizeof text, "frame %" PRIu32 " of %" PRIu32 "x%" PRIu32 " at %" PRIu32 ",%" PRIu32 " %s",
                    file->animation.frame_number, w, h, x, y, before ? "is not the image" : "outside the image");
      fault(file, png_fcTL, at, ANIM_FRAME_REGION, (std::uint64_t{w} << 32) | h, (std::uint64_t{x} << 32) | y, true,
            text);
    }
    if (f[24] > 2) {
      std::snprintf(text, sizeof text, "frame %" PRIu32 ": dispose op %d", file->animation.frame_number, f[24]);
      fault(file, png_fcTL, at, ANIM_DISPOSE, f[24], 0, true, text);
    }
    if (f[25] > 1) {
      std::snprintf(text, sizeof text, "frame %" PRIu32 ": blend op %d", file->animation.frame_number, f[25]);
      fault(file, png_fcTL, at, ANIM_BLEND, f[25], 0, true, text);
    }
    // The delay (bytes 20 to 23) is any value: a denominator of 0 means 100.
    if (inside) {
      state = FRAME_PENDING;
      file->animation.frame_width = w;
      file->animation.frame_height = h;
    }
  }
  file->animation.frame_state = file->salvage.idat_seen ? state : static_cast<std::uint8_t>(FRAME_NONE);
}

void note_fdAT(struct file *file, std::uint64_t at) {
  if (file->input.length < 4) {
    char text[64];
    std::snprintf(text, sizeof text, "length %" PRIu32 " too short for a sequence number", file->input.length);
    fault(file, png_fdAT, at, ANIM_FDAT_SHORT, file->input.length, 4, true, text);
    return;
  }
  std::uint8_t f[4];
  if (read_fields(file, f, 4) != 4) return;
  file->animation.frame_sequence = sequence(file, png_fdAT, at, load_be32(f));
  if (!file->salvage.idat_seen || file->animation.frame_state == FRAME_NONE)
    fault(file, png_fdAT, at, ANIM_FDAT_NO_FCTL, 0, 0, true, "frame data without an fcTL of its own");
  else if (file->animation.frame_state == FRAME_UNCHECKED) {
    // The first fdAT of a frame whose fcTL gives nothing to check it
    // against: the frame is counted once as read without a check.
    file->animation.frame_state = FRAME_DATA_UNCHECKED;
    if (file->findings != nullptr && file->animation.animation_problem >= 0 &&
        file->animation.animation_problem < file->findings->count)
      ++file->findings->problems[file->animation.animation_problem].count;
  }
}

void note_end(struct file *file, std::uint64_t at) {
  if (!file->animation.animation_seen) return;
  no_data(file, png_IEND, at);
  file->animation.frame_state = FRAME_NONE;
  if (file->animation.animation_frames != 0 && file->animation.anim_fctl_count != file->animation.animation_frames) {
    char text[96];
    std::snprintf(text, sizeof text, "%" PRIu32 " frames declared, %" PRIu32 " fcTL chunks", file->animation.animation_frames,
                  file->animation.anim_fctl_count);
    fault(file, png_acTL, file->animation.anim_actl_offset, ANIM_ACTL_FRAMES, file->animation.animation_frames, file->animation.anim_fctl_count,
          true, text);
  }
}

// The rows of a frame of width by height pixels with the image's bit depth,
// colour type and interlace method: the bytes of each pass's rows, filter
// bytes included, and the number of rows.  Passes without pixels are left
// out, as they carry no filter bytes.
struct frame_rows {
  int passes;
  std::uint64_t row_bytes[7];
  std::uint64_t rows[7];
};

frame_rows rows_of(const struct file *file, std::uint32_t width, std::uint32_t height) {
  static constexpr unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint64_t bpp = std::uint64_t{file->input.bit_depth} * channels[file->input.color_type < 7 ? file->input.color_type : 1];
  frame_rows r{};
  auto add = [&](std::uint64_t columns, std::uint64_t rows) {
    if (columns == 0 || rows == 0) return;
    r.row_bytes[r.passes] = (columns * bpp + 7) / 8 + 1;
    r.rows[r.passes] = rows;
    ++r.passes;
  };
  if (file->input.interlace_method == 0) {
    add(width, height);
  } else {
    static constexpr unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
      const std::uint64_t columns = width > x0[p] ? (std::uint64_t{width} - x0[p] + dx[p] - 1) / dx[p] : 0;
      const std::uint64_t rows = height > y0[p] ? (std::uint64_t{height} - y0[p] + dy[p] - 1) / dy[p] : 0;
      add(columns, rows);
    }
  }
  return r;
}

// The bytes of the rows, held at the largest 64-bit value beyond it.
std::uint64_t total_of(const frame_rows &r) {
  std::uint64_t total = 0;
  for (int p = 0; p < r.passes; ++p) {
    if (r.rows[p] > (~std::uint64_t{0} - total) / r.row_bytes[p]) return ~std::uint64_t{0};
    total += r.rows[p] * r.row_bytes[p];
  }
  return total;
}

// The inflated frame as it goes by: its size, and the first row whose
// filter type is above 4.
struct row_walk {
  frame_rows rows;
  int pass;
  std::uint64_t row;    // in the pass
  std::uint64_t at;     // bytes of the row taken
  std::uint64_t index;  // rows before this one, over every pass
  std::uint64_t total;  // bytes inflated
  bool bad;
  std::uint64_t bad_row;
  std::uint8_t bad_type;
};

void walk_rows(void *context, const std::uint8_t *bytes, std::size_t n) {
  row_walk *w = static_cast<row_walk *>(context);
  w->total += n;
  while (n > 0 && w->pass < w->rows.passes) {
    if (w->at == 0 && *bytes > 4 && !w->bad) {
      w->bad = true;
      w->bad_row = w->index;
      w->bad_type = *bytes;
    }
    const std::uint64_t left = w->rows.row_bytes[w->pass] - w->at;
    const std::size_t take = left < n ? static_cast<std::size_t>(left) : n;
    w->at += take;
    bytes += take;
    n -= take;
    if (w->at == w->rows.row_bytes[w->pass]) {
      w->at = 0;
      ++w->index;
      if (++w->row == w->rows.rows[w->pass]) {
        w->row = 0;
        ++w->pass;
      }
    }
  }
}

// Whether the frame's stream, its run complete and read with the
// corrections laid over it, inflates to its end with a matching check
// value, to exactly the frame's rows with valid filter types: the proof of
// --correct's flipped bits in its chunks.  It reads with a cursor of its
// own.
bool frame_proven(struct file *file, void *) {
  struct inflate_state *state = stream_decoder(file->global);
  if (state == nullptr) return false;
  row_walk walk{};
  walk.rows = rows_of(file, file->animation.frame_width, file->animation.frame_height);
  struct idat_run src;
  idat_run_start(&src, file_cursor_at(file, file->chunk->chunk_data_pos), file->idat);
  const inflate_sink sink{walk_rows, nullptr, &walk, 0};
  const inflate_decoded d = inflate_decode(state, {idat_run_read, &src}, sink);
  return d.stop == inflate_stop::end && !src.failed && !walk.bad && walk.total == total_of(walk.rows);
}

// The frame's stream, whose run is complete: checked as the image data is,
// and its rows matched with the frame's.  The run is then delivered with
// what the check repaired, or as it was read when the stream is unusable.
int check_run(struct file *file) {
  struct chunk *chunk = file->chunk;
  const std::uint64_t at = chunk->chunk_data_pos - 8;
  const bool checkable = file->animation.frame_state == FRAME_RUN;
  file->animation.frame_state = FRAME_NONE;
  // The corrections of its chunks first, judged by the frame's stream.
  if (file->input.patch != nullptr) correct_frame_run(file, checkable ? frame_proven : nullptr, nullptr);
  setpos(file);
  char text[128];
  if (!check_stream(file, 0)) {
    if (file->stopped != stop_code::none) return 0; // a re-read failed
    chunk->rewrite_length = 0;
    chunk->rewrite_offset = 0;
    std::snprintf(text, sizeof text, "frame %" PRIu32 ": unusable zlib stream", file->animation.frame_number);
    fault(file, png_fdAT, at, ANIM_FRAME_STREAM, 0, 0, false, text);
  } else if (checkable) {
    row_walk walk{};
    walk.rows = rows_of(file, file->animation.frame_width, file->animation.frame_height);
    std::uint64_t inflated = chunk->uncompressed;
    if (struct inflate_state *state = stream_decoder(file->global); state != nullptr) {
      struct idat_run src;
      idat_run_start(&src, file_cursor_at(file, chunk->chunk_data_pos), file->idat);
      const inflate_sink sink{walk_rows, nullptr, &walk, 0};
      const inflate_decoded d = inflate_decode(state, {idat_run_read, &src}, sink);
      if (d.stop == inflate_stop::end) inflated = walk.total;
      else walk.bad = false; // the decode did not see the rows
    }
    const std::uint64_t expected = total_of(walk.rows);
    if (inflated != expected) {
      std::snprintf(text, sizeof text, "frame %" PRIu32 ": %" PRIu64 " bytes of image data, %" PRIu64 " expected",
                    file->animation.frame_number, inflated, expected);
      fault(file, png_fdAT, at, ANIM_FRAME_SIZE, inflated, expected, false, text);
    }
    if (walk.bad) {
      std::snprintf(text, sizeof text, "frame %" PRIu32 ": filter type %d in row %" PRIu64, file->animation.frame_number,
                    walk.bad_type, walk.bad_row);
      fault(file, png_fdAT, at, ANIM_FRAME_FILTER, walk.bad_row, walk.bad_type, false, text);
    }
  }
  if (IDAT_deliver(file) != stop_code::none) return 0;
  return 1;
}

} // namespace

void frames_init(struct file *file) {
  file->animation.animation_seen = 0;
  file->animation.animation_frames = 0;
  file->animation.frames_before_idat = 0;
  file->animation.frames_after_idat = 0;
  file->animation.animation_problem = -1;
  file->animation.anim_sequence = 0;
  file->animation.anim_sequence_ok = true;
  file->animation.anim_fctl_count = 0;
  file->animation.frame_number = 0;
  file->animation.frame_width = 0;
  file->animation.frame_height = 0;
  file->animation.frame_sequence = 0;
  file->animation.frame_state = FRAME_NONE;
  file->animation.anim_reported = 0;
  file->animation.anim_actl_offset = NO_OFFSET;
}

void frames_note(struct file *file, std::uint32_t type) {
  const std::uint64_t at = chunk_read_offset(file);
  if (type == png_acTL) {
    if (file->animation.animation_seen) return; // a second one is not looked at
    if (file->salvage.idat_seen) {
      // Decoders take the file for a still image.
      fault(file, png_acTL, at, ANIM_ACTL_AFTER_IDAT, 0, 0, true, "after the image data: the animation is not shown");
      return;
    }
    if (file->input.length != 8) {
      char text[64];
      std::snprintf(text, sizeof text, "wrong length %" PRIu32 ", 8 expected", file->input.length);
      fault(file, png_acTL, at, ANIM_ACTL_LENGTH, file->input.length, 8, true, text);
    }
    std::uint8_t frames[4];
    if (read_fields(file, frames, 4) != 4) return;
    file->animation.animation_seen = 1;
    file->animation.animation_frames = load_be32(frames);
    file->animation.anim_actl_offset = at;
    const int before = file->findings != nullptr ? file->findings->count : 0;
    findings_problem(file, PROBLEM_ANIMATION, png_acTL, at, file->animation.animation_frames, 0);
    if (file->findings != nullptr && file->findings->count > before) file->animation.animation_problem = before;
    if (file->animation.animation_frames == 0)
      fault(file, png_acTL, at, ANIM_ACTL_FRAMES, 0, file->animation.anim_fctl_count, true, "0 frames declared");
    return;
  }
  if (type == png_IEND) {
    note_end(file, at);
    return;
  }
  if (!file->animation.animation_seen) return;
  if (type == png_fcTL) note_fcTL(file, at);
  if (type == png_fdAT) note_fdAT(file, at);
}

void frames_removed(struct file *file, std::uint32_t type) {
  // anim_actl_offset is set by the first acTL noted, kept or removed.
  if (type != png_acTL || file->animation.animation_seen || file->salvage.idat_seen || file->animation.anim_actl_offset != NO_OFFSET) return;
  std::uint8_t frames[4];
  if (read_fields(file, frames, 4) != 4) return;
  const std::uint64_t at = chunk_read_offset(file);
  file->animation.anim_actl_offset = at;
  const std::uint32_t n = load_be32(frames);
  const int before = file->findings != nullptr ? file->findings->count : 0;
  findings_problem(file, PROBLEM_ANIMATION, png_acTL, at, n, 0);
  if (file->findings != nullptr && file->findings->count > before) file->findings->problems[before].byte2 = 1;
  char text[64];
  std::snprintf(text, sizeof text, "animation of %" PRIu32 " %s removed", n, n == 1 ? "frame" : "frames");
  type_message(file, png_acTL, text);
}

bool frames_run_starts(struct file *file) {
  if (file->idat != nullptr || file->input.type != png_fdAT || file->input.length < 4) return false;
  if (!file->animation.animation_seen || !file->salvage.idat_seen || file->animation.frame_state != FRAME_PENDING) return false;
  file->animation.frame_state = FRAME_RUN;
  return true;
}

int process_fdAT(struct file *file) {
  if (IDAT_record_length(file) != stop_code::none) return 0;
  // The next chunk continues the frame when it is an fdAT whose sequence
  // number follows this one's.
  if (file->input.type == png_fdAT && file->input.length >= 4) {
    std::uint8_t next[4];
    if (read_fields(file, next, 4) == 4 &&
        (load_be32(next) == file->animation.frame_sequence + 1 ||
         sequence_proven(file, chunk_read_offset(file), file->animation.frame_sequence + 1)))
      return 0;
  }
  return check_run(file);
}

int frames_close_run(struct file *file) { return check_run(file); }
