/*
 * Turns a file's findings record and the totals of a run into JSON text, one object for the file
 * and one for the run. The objects are put together in members values, which place the commas, and
 * an inner object or array goes into the outer one as finished text through raw(). json_file
 * splits the recorded problems into faults and corrections, adds streams, salvage, stop and hint,
 * and hands the result to put_line; json_run does likewise for the tally. json_string escapes text
 * and replaces bytes that are not UTF-8. Nothing here changes the findings or the tally.
 */
#include "report/json.h"

#include "report/diagnostics.h"
#include "report/findings.h"
#include "report/verdict.h"

#include <cinttypes>
#include <cstring>

namespace {

// The index is the bit's number in the status, so a name's position is its meaning; the loop in
// status_members runs over exactly these seven.
constexpr const char *status_names[] = {"too_far_back", "crc_error",  "stream_error",    "truncated",
                                        "file_error",   "write_error", "unexpected_error"};

// Indexed by the value of a PROBLEM_LINE_ENDS record: 2 gives "CR to LF", and 5 or more is told as
// "unknown".
constexpr const char *conversion_names[] = {"CR-LF to LF", "LF to CR-LF", "CR to LF", "LF to CR", "every LF to CR-LF"};

// In the order of the stream_reason enumerators; stream_object indexes it by the enumerator's
// number.
constexpr const char *stream_reasons[] = {"OK", "TFB", "CHK", "OPT", "SKP"};

// The length of the well-formed UTF-8 sequence at p (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), 0 for none.
int utf8_length(const char *text) {
  auto at = [text](int i) { return static_cast<unsigned>(static_cast<unsigned char>(text[i])); };
  // A terminating NUL is no continuation byte, and the tests below stop at the first byte that
  // fails, so a sequence cut short by the end of the text is refused without reading past the NUL.
  auto cont = [&at](int i) { return (at(i) & 0xC0) == 0x80; };
  const unsigned c = at(0);
  if (c < 0x80) return 1;
  // C0 and C1 fall through to 0: they could only begin overlong forms of characters below U+0080.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // The least three-byte character is U+0800, written E0 A0 80; a smaller second byte would
    // encode something that fits in two bytes.
    if (c == 0xE0 && at(1) < 0xA0) return 0; // overlong
    // ED 9F BF is U+D7FF; ED A0 80 would be U+D800, the first surrogate.
    if (c == 0xED && at(1) > 0x9F) return 0; // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0; // overlong
    // F4 8F BF BF is U+10FFFF, so a second byte of 90 or more is past the end of Unicode.
    if (c == 0xF4 && at(1) > 0x8F) return 0; // above U+10FFFF
    return 4;
  }
  return 0;
}

