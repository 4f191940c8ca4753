// Findings: the facts found in one file, kept in its findings record as the
// chunk stream and the zlib checks meet them.  The record is plain data of
// fixed size, so a record filled in one process can be judged and tallied
// in another (verdict.h).
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdint>

// What was found in one file, kept as it is found: the facts its verdict
// line and the run's tally are made of.  Plain data of fixed size, so that
// it can be copied whole, also from one process to another.
enum problem_kind : std::uint8_t {
  PROBLEM_BAD_CRC,        // type; value 1 when the chunk was removed; count 1 when it was kept and nothing proves its data
  PROBLEM_LENGTH,         // type; value the recorded length, count the true one
  PROBLEM_WINDOW_RAISED,  // type; value the window bits in the file, count those used
  PROBLEM_WINDOW_LOWERED, // likewise; an improvement asked for, not a fault
  PROBLEM_CHECK_BITS,     // type: the zlib header's check bits were wrong
  PROBLEM_EXTRA_DATA,     // type; count the compressed bytes after the stream's end
  PROBLEM_BAD_STREAM,     // type: the chunk's zlib stream is unusable and it is dropped
  PROBLEM_BAD_LAYOUT,     // type: the chunk is too short for its fields and is dropped
  PROBLEM_AFTER_IEND,     // bytes follow the CRC of IEND
  PROBLEM_BIT_FLIP,       // type; value FLIP_DATA, FLIP_TYPE or FLIP_CRC: a flipped bit restored (--correct)
  PROBLEM_LINE_ENDS,      // count the chunks restored: line ends converted as text undone (--correct)
  PROBLEM_SALVAGE_LIMIT,  // count the limit: --salvage refused an image of more pixels
  PROBLEM_SALVAGE_ZEROS,  // count the limit in bytes: --salvage refused to fill that many missing rows with zeros
  PROBLEM_ANIMATION,      // type acTL; value the frames it declares, count the frames whose data were read without a check (their fcTL gives no frame)
  PROBLEM_SIGNATURE,      // value the bytes restored: a damaged signature restored before a sound IHDR (--correct)
  PROBLEM_DIMENSIONS,     // type IHDR; value the width, count the height restored, byte2 those found (width << 32 | height) (--correct)
  PROBLEM_STREAM_COMPLETED, // type iCCP; count the profile's size: a stream cut after the whole profile compressed again (--correct)
  PROBLEM_RESERVED_BIT,   // type: a chunk whose type has the reserved bit set, read as an unknown chunk; a warning, not a fault
  PROBLEM_FIXED_LENGTH,   // type; value the length, count the one the format fixes: the chunk is dropped
  PROBLEM_ANIMATION_FAULT, // type acTL, fcTL or fdAT; value an animation_fault, frame its frame, count and byte2 as the fault says
};

// What is wrong with an animation (PROBLEM_ANIMATION_FAULT); count and
// byte2 of the problem as given after each.
enum animation_fault : std::uint32_t {
  ANIM_FRAME_STREAM,     // the frame's zlib stream is unusable
  ANIM_FRAME_SIZE,       // count the bytes it inflates to, byte2 those of the frame's rows
  ANIM_FRAME_FILTER,     // count the row, byte2 its filter type (above 4)
  ANIM_SEQUENCE,         // count the sequence number found, byte2 the one expected
  ANIM_ACTL_AFTER_IDAT,  // acTL after the image data: the file is a still image
  ANIM_ACTL_LENGTH,      // count the length (8 expected)
  ANIM_ACTL_FRAMES,      // count the frames acTL declares, byte2 the fcTL chunks (0 declared: byte2 too)
  ANIM_FCTL_LENGTH,      // count the length (26 expected)
  ANIM_FCTL_BEFORE_IDAT, // a second fcTL before the image data
  ANIM_FRAME_REGION,     // count width << 32 | height, byte2 x << 32 | y: not inside the canvas (or, before the image data, not the canvas)
  ANIM_DISPOSE,          // count the dispose op (0 to 2)
  ANIM_BLEND,            // count the blend op (0 to 1)
  ANIM_FDAT_SHORT,       // count the length (at least 4)
  ANIM_FDAT_NO_FCTL,     // fdAT with no fcTL of its own before it (before the image data too)
  ANIM_FRAME_NO_DATA,    // fcTL after the image data with no fdAT
  ANIM_FAULTS
};

