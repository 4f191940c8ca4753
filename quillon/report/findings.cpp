/*
 * Collects what was found while one file was read into a bounded record, and turns entries of that
 * record into message text. The builders pack a problem's details into general-purpose fields
 * (value, count, byte2) and problem_message unpacks them by kind, so a builder and its wording
 * have to change together. The recording functions do nothing when the record is null. Full lists
 * count what they turn away; the stop and the reason keep their first entry, while the salvage
 * figures and the output name keep the last. findings_init has to run first, since these rules
 * read its starting values.
 */
#include "report/findings.h"

#include "base/support.h"

#include <cstdio>
#include <cstring>

// The empty reason, stop_code::none and HINT_NONE are what the recording functions test for
// "nothing yet". salvage_first_unproven starts at NO_OFFSET because zero would read as a real
// offset.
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

namespace {

// Two tables of 32 printable characters, indexed by the low five bits of a
// type byte; bit 0x20 chooses the lower-case one, so letters print as
// themselves.
constexpr char type_lower[] = "!abcdefghijklmnopqrstuvwxyz56789";
constexpr char type_upper[] = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// Only the low four bits count, so a caller wanting the second place of a two-bit flip shifts
// value right by four first. Whatever is neither data nor type reads as "CRC".
const char *place_word(std::uint32_t place) {
  const flip_place p = static_cast<flip_place>(place & 0x0F);
  return p == FLIP_DATA ? "data" : p == FLIP_TYPE ? "type" : "CRC";
}

} // namespace

// The masks drop the two highest bits and anything above the byte, so every int gives a printable
// character, though not a unique one: 'I' (0x49) takes entry 9 of the upper table and stays 'I',
// while '5' (0x35) takes entry 21 of the lower one and prints as 'u'.
char type_char(int ch) { return ((ch & 0x20) != 0 ? type_lower : type_upper)[ch & 0x1F]; }

// The most significant byte comes first: 0x49444154 gives "IDAT". The shifted value still carries
// the earlier bytes above the wanted one, and type_char masks them off. The loop writes four
// characters and leaves the rest of the zeroed text as its terminator.
type_chars type_text(std::uint32_t type) {
  type_chars t{};
  for (int i = 0; i < 4; ++i) t.text[i] = type_char(static_cast<int>(type >> (24 - 8 * i)));
  return t;
}

problem problem_of(problem_kind kind, std::uint32_t type, std::uint64_t offset, std::uint32_t value,
                   std::uint64_t count) {
  problem p{};
  p.kind = kind;
  p.type = type;
  p.value = value;
  p.count = count;
  p.offset = offset;
  // A line-ends problem leaves assumed_bits at zero, which is how proof_text tells this proof from
  // a CRC-32 match over flipped bits.
  p.proof = kind == PROBLEM_LINE_ENDS ? PROOF_CRC : PROOF_NONE;
  return p;
}

// value holds either the plain place or, when note.wide is set, the flags and places of a wider
// repair; flip_text decides between them by testing the flags. count holds the first byte's
// position and byte2 the second's.
problem flip_problem(std::uint32_t type, std::uint64_t offset, const flip_note &note) {
  problem p = problem_of(PROBLEM_BIT_FLIP, type, offset,
                         note.wide != 0 ? note.wide : static_cast<std::uint32_t>(note.place), note.byte);
  p.bit = note.bit;
  p.byte2 = note.byte2;
  p.bit2 = note.bit2;
  p.previous = note.previous;
  p.restored = note.restored;
  p.proof = note.proof;
  p.assumed_bits = note.assumed_bits;
  p.assumed_bytes = note.assumed_bytes;
  return p;
}

problem dimensions_problem(std::uint64_t offset, std::uint32_t width, std::uint32_t height,
                           std::uint32_t found_width, std::uint32_t found_height) {
  problem p = problem_of(PROBLEM_DIMENSIONS, png_IHDR, offset, width, height);
  // The found size shares one field, width in the upper half and height in the lower;
  // problem_words splits it again. The width is widened before the shift, as shifting a 32-bit
  // value by 32 is undefined.
  p.byte2 = (std::uint64_t{found_width} << 32) | found_height;
  return p;
}

