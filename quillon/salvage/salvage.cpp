#include "salvage/salvage.h"

#include "salvage/rebuild.h"
#include "stream/correct.h"

#include "input/view.h"

#include "input/byteio.h"
#include "report/diagnostics.h"
#include "input/patch.h"
#include "decode/harness.h"
#include "report/verdict.h"
#include "zlib/inflate.h"
#include "stream/zstream.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <zlib.h>

namespace {

// A temporary file of the salvage could not be made: the system's reason,
// as perror gives it, on the run's error stream.
void temp_file_error(struct file *file) {
  const int err = errno;
  before_output(&file->global->hooks);
  std::fprintf(file->global->err, "quillon: temporary file: %s\n", std::strerror(err));
  errno = err;
}

constexpr std::size_t BLOCK_SIZE = SALVAGE_BLOCK_SIZE;

// Unless --salvage-limit= is given, the missing rows filled with zeros may
// hold at most 64 MiB, or 64 times the bytes of the rows kept when that is
// more.  Each zero byte is compressed, written and decoded again, about as
// fast as a few hundred MiB a second, and a file of a few hundred bytes can
// declare gigabytes of image; the rows kept are bounded by the input (a
// deflate stream inflates to at most about 1032 times its size), so a
// small input costs a fraction of a second whatever its IHDR says.
constexpr std::uint64_t ZERO_ROWS_CEILING = std::uint64_t{1} << 26;
constexpr std::uint64_t ZERO_ROWS_PER_KEPT = 64;

std::uint64_t zero_rows_limit(std::uint64_t kept_bytes) {
  const std::uint64_t relative =
      kept_bytes > ~std::uint64_t{0} / ZERO_ROWS_PER_KEPT ? ~std::uint64_t{0} : kept_bytes * ZERO_ROWS_PER_KEPT;
  return relative > ZERO_ROWS_CEILING ? relative : ZERO_ROWS_CEILING;
}

// The image data as they inflate: whole rows with a valid filter type are
// kept, in order, until every row is there; a row with an invalid filter
// type shows the data damaged and ends the rows kept.  With an output the
// rows are compressed into it from the first row kept on.  At the mark (the
// first chunk holding a tentative flip) what was kept is noted, and the
// rebuilt stream saved, for the case the flips do not prove out.
struct row_sink {
  const row_layout *layout;
  rebuild *out; // null: the rows are only counted
  std::uint8_t *row;
  std::uint64_t have; // bytes of the current row
  int pass;
  std::uint64_t row_in_pass;
  std::uint64_t kept_rows;
  std::uint64_t kept_bytes;
  bool done; // every row is there: later data are only checked
  bool bad;  // a row with an invalid filter type
  // At the mark.
  bool marked;
  std::uint64_t mark_rows, mark_bytes;
  bool mark_bad;
};

void sink_row(row_sink *s, std::uint64_t size) {
  if (s->out != nullptr && s->kept_rows == 0) rebuild_start(s->out);
  if (s->out != nullptr && !s->out->failed) rebuild_compress(s->out, s->row, size, false);
}

void sink_bytes(void *context, const std::uint8_t *data, std::size_t count) {
  row_sink *s = static_cast<row_sink *>(context);
  while (count > 0 && !s->done && !s->bad) {
    const std::uint64_t size = s->layout->row_bytes[s->pass];
    std::uint64_t n = size - s->have;
    if (n > count) n = count;
    std::memcpy(s->row + s->have, data, n);
    s->have += n;
    data += n;
    count -= n;
    if (s->have < size) return;
    s->have = 0;
    if (s->row[0] > 4) { // not one of the five filter types
      s->bad = true;
      return;
    }
    sink_row(s, size);
    ++s->kept_rows;
    s->kept_bytes += size;
    if (++s->row_in_pass == s->layout->rows[s->pass]) {
      s->row_in_pass = 0;
      if (++s->pass == s->layout->passes) s->done = true; // every row is there
    }
  }
}

void sink_mark(void *context) {
  row_sink *s = static_cast<row_sink *>(context);
  s->marked = true;
  s->mark_rows = s->kept_rows;
  s->mark_bytes = s->kept_bytes;
  s->mark_bad = s->bad;
  if (s->out != nullptr && s->out->started) rebuild_save(s->out);
}

// Reads up to count bytes from `at`, fewer only at the end of the input.
std::size_t read_up_to(struct file *f, off_t at, std::uint8_t *buffer, std::size_t count) {
  return view_read_at(f, static_cast<std::uint64_t>(at), buffer, count);
}

// The data and CRC of the chunk whose header is at `at`: the data bytes
// there are (fewer when the file ends inside them), and whether the stored
// CRC is there and matches.
struct chunk_read {
  std::uint64_t data;
  bool whole; // data and CRC all there
  bool crc_ok;
};

chunk_read check_chunk(struct file *f, off_t at, std::uint32_t length, std::uint32_t type, std::uint8_t *buffer) {
  chunk_read result = {0, false, false};
  struct view_cursor c = file_cursor_at(f, static_cast<std::uint64_t>(at + 8));
  const std::uint8_t t[4] = {static_cast<std::uint8_t>(type >> 24), static_cast<std::uint8_t>(type >> 16),
                             static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
  uLong crc = crc32(crc32(0, nullptr, 0), t, 4);
  while (result.data < length) {
    const std::uint64_t left = length - result.data;
    const std::size_t want = left < BLOCK_SIZE ? static_cast<std::size_t>(left) : BLOCK_SIZE;
    const std::size_t got = cursor_read(&c, buffer, want);
    crc = crc32(crc, buffer, static_cast<uInt>(got));
    result.data += got;
    if (got < want) return result;
  }
  std::uint8_t stored[4];
  if (cursor_read(&c, stored, 4) < 4) return result;
  result.whole = true;
  result.crc_ok = load_be32(stored) == static_cast<std::uint32_t>(crc);
  return result;
}

constexpr std::uint64_t NOWHERE = ~std::uint64_t{0};

// Whether a chunk can end at `end`: the file ends there or within the next
// header, or a header with a valid type follows.  A chunk whose CRC does
// not match may have a wrong length as well; its data are then not its own.
bool length_plausible(struct file *f, off_t end) {
  std::uint8_t header[8];
  if (read_up_to(f, end, header, 8) < 8) return true;
  return load_be32(header) <= PNG_MAX_LENGTH && chunk_type_valid(load_be32(header + 4));
}

// Whether the data of the chunk at `at` (stream offsets) hold a flipped bit
// that --correct put in tentatively: proven only once the run inflates to
// its end with a matching check value.
bool holds_tentative_flip(const struct patch *p, std::uint64_t at, std::uint32_t length) {
  if (p == nullptr) return false;
  const std::uint64_t first = at + 8, end = first + length;
  for (std::size_t i = view_first_flip(p, first); i < p->flip_count && p->flips[i].offset < end; ++i)
    if (p->flips[i].tentative) return true;
  return false;
}

// The proven bytes of the IDAT run, found before anything is decoded:
//  - the data of a chunk whose CRC matches, as found or after a proven
//    correction, or one holding a tentative flip;
//  - the data of the last chunk when the file ends inside it;
//  - nothing from proven_end on (a stream offset): where line ends were
//    not restored, the bytes are known changed.
// A chunk with a bad CRC or proven_end ends the proven bytes.  The chunks
// from the first one holding a tentative flip on count only if the stream
// inflates to its end through them.
struct run_pass {
  std::uint64_t proven_end;
  // What the walk found.
  bool after_run; // the run ended before another chunk, at end_at
  off_t end_at;   // the header after the last chunk taken
  std::uint64_t first_tentative; // the first chunk taken with a tentative flip; NOWHERE if none
  std::uint64_t before_tentative; // data bytes of the chunks before it
  // The chunk with a bad CRC taken last, when no tentative flip comes
  // before it: its bytes are unproven, and the rows that need one of them
  // are kept unverified.  NOWHERE if none.
  std::uint64_t damaged;
  std::uint64_t before_damaged; // data bytes of the chunks before it
  std::uint64_t data; // data bytes of the chunks taken
};

void walk_run(struct file *file, off_t idat_at, run_pass *pass, std::uint8_t *buffer) {
  struct file *f = file;
  pass->after_run = false;
  pass->first_tentative = NOWHERE;
  pass->before_tentative = 0;
  pass->damaged = NOWHERE;
  pass->before_damaged = 0;
  pass->data = 0;
  off_t at = idat_at;
  for (;;) {
    std::uint8_t header[8];
    if (read_up_to(f, at, header, 8) < 8) break;
    const std::uint32_t length = load_be32(header), type = load_be32(header + 4);
    if (type != png_IDAT) {
      pass->after_run = true;
      break;
    }
    if (length > PNG_MAX_LENGTH || static_cast<std::uint64_t>(at) >= pass->proven_end) break;
    const chunk_read c = check_chunk(f, at, length, type, buffer);
    if (c.whole && !c.crc_ok) {
      // Damaged inside (a sector overwritten, say): the rows before the
      // damage inflate as they were, those after it until the stream
      // fails do not.  Nothing tells the two apart, so all are taken,
      // unverified, and the run ends with this chunk.
      if (pass->first_tentative == NOWHERE && length_plausible(f, at + 12 + static_cast<off_t>(length))) {
        pass->damaged = static_cast<std::uint64_t>(at);
        pass->before_damaged = pass->data;
        pass->data += c.data;
        at += 12 + static_cast<off_t>(length);
      }
      break;
    }
    if (pass->first_tentative == NOWHERE &&
        holds_tentative_flip(file->input.patch, static_cast<std::uint64_t>(at), length)) {
      pass->first_tentative = static_cast<std::uint64_t>(at);
      pass->before_tentative = pass->data;
    }
    pass->data += c.data;
    if (!c.whole) {
      at += 12 + static_cast<off_t>(length);
      break;
    }
    at += 12 + static_cast<off_t>(length);
  }
  pass->end_at = at;
}

// A run of chunks as the decoder's source: their data from the first
// chunk's header on, the lead bytes at the front of each left out (4, the
// sequence number, for fdAT), up to left bytes over at most chunks chunks,
// with the zlib header's window bits replaced by the largest window while
// first is set (a window recorded too small is a repair, not damage, and a
// distance too far back even for the largest window is invalid data).  The
// image data's source is the proven bytes the walk took; a frame's, its
// fdAT chunks.
struct run_source {
  struct view_cursor at;    // the source's own
  off_t next;               // the header of the next chunk
  std::uint64_t data_at;    // the current chunk's data
  std::uint32_t chunk_left; // bytes of it not yet given
  std::uint32_t lead;       // bytes before each chunk's share of the stream
  std::uint64_t chunks;     // chunks not yet begun
  std::uint64_t left;       // bytes not yet given
  bool first;               // the header not yet given
};

constexpr std::uint64_t RUN_UNBOUNDED = ~std::uint64_t{0};

std::size_t run_read(void *context, std::uint8_t *buf, std::size_t size) {
  run_source *src = static_cast<run_source *>(context);
  if (size > src->left) size = static_cast<std::size_t>(src->left);
  std::size_t n = 0;
  while (n < size) {
    if (src->chunk_left == 0) {
      if (src->chunks == 0) break;
      std::uint8_t header[8];
      cursor_seek(&src->at, static_cast<std::uint64_t>(src->next));
      if (cursor_read(&src->at, header, 8) < 8) break;
      const std::uint32_t length = load_be32(header); // at least the lead, as the walk or prove_frame found
      src->chunk_left = length - src->lead;
      src->data_at = static_cast<std::uint64_t>(src->next) + 8 + src->lead;
      src->next += 12 + static_cast<off_t>(length);
      --src->chunks;
      continue;
    }
    std::size_t want = size - n;
    if (want > src->chunk_left) want = src->chunk_left;
    cursor_seek(&src->at, src->data_at);
    const std::size_t got = cursor_read(&src->at, buf + n, want);
    n += got;
    src->data_at += got;
    src->chunk_left -= static_cast<std::uint32_t>(got);
    if (got < want) break;
  }
  src->left -= n;
  if (src->first && n > 0) {
    src->first = false;
    buf[0] = static_cast<std::uint8_t>(0x70 | (buf[0] & 0x0F));
  }
  return n;
}

// What the proven bytes of the run give.
struct run_scan {
  bool ok;       // the input could be read and memory had
  bool verified; // no error up to where the stream or the proven bytes end
  bool flips_proven; // tentative flips taken: the run inflated to its end through them
  std::uint64_t proven_end;
  std::uint64_t kept_rows, total_rows, kept_bytes, compressed;
  std::uint64_t frames_kept; // of an animation: the frames whose chunks are all in the rebuilt stream
  // The first row (counted over every pass) that needs a byte of a chunk
  // whose CRC does not match; NOWHERE when every row kept is proven.
  std::uint64_t first_unproven;
  bool iend_added; // only IEND was missing: the input's bytes and IEND
  // The frames after the image data kept (whole and proven), the bytes of
  // their zlib streams and what these inflate to; whether they were looked
  // at (not when only IEND was missing).
  std::uint64_t frames_after, frame_compressed, frame_inflated;
  bool frames_walked;
};

// The buffers of the decode.
struct work_buffers {
  std::uint8_t *buffer, *row;
};

// A frame's rows as they inflate: their bytes, and whether a row's filter
// type is above 4.
struct frame_rows {
  const row_layout *layout;
  int pass;
  std::uint64_t row, at, total;
  bool bad;
};

void frame_bytes(void *context, const std::uint8_t *bytes, std::size_t n) {
  frame_rows *s = static_cast<frame_rows *>(context);
  s->total += n;
  while (n > 0 && s->pass < s->layout->passes) {
    if (s->at == 0 && *bytes > 4) s->bad = true;
    const std::uint64_t left = s->layout->row_bytes[s->pass] - s->at;
    const std::size_t take = left < n ? static_cast<std::size_t>(left) : n;
    s->at += take;
    bytes += take;
    n -= take;
    if (s->at == s->layout->row_bytes[s->pass]) {
      s->at = 0;
      if (++s->row == s->layout->rows[s->pass]) {
        s->row = 0;
        ++s->pass;
      }
    }
  }
}

// A frame after the image data whose fcTL is at `at`: proven when its fcTL
// is whole with a matching CRC, the sequence number expected and a region
// inside the image with valid operations, and its fdAT chunks (those whose
// sequence numbers follow on) are whole with matching CRCs and hold one
// zlib stream that inflates to its end with a matching check value, to
// exactly the frame's rows, each with a filter type of 0 to 4.  A decoder
// shows such a frame as it was written; the first frame that is not
// proven ends the animation.
struct frame_proof {
  bool proven;
  off_t end;           // after its last fdAT chunk
  std::uint32_t parts; // its fdAT chunks
  std::uint64_t compressed, inflated;
};

frame_proof prove_frame(struct file *f, off_t at, std::uint32_t sequence, std::uint8_t *buffer) {
  frame_proof proof = {false, at, 0, 0, 0};
  std::uint8_t header[8], fc[26];
  if (read_up_to(f, at, header, 8) < 8 || load_be32(header) != 26 || load_be32(header + 4) != png_fcTL)
    return proof;
  const chunk_read control = check_chunk(f, at, 26, png_fcTL, buffer);
  if (!control.whole || !control.crc_ok) return proof;
  std::memcpy(fc, buffer, sizeof fc);
  const std::uint32_t w = load_be32(fc + 4), h = load_be32(fc + 8), x = load_be32(fc + 12), y = load_be32(fc + 16);
  if (load_be32(fc) != sequence || w == 0 || h == 0 || std::uint64_t{x} + w > f->input.width ||
      std::uint64_t{y} + h > f->input.height || fc[24] > 2 || fc[25] > 1)
    return proof;
  off_t next = at + 12 + 26;
  const off_t first = next;
  for (;;) {
    std::uint8_t part[12];
    if (read_up_to(f, next, part, 12) < 12) break;
    const std::uint32_t length = load_be32(part);
    if (load_be32(part + 4) != png_fdAT || length < 4 || length > PNG_MAX_LENGTH) break;
    if (load_be32(part + 8) != sequence + 1 + proof.parts) break; // not this frame's
    const chunk_read c = check_chunk(f, next, length, png_fdAT, buffer);
    if (!c.whole || !c.crc_ok) return proof; // a part of the frame damaged or missing
    ++proof.parts;
    next += 12 + static_cast<off_t>(length);
  }
  if (proof.parts == 0) return proof;
  std::uint8_t zheader[2];
  run_source peek = {file_cursor_at(f, 0), first, 0, 0, 4, proof.parts, RUN_UNBOUNDED, false};
  if (run_read(&peek, zheader, 2) < 2 || (zheader[0] & 0x0F) != 8 || (zheader[1] & 0x20) != 0) return proof;
  struct inflate_state *state = stream_decoder(f->global);
  if (state == nullptr) return proof;
  row_layout layout;
  row_layout_frame(&layout, f, w, h);
  frame_rows rows = {&layout, 0, 0, 0, 0, false};
  run_source src = {file_cursor_at(f, 0), first, 0, 0, 4, proof.parts, RUN_UNBOUNDED, true};
  const inflate_decoded d = inflate_decode(state, {run_read, &src}, {frame_bytes, nullptr, &rows, 0});
  if (d.stop != inflate_stop::end || rows.bad || rows.total != layout.total_bytes) return proof;
  proof.proven = true;
  proof.end = next;
  proof.compressed = d.taken;
  proof.inflated = rows.total;
  return proof;
}

// Sets acTL's frame count in the rebuilt stream, whose chunks before the
// image data are the input's, at the same offsets.
bool set_frame_count(struct file *f, rebuild *r, std::uint32_t frames) {
  const std::uint64_t at = f->animation.anim_actl_offset;
  std::uint8_t chunk[20]; // length, type, frames, plays, CRC
  if (view_read_at(f, at, chunk, 16) < 16) return false;
  for (int i = 0; i < 4; ++i) chunk[8 + i] = static_cast<std::uint8_t>(frames >> (24 - 8 * i));
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), chunk + 4, 12));
  for (int i = 0; i < 4; ++i) chunk[16 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return std::fflush(r->out) == 0 && std::fseek(r->out, static_cast<long>(at + 8), SEEK_SET) == 0 &&
         std::fwrite(chunk + 8, 1, 12, r->out) == 12 && std::fseek(r->out, 0, SEEK_END) == 0;
}

