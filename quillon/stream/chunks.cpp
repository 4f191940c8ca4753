#include "stream/chunks.h"

#include "input/byteio.h"
#include "stream/correct.h"
#include "stream/frames.h"
#include "report/diagnostics.h"
#include "stream/idat.h"
#include "base/support.h"
#include "report/findings.h"
#include "stream/zstream.h"

#include <cerrno>
#include <cstdio>

namespace {

// The rows the decoder holds at once, each of the image's full width.
constexpr std::uint64_t ROWS_HELD = 4;

// The header read ahead and the CRC stored after the chunk being handed
// over; IEND has no header after it and gives 0 and 0.  type_restored:
// --correct restored bit type_restored - 1 of the type read ahead; 0: none.
struct chunk_end_info {
  std::uint32_t file_crc;
  std::uint32_t next_length;
  std::uint32_t next_type;
  std::uint8_t type_restored = 0;
};

// The ring buffer of the resynchronising search: bytes read ahead to test a
// header and not yet taken into the window.
std::uint32_t get32(const std::uint8_t *buffer, unsigned int offset) {
  std::uint32_t result = buffer[offset & 7];
  result = (result << 8) | buffer[(offset + 1) & 7];
  result = (result << 8) | buffer[(offset + 2) & 7];
  return (result << 8) | buffer[(offset + 3) & 7];
}

// Whether anything follows IEND's CRC: one byte is looked at, never more,
// and an end found there is never taken later for a failed read.
void look_past_IEND(struct file *file) {
  const int saved_errno = errno;
  if (view_next(file) >= 0) {
    note_problem(file, problem_of(PROBLEM_AFTER_IEND, png_IEND, file->input.data_pos + file->input.length + 4));
  }
  errno = saved_errno;
}

// A chunk whose recorded length was wrong ends where the search found its
// CRC.
void note_length(struct file *file, std::uint32_t recorded, std::uint32_t found) {
  note_problem(file, problem_of(PROBLEM_LENGTH, file->input.type, chunk_read_offset(file), recorded, found));
}

// The recorded length of the chunk did not fit: the true end is the first
// position after which four bytes equal the CRC of the type and the data
// before them, followed by a plausible header (nothing, for IEND).  Every
// length from 0 up is tried in one pass over the input; none found fails
// the file.
[[nodiscard]] stop_code sync_stream(struct file *file, chunk_end_info *end) {
  file->status_code |= STREAM_ERROR;
  if (file->global->options.verbose != 0) {
    std::fputs(" SYNC ", file->global->err);
    type_name(file->input.type, file->global->err);
    std::putc('\n', file->global->err);
  }

  file_setpos(file, &file->input.data_pos);
  file->input.read_count = 8;

  std::uint32_t window;
  if (read_4(file, &window) == 4) {
    std::uint8_t buffer[8];
    unsigned int nread = 0, nused = 0;
    std::uint32_t crc = crc_init_4(file->input.type);
    std::uint32_t length = 0;

    for (;;) {
      if ((crc ^ 0xFFFFFFFF) == window) {
        if (file->input.type == png_IEND) {
          note_length(file, file->input.length, length);
          look_past_IEND(file);
          file->input.length = length;
          file->input.crc = crc;
          *end = {window, 0, 0};
          return stop_code::none;
        }
        while (nread < nused + 8) {
          const int ch = read_byte(file);
          if (ch < 0) goto damaged;
          buffer[nread++ & 7] = static_cast<std::uint8_t>(ch);
        }
        const std::uint32_t next_length = get32(buffer, nused);
        const std::uint32_t next_type = get32(buffer, nused + 4);
        if (next_length < PNG_MAX_LENGTH && chunk_type_valid(next_type)) {
          // The search register matches the window here, so a chunk whose
          // only fault was its length is not also judged a bad CRC.
          note_length(file, file->input.length, length);
          file->input.length = length;
          file->input.crc = crc;
          file->input.read_count -= 8;
          *end = {window, next_length, next_type};
          return stop_code::none;
        }
      }

      int ch;
      if (nused < nread) {
        ch = buffer[nused++ & 7];
      } else {
        ch = read_byte(file);
        if (ch < 0) break;
      }
      crc = crc_one_byte(crc, static_cast<int>(window >> 24));
      window = (window << 8) | static_cast<std::uint32_t>(ch);
      ++length;
      if (length > PNG_MAX_LENGTH) break;
      if (nused >= 8) {
        nused -= 8;
        nread -= 8;
      }
    }
  }
damaged:
  return fail(file, CODE_READ, "damaged PNG stream");
}

// --correct, with the header read ahead (length, an invalid type) and the
// input just after it: the one valid type a bit away whose chunk of that
// length has a matching CRC and, but for IEND, a sound header after it.
// The stored CRC and the header after it are read first: a length that
// runs past the end of the input, or a header that rules out every type
// one bit away, ends the search before any CRC is taken, so the header
// misread inside a chunk with a wrong length costs a few bytes, not a CRC
// to the end of the file.  The CRCs the restoration takes over a file
// cover at most twice its bytes and 64 KiB: a chain of such headers cannot
// make the work grow with the square of the size.  The CRC is taken once
// with the type as read; a type t changes the register by the CRC of (t XOR
// the type read) shifted over the data.  Returns the type, or 0 when none
// or more than one; *bit receives the bit restored, 0 for the least
// significant of the last type byte.  Reads with a cursor of its own.
// Never stops.
std::uint32_t restore_invalid_type(struct file *file, std::uint32_t length, std::uint32_t type, int *bit) {
  const int saved_errno = errno;
  const std::uint64_t data_at = view_tell(file);
  struct view_cursor c = file_cursor_at(file, data_at + length);
  std::uint8_t after[12];
  const std::size_t got = cursor_read(&c, after, sizeof after);
  const bool header_after =
      got == 12 && load_be32(after + 4) <= PNG_MAX_LENGTH && chunk_type_valid(load_be32(after + 8));
  std::uint32_t tried = 0; // the bits whose types may give the chunk
  for (int b = 0; b < 32; ++b) {
    const std::uint32_t fixed = type ^ (std::uint32_t{1} << b);
    if (chunk_type_valid(fixed) && (fixed == png_IEND || header_after)) tried |= std::uint32_t{1} << b;
  }
  constexpr std::uint64_t SPARE = 65536;
  const bool within = file->input.type_crc_bytes + length <= 2 * file->view.size + SPARE;
  if (got < 4 || tried == 0 || !within) {
    errno = saved_errno;
    return 0;
  }
  file->input.type_crc_bytes += length;

  cursor_seek(&c, data_at);
  std::uint32_t reg = crc_init_4(type);
  (void)crc_view(&c, &reg, length);
  errno = saved_errno;

  const std::uint32_t stored = load_be32(after);
  std::uint32_t found = 0;
  int count = 0;
  for (int b = 0; b < 32; ++b) {
    if ((tried & (std::uint32_t{1} << b)) == 0) continue;
    const std::uint32_t fixed = type ^ (std::uint32_t{1} << b);
    const std::uint32_t crc = reg ^ crc_shift(crc_init_4(fixed) ^ crc_init_4(type), length);
    if ((crc ^ 0xFFFFFFFF) != stored) continue;
    found = fixed;
    *bit = b;
    ++count;
  }
  return count == 1 ? found : 0;
}

// Whether the chunk whose header was just read ahead (length, type) lies
// whole in the input with a CRC that matches its type as read: a type with
// a flipped bit does not.  Reads with a cursor of its own.  Never stops.
bool next_chunk_sound(struct file *file, std::uint32_t length, std::uint32_t type) {
  const int saved_errno = errno;
  struct view_cursor c = file_cursor_at(file, view_tell(file));
  std::uint32_t reg = crc_init_4(type);
  const bool whole = crc_view(&c, &reg, length) == length;
  std::uint8_t stored[4];
  const bool sound = whole && cursor_read(&c, stored, 4) == 4 && (reg ^ 0xFFFFFFFF) == load_be32(stored);
  errno = saved_errno;
  return sound;
}

// Reads the chunk whose header was read last; the structure must fit or the
// stream is resynchronised.
[[nodiscard]] stop_code read_one_chunk(struct file *file, chunk_end_info *end) {
  const std::uint32_t type = file->input.type;
  if (type == 0) return fail(file, CODE_UNEXPECTED, "read beyond IEND");

  if (file->global->options.verbose > 2) {
    std::fputs("   ", file->global->err);
    type_name(type, file->global->err);
    std::fprintf(file->global->err, " %lu\n", static_cast<unsigned long>(file->input.length));
  }

  file->input.crc = crc_init_4(type);
  if (crc_read_many(file, file->input.length) && read_4(file, &end->file_crc) == 4) {
    if (type == png_IEND) {
      end->next_length = 0;
      end->next_type = 0;
      look_past_IEND(file);
      return stop_code::none;
    }
    const int status = file->status_code;
    if (read_4(file, &end->next_length) == 4 && end->next_length <= PNG_MAX_LENGTH &&
        read_4(file, &end->next_type) == 4) {
      int bit = 0;
      std::uint32_t fixed = 0;
      // A type with the reserved bit set is no sign of a wrong length when
      // this chunk's CRC matches and so does that chunk's own: a decoder
      // reads it as an unknown chunk.
      if (chunk_type_valid(end->next_type) ||
          (chunk_type_reserved(end->next_type) && (file->input.crc ^ 0xFFFFFFFF) == end->file_crc &&
           next_chunk_sound(file, end->next_length, end->next_type)) ||
          (file->global->options.correct &&
           (fixed = restore_invalid_type(file, end->next_length, end->next_type, &bit)) != 0)) {
        if (fixed != 0) {
          end->next_type = fixed;
          end->type_restored = static_cast<std::uint8_t>(bit + 1);
        }
        file->input.read_count -= 8; // the look-ahead header belongs to the next chunk
        return stop_code::none;
      }
    }
    if (file->global->options.correct && correct_IEND(file, end->file_crc, status)) {
      end->next_length = 0;
      end->next_type = 0;
      return stop_code::none;
    }
  }
  return sync_stream(file, end);
}

// Moves the file on to the chunk read ahead.
void advance_header(struct file *file, std::uint32_t next_length, std::uint32_t next_type, std::uint8_t restored) {
  file->input.length = next_length;
  file->input.type = next_type;
  file->input.type_restored = restored;
  getpos(file);
  if (chunk_type_reserved(next_type)) note_problem(file, problem_of(PROBLEM_RESERVED_BIT, next_type, chunk_read_offset(file)));
}

// The length the format fixes for a chunk type, or 0 when it fixes none.
constexpr std::uint32_t fixed_length(std::uint32_t type) {
  switch (type) {
  case png_cICP:
    return 4; // colour primaries, transfer function, matrix, full range flag
  case png_mDCV:
    return 24; // the display's primaries and white point, its luminance range
  case png_cLLI:
    return 8; // maximum content and frame-average light levels
  default:
    return 0;
  }
}

// A chunk of a fixed length that has another: a decoder ignores it, and
// so it is left out of the output.
bool wrong_fixed_length(struct file *file, std::uint32_t type) {
  const std::uint32_t fixed = fixed_length(type);
  if (fixed == 0 || file->input.length == fixed) return false;
  note_problem(file, problem_of(PROBLEM_FIXED_LENGTH, type, chunk_read_offset(file), file->input.length, fixed));
  return true;
}

// The decoder holds four rows of the image's full width at once (libpng's
// row and the row before it, and the two rows it is read into): an image
// whose rows need more than the memory limit is not read.
[[nodiscard]] stop_code check_row_memory(struct file *file) {
  std::uint64_t bits = file->input.bit_depth;
  switch (file->input.color_type) {
  case 2:
    bits *= 3;
    break;
  case 4:
    bits *= 2;
    break;
  case 6:
    bits *= 4;
    break;
  default:
    break;
  }
  const std::uint64_t row = (std::uint64_t{file->input.width} * bits + 7) / 8 + 1;
  const std::uint64_t need = ROWS_HELD * row;
  const std::uint64_t limit = file->global->options.memory_limit;
  if (need <= limit) return stop_code::none;
  char text[160];
  std::snprintf(text, sizeof text, "image rows need %llu bytes, above the memory limit of %llu bytes (--memory-limit=BYTES raises it)",
                static_cast<unsigned long long>(need), static_cast<unsigned long long>(limit));
  return fail(file, CODE_READ, text);
}

[[nodiscard]] stop_code read_IHDR(struct file *file) {
  struct chunk *chunk = file->chunk;
  if (chunk->chunk_length != 13) return fail_invalid(file, "IHDR length");
  setpos(file);
  file->input.width = reread_4(file, &chunk->at);
  file->input.height = reread_4(file, &chunk->at);
  file->input.bit_depth = static_cast<std::uint8_t>(reread_byte(file, &chunk->at));
  file->input.color_type = static_cast<std::uint8_t>(reread_byte(file, &chunk->at));
  file->input.compression_method = static_cast<std::uint8_t>(reread_byte(file, &chunk->at));
  file->input.filter_method = static_cast<std::uint8_t>(reread_byte(file, &chunk->at));
  file->input.interlace_method = static_cast<std::uint8_t>(reread_byte(file, &chunk->at));
  if (file->stopped != stop_code::none) return file->stopped;
  const stop_code code = calc_image_size(file);
  if (code != stop_code::none) return code;
  return check_row_memory(file);
}

} // namespace

