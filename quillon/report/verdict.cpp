/*
 * Reduces a file's findings record to one verdict word and a line that explains it, and counts the
 * words over a run. verdict_of alone picks the word; verdict_print and tally_add both ask it, so a
 * file's line and its place in the tally agree as long as the record does not change between them.
 * problem_text makes a clause of a recorded problem, with animation_text for animation faults and
 * proof_words for the evidence. A tally needs tally_init before the first tally_add.
 */
#include "report/verdict.h"

#include "report/diagnostics.h"
#include "report/findings.h"
#include "base/support.h"

#include <cstring>
#include <string>

namespace {

// Problems of the file itself; a lowered window was asked for with
// --optimize and is no fault, nor is the note of an animation read, nor a
// chunk type with the reserved bit set, which a decoder reads as unknown.
bool is_fault(const problem &p) {
  // A kind not listed here counts as a fault, so a new kind that is a mere note must be added, or
  // a file holding it can no longer be good.
  return p.kind != PROBLEM_WINDOW_LOWERED && p.kind != PROBLEM_ANIMATION && p.kind != PROBLEM_RESERVED_BIT;
}

// Status bits that make a fault even when no problem was recorded. FILE_ERROR and UNEXPECTED_ERROR
// are absent because verdict_of settles them before it looks at these.
constexpr int FAULT_BITS = TOO_FAR_BACK | CRC_ERROR | STREAM_ERROR | TRUNCATED;

// Indexed by verdict_word, so the order must be that of the enumeration. A word added there
// without a name here would leave a null pointer, which std::string cannot take.
constexpr const char *verdict_names[VERDICT_WORDS] = {
    "good",     "rewritten in place", "repaired",   "repaired in place", "repairable",
    "salvaged", "salvaged in place",  "unreadable", "not written"};

// What a correction rests on, after its words.
std::string proof_words(const problem &p) {
  // Callers append the result directly to their last word, so the text has to bring its own
  // separator.
  char text[96];
  proof_text(text, sizeof text, p.proof, p.assumed_bits, p.assumed_bytes, p.frame);
  return text;
}

// A fault of an animation: a decoder shows the frames before it, or (acTL
// after the image data) the still image alone.
std::string animation_text(const problem &p) {
  // count and byte2 change meaning with the fault: for a wrong size they are the bytes found and
  // expected, for a filter the row and the filter type, for acTL the frames declared and the fcTL
  // found.
  const std::string frame = "frame " + std::to_string(p.frame);
  const std::string n = std::to_string(p.count), m = std::to_string(p.byte2);
  switch (p.value) {
  case ANIM_FRAME_STREAM:
    return "animation: unusable zlib stream in " + frame;
  case ANIM_FRAME_SIZE:
    return "animation: " + frame + " inflates to " + n + " bytes, " + m + " expected";
  case ANIM_FRAME_FILTER:
    return "animation: filter type " + m + " in row " + n + " of " + frame;
  case ANIM_SEQUENCE:
    if (p.restored != 0)
      return "animation: sequence number " + n + " in " + std::string(type_text(p.type).text) + " restored to " + m +
             ", proven by the sequence numbers around it";
    return "animation: sequence number " + n + " in " + std::string(type_text(p.type).text) + ", " + m + " expected";
  case ANIM_ACTL_AFTER_IDAT:
    return "animation: acTL after the image data, not shown";
  case ANIM_ACTL_LENGTH:
    return "wrong length of acTL (" + n + ", true 8)";
  case ANIM_ACTL_FRAMES:
    return "animation: acTL declares " + n + (p.count == 1 ? " frame" : " frames") + ", " + m + " fcTL found";
  case ANIM_FCTL_LENGTH:
    return "wrong length of fcTL (" + n + ", true 26)";
  case ANIM_FCTL_BEFORE_IDAT:
    return "animation: a second fcTL before the image data";
  case ANIM_FRAME_REGION:
    // Each field packs two 32-bit numbers, the first in the upper half: count holds width and
    // height, byte2 the horizontal and vertical position. A count of 0x6400000032 prints as
    // 100x50.
    return "animation: " + frame + " (" + std::to_string(p.count >> 32) + "x" + std::to_string(p.count & 0xFFFFFFFFU) +
           " at " + std::to_string(p.byte2 >> 32) + "," + std::to_string(p.byte2 & 0xFFFFFFFFU) +
           ") outside the image";
  case ANIM_DISPOSE:
    return "animation: dispose op " + n + " in " + frame;
  case ANIM_BLEND:
    return "animation: blend op " + n + " in " + frame;
  case ANIM_FDAT_SHORT:
    return "animation: fdAT too short for its sequence number";
  case ANIM_FDAT_NO_FCTL:
    return "animation: frame data without an fcTL";
  case ANIM_FRAME_NO_DATA:
    return "animation: " + frame + " without fdAT";
  default:
    return "animation: unknown fault";
  }
}

// Gives the words for one problem, or an empty text when there is nothing to tell, which
// verdict_print skips. What value, count and byte2 hold depends on the kind, so each case must
// match the code that records that kind.
std::string problem_text(const problem &p) {
  const std::string type = std::string(type_text(p.type).text);
  switch (p.kind) {
  case PROBLEM_BAD_CRC:
    // A nonzero value means the chunk was removed; otherwise a nonzero count means it was kept
    // with a new CRC, and with both zero the bad CRC is only reported.
    if (p.value != 0) return "bad CRC in " + type + ", chunk removed";
    return "bad CRC in " + type + (p.count != 0 ? ", kept with a new CRC; its data may be damaged" : "");
  case PROBLEM_LENGTH:
    return "wrong length of " + type + " (" + std::to_string(p.value) + ", true " + std::to_string(p.count) + ")";
  case PROBLEM_WINDOW_RAISED:
    return type + " window raised from " + std::to_string(p.value) + " to " + std::to_string(p.count) + " bits";
  case PROBLEM_WINDOW_LOWERED:
    return type + " window lowered from " + std::to_string(p.value) + " to " + std::to_string(p.count) + " bits";
  case PROBLEM_CHECK_BITS:
    return "wrong check bits in the zlib header of " + type;
  case PROBLEM_EXTRA_DATA:
    if (p.type == png_IDAT) return std::to_string(p.count) + " bytes after the end of the image data removed";
    return std::to_string(p.count) + " bytes after the end of the zlib stream in " + type + " removed";
  case PROBLEM_BAD_STREAM:
    return "unusable zlib stream in " + type + ", chunk removed";
  case PROBLEM_BAD_LAYOUT:
    return type + " too short for its fields, chunk removed";
  case PROBLEM_AFTER_IEND:
    return "bytes after IEND removed";
  case PROBLEM_BIT_FLIP:
  {
    // The low four bits give the place; for two flipped bits the caller shifts the second place
    // down by four first. A place that is neither data nor type reads as the stored CRC.
    auto where = [](std::uint32_t value) {
      const flip_place place = static_cast<flip_place>(value & 0x0F);
      return std::string(place == FLIP_DATA ? "data" : place == FLIP_TYPE ? "type" : "stored CRC");
    };
    if ((p.value & FLIP_ONE_BYTE) != 0)
      return "overwritten byte in the " + where(p.value) + " of " + type + " restored" + proof_words(p);
    if ((p.value & FLIP_TWO_BITS) != 0) {
      const std::string first = where(p.value), second = where(p.value >> 4);
      // The second place is named only when it differs: data twice gives "in the data", data and
      // CRC give "in the data and stored CRC".
      return "two flipped bits in the " + first + (second != first ? " and " + second : "") + " of " + type +
             " restored" + proof_words(p);
    }
    return "flipped bit in the " + where(p.value) + " of " + type + " restored" + proof_words(p);
  }
  case PROBLEM_LINE_ENDS:
    return "line ends converted as text undone in " + std::to_string(p.count) + " chunks" + proof_words(p);
  case PROBLEM_SIGNATURE:
    return "damaged signature restored (" + std::to_string(p.value) + (p.value == 1 ? " byte" : " bytes") +
           "), proven by the CRC-32 of the IHDR after it";
  case PROBLEM_DIMENSIONS:
    return "width and height of IHDR restored (" + std::to_string(p.value) + "x" + std::to_string(p.count) +
           ", found " + std::to_string(p.byte2 >> 32) + "x" + std::to_string(p.byte2 & 0xFFFFFFFFU) +
           "), proven by CRC-32 and the image data's size";
  case PROBLEM_SALVAGE_LIMIT:
    return "not salvaged: more pixels than the salvage limit of " + std::to_string(p.count) +
           " (--salvage-limit=PIXELS raises it)";
  case PROBLEM_SALVAGE_ZEROS:
    return "not salvaged: more missing rows to fill with zeros than the salvage limit of " +
           std::to_string(p.count) + " bytes (--salvage-limit=PIXELS lifts it)";
  case PROBLEM_STREAM_COMPLETED:
    return "zlib stream in " + type + " cut short, completed (" + std::to_string(p.count) + "-byte profile)" +
           proof_words(p);
  case PROBLEM_ANIMATION:
    // Every frame is checked: nothing to say, unless the strip level
    // removed the animation.
    if (p.byte2 != 0)
      return "animation of " + std::to_string(p.value) + (p.value == 1 ? " frame" : " frames") + " removed";
    return "";
  case PROBLEM_ANIMATION_FAULT:
    return animation_text(p);
  case PROBLEM_RESERVED_BIT:
    return "reserved bit set in the type of " + type + ", read as an unknown chunk";
  case PROBLEM_FIXED_LENGTH:
    return "wrong length of " + type + " (" + std::to_string(p.value) + ", not " + std::to_string(p.count) +
           "), chunk removed";
  default:
    return "unknown problem";
  }
}

} // namespace