// Where a flipped bit was restored; its value is kept in problem.value.
enum class flip_place : std::uint32_t { data = 0, type = 1, crc = 2 };
constexpr flip_place FLIP_DATA = flip_place::data;
constexpr flip_place FLIP_TYPE = flip_place::type;
constexpr flip_place FLIP_CRC = flip_place::crc;
// Wider damage restored, in the same value: two flipped bits (the first's
// place in bits 0-3, the second's in bits 4-7) or one overwritten byte.
constexpr std::uint32_t FLIP_TWO_BITS = 0x100;
constexpr std::uint32_t FLIP_ONE_BYTE = 0x200;

// What a correction of --correct rests on: a zlib stream of the corrected
// bytes that inflates to its end with a matching check value, or the CRC
// of the chunk alone, exact only while the damage is as small as assumed.
// A completed stream rests on the size its contents record (an ICC
// profile's header gives its own size).  A frame's stream (the data of
// its fdAT chunks) proves a correction only when it also inflates to the
// frame's rows exactly, with valid filter types.
enum class proof_kind : std::uint8_t { none = 0, stream = 1, crc = 2, size = 3, frame = 4 };
constexpr proof_kind PROOF_NONE = proof_kind::none;
constexpr proof_kind PROOF_SIZE = proof_kind::size;
constexpr proof_kind PROOF_STREAM = proof_kind::stream;
constexpr proof_kind PROOF_CRC = proof_kind::crc;
constexpr proof_kind PROOF_FRAME = proof_kind::frame;

// A correction of flipped bits or of a byte, whole: where its bits were,
// what it rests on and, for the CRC alone, the damage it assumes.
struct flip_note {
  flip_place place;       // of the (first) bit or the byte
  std::uint64_t byte;     // of the chunk's data, type or stored CRC
  std::uint8_t bit;       // 0 the least significant
  std::uint32_t wide;     // 0 for one bit; else FLIP_TWO_BITS or FLIP_ONE_BYTE with the places
  std::uint64_t byte2;    // two bits: the second's byte of its part (place in wide's bits 4-7)
  std::uint8_t bit2;      // two bits: the second's bit
  std::uint8_t previous;  // one byte: its value as found
  std::uint8_t restored;  // one byte: its value restored
  proof_kind proof;
  std::uint8_t assumed_bits;   // PROOF_CRC: at most this many flipped bits
  std::uint64_t assumed_bytes; // PROOF_CRC: in this many bytes (the chunk's type, data and stored CRC)
};

struct problem {
  problem_kind kind;
  std::uint32_t type;
  std::uint32_t value;
  std::uint64_t count;  // PROBLEM_BIT_FLIP: the byte of the chunk's data, type or stored CRC
  std::uint64_t offset; // where the chunk begins (its length field) in the input; NO_OFFSET when none
  std::uint8_t bit;     // PROBLEM_BIT_FLIP: the bit restored, 0 the least significant
  // PROBLEM_BIT_FLIP: the rest of the correction; PROBLEM_LINE_ENDS: its
  // proof alone; PROBLEM_ANIMATION: 1 when the strip level removed it.
  std::uint64_t byte2 = 0;
  std::uint8_t bit2 = 0;
  std::uint8_t previous = 0;
  std::uint8_t restored = 0;
  proof_kind proof = PROOF_NONE;
  std::uint8_t assumed_bits = 0;
  std::uint64_t assumed_bytes = 0;
  std::uint32_t frame = 0; // PROBLEM_ANIMATION_FAULT, and a correction proven by a frame: the frame, numbered from 0 in fcTL order
};

constexpr std::uint64_t NO_OFFSET = ~std::uint64_t{0};

