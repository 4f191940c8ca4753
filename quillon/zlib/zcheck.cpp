#include "zlib/zcheck.h"

#include "input/byteio.h"
#include "input/idatrun.h"
#include "input/view.h"
#include "report/diagnostics.h"
#include "base/progress.h"
#include "report/findings.h"
#include "base/support.h"
#include "zlib/zdrive.h"
#include "zlib/zscan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

const char *zlib_flevel(const struct zlib *zlib) {
  switch (zlib->header[1] >> 6) {
  case 0:
    return "supfast";
  case 1:
    return "stdfast";
  case 2:
    return "default";
  case 3:
    return "maximum";
  default:
    invariant_failed("UNREACHED");
  }
}

namespace {

// A count as a number; one beyond 64 bits is held at the largest.
std::uint64_t uarb_value(uarbc num, int digits) {
  if (digits > 4) return ~std::uint64_t{0};
  std::uint64_t value = 0;
  for (int i = digits; i-- > 0;) value = (value << 16) | num[i];
  return value;
}

std::uint64_t stream_offset(const struct zlib *zlib) {
  const std::uint64_t at = zlib->chunk->chunk_data_pos;
  return at >= 8 ? at - 8 : NO_OFFSET;
}

// What the summary line tells, for the file's findings.
void note_stream(const struct zlib *zlib) {
  stream_note note;
  clear(&note, sizeof note);
  note.type = zlib->chunk->chunk_type;
  std::snprintf(note.level, sizeof note.level, "%s", zlib_flevel(zlib));
  std::snprintf(note.code, sizeof note.code, "%s", zlib_rc(zlib));
  note.file_bits = static_cast<std::int8_t>(zlib->file_bits);
  note.ok_bits = static_cast<std::int8_t>(zlib->ok_bits);
  note.offset = stream_offset(zlib);
  note.message[0] = '\0';
  // A frame's stream: an fdAT run, or the image data when an fcTL came
  // before it.
  const struct file *file = zlib->file;
  note.frame = -1;
  if (note.type == png_fdAT && zlib->idat != nullptr)
    note.frame = file->frame_number;
  else if (note.type == png_IDAT && file->animation_seen && file->frames_before_idat > 0)
    note.frame = 0;
  if (zlib->ok_bits < 16) {
    if (zlib->cksum)
      note.reason = stream_reason::chk;
    else if (zlib->ok_bits > zlib->file_bits)
      note.reason = stream_reason::tfb;
    else if (zlib->ok_bits == zlib->file_bits)
      note.reason = stream_reason::ok;
    else
      note.reason = stream_reason::opt;
    note.compressed = uarb_value(zlib->chunk->compressed_bytes, zlib->chunk->compressed_digits);
    note.uncompressed = uarb_value(zlib->chunk->uncompressed_bytes, zlib->chunk->uncompressed_digits);
  } else {
    note.reason = stream_reason::skp;
    note.compressed = uarb_value(zlib->compressed_bytes, zlib->compressed_digits);
    note.uncompressed = 0;
    if (zlib->z.msg != nullptr) std::snprintf(note.message, sizeof note.message, "%s", zlib->z.msg);
  }
  findings_stream(zlib->file, note);
}

} // namespace