// Whether the animation's frames after the image data can be kept: every
// row of the image data is, proven, and acTL and the frame before the
// image data (if any) are as a decoder needs them.
bool frames_keepable(struct file *f, const run_scan &kept) {
  if (!f->animation.animation_seen || f->animation.frames_before_idat > 1 || f->animation.anim_actl_offset == NO_OFFSET) return false;
  if (kept.kept_rows < kept.total_rows || !kept.verified || kept.first_unproven != NOWHERE) return false;
  std::uint8_t header[8];
  return view_read_at(f, f->animation.anim_actl_offset, header, 8) == 8 && load_be32(header) == 8 && load_be32(header + 4) == png_acTL;
}

// The rest of the rebuilt stream after the rows kept: zero rows for the
// missing ones, the sound ancillary chunks after the run, and IEND.
bool rebuild_finish(struct file *file, const row_layout *layout, run_scan &kept, const run_pass &pass,
                    rebuild *r, std::uint8_t *buffer) {
  struct file *f = file;
  bool ok = !r->failed;
  // The missing rows: filter type 0 and zero bytes, all of them 0.
  std::memset(buffer, 0, BLOCK_SIZE);
  std::uint64_t zeros = layout->total_bytes - kept.kept_bytes;
  while (ok && zeros > 0 && !r->failed) {
    const std::size_t n = zeros < BLOCK_SIZE ? static_cast<std::size_t>(zeros) : BLOCK_SIZE;
    rebuild_compress(r, buffer, n, false);
    zeros -= n;
  }
  if (ok) rebuild_compress(r, nullptr, 0, true);

  // The sound ancillary chunks after the run, up to IEND or the first
  // chunk that does not fit; later IDAT chunks are dropped.  The frames of
  // an animation after the image data are kept while each is proven
  // (prove_frame); from the first that is not, no frame chunk is.
  off_t at = pass.end_at;
  bool frames_on = frames_keepable(file, kept);
  std::uint32_t sequence = file->animation.frames_before_idat; // the fcTL before the image data is 0
  kept.frames_walked = true;
  while (ok && pass.after_run) {
    std::uint8_t header[8];
    const std::size_t got = read_up_to(f, at, header, 8);
    if (got < 8) break;
    const std::uint32_t length = load_be32(header), type = load_be32(header + 4);
    if (type == png_IEND || length > PNG_MAX_LENGTH || !chunk_type_valid(type)) break;
    if (type == png_fcTL && frames_on) {
      const frame_proof proof = prove_frame(f, at, sequence, buffer);
      if (proof.proven) {
        ok = rebuild_copy(f, at, static_cast<std::uint64_t>(proof.end - at), r, buffer);
        sequence += 1 + proof.parts;
        ++kept.frames_after;
        kept.frame_compressed += proof.compressed;
        kept.frame_inflated += proof.inflated;
        at = proof.end;
        continue;
      }
    }
    const chunk_read c = check_chunk(f, at, length, type, buffer);
    if (!c.whole) break;
    if ((type & PNG_ANCILLARY_BIT) == 0 && type != png_IDAT) break;
    if (type == png_fcTL || type == png_fdAT) {
      frames_on = false; // a frame not proven, or a part of one
    } else if (c.crc_ok && type != png_IDAT) {
      ok = rebuild_copy(f, at, 12 + std::uint64_t{length}, r, buffer);
    }
    at += 12 + static_cast<off_t>(length);
  }
  // The frame before the image data, if any, is the still image's.
  kept.frames_kept = std::uint64_t{file->animation.frames_before_idat > 1 ? 0U : file->animation.frames_before_idat} + kept.frames_after;
  if (ok && kept.frames_after > 0 && kept.frames_kept != file->animation.animation_frames)
    ok = set_frame_count(f, r, static_cast<std::uint32_t>(kept.frames_kept));
  if (ok) rebuild_chunk(r, png_IEND, nullptr, 0);
  return ok && !r->failed && std::fflush(r->out) == 0 && !std::ferror(r->out);
}