stop_code read_chunk(struct file *file) {
  // Skipped chunks and the chunks of an IDAT run are handled in this loop,
  // so a long run of them does not deepen the stack.
  for (;;) {
    chunk_end_info end;
    const stop_code code = read_one_chunk(file, &end);
    if (code != stop_code::none) return code;
    switch (process_chunk(file, end.file_crc, end.next_length, end.next_type, end.type_restored)) {
    case chunk_step::next:
      break;
    case chunk_step::ready:
      return stop_code::none;
    case chunk_step::failed:
      return file->stopped;
    }
  }
}

namespace {

// A step of the frames' or the text chunks' checks, which give 1 or 0 and
// leave a failure in the file record.
chunk_step step_of(const struct file *file, int kept) {
  if (file->stopped != stop_code::none) return chunk_step::failed;
  return kept != 0 ? chunk_step::ready : chunk_step::next;
}

} // namespace

chunk_step process_chunk(struct file *file, std::uint32_t file_crc, std::uint32_t next_length, std::uint32_t next_type,
                  std::uint8_t next_restored) {
  std::uint32_t type = file->input.type;
  struct global *global = file->global;

  if (global->options.verbose > 1) {
    std::fputs("  ", file->global->err);
    type_name(type, file->global->err);
    std::fprintf(file->global->err, " %lu 0x%.8x 0x%.8x\n", static_cast<unsigned long>(file->input.length),
                 static_cast<unsigned>(file->input.crc ^ 0xFFFFFFFF), static_cast<unsigned>(file_crc));
  }

  if (file->input.type_restored != 0) {
    // The type as read was invalid; the chunk's CRC matches with one bit of
    // it restored, and a sound header follows.
    const int bit = file->input.type_restored - 1;
    file->input.type_restored = 0;
    file->status_code |= CRC_ERROR;
    note_problem(file, problem_of(PROBLEM_BAD_CRC, type, chunk_read_offset(file)));
    note_problem(file, flip_problem(type, chunk_read_offset(file),
                                    crc_flip_note(FLIP_TYPE, static_cast<std::uint64_t>(3 - bit / 8), bit % 8, file->input.length)));
  }

  bool removed = false;
  if ((file->input.crc ^ 0xFFFFFFFF) != file_crc) {
    file->status_code |= CRC_ERROR;
    correct_flip fixed_flip{};
    const correct_result fixed = global->options.correct ? correct_chunk(file, file_crc, &fixed_flip) : CORRECT_NONE;
    type = file->input.type; // a flipped type bit is undone
    if (global->options.skip == SKIP_BAD_CRC && fixed == CORRECT_NONE) {
      if ((type & PNG_ANCILLARY_BIT) == 0) {
        hint_bad_crc(file);
        (void)fail(file, CODE_READ, "bad CRC in critical chunk");
        return chunk_step::failed;
      }
      note_problem(file, problem_of(PROBLEM_BAD_CRC, type, chunk_read_offset(file), 1));
      hint_bad_crc(file);
      if (fixed_flip.note != nullptr) type_message(file, type, fixed_flip.note);
      removed = true;
    } else if (global->options.skip == SKIP_BAD_CRC && fixed == CORRECT_TENTATIVE) {
      // Judged with the IDAT run's stream, at the end of the run.
      if (fixed_flip.note != nullptr) type_message(file, type, fixed_flip.note);
    } else {
      // Kept: the read callback writes a freshly computed CRC.  The data
      // are then vouched for by nothing, unless a correction was proven or
      // the chunk is IDAT, whose stream must inflate to its end and match
      // its Adler-32 check value for the file to be written at all.
      const bool unproven = fixed != CORRECT_PROVEN && type != png_IDAT && type != png_IEND;
      note_problem(file, problem_of(PROBLEM_BAD_CRC, type, chunk_read_offset(file), 0, unproven ? 1 : 0));
      hint_bad_crc(file);
      if (fixed_flip.note != nullptr) type_message(file, type, fixed_flip.note);
      if (fixed == CORRECT_PROVEN && fixed_flip.dimensions) {
        note_problem(file, dimensions_problem(chunk_read_offset(file), fixed_flip.width, fixed_flip.height,
                                              fixed_flip.found_width, fixed_flip.found_height));
      } else if (fixed == CORRECT_PROVEN) {
        note_problem(file, flip_problem(type, chunk_read_offset(file), fixed_flip.flip));
      }
    }
  }
  if (global->options.correct && type == png_IDAT && next_type != png_IDAT)
    next_type = correct_next_type(file, next_length, next_type);

  const bool animation = type == png_acTL || type == png_fcTL || type == png_fdAT;
  if (!removed && !skip_chunk_type(global, type) && wrong_fixed_length(file, type)) removed = true;
  if (removed || skip_chunk_type(global, type) || (global->options.drop_animation && animation)) {
    if (!removed && animation && skip_chunk_type(global, type)) frames_removed(file, type);
    advance_header(file, next_length, next_type, next_restored);
    file->input.read_count = 8;
    // A frame's run ends at a chunk removed from it.
    if (file->idat != nullptr && file->chunk->chunk_type == png_fdAT) return step_of(file, frames_close_run(file));
    return chunk_step::next;
  }
  if (animation || type == png_IEND) frames_note(file, type);

  if (type == png_fdAT && file->idat == nullptr && frames_run_starts(file)) {
    // The first chunk of a frame's run; the others join it below.
    if (IDAT_init(file) != stop_code::none) return chunk_step::failed;
    file->idat->lead = 4;
  } else if (type != png_IDAT && type != png_fdAT) {
    if (chunk_init(file) != stop_code::none) return chunk_step::failed;
  } else if (file->idat == nullptr) {
    // An IDAT run, or an fdAT chunk outside any frame's run, handed on
    // alone.
    if ((type == png_IDAT ? IDAT_init(file) : chunk_init(file)) != stop_code::none) return chunk_step::failed;
  } else {
    // A later chunk of the run: one chunk record serves them all.
    if (file->chunk == nullptr || file->chunk->chunk_type != type) {
      (void)fail_invariant(file, "file->chunk != NULL && file->chunk->chunk_type == type");
      return chunk_step::failed;
    }
    file->chunk->chunk_length = file->input.length;
  }

  advance_header(file, next_length, next_type, next_restored);
  file->chunk->rewrite_length = 0;
  file->chunk->rewrite_offset = 0;

  switch (type) {
  case png_IDAT: {
    const chunk_step step = process_IDAT(file);
    if (step != chunk_step::next) return step;
    if (next_type != png_IDAT) {
      (void)fail_invariant(file, "next_type == png_IDAT");
      return chunk_step::failed;
    }
    file->input.read_count = 8;
    return chunk_step::next;
  }

  case png_fdAT: {
    if (file->idat == nullptr) return chunk_step::ready;
    const chunk_step step = step_of(file, process_fdAT(file));
    if (step != chunk_step::next) return step;
    file->input.read_count = 8;
    return chunk_step::next;
  }

  case png_IHDR:
    return read_IHDR(file) == stop_code::none ? chunk_step::ready : chunk_step::failed;

  case png_zTXt:
  case png_iCCP:
  case png_iTXt: {
    const chunk_step step = step_of(file, process_text_stream(file));
    if (step != chunk_step::next) return step;
    // The stream cannot be used: the chunk goes, and the next one is read
    // from its own position, which the check has moved away from.
    chunk_end(&file->chunk);
    file_setpos(file, &file->input.data_pos);
    file->input.read_count = 8;
    return chunk_step::next;
  }

  default:
    return chunk_step::ready;
  }
}