// A zlib stream as its summary line tells it (zlib/zcheck.h), kept whether
// or not the line is printed.
enum class stream_reason : std::uint8_t { ok, tfb, chk, opt, skp };

constexpr std::size_t STREAM_MESSAGE = 48;

struct stream_note {
  std::uint32_t type;
  stream_reason reason;
  std::int8_t file_bits;       // window bits the header records; 16 when it was not read
  std::int8_t ok_bits;         // the window chosen; 16 for none (SKP)
  char level[8];               // the FLEVEL name of the line
  char code[16];               // SKP: the name of zlib's return code
  std::uint64_t offset;        // where the chunk (the first IDAT chunk) begins in the input
  std::uint64_t compressed;    // the counts of the line; SKP: where the last pass stopped
  std::uint64_t uncompressed;  // 0 for SKP
  char message[STREAM_MESSAGE]; // SKP: zlib's message, cut to fit; "" when it had none
  std::int64_t frame;          // the animation frame whose stream it is; -1 for none
};

constexpr int FINDINGS_STREAMS = 32;
constexpr std::size_t FINDINGS_OUTPUT = 4096; // a longer name cannot be opened

// Why the file was abandoned, as its ERR line tells it.
struct stop_note {
  stop_code code;      // stop_code::none while the file was not abandoned
  std::uint32_t type;  // the ERR line's chunk; 0 for HEAD
  int status;          // the file's status bits before the stop
  int read_errno;
  int write_errno;
  char message[80];    // cut to fit
};

constexpr int FINDINGS_PROBLEMS = 16;
constexpr int FINDINGS_REASON = 160; // room for the stop message (80) and what a salvage adds

// An option not given that may read more of an unreadable file, or
// restore what a bad CRC shows damaged.
enum finding_hint : std::uint8_t {
  HINT_NONE,
  HINT_CORRECT, // the signature shows line ends converted as text
  HINT_SALVAGE, // the file ends inside or after its image data
  HINT_CRC,     // a chunk had a bad CRC: --correct; either hint above replaces it
  HINT_SIGNATURE, // a damaged signature before a sound IHDR: --correct
  HINT_PROFILE, // an iCCP stream cut short holds its whole profile: --correct
};

struct findings {
  int status;                // the file's final status bits
  std::uint8_t out_named;    // an output name applied to the file
  std::uint8_t salvaged;     // an unreadable file's readable part was written
  std::uint8_t refused;      // the output name was refused before the file was opened
  std::uint8_t hint;         // a finding_hint
  std::uint8_t hint_shown;   // the hint's -e message was printed
  std::uint8_t in_place;     // the input was replaced by its output (--in-place)
  std::uint16_t count;       // problems recorded, in the order found
  std::uint16_t more;        // problems found beyond the room
  problem problems[FINDINGS_PROBLEMS];
  char reason[FINDINGS_REASON]; // why the file was abandoned or not written; "" if it was not
  std::uint16_t stream_count;   // zlib streams recorded, in the order checked
  std::uint16_t streams_more;   // zlib streams beyond the room
  stream_note streams[FINDINGS_STREAMS];
  struct stop_note stop;
  std::uint8_t salvage_verified; // --salvage: the rows kept were proven
  std::uint64_t salvage_rows;    // --salvage: rows kept, of salvage_total_rows
  std::uint64_t salvage_total_rows;
  std::uint8_t written;            // the output was written, under the name in output
  char output[FINDINGS_OUTPUT];    // "" when nothing was written
  std::uint32_t salvage_frames_lost; // --salvage: frames of an animation not kept (the animation is then dropped)
  std::uint64_t salvage_first_unproven; // --salvage: the first row kept from a chunk whose CRC does not match; NO_OFFSET if none
  std::uint8_t salvage_iend_added;      // --salvage: only IEND was missing, and it was added to the input's bytes
};

void findings_init(struct findings *findings, int out_named);

// A chunk type as text: four characters, each a letter as itself and any
// other byte as a printable stand-in (type_char), so that a damaged type
// still takes four columns.  The one spelling of a type in the messages,
// the verdict line and the JSON report.
char type_char(int ch);
struct type_chars {
  char text[5];
};
type_chars type_text(std::uint32_t type);