// The standard IEND chunk: length 0, its type and its CRC.
constexpr std::uint8_t IEND_CHUNK[12] = {0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Whether only IEND is missing after the image data: every chunk from the
// first IDAT chunk on is whole, with a valid type and length (the checks
// of the second pass judge their CRCs as in any file), no critical chunk
// but IDAT follows, and the file ends right after the last one or inside
// an IEND chunk.  A last fcTL is a frame of an animation without its
// data: a frame lost, not IEND alone.  *end is then where the last whole
// chunk ends.
bool only_iend_missing(struct file *f, off_t idat_at, std::uint64_t proven_end, off_t *end, std::uint8_t *buffer) {
  off_t at = idat_at;
  std::uint32_t last = 0;
  for (;;) {
    std::uint8_t header[12];
    const std::size_t got = read_up_to(f, at, header, sizeof header);
    if (got < sizeof header && std::memcmp(header, IEND_CHUNK, got) == 0) {
      if (static_cast<std::uint64_t>(at) + got > proven_end || last == png_fcTL) return false;
      *end = at;
      return true;
    }
    if (got < 8) return false;
    const std::uint32_t length = load_be32(header), type = load_be32(header + 4);
    if (type == png_IEND || length > PNG_MAX_LENGTH || !chunk_type_valid(type)) return false;
    if ((type & PNG_ANCILLARY_BIT) == 0 && type != png_IDAT) return false;
    if (!check_chunk(f, at, length, type, buffer).whole) return false;
    last = type;
    at += 12 + static_cast<off_t>(length);
  }
}

// The input's bytes up to end, then IEND, in a temporary file, rewound;
// null with errno set when it could not be made.
std::FILE *with_iend(struct file *f, off_t end, std::uint8_t *buffer) {
  rebuild r;
  std::memset(&r, 0, sizeof r);
  r.out = std::tmpfile();
  if (r.out == nullptr) return nullptr;
  bool ok = rebuild_copy(f, 0, static_cast<std::uint64_t>(end), &r, buffer);
  if (ok) ok = std::fwrite(IEND_CHUNK, 1, sizeof IEND_CHUNK, r.out) == sizeof IEND_CHUNK;
  if (!ok || std::fflush(r.out) != 0 || std::ferror(r.out)) {
    std::fclose(r.out);
    errno = EIO;
    return nullptr;
  }
  std::rewind(r.out);
  return r.out;
}

// The decode and rebuild: one walk finds the proven bytes (the CRCs), one
// decode of them finds the rows kept and writes them.  Nothing is made or
// written before the first row is kept, so a file with none leaves no
// temporary file behind.  Tentative flips count only when the stream
// inflates to its end with a matching check value through them; when it
// does not, what the bytes before the first chunk holding one give is what
// is kept: the decode notes it (and saves the rebuilt stream) on the way,
// at that chunk's first byte, and the rebuilt stream goes back to it.
// Returns the rebuilt file, rewound, or null with the message given.
std::FILE *decode_and_rebuild(struct file *file, off_t idat_at, const row_layout *layout, const work_buffers &b,
                              run_scan *kept) {
  // When only IEND may be missing, the rows are first only counted: the
  // input's bytes will do if the stream proves whole.
  const std::uint64_t proven_end = file->input.patch != nullptr ? file->input.patch->unrestored_at : NOWHERE;
  off_t iend_at = 0;
  bool count_only = only_iend_missing(file, idat_at, proven_end, &iend_at, b.buffer);
  rebuild r;
  std::memset(&r, 0, sizeof r);
  run_pass pass;
  for (;;) {
    *kept = {false, false, false, NOWHERE, 0, layout->total_rows, 0, 0, 0, NOWHERE, false, 0, 0, 0, false};
    kept->proven_end = proven_end;
    r.file = file;
    r.idat_at = idat_at;
    pass.proven_end = kept->proven_end;
    walk_run(file, idat_at, &pass, b.buffer);

    row_sink sink;
    std::memset(&sink, 0, sizeof sink);
    sink.layout = layout;
    sink.out = count_only ? nullptr : &r;
    sink.row = b.row;
    // The zlib header: deflate without a preset dictionary; the window
    // recorded does not matter, the largest is used.
    bool failed = false, stream_end = false;
    std::uint64_t compressed = pass.data < 2 ? pass.data : 2;
    if (pass.data >= 2) {
      // Read through the proven bytes, since the two bytes may lie in two
      // chunks (a first IDAT chunk of one byte, or of none).
      std::uint8_t header[2];
      run_source peek = {file_cursor_at(file, 0), idat_at, 0, 0, 0, RUN_UNBOUNDED, 2, true};
      if (run_read(&peek, header, 2) < 2 || (header[0] & 0x0F) != 8 || (header[1] & 0x20) != 0) {
        failed = true;
      } else {
        run_source src = {file_cursor_at(file, 0), idat_at, 0, 0, 0, RUN_UNBOUNDED, pass.data, true};
        const std::uint64_t mark_at = pass.damaged != NOWHERE ? pass.before_damaged : pass.before_tentative;
        const inflate_sink out = {sink_bytes, sink_mark, &sink, mark_at};
        struct inflate_state *state = stream_decoder(file->global);
        const inflate_decoded d = state != nullptr ? inflate_decode(state, {run_read, &src}, out)
                                                   : inflate_decoded{inflate_stop::invalid, 0};
        compressed = d.taken;
        failed = sink.bad || d.stop == inflate_stop::check || d.stop == inflate_stop::invalid;
        stream_end = !sink.bad && d.stop == inflate_stop::end;
        if (pass.first_tentative != NOWHERE && !stream_end && sink.marked) {
          // Not proven: the proven bytes end before the first chunk holding
          // one, and the decode was cut there.
          failed = sink.mark_bad;
          compressed = pass.before_tentative;
          sink.kept_rows = sink.mark_rows;
          sink.kept_bytes = sink.mark_bytes;
        }
        if (pass.damaged != NOWHERE && !stream_end && sink.marked) {
          if (sink.kept_rows > sink.mark_rows) {
            // Rows from the damaged chunk: likely right up to the damage,
            // wrong after it, and nothing tells where it is.
            failed = true;
            kept->first_unproven = sink.mark_rows;
          } else {
            // Nothing gained: as if the proven bytes ended before it.
            failed = sink.mark_bad;
            compressed = pass.before_damaged;
          }
        }
      }
    }
    if (pass.first_tentative != NOWHERE && !stream_end) {
      pass.after_run = false;
      pass.end_at = static_cast<off_t>(pass.first_tentative);
      pass.first_tentative = NOWHERE;
      if (sink.kept_rows == 0) {
        (void)rebuild_end(&r, true);
        r.file = file;
        r.idat_at = idat_at;
      } else {
        rebuild_restore(&r);
      }
    }
    rebuild_drop_saved(&r);
    kept->ok = true;
    kept->verified = !failed;
    kept->flips_proven = pass.first_tentative != NOWHERE;
    kept->kept_rows = sink.kept_rows;
    kept->kept_bytes = sink.kept_bytes;
    kept->compressed = compressed;

    // Every row there, the stream whole: when only IEND is missing, the
    // input's own bytes and IEND are the rebuilt file, so that nothing else
    // changes.  Otherwise the rows are decoded again, into the rebuilt
    // stream.
    if (!count_only) break;
    if (stream_end && kept->verified && kept->kept_rows == kept->total_rows) {
      kept->iend_added = true;
      kept->frames_kept = file->animation.animation_frames; // every chunk of the input is there
      std::FILE *rebuilt = with_iend(file, iend_at, b.buffer);
      if (rebuilt == nullptr) {
        temp_file_error(file);
        return nullptr;
      }
      return rebuilt;
    }
    (void)rebuild_end(&r, true);
    count_only = false;
  }

  const char *message = nullptr;
  bool told = false; // the message was printed with its finding
  char zeros_message[300];
  const std::uint64_t zeros = layout->total_bytes - kept->kept_bytes;
  if (kept->kept_rows == 0) {
    message = "not salvaged: no row of the image could be decoded";
  } else if (!file->global->options.salvage_limit_set && zeros > zero_rows_limit(kept->kept_bytes)) {
    const std::uint64_t limit = zero_rows_limit(kept->kept_bytes);
    std::snprintf(zeros_message, sizeof zeros_message,
                  "not salvaged: %" PRIu64 " bytes of missing rows to fill with zeros are above the salvage limit of "
                  "%" PRIu64 " bytes (--salvage-limit=PIXELS lifts it)",
                  zeros, limit);
    message = zeros_message;
    note_problem(file, problem_of(PROBLEM_SALVAGE_ZEROS, png_IDAT, static_cast<std::uint64_t>(idat_at), 0, limit),
                 message);
    told = true;
  }
  else if (!r.no_file && !rebuild_finish(file, layout, *kept, pass, &r, b.buffer))
    message = "not salvaged: the rebuilt file could not be written";
  const bool no_file = r.no_file;
  const int file_errno = r.file_errno;
  std::FILE *rebuilt = rebuild_end(&r, message != nullptr);
  if (message != nullptr) {
    if (!told) type_message(file, png_IDAT, message);
    return nullptr;
  }
  if (no_file) {
    errno = file_errno;
    temp_file_error(file);
    return nullptr;
  }
  std::rewind(rebuilt);
  return rebuilt;
}

// The frames of an animation the rebuilt stream lacks.
std::uint64_t frames_lost(const struct file *file, const run_scan &kept) {
  if (!file->animation.animation_seen || kept.frames_kept >= file->animation.animation_frames) return 0;
  return file->animation.animation_frames - kept.frames_kept;
}

// Frames were lost and none after the image data kept: the animation
// chunks are left out of the output, which is then the still image (the
// image data) alone.
bool animation_dropped(const struct file *file, const run_scan &kept) {
  return frames_lost(file, kept) > 0 && kept.frames_after == 0;
}

// What a salvage lost: rows, or frames of an animation.
bool salvage_lost(const struct file *file, const run_scan &kept) {
  return kept.kept_rows < kept.total_rows || frames_lost(file, kept) > 0;
}

// ", animation dropped: N of M frames lost" when the animation was left
// out, ", K of M frames kept" when frames were lost but not all, else "".
void frames_clause(const struct file *file, const run_scan &kept, char *out, std::size_t size) {
  const std::uint64_t lost = frames_lost(file, kept);
  if (lost == 0)
    out[0] = '\0';
  else if (animation_dropped(file, kept))
    std::snprintf(out, size, ", animation dropped: %" PRIu64 " of %" PRIu32 " frames lost", lost,
                  file->animation.animation_frames);
  else
    std::snprintf(out, size, ", %" PRIu64 " of %" PRIu32 " frames kept", kept.frames_kept, file->animation.animation_frames);
}

// An IHDR that the checks accepted: the image size was worked out from it
// (file_init_stream sets the count of digits to 0 until then).
bool ihdr_accepted(const struct file *file) { return file->input.image_digits != 0; }

// The stop codes after which the image data may be salvaged: not a failure
// of the output, nor one that says the program or the input changed.
bool salvageable(stop_code result) {
  return result != CODE_WRITE && result != CODE_UNEXPECTED && result != stop_code::none;
}

// Where the image data begin (the header of the first IDAT chunk), and
// whether the file can be salvaged; false when not, with the message given.
bool salvage_start(struct file *file, off_t *idat_at) {
  struct global *global = file->global;
  // Where the image data begin: the first IDAT chunk of the run passed on,
  // or the one being read when the file ended.
  std::uint64_t idat_pos;
  if (file->salvage.idat_seen)
    idat_pos = file->salvage.idat_pos;
  else if (file->state != STATE_SIGNATURE && file->input.type == png_IDAT)
    idat_pos = file->input.data_pos;
  else
    return false; // no image data at all
  // Nothing is known of the image after an invalid IHDR; libpng refuses
  // larger images before their data.
  if (!ihdr_accepted(file) || file->input.width > 1000000 || file->input.height > 1000000) return false;
  const std::uint64_t pixels = std::uint64_t{file->input.width} * file->input.height;
  if (pixels > global->options.salvage_limit) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "not salvaged: %" PRIu32 " by %" PRIu32 " pixels is above the salvage limit of %" PRIu64
                  " pixels (--salvage-limit=PIXELS raises it)",
                  file->input.width, file->input.height, global->options.salvage_limit);
    note_problem(file, problem_of(PROBLEM_SALVAGE_LIMIT, png_IDAT, idat_pos >= 8 ? idat_pos - 8 : NO_OFFSET, 0,
                                  global->options.salvage_limit),
                 message);
    return false;
  }
  // With --correct this is the patched stream: the rebuilt file is made of
  // the corrected bytes, and a chunk corrected is an undamaged one.
  const off_t data_at = static_cast<off_t>(idat_pos);
  if (data_at < 8 + 8) return false;
  *idat_at = data_at - 8;
  return true;
}