// Two lowercase digits for a byte, with no separator: the bytes 61 FF give "61ff". This keeps what
// json_string loses when it replaces a byte.
std::string hex_bytes(const char *text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (const char *p = text; *p != '\0'; ++p) {
    // Through unsigned char, as a plain char may be negative and would then give an index far
    // outside digits.
    const unsigned c = static_cast<unsigned char>(*p);
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string number(std::uint64_t n) {
  // Room for the 20 digits of the largest 64-bit value and the NUL.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, n);
  return text;
}

// Members of an object, written in order; the caller adds the braces.
struct members {
  std::string text;
  void key(const char *name) {
    // Empty text is the sign that no member was written yet, so a comma comes only between
    // members.
    if (!text.empty()) text += ", ";
    text += json_string(name);
    text += ": ";
  }
  // value must already be JSON (a number, a literal, a quoted string, an object or an array), as
  // it is added unescaped; plain text belongs in str().
  void raw(const char *name, const std::string &value) {
    key(name);
    text += value;
  }
  void num(const char *name, std::uint64_t n) { raw(name, number(n)); }
  void str(const char *name, const char *s) { raw(name, json_string(s)); }
  void flag(const char *name, bool b) { raw(name, b ? "true" : "false"); }
  void offset(std::uint64_t at) { raw("offset", at == NO_OFFSET ? "null" : number(at)); }
  std::string object() const { return "{" + text + "}"; }
};

// A name as "KEY": and, when it is not UTF-8, "KEY_bytes" beside it.
void name_members(members &m, const char *key, const char *name) {
  // Left unset here because json_string stores its result in it before the test below reads it.
  bool valid;
  m.raw(key, json_string(name, &valid));
  if (!valid) m.str((std::string(key) + "_bytes").c_str(), hex_bytes(name).c_str());
}

// Type 0 means no chunk and gives null. The text is put between the quotes without json_string,
// which relies on type_text yielding only characters that need no escape.
std::string chunk_text(std::uint32_t type) {
  if (type == 0) return "null";
  return std::string("\"") + type_text(type).text + "\"";
}

// The same status twice, as a number and as names: 5 has bits 0 and 2 set and gives "too_far_back"
// and "stream_error".
void status_members(members &m, int status) {
  m.num("status", static_cast<std::uint64_t>(status));
  std::string names;
  for (int bit = 0; bit < 7; ++bit) {
    if ((status & (1 << bit)) == 0) continue;
    if (!names.empty()) names += ", ";
    names += json_string(status_names[bit]);
  }
  m.raw("status_names", "[" + names + "]");
}

// What a correction rests on: "zlib_stream", "frame_stream" (with the
// frame) or "crc32", and for a bit
// correction by the CRC alone the damage it assumes.
void proof_members(members &m, const problem &p) {
  m.raw("proof", p.proof == PROOF_STREAM ? "\"zlib_stream\""
                 : p.proof == PROOF_FRAME ? "\"frame_stream\""
                 : p.proof == PROOF_CRC  ? "\"crc32\""
                 : p.proof == PROOF_SIZE ? "\"profile_size\""
                                         : "null");
  if (p.proof == PROOF_FRAME) m.num("frame", p.frame);
  // The assumed damage is recorded for flipped bits only; other corrections get no such members,
  // while a flip proven otherwise than by the CRC gets them as null.
  if (p.kind != PROBLEM_BIT_FLIP) return;
  const bool crc = p.proof == PROOF_CRC;
  m.raw("assumed_bits", crc ? number(p.assumed_bits) : "null");
  m.raw("assumed_bytes", crc ? number(p.assumed_bytes) : "null");
}

// Decides which of json_file's two arrays a problem goes to. A new kind of correction has to be
// added here, or it is listed among the problems.
bool is_correction(const problem &p) {
  return p.kind == PROBLEM_BIT_FLIP || p.kind == PROBLEM_LINE_ENDS || p.kind == PROBLEM_SIGNATURE ||
         p.kind == PROBLEM_DIMENSIONS || p.kind == PROBLEM_STREAM_COMPLETED;
}

std::string problem_object(const problem &p) {
  members m;
  // Stays when the kind is none of the enumerators, which a record of plain data copied from
  // elsewhere could hold.
  const char *kind = "unknown";
  switch (p.kind) {
  case PROBLEM_BAD_CRC:
    kind = "bad_crc";
    break;
  case PROBLEM_LENGTH:
    kind = "wrong_length";
    break;
  case PROBLEM_WINDOW_RAISED:
    kind = "window_raised";
    break;
  case PROBLEM_WINDOW_LOWERED:
    kind = "window_lowered";
    break;
  case PROBLEM_CHECK_BITS:
    kind = "check_bits";
    break;
  case PROBLEM_EXTRA_DATA:
    kind = "extra_data";
    break;
  case PROBLEM_BAD_STREAM:
    kind = "bad_stream";
    break;
  case PROBLEM_BAD_LAYOUT:
    kind = "bad_layout";
    break;
  case PROBLEM_AFTER_IEND:
    kind = "after_iend";
    break;
  case PROBLEM_BIT_FLIP:
    kind = "bit_flip";
    break;
  case PROBLEM_LINE_ENDS:
    kind = "line_ends";
    break;
  case PROBLEM_SALVAGE_LIMIT:
    kind = "salvage_limit";
    break;
  case PROBLEM_SALVAGE_ZEROS:
    kind = "salvage_zeros";
    break;
  case PROBLEM_ANIMATION:
    kind = "animation";
    break;
  case PROBLEM_SIGNATURE:
    kind = "signature";
    break;
  case PROBLEM_DIMENSIONS:
    kind = "dimensions";
    break;
  case PROBLEM_STREAM_COMPLETED:
    kind = "stream_completed";
    break;
  case PROBLEM_RESERVED_BIT:
    kind = "reserved_bit";
    break;
  case PROBLEM_FIXED_LENGTH:
    kind = "fixed_length";
    break;
  case PROBLEM_ANIMATION_FAULT:
    kind = "animation_fault";
    break;
  }
  m.str("kind", kind);
  m.raw("chunk", chunk_text(p.type));
  m.offset(p.offset);
  // value, count and byte2 mean something different for each kind, so their names in the output
  // are chosen here; the meanings are those given beside problem_kind.
  switch (p.kind) {
  case PROBLEM_BAD_CRC:
    m.flag("removed", p.value != 0);
    // count tells of missing proof only while the chunk was kept, so a removed chunk is never
    // shown as unproven.
    m.flag("unproven", p.value == 0 && p.count != 0);
    break;
  case PROBLEM_LENGTH:
    m.num("length", p.value);
    m.num("true_length", p.count);
    break;
  case PROBLEM_WINDOW_RAISED:
  case PROBLEM_WINDOW_LOWERED:
    m.num("file_bits", p.value);
    m.num("window_bits", p.count);
    break;
  case PROBLEM_EXTRA_DATA:
    m.num("bytes", p.count);
    break;
  case PROBLEM_BIT_FLIP: {
    // The value: the place of the (first) bit in its low four bits, the
    // second's in the next four for two bits.
    const auto place_name = [](std::uint32_t v) {
      // The mask drops the flags and the other place. With value 0x120 (two bits), the low four
      // bits are 0, "data"; shifted right by four it is 0x12, whose low four bits are 2, "crc".
      const flip_place place = static_cast<flip_place>(v & 15);
      return place == FLIP_DATA ? "data" : place == FLIP_TYPE ? "type" : "crc";
    };
    m.str("damage", (p.value & FLIP_ONE_BYTE) != 0 ? "byte" : (p.value & FLIP_TWO_BITS) != 0 ? "two_bits" : "bit");
    m.str("place", place_name(p.value));
    if ((p.value & FLIP_TWO_BITS) != 0) m.str("second_place", place_name(p.value >> 4));
    m.num("byte", p.count);
    // An overwritten byte has no single bit to name; its old and new values are given instead.
    if ((p.value & FLIP_ONE_BYTE) == 0) m.num("bit", p.bit);
    if ((p.value & FLIP_TWO_BITS) != 0) {
      m.num("second_byte", p.byte2);
      m.num("second_bit", p.bit2);
    }
    if ((p.value & FLIP_ONE_BYTE) != 0) {
      m.num("previous_value", p.previous);
      m.num("value", p.restored);
    }
    proof_members(m, p);
    break;
  }
  case PROBLEM_LINE_ENDS:
    m.str("conversion", p.value < std::size(conversion_names) ? conversion_names[p.value] : "unknown");
    m.num("chunks", p.count);
    proof_members(m, p);
    break;
  case PROBLEM_SALVAGE_LIMIT:
  case PROBLEM_SALVAGE_ZEROS:
    m.num("limit", p.count);
    break;
  case PROBLEM_ANIMATION:
    m.num("frames", p.value);
    m.num("unchecked_frames", p.count);
    if (p.byte2 != 0) m.flag("removed", true);
    break;
  case PROBLEM_SIGNATURE:
    m.num("bytes", p.value);
    // The proof is fixed by the kind, so it is written as a constant and the record's proof field
    // is not read.
    m.str("proof", "ihdr_crc32");
    break;
  case PROBLEM_DIMENSIONS:
    m.num("width", p.value);
    m.num("height", p.count);
    // Width and height share one 64-bit field: 640 by 480 is 640 << 32 | 480, and the shift and
    // the mask take them apart again.
    m.num("found_width", p.byte2 >> 32);
    m.num("found_height", p.byte2 & 0xFFFFFFFFU);
    m.str("proof", "crc32_and_size");
    break;
  case PROBLEM_STREAM_COMPLETED:
    m.num("profile_bytes", p.count);
    proof_members(m, p);
    break;
  case PROBLEM_FIXED_LENGTH:
    m.num("length", p.value);
    m.num("fixed_length", p.count);
    m.flag("removed", true);
    break;
  case PROBLEM_ANIMATION_FAULT: {
    // In the order of animation_fault. A new fault needs its name at the same position: the range
    // check below compares with ANIM_FAULTS alone, and an entry left out would be a null pointer.
    static constexpr const char *faults[ANIM_FAULTS] = {
        "frame_stream", "frame_size",        "frame_filter", "sequence",    "actl_after_idat",
        "actl_length",  "actl_frames",       "fctl_length",  "fctl_before_idat", "frame_region",
        "dispose_op",   "blend_op",          "fdat_short",   "fdat_without_fctl", "frame_without_data"};
    m.str("fault", p.value < ANIM_FAULTS ? faults[p.value] : "unknown");
    m.num("frame", p.frame);
    switch (p.value) {
    case ANIM_FRAME_SIZE:
      m.num("uncompressed", p.count);
      m.num("expected", p.byte2);
      break;
    case ANIM_FRAME_FILTER:
      m.num("row", p.count);
      m.num("filter_type", p.byte2);
      break;
    case ANIM_SEQUENCE:
      m.num("sequence", p.count);
      m.num("expected", p.byte2);
      // For this fault restored serves as a flag, not as the value of a byte.
      if (p.restored != 0) m.flag("restored", true);
      break;
    case ANIM_ACTL_LENGTH:
    case ANIM_FCTL_LENGTH:
    case ANIM_FDAT_SHORT:
      m.num("length", p.count);
      break;
    case ANIM_ACTL_FRAMES:
      m.num("frames", p.count);
      m.num("fctl_chunks", p.byte2);
      break;
    case ANIM_FRAME_REGION:
      m.num("width", p.count >> 32);
      m.num("height", p.count & 0xFFFFFFFFU);
      m.num("x", p.byte2 >> 32);
      m.num("y", p.byte2 & 0xFFFFFFFFU);
      break;
    case ANIM_DISPOSE:
    case ANIM_BLEND:
      m.num("op", p.count);
      break;
    default:
      break;
    }
    break;
  }
  case PROBLEM_CHECK_BITS:
  case PROBLEM_BAD_STREAM:
  case PROBLEM_BAD_LAYOUT:
  case PROBLEM_AFTER_IEND:
  case PROBLEM_RESERVED_BIT:
    break;
  }
  return m.object();
}

std::string stream_object(const stream_note &s) {
  members m;
  m.raw("chunk", chunk_text(s.type));
  m.offset(s.offset);
  const auto reason = static_cast<unsigned>(s.reason);
  m.str("reason", reason < 5 ? stream_reasons[reason] : "unknown");
  m.str("level", s.level);
  m.num("file_bits", static_cast<std::uint64_t>(s.file_bits));
  // A skipped stream has no chosen window and no uncompressed size; the record holds 16 and 0 in
  // their place, and null keeps these from being read as results.
  const bool skipped = s.reason == stream_reason::skp;
  m.raw("window_bits", skipped ? "null" : number(static_cast<std::uint64_t>(s.ok_bits)));
  // Tested before the cast, which would turn the -1 of a stream outside the animation frames into
  // a huge number.
  if (s.frame >= 0) m.num("frame", static_cast<std::uint64_t>(s.frame));
  m.num("compressed", s.compressed);
  m.raw("uncompressed", skipped ? "null" : number(s.uncompressed));
  if (skipped) {
    m.str("code", s.code);
    m.raw("message", s.message[0] != '\0' ? json_string(s.message) : "null");
  }
  return m.object();
}

// json_string copies the system's text at once, so a later strerror call that reuses its buffer
// does no harm.
std::string errno_text(int err) { return err != 0 ? json_string(std::strerror(err)) : "null"; }

std::string stop_object(const stop_note &stop) {
  members m;
  // Here type 0 is the file's head and not a missing chunk, so chunk_text's null is not wanted.
  m.raw("chunk", stop.type != 0 ? chunk_text(stop.type) : "\"HEAD\"");
  m.str("code", strcode(stop.code));
  m.num("status", static_cast<std::uint64_t>(stop.status));
  m.raw("read_error", errno_text(stop.read_errno));
  m.raw("write_error", errno_text(stop.write_errno));
  m.str("message", stop.message);
  return m.object();
}

// json_string escapes line ends inside names and messages, so they cannot break the object over
// several lines.
void put_line(const std::string &line, std::FILE *out) {
  std::fputs(line.c_str(), out);
  end_line(out);
}

} // namespace

// text must end in a NUL and not be null; the result includes the quotes. valid, when given, is
// set to false if any byte had to be replaced.
std::string json_string(const char *text, bool *valid) {
  std::string s = "\"";
  bool ok = true;
  for (const char *p = text; *p != '\0';) {
    const unsigned c = static_cast<unsigned char>(*p);
    const int n = utf8_length(p);
    if (n == 0) {
      s += "\xEF\xBF\xBD"; // U+FFFD for each byte of no sequence
      ok = false;
      // Only one byte is passed over, so a good character right after a broken one survives: C3
      // followed by "b" gives U+FFFD and then "b".
      ++p;
      continue;
    }
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      s += esc;
    } else {
      s.append(p, static_cast<std::size_t>(n));
    }
    p += n;
  }
  if (valid != nullptr) *valid = ok;
  return s + "\"";
}