// The record of a problem as findings_problem keeps it, and the records of
// a correction (PROBLEM_BIT_FLIP) and of IHDR's width and height restored
// (PROBLEM_DIMENSIONS, with those found).
problem problem_of(problem_kind kind, std::uint32_t type, std::uint64_t offset, std::uint32_t value = 0,
                   std::uint64_t count = 0);
problem flip_problem(std::uint32_t type, std::uint64_t offset, const flip_note &note);
problem dimensions_problem(std::uint64_t offset, std::uint32_t width, std::uint32_t height,
                           std::uint32_t found_width, std::uint32_t found_height);
// A fault of an animation (PROBLEM_ANIMATION_FAULT) in the given frame.
problem animation_problem(std::uint32_t type, std::uint64_t offset, animation_fault fault, std::uint32_t frame,
                          std::uint64_t count, std::uint64_t byte2);
// Keeps p in the file's findings record; beyond its room p is counted in
// more.  Nothing when the file keeps no record.
void findings_add(struct file *file, const problem &p);

// Records a problem (or a requested improvement) of the file, found in the
// chunk that begins at offset in the input (NO_OFFSET when it belongs to no
// one chunk); nothing when the file keeps no findings record.
void findings_problem(struct file *file, problem_kind kind, std::uint32_t type, std::uint64_t offset,
                      std::uint32_t value = 0, std::uint64_t count = 0);
// What a correction rests on, in the words that follow its description:
// ", proven by the zlib stream", ", proven by frame F's stream", or ", by
// CRC-32 alone (assumes at most B flipped bits in N bytes)"; with no bits
// assumed, the CRC-32 of line ends converted as text.  "" for PROOF_NONE.
void proof_text(char *text, std::size_t size, proof_kind proof, unsigned bits, std::uint64_t bytes,
                std::uint32_t frame = 0);
// What a correction (PROBLEM_BIT_FLIP) did, in the words of its message:
// "bit B of data byte N corrected" (type byte, CRC byte), two such places
// joined by ", ", "data byte N restored (was 0xVV)", or for one bit of the
// stored CRC "stored CRC damaged, data intact"; without its proof.
void flip_text(char *text, std::size_t size, const problem &p);
// The message of a problem after the file's name: "TYPE: what" for a
// problem of one chunk, "what" for one of the whole file; "" when the
// problem has no message of its own (a raised window, told by the summary
// line; check bits or bytes after a stream, told by the zlib check; an
// animation read).  what, when not null, is said in place of the words
// the record gives.
void problem_message(char *text, std::size_t size, const problem &p, const char *what = nullptr);
// Where the chunk whose header was read last begins: the one being read.
std::uint64_t chunk_read_offset(const struct file *file);

// A zlib stream's summary, recorded whether or not its line is printed.
void findings_stream(struct file *file, const struct stream_note &note);
// Why the file was abandoned: the facts of its ERR line; the first stop
// is kept.
void findings_stop(struct file *file, stop_code code, std::uint32_t type, const char *what);
// What --salvage kept.
void findings_salvage(struct file *file, std::uint64_t rows, std::uint64_t total_rows, bool verified);
// A chunk with a bad CRC was kept and nothing proves its data: a file
// replaced by its output would lose the CRC mismatch that --correct needs.
bool findings_unproven(const struct findings *findings);
// The output was written under name.
void findings_output(struct findings *findings, const char *name);

// Records why the file was abandoned or not written, with the system's text
// for err when it is not 0.  Only the first reason is kept.
void findings_reason(struct findings *findings, const char *what, int err);
void findings_file_reason(struct file *file, const char *what, int err);

// Records an option that may read more of the file, if none is recorded
// (or only HINT_CRC or HINT_PROFILE, which any other replaces).
void findings_hint(struct file *file, finding_hint hint);
// The hint in the words of the -e message ("" for none).
const char *hint_message(finding_hint hint);