// The rebuilt file through the whole path again, silently, with the
// options of this file; its output is the file's output, unless write is
// false.  Whether it was read and written; when not, the file's status and
// message tell why.
bool read_rebuilt(struct file *file, std::FILE *rebuilt, bool write, bool drop_animation) {
  struct global *global = file->global;
  struct global again;
  global_init(&again);
  again.options = global->options;
  again.options.errors = 0;
  again.options.warnings = 0;
  again.options.verbose = 0;
  again.options.quiet = 2;
  again.options.verdict = 0;
  again.options.salvage = 0;
  again.options.drop_animation = drop_animation ? 1 : 0;
  again.inputs = global->inputs;
  again.input_count = global->input_count;
  again.input_room = global->input_room;
  again.out = global->out;
  again.err = global->err;
  again.sink = global->sink;
  again.decoder = stream_decoder(global);
  struct control second;
  int status = WRITE_ERROR;
  bool read_again = false;
  // The second pass keeps findings of its own, for one fact only: whether
  // its output replaced the input in place.
  struct findings own;
  findings_init(&own, 1);
  if (control_init_stream(&second, &again, file->file_name, write ? file->output.out_name : nullptr, rebuilt) == 0) {
    second.file.findings = &own;
    if (read_png(&second) == stop_code::none && second.file.status_code < FILE_ERROR) {
      second.file.read_to_end = 1;
      read_again = true;
    }
  }
  status = control_end(&second);
  if (own.in_place && file->findings != nullptr) file->findings->in_place = 1;
  again.decoder = nullptr; // the run's, as the table is
  again.inputs = nullptr; // the run's table, not this one's
  again.input_count = 0;
  again.input_room = 0;
  (void)global_end(&again);
  if (!read_again || (status & WRITE_ERROR) != 0) {
    file->status_code |= status & WRITE_ERROR;
    if ((status & WRITE_ERROR) == 0) type_message(file, png_IDAT, "not salvaged: the rebuilt file could not be read");
    return false;
  }
  return true;
}

