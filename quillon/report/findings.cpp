#include "report/findings.h"

#include "base/support.h"

#include <cstdio>
#include <cstring>

void findings_init(struct findings *findings, int out_named) {
  clear(findings, sizeof *findings);
  findings->status = 0;
  findings->out_named = out_named != 0;
  findings->salvaged = 0;
  findings->refused = 0;
  findings->hint = HINT_NONE;
  findings->hint_shown = 0;
  findings->in_place = 0;
  findings->count = 0;
  findings->more = 0;
  findings->reason[0] = '\0';
  findings->stream_count = 0;
  findings->streams_more = 0;
  findings->stop.code = stop_code::none;
  findings->salvage_verified = 0;
  findings->salvage_rows = 0;
  findings->salvage_total_rows = 0;
  findings->written = 0;
  findings->output[0] = '\0';
  findings->salvage_frames_lost = 0;
  findings->salvage_first_unproven = NO_OFFSET;
  findings->salvage_iend_added = 0;
}

void findings_problem(struct file *file, problem_kind kind, std::uint32_t type, std::uint64_t offset,
                      std::uint32_t value, std::uint64_t count) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  if (findings->count >= FINDINGS_PROBLEMS) {
    if (findings->more < 0xFFFF) ++findings->more;
    return;
  }
  problem &p = findings->problems[findings->count++];
  p.kind = kind;
  p.type = type;
  p.value = value;
  p.count = count;
  p.offset = offset;
  p.bit = 0;
  p.byte2 = 0;
  p.bit2 = 0;
  p.previous = 0;
  p.restored = 0;
  p.proof = kind == PROBLEM_LINE_ENDS ? PROOF_CRC : PROOF_NONE;
  p.assumed_bits = 0;
  p.assumed_bytes = 0;
  p.frame = 0;
}

void findings_animation(struct file *file, std::uint32_t type, std::uint64_t offset, animation_fault fault,
                        std::uint32_t frame, std::uint64_t count, std::uint64_t byte2) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  const int before = findings->count;
  findings_problem(file, PROBLEM_ANIMATION_FAULT, type, offset, fault, count);
  if (findings->count == before) return;
  findings->problems[before].frame = frame;
  findings->problems[before].byte2 = byte2;
}

void findings_flip(struct file *file, std::uint32_t type, std::uint64_t offset, const flip_note &note) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  const int before = findings->count;
  findings_problem(file, PROBLEM_BIT_FLIP, type, offset,
                   note.wide != 0 ? note.wide : static_cast<std::uint32_t>(note.place), note.byte);
  if (findings->count == before) return;
  problem &p = findings->problems[before];
  p.bit = note.bit;
  p.byte2 = note.byte2;
  p.bit2 = note.bit2;
  p.previous = note.previous;
  p.restored = note.restored;
  p.proof = note.proof;
  p.assumed_bits = note.assumed_bits;
  p.assumed_bytes = note.assumed_bytes;
}

void findings_dimensions(struct file *file, std::uint64_t offset, std::uint32_t width, std::uint32_t height,
                         std::uint32_t found_width, std::uint32_t found_height) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  const int before = findings->count;
  findings_problem(file, PROBLEM_DIMENSIONS, png_IHDR, offset, width, height);
  if (findings->count == before) return;
  findings->problems[before].byte2 = (std::uint64_t{found_width} << 32) | found_height;
}

void proof_text(char *text, std::size_t size, proof_kind proof, unsigned bits, std::uint64_t bytes) {
  if (proof == PROOF_STREAM)
    std::snprintf(text, size, ", proven by the zlib stream");
  else if (proof == PROOF_SIZE)
    std::snprintf(text, size, ", proven by the profile's size");
  else if (proof == PROOF_CRC && bits == 0)
    std::snprintf(text, size, ", by CRC-32 alone (assumes line ends converted as text)");
  else if (proof == PROOF_CRC)
    std::snprintf(text, size, ", by CRC-32 alone (assumes at most %u flipped bit%s in %lu bytes)", bits,
                  bits == 1 ? "" : "s", static_cast<unsigned long>(bytes));
  else if (size > 0)
    text[0] = '\0';
}

std::uint64_t chunk_read_offset(const struct file *file) { return file->data_pos >= 8 ? file->data_pos - 8 : NO_OFFSET; }

void findings_stream(struct file *file, const struct stream_note &note) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  if (findings->stream_count >= FINDINGS_STREAMS) {
    if (findings->streams_more < 0xFFFF) ++findings->streams_more;
    return;
  }
  findings->streams[findings->stream_count++] = note;
}

void findings_stop(struct file *file, stop_code code, std::uint32_t type, const char *what) {
  struct findings *findings = file->findings;
  if (findings == nullptr || findings->stop.code != stop_code::none) return;
  findings->stop.code = code;
  findings->stop.type = type;
  findings->stop.status = file->status_code;
  findings->stop.read_errno = file->read_errno;
  findings->stop.write_errno = file->write_errno;
  std::snprintf(findings->stop.message, sizeof findings->stop.message, "%s", what);
}

void findings_salvage(struct file *file, std::uint64_t rows, std::uint64_t total_rows, bool verified) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  findings->salvage_rows = rows;
  findings->salvage_total_rows = total_rows;
  findings->salvage_verified = verified ? 1 : 0;
}

bool findings_unproven(const struct findings *findings) {
  if (findings == nullptr) return false;
  for (int i = 0; i < findings->count && i < FINDINGS_PROBLEMS; ++i)
    if (findings->problems[i].kind == PROBLEM_BAD_CRC && findings->problems[i].count != 0) return true;
  // Problems beyond the room are not known one by one: any may be one.
  return findings->more > 0;
}

void findings_output(struct findings *findings, const char *name) {
  if (findings == nullptr) return;
  findings->written = 1;
  std::snprintf(findings->output, sizeof findings->output, "%s", name);
}

void findings_reason(struct findings *findings, const char *what, int err) {
  if (findings == nullptr || findings->reason[0] != '\0') return;
  if (err != 0)
    std::snprintf(findings->reason, sizeof findings->reason, "%s: %s", what, std::strerror(err));
  else
    std::snprintf(findings->reason, sizeof findings->reason, "%s", what);
}

void findings_file_reason(struct file *file, const char *what, int err) { findings_reason(file->findings, what, err); }

void findings_hint(struct file *file, finding_hint hint) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  // What reads an unreadable file further goes before --correct for a bad
  // CRC or a cut profile, whose messages were told where they were found.
  const auto minor = [](int h) { return h == HINT_CRC || h == HINT_PROFILE; };
  if (findings->hint == HINT_NONE || (minor(findings->hint) && !minor(hint))) {
    if (findings->hint != hint) findings->hint_shown = 0;
    findings->hint = hint;
  }
}

const char *hint_message(finding_hint hint) {
  switch (hint) {
  case HINT_CORRECT:
    return "hint: the signature shows line ends converted as text; try --correct";
  case HINT_SALVAGE:
    return "hint: the file ends early; try --salvage to keep the rows before the cut";
  case HINT_CRC:
    return "hint: a bad CRC may be a flipped bit; try --correct";
  case HINT_SIGNATURE:
    return "hint: the signature is damaged and a sound IHDR follows it; try --correct";
  case HINT_PROFILE:
    return "hint: the iCCP stream is cut short after the whole profile; try --correct to complete it";
  default:
    return "";
  }
}

