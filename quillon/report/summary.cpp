/*
 * Turns what the check of one zlib stream found into an entry in the file's findings, a summary
 * line and -e lines. summary_stream records the entry first, whatever the options say, then prints
 * the line, and reports a failed tear-down last; summary_error reports the check's own failure in
 * a separate call. note_reason and reason_of sort the same outcome, one for the record and one for
 * the line, so a change to one belongs in the other too.
 */
#include "report/summary.h"

#include "base/names.h"
#include "base/support.h"
#include "report/diagnostics.h"
#include "report/findings.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace {

std::uint64_t stream_offset(std::uint64_t at) {
  // A PNG chunk's data follow its length and type, four bytes each, so this is where the chunk
  // begins: data at 16 give 8. A smaller position would wrap round, the type being unsigned.
  return at >= 8 ? at - 8 : NO_OFFSET;
}

// The summary line's reason: the window repaired (TFB), the check bits
// made right (CHK), the window lowered (OPT) or the stream as it was (OK).
const char *reason_of(const zlib_outcome &r) {
  // Tested first, so a stream with corrected check bits is CHK even when its window differs too.
  // After that the windows decide: 13 in the file and 15 needed is TFB, 15 and 10 is OPT.
  if (r.cksum) return "CHK";
  if (r.ok_bits > r.file_bits) return "TFB";
  if (r.ok_bits == r.file_bits) return "OK ";
  return "OPT";
}

stream_reason note_reason(const zlib_outcome &r) {
  // Must come before the window comparison, where 16 would exceed the bits in the file and pass
  // for tfb.
  if (r.ok_bits >= 16) return stream_reason::skp;
  if (r.cksum) return stream_reason::chk;
  if (r.ok_bits > r.file_bits) return stream_reason::tfb;
  if (r.ok_bits == r.file_bits) return stream_reason::ok;
  return stream_reason::opt;
}

// What the summary line tells, for the file's findings.
void note_stream(struct file *file, std::uint32_t type, std::uint64_t data_pos, bool run, const zlib_outcome &r) {
  stream_note note;
  clear(&note, sizeof note);
  note.type = type;
  std::snprintf(note.level, sizeof note.level, "%s", r.level);
  std::snprintf(note.code, sizeof note.code, "%s", r.rc_name);
  note.file_bits = static_cast<std::int8_t>(r.file_bits);
  note.ok_bits = static_cast<std::int8_t>(r.ok_bits);
  note.offset = stream_offset(data_pos);
  note.message[0] = '\0';
  // A frame's stream: an fdAT run, or the image data when an fcTL came
  // before it.
  note.frame = -1;
  if (note.type == png_fdAT && run)
    note.frame = file->animation.frame_number;
  else if (note.type == png_IDAT && file->animation.animation_seen && file->animation.frames_before_idat > 0)
    note.frame = 0;
  note.reason = note_reason(r);
  note.compressed = r.compressed;
  note.uncompressed = r.uncompressed;
  if (r.ok_bits >= 16 && r.message != nullptr) std::snprintf(note.message, sizeof note.message, "%s", r.message);
  findings_stream(file, note);
}

void error_line(struct file *file, std::uint32_t type, bool unexpected, int rc, const char *rc_name, const char *message) {
  if (!file->global->options.errors) return;
  std::FILE *err = file->global->err;
  before_output(&file->global->hooks);
  emit_name(file->file_name, err);
  type_sep(err);
  type_name(type, err);
  std::fprintf(err, ": %szlib error: %d (%s) (%s)\n", unexpected ? "unexpected " : "", rc, rc_name,
               message != nullptr ? message : "[no message]");
}

} // namespace

void summary_count(std::uint64_t count, std::FILE *out) {
  if (count <= 0xFFFFFFFFU)
    std::fprintf(out, "%" PRIu64, count);
  else
    std::fprintf(out, "0x%" PRIx64, count);
}

void summary_error(struct file *file, std::uint32_t type, const zlib_outcome &r) {
  if (r.error) error_line(file, type, r.unexpected, r.rc, r.rc_name, r.message);
}

void summary_stream(struct file *file, std::uint32_t type, std::uint64_t data_pos, bool run, const zlib_outcome &r) {
  note_stream(file, type, data_pos, run, r);
  struct global *global = file->global;
  if (global->options.quiet == 0 && !global->options.json) {
    // Printing may change errno, so its value from before is kept for end_name_line.
    const int saved_errno = errno;
    std::FILE *out = report_stream(global);
    before_output(&global->hooks); // standard output may be the same terminal
    type_name(type, out);
    // A zlib window has at most 15 bits, so 16 or more marks a skipped stream; its line gives the
    // return code in place of the working bits and leaves out the uncompressed count.
    if (r.ok_bits < 16) {
      std::fprintf(out, " %s %s %d %d ", reason_of(r), r.level, r.file_bits, r.ok_bits);
      summary_count(r.compressed, out);
      std::putc(' ', out);
      summary_count(r.uncompressed, out);
      std::putc(' ', out);
    } else {
      std::fprintf(out, " SKP %s %d %s ", r.level, r.file_bits, r.rc_name);
      summary_count(r.compressed, out);
      std::putc(' ', out);
      emit_string(r.message != nullptr ? r.message : "[no_message]", out);
      std::putc(' ', out);
    }
    end_name_line(global, file->file_name, saved_errno);
  }
  if (r.release_rc != 0) error_line(file, type, true, r.release_rc, r.release_name, r.message);
}