void zlib_end(struct zlib *zlib) {
  // A check the file failed in (a re-read) has no summary: the ERR line
  // says why it ended.
  const bool stopped = zlib->file->stopped != stop_code::none;
  if (!stopped) note_stream(zlib);
  if (!stopped && zlib->global->options.quiet == 0 && !zlib->global->options.json) {
    const int saved_errno = errno;
    std::FILE *out = report_stream(zlib->global);
    progress_hide(); // standard output may be the same terminal
    if (zlib->ok_bits < 16) {
      const char *reason;
      if (zlib->cksum)
        reason = "CHK";
      else if (zlib->ok_bits > zlib->file_bits)
        reason = "TFB";
      else if (zlib->ok_bits == zlib->file_bits)
        reason = "OK ";
      else
        reason = "OPT";
      type_name(zlib->chunk->chunk_type, out);
      std::fprintf(out, " %s %s %d %d ", reason, zlib_flevel(zlib), zlib->file_bits, zlib->ok_bits);
      // The stream's own counts: those of the pass whose window is written,
      // kept in the chunk record, whatever passes failed after it.
      const struct chunk *chunk = zlib->chunk;
      uarb_print(chunk->compressed_bytes, chunk->compressed_digits, out);
      std::putc(' ', out);
      uarb_print(chunk->uncompressed_bytes, chunk->uncompressed_digits, out);
      std::putc(' ', out);
    } else {
      type_name(zlib->chunk->chunk_type, out);
      std::fprintf(out, " SKP %s %d %s ", zlib_flevel(zlib), zlib->file_bits, zlib_rc(zlib));
      // Where the last pass failed.
      uarb_print(zlib->compressed_bytes, zlib->compressed_digits, out);
      std::putc(' ', out);
      emit_string(zlib->z.msg != nullptr ? zlib->z.msg : "[no_message]", out);
      std::putc(' ', out);
    }
    end_name_line(zlib->global, zlib->file->file_name, saved_errno);
  }

  zlib_release(zlib);
  clear(zlib, sizeof *zlib);
}

int max_window_bits(uarbc size, int ndigits) {
  if (ndigits > 1) return 15; // at least 65536
  if (ndigits == 0) return 8;
  const std::uint32_t n = size[0];
  int bits = 8;
  while (bits < 15 && n > (std::uint32_t{1} << bits)) ++bits;
  return bits;
}

namespace {

int give_up(struct zlib *zlib) {
  zlib_end(zlib);
  return 0;
}

// The compressed bytes the check works on: the chunk's data, or the whole
// IDAT run as its length list holds it.
std::uint64_t stream_bytes(struct file *file) {
  if (file->idat == nullptr) return file->chunk->chunk_length;
  struct idat_run run;
  idat_run_start(&run, file, file->idat);
  return idat_run_after(&run, ~std::uint64_t{0});
}

// What a usable stream's check found and the output will carry: a window
// changed in its header, check bits made right, bytes after its end cut.
void zlib_note(struct zlib *zlib, std::uint64_t before) {
  struct file *file = zlib->file;
  const std::uint32_t type = zlib->chunk->chunk_type;
  if (zlib->ok_bits > zlib->file_bits) {
    // Too far back: the summary line tells, and --errors leaves it out.
    findings_problem(file, PROBLEM_WINDOW_RAISED, type, stream_offset(zlib), static_cast<std::uint32_t>(zlib->file_bits),
                  static_cast<std::uint64_t>(zlib->ok_bits));
  } else if (zlib->ok_bits < zlib->file_bits) {
    findings_problem(file, PROBLEM_WINDOW_LOWERED, type, stream_offset(zlib), static_cast<std::uint32_t>(zlib->file_bits),
                  static_cast<std::uint64_t>(zlib->ok_bits));
    char text[64];
    std::snprintf(text, sizeof text, "window lowered from %d to %d bits", zlib->file_bits, zlib->ok_bits);
    chunk_message(zlib->chunk, text);
  }
  if (zlib->cksum) findings_problem(file, PROBLEM_CHECK_BITS, type, stream_offset(zlib));
  const std::uint64_t after = stream_bytes(file);
  if (after < before) findings_problem(file, PROBLEM_EXTRA_DATA, type, stream_offset(zlib), 0, before - after);
}

} // namespace