int skip_chunk_type(const struct global *global, std::uint32_t type) {
  if ((type & PNG_ANCILLARY_BIT) == 0) return 0; // critical chunks always stay

  const unsigned int skip = global->options.skip;
  switch (type) {
  // These affect the exact interpretation of the pixel values.
  case png_sBIT:
  case png_tRNS:
    return 0;

  case png_gAMA:
  case png_sRGB:
    return skip >= SKIP_ALL;

  // How colours are encoded, and the light levels of HDR images.
  case png_cHRM:
  case png_iCCP:
  case png_cICP:
  case png_mDCV:
  case png_cLLI:
    return skip >= SKIP_COLOR;

  case png_bKGD:
    return skip >= SKIP_TRANSFORM;

  case png_fRAc:
  case png_gIFg:
  case png_gIFt:
  case png_gIFx:
  case png_hIST:
  case png_iTXt:
  case png_oFFs:
  case png_pCAL:
  case png_pHYs:
  case png_sCAL:
  case png_sPLT:
  case png_sTER:
  case png_tEXt:
  case png_tIME:
  case png_zTXt:
  case png_eXIf:
    return skip >= SKIP_UNUSED;

  default:
    if ((type & PNG_SAFE_TO_COPY_BIT) != 0) return skip >= SKIP_UNUSED;
    // Unknown and unsafe to copy: it may depend on the image data.
    return skip >= SKIP_UNSAFE;
  }
}