void json_file(const char *file_name, const struct findings *findings, std::FILE *out) {
  members m;
  name_members(m, "file", file_name);
  m.str("verdict", verdict_name(verdict_of(findings)));
  status_members(m, findings->status);

  std::string problems, corrections;
  // Bounded by the array's size as well as by the count, so a count beyond the room cannot lead
  // the loop outside the record.
  for (int i = 0; i < findings->count && i < FINDINGS_PROBLEMS; ++i) {
    const problem &p = findings->problems[i];
    // Each list keeps the order in which its problems were found, but the order between the two
    // lists is not told.
    std::string &list = is_correction(p) ? corrections : problems;
    if (!list.empty()) list += ", ";
    list += problem_object(p);
  }
  m.raw("problems", "[" + problems + "]");
  m.num("more_problems", findings->more);

  std::string streams;
  for (int i = 0; i < findings->stream_count && i < FINDINGS_STREAMS; ++i) {
    if (!streams.empty()) streams += ", ";
    streams += stream_object(findings->streams[i]);
  }
  m.raw("streams", "[" + streams + "]");
  m.num("more_streams", findings->streams_more);
  m.raw("corrections", "[" + corrections + "]");

  // What --salvage kept, or without an output name could have kept.
  if (findings->salvage_total_rows > 0) {
    // A total of 0 rows means that no salvage was recorded, and the member is then null. "written"
    // tells apart rows that were saved from rows only counted.
    members s;
    s.num("rows", findings->salvage_rows);
    s.num("total_rows", findings->salvage_total_rows);
    s.flag("verified", findings->salvage_verified != 0);
    s.flag("written", findings->salvaged != 0);
    if (findings->salvage_first_unproven != NO_OFFSET)
      s.num("first_unproven_row", findings->salvage_first_unproven);
    else
      s.raw("first_unproven_row", "null");
    s.flag("iend_added", findings->salvage_iend_added != 0);
    s.num("frames_lost", findings->salvage_frames_lost);
    m.raw("salvaged", s.object());
  } else {
    m.raw("salvaged", "null");
  }

  if (findings->written)
    name_members(m, "output", findings->output);
  else
    m.raw("output", "null");
  m.raw("error", findings->stop.code != stop_code::none ? stop_object(findings->stop) : "null");
  m.raw("reason", findings->reason[0] != '\0' ? json_string(findings->reason) : "null");
  // Several hints lead to the same option; the output names the option to add, not the reason for
  // it. HINT_NONE ends as null.
  const char *hint = findings->hint == HINT_CORRECT || findings->hint == HINT_CRC || findings->hint == HINT_SIGNATURE ||
                             findings->hint == HINT_PROFILE
                         ? "--correct"
                     : findings->hint == HINT_SALVAGE                             ? "--salvage"
                                                                                  : nullptr;
  m.raw("hint", hint != nullptr ? json_string(hint) : "null");
  put_line(m.object(), out);
}

void json_run(const struct tally *tally, int status, std::FILE *out) {
  members tallies;
  // Words with a count of 0 are written too, so the tally has the same keys in every run.
  for (int w = 0; w < VERDICT_WORDS; ++w) tallies.num(verdict_name(static_cast<verdict_word>(w)), tally->words[w]);
  members run;
  run.num("files", tally->files);
  run.raw("tally", tallies.object());
  status_members(run, status);
  // The totals sit under a single "run" key, which tells this object from those of json_file,
  // whose first key is "file".
  members m;
  m.raw("run", run.object());
  put_line(m.object(), out);
}