int zlib_check(struct file *file, std::uint32_t offset) {
  std::uint64_t start_pos;
  struct zlib zlib;
  file_getpos(file, &start_pos);
  const std::uint64_t before = stream_bytes(file);

  if (!zlib_init(&zlib, file->idat, file->chunk, 0, offset)) return give_up(&zlib);

  zlib_scan_result scan{};
  scan.vouched = false;
  if (zlib_prediction(file->global)) scan = zlib_scan(&zlib, &start_pos);

  int min_bits = 8, max_bits = 15; // set by every case of the first pass
  bool exhausted = false;
  switch (zlib_pass(&zlib, scan)) {
  case ZLIB_STREAM_END:
    if (!file->global->options.optimize_zlib && zlib.window_bits == zlib.file_bits && !zlib.cksum) {
      zlib_note(&zlib, before);
      zlib_end(&zlib);
      return 1;
    }
    // Search downwards, from the window the inflated size can need.
    max_bits = max_window_bits(zlib.uncompressed_bytes, zlib.uncompressed_digits);
    if (zlib.ok_bits < max_bits) max_bits = zlib.ok_bits;
    min_bits = 8;
    if (zlib.cksum) chunk_message(zlib.chunk, "zlib checkum");
    break;

  case ZLIB_TOO_FAR_BACK:
    // The header records too small a window: search upwards.
    file->status_code |= TOO_FAR_BACK;
    min_bits = zlib.window_bits + 1;
    max_bits = 15;
    exhausted = min_bits > 15;
    break;

  case ZLIB_OK:
    zlib.z.msg = const_cast<char *>("[truncated]");
    zlib_message(&zlib, 0);
    return give_up(&zlib);

  case ZLIB_FATAL:
    return give_up(&zlib);
  }

  while (!exhausted && (min_bits < max_bits || max_bits < zlib.ok_bits)) {
    const int test_bits = (min_bits + max_bits) >> 1;
    if (!zlib_reset(&zlib, test_bits)) return give_up(&zlib);
    file_setpos(file, &start_pos);
    switch (zlib_pass(&zlib, scan)) {
    case ZLIB_STREAM_END:
      max_bits = test_bits;
      break;
    case ZLIB_TOO_FAR_BACK:
      min_bits = test_bits + 1;
      if (min_bits > max_bits) {
        invariant(test_bits == 15, "test_bits == 15");
        exhausted = true;
      }
      break;
    case ZLIB_OK:
    case ZLIB_FATAL:
      return give_up(&zlib);
    }
  }

  if (exhausted) {
    if (zlib.z.msg == nullptr) zlib.z.msg = const_cast<char *>(zlib_too_far_back_message);
    zlib_message(&zlib, 0);
    return give_up(&zlib);
  }

  invariant(zlib.ok_bits == max_bits, "zlib.ok_bits == max_bits");
  zlib_note(&zlib, before);
  zlib_end(&zlib);
  return 1;
}

namespace {

std::uint64_t chunk_offset(const struct chunk *chunk) {
  return chunk->chunk_data_pos >= 8 ? chunk->chunk_data_pos - 8 : NO_OFFSET;
}

// Walks the chunk data from its start; remaining counts the bytes still in
// the chunk, offset the position of the next byte.
struct text_walk {
  struct file *file;
  std::uint32_t remaining;
  std::uint32_t offset;