verdict_word verdict_of(const struct findings *findings) {
  const int status = findings->status;
  // Tested first: a file whose output was refused or failed is "not written" whatever else was
  // found in it, salvaged rows included.
  if (findings->refused || (status & WRITE_ERROR) != 0) return VERDICT_NOT_WRITTEN;
  const bool in_place = findings->in_place != 0;
  if ((status & (FILE_ERROR | UNEXPECTED_ERROR)) != 0) {
    if (!findings->salvaged) return VERDICT_UNREADABLE;
    return in_place ? VERDICT_SALVAGED_IN_PLACE : VERDICT_SALVAGED;
  }
  // Problems beyond the recorded ones are only counted, so their kinds cannot be tested and they
  // pass for faults. A lone lowered window with status 0 is no fault and gives good, or rewritten
  // in place.
  bool faults = (status & FAULT_BITS) != 0 || findings->more > 0;
  for (int i = 0; i < findings->count && !faults; ++i) faults = is_fault(findings->problems[i]);
  if (!faults) return in_place ? VERDICT_REWRITTEN_IN_PLACE : VERDICT_GOOD;
  if (in_place) return VERDICT_REPAIRED_IN_PLACE;
  // Failed writes have returned above, so a named output here means repaired; the same faults
  // without one are repairable.
  return findings->out_named ? VERDICT_REPAIRED : VERDICT_REPAIRABLE;
}