namespace {

// Bytes of one row of n pixels: floor((n * bpp + 7) / 8) packed bytes plus
// the filter byte.  A row is below 2^34 bytes, three digits.
int row_bytes(std::uint16_t row[3], std::uint32_t pixels, std::uint16_t bpp) {
  std::uint16_t n[2];
  int digits = uarb_set(row, 7);
  const int n_digits = uarb_set(n, pixels);
  digits = uarb_mult_digit(row, digits, n, n_digits, bpp);
  digits = uarb_shift(row, digits, 3);
  return uarb_inc(row, digits, 1);
}

} // namespace

stop_code calc_image_size(struct file *file) {
  std::uint16_t pd = file->input.bit_depth;

  switch (file->input.color_type) {
  case 0: // greyscale
    if (pd != 1 && pd != 2 && pd != 4 && pd != 8 && pd != 16) return fail_invalid(file, "IHDR: bit depth");
    break;
  case 2: // truecolour
    if (pd != 8 && pd != 16) return fail_invalid(file, "IHDR: bit depth");
    pd = static_cast<std::uint16_t>(pd * 3);
    break;
  case 3: // indexed
    if (pd != 1 && pd != 2 && pd != 4 && pd != 8) return fail_invalid(file, "IHDR: bit depth");
    break;
  case 4: // greyscale with alpha
    if (pd != 8 && pd != 16) return fail_invalid(file, "IHDR: bit depth");
    pd = static_cast<std::uint16_t>(pd * 2);
    break;
  case 6: // truecolour with alpha
    if (pd != 8 && pd != 16) return fail_invalid(file, "IHDR: bit depth");
    pd = static_cast<std::uint16_t>(pd * 4);
    break;
  default:
    return fail_invalid(file, "IHDR: colour type");
  }

  if (file->input.width < 1 || file->input.width > PNG_MAX_LENGTH) return fail_invalid(file, "IHDR: width");
  if (file->input.height < 1 || file->input.height > PNG_MAX_LENGTH) return fail_invalid(file, "IHDR: height");
  if (file->input.compression_method != 0) return fail_invalid(file, "IHDR: compression method");
  if (file->input.filter_method != 0) return fail_invalid(file, "IHDR: filter method");
  if (file->input.interlace_method != 0 && file->input.interlace_method != 1) return fail_invalid(file, "IHDR: interlace method");

  std::uint16_t row[3];
  int image_digits = 0;
  if (file->input.interlace_method == 0) {
    const int row_digits = row_bytes(row, file->input.width, pd);
    image_digits = uarb_mult32(file->input.image_bytes, 0, row, row_digits, file->input.height);
  } else {
    // The seven Adam7 passes; empty passes carry no filter bytes.
    for (unsigned int pass = 0; pass < 7; ++pass) {
      const unsigned int cs = pass < 2 ? 3 : (7 - pass) >> 1;
      const unsigned int sc = ((pass & 1) << (3 - ((pass + 1) >> 1))) & 7;
      const std::uint32_t columns =
          static_cast<std::uint32_t>((std::uint64_t{file->input.width} + (1U << cs) - 1 - sc) >> cs);
      if (columns == 0) continue;
      const unsigned int rs = pass < 3 ? 3 : (8 - pass) >> 1;
      const unsigned int sr = ((~pass & 1) << (3 - (pass >> 1))) & 7;
      const std::uint32_t rows =
          static_cast<std::uint32_t>((std::uint64_t{file->input.height} + (1U << rs) - 1 - sr) >> rs);
      const int row_digits = row_bytes(row, columns, pd);
      image_digits = uarb_mult32(file->input.image_bytes, image_digits, row, row_digits, rows);
    }
  }
  file->input.image_digits = image_digits;
  if (image_digits < 1 || image_digits > 5) return fail_invariant(file, "image_digits >= 1 && image_digits <= 5");
  return stop_code::none;
}