  // The chunk's bytes were read once already, CRC and all: they are in
  // the view, and -1 (past its end) ends a walk as a missing 0 byte would.
  int next() {
    --remaining;
    ++offset;
    return view_next(file);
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

std::int64_t text_stream_start(struct file *file, std::uint32_t type, std::uint32_t length) {
  text_walk w{file, length, 0};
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

// An ICC profile's header is 128 bytes; it records the profile's size in
// its first four, big-endian, and the signature "acsp" at byte 36.
constexpr std::uint32_t ICC_HEADER = 128;
constexpr std::uint8_t ICC_SIGNATURE[4] = {'a', 'c', 's', 'p'};
// The largest profile completed: far above any real one.
constexpr std::uint32_t ICC_MOST = std::uint32_t{1} << 26;

// What an iCCP stream that zlib_check found unusable inflates to, when it
// was only cut short: every byte inflates, the stream does not end, and
// the bytes inflated are exactly the whole profile, the size its header
// records.  The profile (size bytes, malloc'd) or null.
std::uint8_t *whole_profile(struct file *file, const struct chunk *chunk, std::uint32_t start, std::uint32_t *size) {
  const std::uint32_t compressed = chunk->chunk_length - start;
  std::uint8_t *in = static_cast<std::uint8_t *>(std::malloc(compressed));
  std::uint8_t *out = static_cast<std::uint8_t *>(std::malloc(ICC_HEADER));
  std::uint8_t *profile = nullptr;
  std::uint32_t room = ICC_HEADER;
  z_stream z;
  clear(&z, sizeof z);
  z.zalloc = Z_NULL;
  z.zfree = Z_NULL;
  z.opaque = Z_NULL;
  z.next_in = Z_NULL;
  z.avail_in = 0;
  bool ok = in != nullptr && out != nullptr && inflateInit(&z) == Z_OK;
  if (ok) {
    view_seek(file, chunk->chunk_data_pos + start);
    ok = view_read(file, in, compressed) == compressed;
    z.next_in = in;
    z.avail_in = compressed;
    z.next_out = out;
    z.avail_out = room;
    while (ok) {
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) ok = false; // whole, or damaged
      if (!ok || z.avail_in == 0) break;
      if (z.avail_out == 0) {
        // Room for the size the header records, once it is known.
        const std::uint32_t want = z.total_out >= 4 ? load_be32(out) : 0;
        if (want <= room || want > ICC_MOST) {
          ok = false; // more bytes than the profile
          break;
        }
        std::uint8_t *bigger = static_cast<std::uint8_t *>(std::realloc(out, want));
        if (bigger == nullptr) {
          ok = false;
          break;
        }
        out = bigger;
        z.next_out = out + room;
        z.avail_out = want - room;
        room = want;
      }
    }
    // Whatever the cut left undecoded inside the last bits is not needed
    // when the profile is already whole.
    ok = ok && z.total_out >= ICC_HEADER && load_be32(out) == z.total_out &&
         std::memcmp(out + 36, ICC_SIGNATURE, sizeof ICC_SIGNATURE) == 0;
    inflateEnd(&z);
  }
  if (ok) {
    *size = static_cast<std::uint32_t>(z.total_out);
    profile = out;
    out = nullptr;
  }
  std::free(in);
  std::free(out);
  return profile;
}

// The profile compressed again into out (room bytes), as the cut stream
// was when zlib with the window its header records, at some level,
// strategy (default or filtered) and memory level (8 or 9), gives the same
// first bytes: the stream is then most likely the one the writer made.
// Else at the default level.  Profiles above 1 MiB go straight to the
// default.  The stream's size, or 0.
std::uint32_t compress_again(const std::uint8_t *profile, std::uint32_t size, const std::uint8_t *cut,
                             std::uint32_t cut_size, std::uint8_t *out, std::uint32_t room) {
  const int window = (cut[0] >> 4) + 8;
  std::uint32_t made = 0;
  // The levels the header's FLEVEL names first, then the rest, then the
  // default with the largest window.
  static constexpr int by_flevel[4][9] = {{1, 2, 3, 4, 5, 6, 7, 8, 9},
                                          {2, 3, 4, 5, 1, 6, 7, 8, 9},
                                          {6, 5, 4, 7, 8, 9, 3, 2, 1},
                                          {9, 8, 7, 6, 5, 4, 3, 2, 1}};
  constexpr int TRIES = 9 * 4;
  for (int i = size <= (std::uint32_t{1} << 20) ? 0 : TRIES; i <= TRIES; ++i) {
    const bool last = i == TRIES;
    const int level = last ? Z_DEFAULT_COMPRESSION : by_flevel[cut[1] >> 6][i / 4];
    const int strategy = last || (i & 1) == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    const int memory = last || (i & 2) == 0 ? 8 : 9;
    const int bits = !last && window >= 9 && window <= 15 ? window : 15;
    z_stream z;
    clear(&z, sizeof z);
    z.zalloc = Z_NULL;
    z.zfree = Z_NULL;
    z.opaque = Z_NULL;
    if (deflateInit2(&z, level, Z_DEFLATED, bits, memory, strategy) != Z_OK) continue;
    z.next_in = const_cast<Bytef *>(profile);
    z.avail_in = size;
    z.next_out = out;
    z.avail_out = room;
    const int rc = deflate(&z, Z_FINISH);
    made = rc == Z_STREAM_END ? static_cast<std::uint32_t>(z.total_out) : 0;
    deflateEnd(&z);
    if (made == 0) continue;
    if (last || (made > cut_size && std::memcmp(out, cut, cut_size) == 0)) return made;
  }
  return 0;
}

// With --correct, the chunk's data become the name and method bytes as
// they are and the profile compressed again; the chunk is kept.  Without,
// the hint names the option.  Whether the chunk is kept.
bool complete_profile(struct file *file, struct chunk *chunk, std::uint32_t start) {
  std::uint32_t size = 0;
  std::uint8_t *profile = whole_profile(file, chunk, start, &size);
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
    view_seek(file, chunk->chunk_data_pos);
    ok = view_read(file, data, length) == length;
  }
  std::uint32_t packed = 0;
  if (ok) {
    std::memcpy(body, data, start);
    packed = compress_again(profile, size, data + start, length - start, body + start, static_cast<std::uint32_t>(room));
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
  struct findings *findings = file->findings;
  const int before = findings != nullptr ? findings->count : 0;
  findings_problem(file, PROBLEM_STREAM_COMPLETED, chunk->chunk_type, chunk_offset(chunk), 0, size);
  if (findings != nullptr && findings->count > before) findings->problems[before].proof = PROOF_SIZE;
  char text[120];
  std::snprintf(text, sizeof text, "zlib stream cut short completed: the whole profile (%lu bytes), proven by "
                "the profile's size", static_cast<unsigned long>(size));
  chunk_message(chunk, text);
  return true;
}

} // namespace

int process_zTXt_iCCP(struct file *file) {
  struct chunk *chunk = file->chunk;
  invariant(chunk != nullptr && file->idat == nullptr, "chunk != NULL && file->idat == NULL");
  setpos(chunk);
  const std::int64_t start = text_stream_start(file, chunk->chunk_type, chunk->chunk_length);
  if (start >= 0) {
    if (zlib_check(file, static_cast<std::uint32_t>(start))) return 1;
    if (file->stopped != stop_code::none) return 0;
    if (chunk->chunk_type == png_iCCP && complete_profile(file, chunk, static_cast<std::uint32_t>(start))) return 1;
    findings_problem(file, PROBLEM_BAD_STREAM, chunk->chunk_type, chunk_offset(chunk));
    return 0;
  }
  findings_problem(file, PROBLEM_BAD_LAYOUT, chunk->chunk_type, chunk_offset(chunk));
  chunk_message(chunk, "too short");
  return 0;
}

int process_iTXt(struct file *file) {
  struct chunk *chunk = file->chunk;
  invariant(chunk != nullptr && file->idat == nullptr, "chunk != NULL && file->idat == NULL");
  setpos(chunk);
  const std::int64_t start = text_stream_start(file, chunk->chunk_type, chunk->chunk_length);
  if (start == TEXT_UNCOMPRESSED) return 1; // nothing to inflate
  if (start >= 0) {
    if (zlib_check(file, static_cast<std::uint32_t>(start))) return 1;
    if (file->stopped != stop_code::none) return 0;
    findings_problem(file, PROBLEM_BAD_STREAM, chunk->chunk_type, chunk_offset(chunk));
    return 0;
  }
  findings_problem(file, PROBLEM_BAD_LAYOUT, chunk->chunk_type, chunk_offset(chunk));
  log_error(file, CODE_INVALID, "iTXt chunk length");
  return 0;
}