const char *verdict_name(verdict_word word) { return word < VERDICT_WORDS ? verdict_names[word] : "unknown"; }

void verdict_print(const char *file_name, const struct findings *findings, std::FILE *out) {
  std::string line = escaped_name(file_name);
  line += ": ";
  line += verdict_name(verdict_of(findings));
  std::string details;
  auto add = [&details](const std::string &text) {
    // The first detail follows a colon and later ones a semicolon, as in "a.png: repairable: bad
    // CRC in tEXt; the file ends early".
    details += details.empty() ? ": " : "; ";
    details += text;
  };
  if (findings->reason[0] != '\0') add(findings->reason);
  for (int i = 0; i < findings->count && i < FINDINGS_PROBLEMS; ++i)
    if (const std::string text = problem_text(findings->problems[i]); !text.empty()) add(text);
  if (findings->more > 0) add("and " + std::to_string(findings->more) + " more");
  if ((findings->status & TRUNCATED) != 0) add("the file ends early");
  // Last, as the clause a reader acts on.
  if (findings->hint == HINT_CORRECT) add("line ends converted as text, try --correct");
  if (findings->hint == HINT_SALVAGE) add("try --salvage to keep the rows before the cut");
  if (findings->hint == HINT_CRC) add("a bad CRC may be a flipped bit; try --correct");
  if (findings->hint == HINT_SIGNATURE) add("damaged signature before a sound IHDR, try --correct");
  if (findings->hint == HINT_PROFILE) add("the iCCP stream holds its whole profile; try --correct");
  line += details;
  std::fputs(line.c_str(), out);
  end_line(out);
}

void tally_init(struct tally *tally) {
  tally->files = 0;
  for (unsigned long &n : tally->words) n = 0;
}

void tally_add(struct tally *tally, const struct findings *findings) {
  ++tally->files;
  // Each call adds to one word, so the words add up to files.
  ++tally->words[verdict_of(findings)];
}

void tally_print(const struct tally *tally, std::FILE *out) {
  std::string line = "quillon: " + std::to_string(tally->files) + (tally->files == 1 ? " file" : " files");
  // Only the first word gets the colon: two good files and one repaired give "quillon: 3 files: 2
  // good, 1 repaired", and an empty tally ends after "0 files".
  const char *sep = ": ";
  for (int w = 0; w < VERDICT_WORDS; ++w) {
    if (tally->words[w] == 0) continue;
    line += sep;
    line += std::to_string(tally->words[w]) + " " + verdict_names[w];
    sep = ", ";
  }
  std::fputs(line.c_str(), out);
  end_line(out);
}