// The record of what was kept: the tentative flips the run proved by
// inflating to its end, the status, the salvage fields and the verdict.
void record_salvage(struct file *file, const run_scan &kept) {
  if (kept.flips_proven) {
    const struct patch *p = file->input.patch;
    for (std::size_t i = 0; i < p->flip_count; ++i) {
      if (!p->flips[i].tentative) continue;
      correct_report_idat_flip(file, p->flips[i]);
    }
  }

  // Rows kept but not verified (the stream fails inside proven bytes, so
  // the damage was there before the CRCs were written) keep FILE_ERROR.
  const bool lost = salvage_lost(file, kept);
  const bool rows_lost = kept.kept_rows < kept.total_rows;
  char frames[80];
  frames_clause(file, kept, frames, sizeof frames);
  file->salvage.salvaged = 1;
  file->salvage.salvage_rows = kept.kept_rows;
  file->salvage.salvage_total_rows = kept.total_rows;
  findings_salvage(file, kept.kept_rows, kept.total_rows, kept.verified);
  if (file->findings != nullptr) {
    file->findings->salvage_frames_lost = static_cast<std::uint32_t>(frames_lost(file, kept));
    file->findings->salvage_first_unproven = kept.first_unproven == NOWHERE ? NO_OFFSET : kept.first_unproven;
    file->findings->salvage_iend_added = kept.iend_added ? 1 : 0;
  }
  // In place, the output is written only when it replaced the file.
  const bool placed = !file->global->options.in_place || (file->findings != nullptr && file->findings->in_place);
  if (file->output.out_name != nullptr && placed) findings_output(file->findings, file->output.out_name);
  if (!lost && kept.verified) file->status_code &= ~FILE_ERROR;
  const char *unverified = kept.verified ? "" : ", unverified,";
  if (file->findings != nullptr) {
    // The verdict tells what was kept, and why the rest could not be;
    // without an output name nothing was, and it tells what could be.
    const bool written = file->output.out_name != nullptr;
    file->findings->salvaged = written ? 1 : 0;
    const char *kept_words = written ? "kept" : "could be salvaged";
    const char *unwritten = written ? "" : ", with an output name";
    char reason[400];
    char unproven[80];
    if (kept.first_unproven != NOWHERE)
      std::snprintf(unproven, sizeof unproven, ", unverified from row %" PRIu64 " on (a chunk with a bad CRC),",
                    kept.first_unproven);
    else
      std::snprintf(unproven, sizeof unproven, "%s", unverified);
    if (kept.iend_added)
      std::snprintf(reason, sizeof reason, "IEND %s, every row kept after %s%s", written ? "added" : "could be added",
                    file->stop_message, unwritten);
    else if (rows_lost)
      std::snprintf(reason, sizeof reason, "%" PRIu64 " of %" PRIu64 " rows %s%s after %s%s%s", kept.kept_rows,
                    kept.total_rows, kept_words, unproven, file->stop_message, frames, unwritten);
    else
      std::snprintf(reason, sizeof reason, "every row %s%s after %s%s%s", kept_words, unproven,
                    file->stop_message, frames, unwritten);
    file->findings->reason[0] = '\0'; // in place of the reason the file was abandoned for
    findings_reason(file->findings, reason, 0);
  }
}