problem animation_problem(std::uint32_t type, std::uint64_t offset, animation_fault fault, std::uint32_t frame,
                          std::uint64_t count, std::uint64_t byte2) {
  problem p = problem_of(PROBLEM_ANIMATION_FAULT, type, offset, fault, count);
  p.frame = frame;
  p.byte2 = byte2;
  return p;
}

// The earliest problems are kept and later ones only counted in more, which stops at 0xFFFF
// instead of wrapping to zero: findings_unproven relies on a nonzero count to know that something
// was left out.
void findings_add(struct file *file, const problem &p) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  if (findings->count >= FINDINGS_PROBLEMS) {
    if (findings->more < 0xFFFF) ++findings->more;
    return;
  }
  findings->problems[findings->count++] = p;
}

void findings_problem(struct file *file, problem_kind kind, std::uint32_t type, std::uint64_t offset,
                      std::uint32_t value, std::uint64_t count) {
  findings_add(file, problem_of(kind, type, offset, value, count));
}

// The text starts with a comma because it is appended to a finished phrase. One bit over 8192
// bytes gives ", by CRC-32 alone (assumes at most 1 flipped bit in 8192 bytes)". The CRC case with
// zero bits has to be tested before the general one. Without a proof the text is empty, and the
// size check guards the direct store, which snprintf would otherwise do itself.
void proof_text(char *text, std::size_t size, proof_kind proof, unsigned bits, std::uint64_t bytes,
                std::uint32_t frame) {
  if (proof == PROOF_STREAM)
    std::snprintf(text, size, ", proven by the zlib stream");
  else if (proof == PROOF_FRAME)
    std::snprintf(text, size, ", proven by frame %lu's stream", static_cast<unsigned long>(frame));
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

// The wide flags are tested first, since the comparison with FLIP_CRC looks at the whole value and
// holds only for a plain place. A plain FLIP_DATA with bit 3 and count 17 gives "bit 3 of data
// byte 17 corrected".
void flip_text(char *text, std::size_t size, const problem &p) {
  const auto n = [](std::uint64_t v) { return static_cast<unsigned long>(v); };
  if ((p.value & FLIP_ONE_BYTE) != 0)
    std::snprintf(text, size, "data byte %lu restored (was 0x%.2x)", n(p.count), static_cast<unsigned>(p.previous));
  else if ((p.value & FLIP_TWO_BITS) != 0)
    std::snprintf(text, size, "bit %d of %s byte %lu corrected, bit %d of %s byte %lu corrected", p.bit,
                  place_word(p.value), n(p.count), p.bit2, place_word(p.value >> 4), n(p.byte2));
  else if (static_cast<flip_place>(p.value) == FLIP_CRC)
    std::snprintf(text, size, "stored CRC damaged, data intact");
  else
    std::snprintf(text, size, "bit %d of %s byte %lu corrected", p.bit, place_word(p.value), n(p.count));
}

namespace {

// The words of a problem's message (problem_message); "" for none.
void problem_words(char *text, std::size_t size, const problem &p) {
  const auto n = [](std::uint64_t v) { return static_cast<unsigned long>(v); };
  char proof[96];
  proof_text(proof, sizeof proof, p.proof, p.assumed_bits, p.assumed_bytes, p.frame);
  switch (p.kind) {
  case PROBLEM_BAD_CRC:
    std::snprintf(text, size, "%s", p.value != 0 ? "skipped: bad CRC" : "bad CRC");
    return;
  case PROBLEM_LENGTH:
    std::snprintf(text, size, "wrong length %lu, true length %lu", n(p.value), n(p.count));
    return;
  case PROBLEM_WINDOW_LOWERED:
    std::snprintf(text, size, "window lowered from %lu to %lu bits", n(p.value), n(p.count));
    return;
  case PROBLEM_BAD_LAYOUT:
    // iTXt's fields are told as an invalid chunk, not as its own message.
    std::snprintf(text, size, "%s", p.type == png_iTXt ? "invalid iTXt chunk length" : "too short");
    return;
  case PROBLEM_AFTER_IEND:
    std::snprintf(text, size, "bytes after IEND left out");
    return;
  case PROBLEM_BIT_FLIP: {
    char what[160];
    flip_text(what, sizeof what, p);
    std::snprintf(text, size, "%s%s", what, proof);
    return;
  }
  case PROBLEM_SIGNATURE:
    std::snprintf(text, size, "damaged signature restored (%lu byte%s), proven by the CRC-32 of the IHDR after it",
                  n(p.value), p.value == 1 ? "" : "s");
    return;
  case PROBLEM_DIMENSIONS:
    std::snprintf(text, size, "width and height restored (%lux%lu, found %lux%lu), proven by CRC-32 and the image "
                  "data's size", n(p.value), n(p.count), n(p.byte2 >> 32), n(p.byte2 & 0xFFFFFFFFU));
    return;
  case PROBLEM_STREAM_COMPLETED:
    std::snprintf(text, size, "zlib stream cut short completed: the whole profile (%lu bytes)%s", n(p.count), proof);
    return;
  case PROBLEM_RESERVED_BIT:
    std::snprintf(text, size, "reserved bit set in the chunk type (third letter lower case): read as an unknown chunk");
    return;
  case PROBLEM_FIXED_LENGTH:
    std::snprintf(text, size, "length %lu, not %lu: chunk removed", n(p.value), n(p.count));
    return;
  // Kinds without a case, such as PROBLEM_LINE_ENDS and PROBLEM_ANIMATION_FAULT, get their words
  // only from the caller's what; without it note_problem records them and prints nothing.
  default:
    if (size > 0) text[0] = '\0';
    return;
  }
}

// Problems of the whole file, whose messages name no chunk.
bool file_problem(const problem &p) {
  return p.kind == PROBLEM_SIGNATURE || p.kind == PROBLEM_LINE_ENDS || (p.kind == PROBLEM_BAD_LAYOUT && p.type == png_iTXt);
}

} // namespace

void problem_message(char *text, std::size_t size, const problem &p, const char *what) {
  char words[320];
  if (what != nullptr)
    std::snprintf(words, sizeof words, "%s", what);
  else
    problem_words(words, sizeof words, p);
  // Empty words get no type prefix, so that the text stays empty and note_problem can see there is
  // nothing to print. Otherwise a bad CRC in IDAT with value 0 becomes "IDAT: bad CRC"; words
  // given through what are prefixed the same way.
  if (words[0] == '\0' || file_problem(p))
    std::snprintf(text, size, "%s", words);
  else
    std::snprintf(text, size, "%s: %s", type_text(p.type).text, words);
}

// A chunk's length and type take the eight bytes before its data, so data at 16 belongs to a chunk
// starting at 8. A smaller data_pos has no room for them and gives NO_OFFSET rather than a
// difference below zero.
std::uint64_t chunk_read_offset(const struct file *file) { return file->input.data_pos >= 8 ? file->input.data_pos - 8 : NO_OFFSET; }

void findings_stream(struct file *file, const struct stream_note &note) {
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  if (findings->stream_count >= FINDINGS_STREAMS) {
    if (findings->streams_more < 0xFFFF) ++findings->streams_more;
    return;
  }
  findings->streams[findings->stream_count++] = note;
}

// The first stop wins. report_stop calls this before fail adds FILE_ERROR, so the status copied
// here lacks that bit unless it was set earlier.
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

// In a bad-CRC problem a nonzero count marks the chunk as unproven; for other kinds count means
// something else, so the kind is tested first.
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

// The first reason stays, and a later, more general failure cannot replace it. A nonzero err adds
// the system's text after a colon.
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
  // A hint replaces nothing or a minor one: HINT_SALVAGE displaces HINT_CRC, but not the reverse,
  // and between two hints of equal rank the earlier stays.
  if (findings->hint == HINT_NONE || (minor(findings->hint) && !minor(hint))) {
    // A replacing hint has not been printed yet, even if the one before it was; without the reset
    // report_hint would skip it.
    if (findings->hint != hint) findings->hint_shown = 0;
    findings->hint = hint;
  }
}

// report_hint returns before asking for the HINT_CRC text, so changing that string does not alter
// what it prints.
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