// The lines that tell what was kept: the -e message and the SAL line.
void report_salvage(struct file *file, const run_scan &kept) {
  struct global *global = file->global;
  const bool lost = kept.kept_rows < kept.total_rows;
  if (global->options.errors) {
    char frames[80];
    frames_clause(file, kept, frames, sizeof frames);
    char message[400];
    char why[120] = " (the image data fail inside chunks whose CRCs match)";
    if (kept.first_unproven != NOWHERE)
      std::snprintf(why, sizeof why,  " from row %" PRIu64 " on (from an IDAT chunk with a bad CRC)",
                    kept.first_unproven);
    // Without an output name nothing is written: what could be.
    const bool written = file->output.out_name != nullptr;
    const char *salvaged = written ? "salvaged" : "could be salvaged";
    int n;
    if (kept.iend_added)
      n = std::snprintf(message, sizeof message, "%s after \"%s\": IEND %s, every other byte kept, no pixel lost",
                        salvaged, file->stop_message, written ? "added" : "could be added");
    else if (lost)
      n = std::snprintf(message, sizeof message,
                        "%s after \"%s\": %" PRIu64 " of %" PRIu64 " rows kept%s%s, %" PRIu64 " filled with zeros%s",
                        salvaged, file->stop_message, kept.kept_rows, kept.total_rows,
                        kept.verified ? "" : ", unverified", kept.verified ? "" : why, kept.total_rows - kept.kept_rows,
                        frames);
    else if (kept.verified && frames[0] != '\0')
      n = std::snprintf(message, sizeof message, "%s after \"%s\": every row kept (%" PRIu64 ")%s", salvaged,
                        file->stop_message, kept.total_rows, frames);
    else if (kept.verified)
      n = std::snprintf(message, sizeof message, "%s after \"%s\": every row kept (%" PRIu64 "), no pixel lost",
                        salvaged, file->stop_message, kept.total_rows);
    else
      n = std::snprintf(message, sizeof message, "%s after \"%s\": every row kept (%" PRIu64 "), unverified%s%s",
                        salvaged, file->stop_message, kept.total_rows, why, frames);
    if (!written && n > 0 && static_cast<std::size_t>(n) < sizeof message)
      std::snprintf(message + n, sizeof message - static_cast<std::size_t>(n), "; nothing written without an output name");
    type_message(file, png_IDAT, message);
  }
  if (global->options.quiet == 0 && !global->options.json) {
    const int saved_errno = errno;
    before_output(&file->global->hooks); // standard output may be the same terminal
    std::fprintf(report_stream(global), "IDAT SAL %s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " ",
                 kept.verified ? "rows" : "unverified", kept.kept_rows, kept.total_rows, kept.compressed,
                 kept.kept_bytes);
    end_name_line(global, file->file_name, saved_errno);
    // The frames of an animation after the image data, in the same form:
    // the frames kept (the still image's counted when an fcTL comes before
    // it) and declared, the bytes of the kept frames' streams and what
    // they inflate to.
    if (file->animation.animation_seen && kept.frames_walked) {
      std::fprintf(report_stream(global), "fdAT SAL frames %" PRIu64 " %" PRIu32 " %" PRIu64 " %" PRIu64 " ",
                   kept.frames_kept, file->animation.animation_frames, kept.frame_compressed, kept.frame_inflated);
      end_name_line(global, file->file_name, saved_errno);
    }
  }
}

} // namespace

void read_or_salvage(struct control *control) {
  const stop_code result = read_png(control);
  if (result == stop_code::none && control->file.status_code < FILE_ERROR)
    control->file.read_to_end = 1;
  else if (control->file.global->options.salvage)
    salvage(control, result);
}

void salvage(struct control *control, stop_code result) {
  struct file *file = &control->file;
  if (!salvageable(result) || (file->status_code & (WRITE_ERROR | UNEXPECTED_ERROR)) != 0) return;
  off_t idat_at = 0;
  if (!salvage_start(file, &idat_at)) return;

  row_layout layout;
  row_layout_init(&layout, file);
  if (layout.passes == 0) return;
  work_buffers b;
  b.buffer = static_cast<std::uint8_t *>(std::malloc(BLOCK_SIZE));
  b.row = static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(layout.widest)));
  std::FILE *rebuilt = nullptr;
  run_scan kept{}; // set by decode_and_rebuild whenever it gives a stream
  const bool had_memory = b.buffer != nullptr && b.row != nullptr;
  if (had_memory) rebuilt = decode_and_rebuild(file, idat_at, &layout, b, &kept);
  std::free(b.buffer);
  std::free(b.row);
  if (!had_memory) type_message(file, png_IDAT, "not salvaged: out of memory");
  if (rebuilt == nullptr) return;
  // In place, a file that lost rows is replaced only when its original is
  // kept beside it.
  const struct options &options = file->global->options;
  const bool lost = salvage_lost(file, kept);
  const bool keep_input = options.in_place && lost && options.in_place_suffix == nullptr;
  if (!read_rebuilt(file, rebuilt, !keep_input, animation_dropped(file, kept))) return;
  record_salvage(file, kept);
  report_salvage(file, kept);
  if (keep_input) {
    if (file->findings != nullptr) {
      char *reason = file->findings->reason;
      const std::size_t used = std::strlen(reason);
      std::snprintf(reason + used, FINDINGS_REASON - used, ", not replaced in place");
    }
    before_output(&file->global->hooks);
    emit_name(file->file_name, file->global->err);
    const bool rows_lost = kept.kept_rows < kept.total_rows;
    std::fprintf(file->global->err,
                 ": not replaced in place: %" PRIu64 " of %" PRIu64
                 " %s lost; --in-place=SUFFIX replaces it and keeps the original\n",
                 rows_lost ? kept.total_rows - kept.kept_rows : frames_lost(file, kept),
                 rows_lost ? kept.total_rows : std::uint64_t{file->animation.animation_frames}, rows_lost ? "rows" : "frames");
  }
}
