// The records shared by every part of quillon, with the status bits, error
// codes, file states, strip levels and chunk type values they carry.
//
// Every record is plain data: no constructors, no destructors, nothing that
// libpng's non-local exit out of a read could skip.  Each has a set-up and a tear-down
// function (global_init/global_end, file_init/file_end, chunk_init/chunk_end,
// IDAT_init/IDAT_end, zlib_init/zlib_release) and both scrub the whole record
// with pseudo-random bytes, so no field may be relied on before it is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <zlib.h>

// Status bits of a file, of the run and of the exit status.
constexpr int TOO_FAR_BACK = 0x01;     // a zlib stream had "invalid distance too far back"
constexpr int CRC_ERROR = 0x02;        // at least one chunk had a CRC error
constexpr int STREAM_ERROR = 0x04;     // a chunk length was wrong
constexpr int TRUNCATED = 0x08;        // the file ended early
constexpr int FILE_ERROR = 0x10;       // the file could not be read, even with corrections
constexpr int WRITE_ERROR = 0x20;      // the output could not be written
constexpr int UNEXPECTED_ERROR = 0x40; // an unexpected, possibly internal, error

// Error codes of fail and of the standard-error messages; none is a file
// read to its end, or one that is still being read.
enum class stop_code : int { none = 0, warning = 1, libpng = 2, zlib = 3, invalid = 4, read = 5, write = 6, unexpected = 7 };
constexpr stop_code CODE_WARNING = stop_code::warning;
constexpr stop_code CODE_LIBPNG = stop_code::libpng;
constexpr stop_code CODE_ZLIB = stop_code::zlib;
constexpr stop_code CODE_INVALID = stop_code::invalid;
constexpr stop_code CODE_READ = stop_code::read;
constexpr stop_code CODE_WRITE = stop_code::write;
constexpr stop_code CODE_UNEXPECTED = stop_code::unexpected;

// What the read callback is emitting.
enum class file_state : std::uint8_t { signature, chunks, idat };
constexpr file_state STATE_SIGNATURE = file_state::signature; // the 8 signature bytes
constexpr file_state STATE_CHUNKS = file_state::chunks;       // chunks one by one
constexpr file_state STATE_IDAT = file_state::idat;           // the IDAT run, re-cut into output chunks

// Strip levels of --strip=, each removing what the ones below it remove.
constexpr unsigned SKIP_NONE = 0;
constexpr unsigned SKIP_BAD_CRC = 1;
constexpr unsigned SKIP_UNSAFE = 2;
constexpr unsigned SKIP_UNUSED = 3;
constexpr unsigned SKIP_TRANSFORM = 4;
constexpr unsigned SKIP_COLOR = 5;
constexpr unsigned SKIP_ALL = 6;

// Chunk types: the four type bytes in file order, the first most significant.
constexpr std::uint32_t chunk_type_of(const char (&name)[5]) {
  return (std::uint32_t(std::uint8_t(name[0])) << 24) | (std::uint32_t(std::uint8_t(name[1])) << 16) |
         (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

// A 32-bit big-endian field (a length, a type, a CRC) of bytes in memory.
constexpr std::uint32_t load_be32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::uint32_t png_IHDR = chunk_type_of("IHDR");
constexpr std::uint32_t png_PLTE = chunk_type_of("PLTE");
constexpr std::uint32_t png_IDAT = chunk_type_of("IDAT");
constexpr std::uint32_t png_IEND = chunk_type_of("IEND");
constexpr std::uint32_t png_acTL = chunk_type_of("acTL");
constexpr std::uint32_t png_fcTL = chunk_type_of("fcTL");
constexpr std::uint32_t png_fdAT = chunk_type_of("fdAT");
constexpr std::uint32_t png_bKGD = chunk_type_of("bKGD");
constexpr std::uint32_t png_cHRM = chunk_type_of("cHRM");
constexpr std::uint32_t png_fRAc = chunk_type_of("fRAc");
constexpr std::uint32_t png_gAMA = chunk_type_of("gAMA");
constexpr std::uint32_t png_gIFg = chunk_type_of("gIFg");
constexpr std::uint32_t png_gIFt = chunk_type_of("gIFt");
constexpr std::uint32_t png_gIFx = chunk_type_of("gIFx");
constexpr std::uint32_t png_hIST = chunk_type_of("hIST");
constexpr std::uint32_t png_iCCP = chunk_type_of("iCCP");
constexpr std::uint32_t png_iTXt = chunk_type_of("iTXt");
constexpr std::uint32_t png_oFFs = chunk_type_of("oFFs");
constexpr std::uint32_t png_pCAL = chunk_type_of("pCAL");
constexpr std::uint32_t png_pHYs = chunk_type_of("pHYs");
constexpr std::uint32_t png_sBIT = chunk_type_of("sBIT");
constexpr std::uint32_t png_sCAL = chunk_type_of("sCAL");
constexpr std::uint32_t png_sPLT = chunk_type_of("sPLT");
constexpr std::uint32_t png_sRGB = chunk_type_of("sRGB");
constexpr std::uint32_t png_sTER = chunk_type_of("sTER");
constexpr std::uint32_t png_tEXt = chunk_type_of("tEXt");
constexpr std::uint32_t png_tIME = chunk_type_of("tIME");
constexpr std::uint32_t png_tRNS = chunk_type_of("tRNS");
constexpr std::uint32_t png_zTXt = chunk_type_of("zTXt");
constexpr std::uint32_t png_cICP = chunk_type_of("cICP");
constexpr std::uint32_t png_mDCV = chunk_type_of("mDCV");
constexpr std::uint32_t png_cLLI = chunk_type_of("cLLI");
constexpr std::uint32_t png_eXIf = chunk_type_of("eXIf");

// Bit 5 of the first type byte: ancillary; of the fourth: safe to copy.
constexpr std::uint32_t PNG_ANCILLARY_BIT = 0x20000000;
constexpr std::uint32_t PNG_SAFE_TO_COPY_BIT = 0x00000020;
// Bit 5 of the third type byte: reserved, 0 in every chunk type defined so
// far; a decoder reads a chunk that has it set as an unknown chunk.
constexpr std::uint32_t PNG_RESERVED_BIT = 0x00002000;

// The PNG signature read as two big-endian words: 137 80 78 71 13 10 26 10.
constexpr std::uint32_t sig1 = 0x89504E47;
constexpr std::uint32_t sig2 = 0x0D0A1A0A;

// The largest chunk length PNG permits.
constexpr std::uint32_t PNG_MAX_LENGTH = 0x7FFFFFFF;

// An unsigned number as 16-bit digits, least significant first; its digit
// count is kept beside it and 0 has no digits.
using uarb = std::uint16_t *;
using uarbc = const std::uint16_t *;

// One block of recorded IDAT chunk lengths.  Its entries follow the header
// in the same allocation; the first block is part of the global record.
struct IDAT_list {
  IDAT_list *next;        // the following block, or null
  unsigned int length;    // entries the block can hold
  unsigned int count;     // entries in use, from the front
  std::uint32_t *lengths; // the entries, in file order
};

constexpr unsigned int IDAT_INIT_LENGTH = 16;

struct IDAT_first_block {
  IDAT_list list;
  std::uint32_t entries[IDAT_INIT_LENGTH];
};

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
  PROBLEM_ANIMATION,      // type acTL; value the frames it declares, count the frames read after the image data (in fdAT chunks), which are not checked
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

// The verdict of one file, in the order of the tally line.
enum verdict_word : std::uint8_t {
  VERDICT_GOOD,
  VERDICT_REWRITTEN_IN_PLACE, // good, and replaced by what --optimize, --strip or --max made of it
  VERDICT_REPAIRED,
  VERDICT_REPAIRED_IN_PLACE,
  VERDICT_REPAIRABLE,
  VERDICT_SALVAGED,
  VERDICT_SALVAGED_IN_PLACE,
  VERDICT_UNREADABLE,
  VERDICT_NOT_WRITTEN,
  VERDICT_WORDS
};

// The run's count of files by verdict.
struct tally {
  unsigned long files;
  unsigned long words[VERDICT_WORDS];
};

// A file named as an input of the run, by device and inode.
struct input_id {
  std::uint64_t dev;
  std::uint64_t ino;
};

// --memory-limit=: the values it takes, in bytes.
constexpr std::uint64_t MEMORY_LIMIT_MIN = 1;
constexpr std::uint64_t MEMORY_LIMIT_MAX = std::uint64_t{1} << 62;

// The options as they stand: what a pass over a file, a salvage's second
// pass or a worker needs of the command line, copied whole by value.
struct options {
  std::uint32_t errors : 1;        // print error messages
  std::uint32_t warnings : 1;      // print libpng warnings
  std::uint32_t optimize_zlib : 1; // look for the smallest working window
  std::uint32_t quiet : 2;         // 1: no summary lines; 2: no ERR lines either
  std::uint32_t verbose : 3;       // trace level on standard error
  std::uint32_t skip : 3;          // strip level, SKIP_NONE to SKIP_ALL
  std::uint32_t verdict : 1;       // a verdict line after each file's lines
  std::uint32_t correct : 1;       // restore flipped bits and converted line ends the CRCs prove
  std::uint32_t salvage : 1;       // write what can be kept of a file that cannot be read to its end
  std::uint32_t json : 1;          // the file's report as one JSON object instead of its lines
  std::uint32_t in_place : 1;      // --in-place: each input is replaced by its output when they differ
  std::uint32_t salvage_limit_set : 1; // --salvage-limit= given: it alone bounds a salvage
  std::uint32_t drop_animation : 1; // the animation chunks (acTL, fcTL, fdAT) are left out of the output
  std::uint32_t reference : 1;     // every zlib pass run byte by byte, none predicted from the decoder's scan
  std::uint32_t idat_max;          // output IDAT length; 0 keeps the input's
  std::uint64_t salvage_limit;     // --salvage: the most pixels an image salvaged may have
  std::uint64_t memory_limit;      // --memory-limit=: the most bytes the rows of an image and a chunk libpng holds may take
  const char *in_place_suffix;     // --in-place=SUFFIX: the original is kept as NAME+SUFFIX; null for none
};

// Where the outputs of a run go instead of files, when write is set: the
// whole stream of a file read to its end (or salvaged), at its end, in
// pieces; write returns 0 when it took them.
struct output_sink {
  int (*write)(void *opaque, const void *data, std::size_t length);
  void *opaque;
};

// What the program that drives a run hears of it; the library's calls
// leave every entry null.  Null entries are not called.
//  before_output: a line is about to be written to out or err (the
//    program takes its progress line off the terminal).
//  temp_named: a temporary output name is about to exist (told with the
//    signals that end a run held, before the file is made or linked in);
//    returns a slot, 0 or more, for temp_forgotten, or -1.  The program
//    keeps the names its signal handlers remove.
//  temp_forgotten: the name of that slot needs no removal any more.
//  to_stdout: the file's output is standard output.
//  replacing: a temporary file about to be renamed over the file it
//    replaces, with what the file's outcome is once it is (size bytes).
struct run_hooks {
  void (*before_output)(void *opaque);
  int (*temp_named)(void *opaque, const char *name);
  void (*temp_forgotten)(void *opaque, int slot);
  void (*to_stdout)(void *opaque);
  void (*replacing)(void *opaque, const char *temp_name, const void *outcome, unsigned long size);
  void *opaque;
};

inline void run_hooks_init(struct run_hooks *hooks) { *hooks = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}; }

// Before a line goes to the run's out or err stream.
inline void before_output(const struct run_hooks *hooks) {
  if (hooks->before_output != nullptr) hooks->before_output(hooks->opaque);
}

struct inflate_state;

// A buffer of a view in pages mapped for it (input/view.h), kept by the
// run when its file is done so that the next large file is read into pages
// already there.
struct view_spare {
  std::uint8_t *data; // null when none is kept
  std::size_t mapped; // its bytes
};

// The run: the options as they stand and the status so far.
struct global {
  struct options options;
  std::FILE *out; // the lines of the files (summary, ERR, SAL): standard output in the program
  std::FILE *err; // the messages: standard error in the program
  int status_code;                 // OR of every file's status
  struct tally tally;              // every file so far, by verdict
  unsigned long verdicts;          // verdict lines printed
  IDAT_first_block idat_cache;     // first block of IDAT lengths, reused by every file
  struct view_spare view_spare;    // the largest mapped input buffer of a file done, for the next one

  // Every input of the run known so far, a hash set; no output may replace one.
  struct input_id *inputs;
  std::size_t input_count;
  std::size_t input_room;
  int stdout_failed; // a write to standard output failed and was reported
  int lines_to_stderr; // the file's output is standard output: its lines go to standard error
  int stdout_taken;    // some file's output was standard output: the tally goes to standard error
  unsigned long predicted_passes; // zlib passes whose outcome was predicted rather than run
  struct inflate_state *decoder;  // the own decoder's buffers, made at the first decode; null until then
  struct output_sink sink;         // where every output goes instead of a file, when its write is set
  struct run_hooks hooks;          // what the driving program hears of the run
  int new_file_mode;               // the permissions "wb" gives a new file (0666 less the umask); -1 until read
};

struct chunk;
struct IDAT;
struct control;
struct patch;

// The corrections of the input as edits by position (input/patch.h), which
// the view composes over the bytes as read (input/view.h).
//
// One stretch of the corrected input: length bytes as read from raw on, or
// length copies of the byte value when raw is PATCH_LITERAL.
struct patch_piece {
  std::uint64_t start; // position in the corrected input
  std::uint64_t raw;
  std::uint64_t length;
  std::uint8_t value;
};

constexpr std::uint64_t PATCH_LITERAL = ~std::uint64_t{0};

struct patch_flip {
  std::uint64_t offset; // in the corrected input
  std::uint8_t mask;
  std::uint8_t tentative; // kept only once the chunk's zlib stream proves it
  std::uint8_t bit;       // for the message: bit number and byte within the chunk data
  std::uint32_t index;
};

// One way to undo the damage of an IDAT chunk that only the run's stream
// can prove (stream/correct.h): up to two flips, and the message that
// names them.
struct patch_choice {
  std::uint64_t chunk; // position of the chunk's data
  std::uint32_t value; // PROBLEM_BIT_FLIP's value
  std::uint8_t count;
  patch_flip flips[2];
  flip_note note; // the correction whole, proven by the stream when chosen
};

struct patch {
  patch_choice *choices; // the IDAT run's, in chunk order
  std::size_t choice_count;
  std::size_t choice_room;
  patch_piece *pieces; // in position order; none: the input as read
  std::size_t piece_count;
  std::size_t piece_room;
  patch_flip *flips; // in offset order
  std::size_t flip_count;
  std::size_t flip_room;
  std::size_t tentative_from; // every flip below this index is settled
  // Line ends: the position of the first chunk whose conversion was not
  // undone; its bytes and all after it are not proven.  PATCH_NOWHERE
  // when every chunk was restored or no line ends were converted.
  std::uint64_t unrestored_at;
};

constexpr std::uint64_t PATCH_NOWHERE = ~std::uint64_t{0};

// The input, read from the system once, at its first read (a FIFO's
// writer sees the file opened before anything is read): size bytes at data
// (input/view.h).  The view holds the bytes alone; every reader reads them
// through a view_cursor of its own.
struct view {
  std::uint8_t *data;
  std::uint64_t size;
  std::size_t mapped;        // the bytes of the mapping data lies at the start of; 0 when data is malloc's
  struct view_spare *spare;  // where a mapped buffer goes at view_free, or null
  std::uint64_t file_size; // the size the system gave at opening; 0 when not a regular file
  int end_errno;           // errno of the read that ended the input; 0 at its end
  int fd;                  // read from at the first read; -1 once read
};

// One reader's position in the view, over the input as corrected (the
// edits of *patch composed over the bytes as read).  The bytes in
// [cur, lim) are those of the positions up to lim_pos, handed out without
// a look at the edits; a position outside it asks cursor_fill.  A plain
// record: a copy is a second cursor at the same position.
struct view_cursor {
  struct view *view;
  struct patch *const *patch; // the owner's pointer to its edits, null while it has none
  const std::uint8_t *cur;
  const std::uint8_t *lim;
  std::uint64_t lim_pos;
  std::uint8_t edited; // an edited byte being handed out
};

// What one pass of the program's own decoder over a zlib stream gave
// (zlib/zscan.h): where the stream starts, whether the decoder vouches for
// it, and then its header, its end (the compressed count), its
// uncompressed count, its check value and its largest match distance.
struct pass_record {
  bool valid; // a pass was made and its stream's bytes have not changed since
  bool vouched;
  std::uint8_t cmf, flg;
  std::uint64_t start;
  std::uint64_t compressed;
  std::uint64_t uncompressed;
  std::uint32_t adler;
  std::uint32_t max_distance;
};

// One input file, from opening to close-down.
struct file {
  struct global *global;
  const char *file_name;
  const char *out_name; // null when nothing is written
  int status_code;
  int read_errno;
  int write_errno;

  // IHDR fields
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t bit_depth;
  std::uint8_t color_type;
  std::uint8_t compression_method;
  std::uint8_t filter_method;
  std::uint8_t interlace_method;
  std::uint16_t image_bytes[5]; // expected size of the uncompressed image data
  int image_digits;

  std::FILE *file; // the input as opened, kept open for its identity; never read
  struct view view; // the input as read
  struct view_cursor cursor; // the chunk reader's position: its first reads, and the read callback's
  std::FILE *out;  // the output, "wb", or null
  // The failure that abandoned the file (report/diagnostics.h, fail), kept
  // as a stream's error state is: recorded and reported once, and every
  // later step returns it.  stop_code::none while the file goes on.
  stop_code stopped;

  // A regular output is written to temp_name, a new file beside it, and
  // renamed onto rename_to (out_name, or the file a symbolic link names,
  // also one that does not exist yet) only when the file was read to its
  // end; both are null when the output is written directly.  A spooled
  // output goes to an unnamed file first and is copied to out_name (to
  // standard output itself when to_stdout) at the end.
  char *temp_name;
  char *rename_to;
  int temp_slot; // in the list of names removed on a signal
  int temp_unnamed; // the temporary output has no name yet: temp_name is the one it will get
  int spooled;
  int to_stdout;   // the output is the file standard output is open on
  int read_to_end; // set when the image was read to its end

  // Where the image data began, for --salvage: the data of the first IDAT
  // chunk, and whether there was one.
  int idat_seen;
  std::uint64_t idat_pos;
  char stop_message[80]; // what fail was given, cut to fit

  // What --salvage kept: rows of the image data (of all passes of an
  // interlaced image) kept from the input, and of the whole image.
  int salvaged;
  std::uint64_t salvage_rows;
  std::uint64_t salvage_total_rows;

  // An animation (acTL): whether one was read, the frames it declares and
  // the frame controls (fcTL) read before the image data and after; the findings
  // problem that counts the frames after it, -1 for none.
  int animation_seen;
  std::uint32_t animation_frames;
  std::uint32_t frames_before_idat;
  std::uint32_t frames_after_idat;
  int animation_problem;
  // The animation's structure as read so far: the sequence number the next
  // fcTL or fdAT should carry, the fcTL chunks, the frame being read after
  // the image data (its number, rows and state), the faults reported once
  // per file (bit per animation_fault).
  std::uint32_t anim_sequence;
  bool anim_sequence_ok;
  std::uint32_t anim_fctl_count;
  std::uint32_t frame_number;
  std::uint32_t frame_width;
  std::uint32_t frame_height;
  std::uint8_t frame_state; // a frame_state_kind (stream/frames.h)
  std::uint32_t frame_sequence; // of the fdAT chunk read last
  std::uint64_t anim_actl_offset;
  std::uint32_t anim_reported;

  // The chunk header read last (the chunk after the one being handled).
  std::uint64_t data_pos;
  std::uint32_t length;
  std::uint32_t type; // 0 once IEND has been read
  std::uint8_t type_restored; // --correct restored bit type_restored - 1 of type as read; 0: none
  std::uint64_t type_crc_bytes; // --correct: bytes the invalid-type restoration took CRCs over
  std::uint32_t crc;  // running CRC register of the chunk being read

  std::uint32_t read_count;  // bytes of the current chunk read for the first time
  std::uint32_t write_count; // index of the next byte of the current chunk to emit
  file_state state;

  struct chunk *chunk; // the chunk being emitted, or null
  struct IDAT *idat;   // the IDAT run being emitted, or null

  struct control *alloc_ptr;
  void (*alloc)(struct file *file, int idat);

  struct findings *findings; // the facts of the verdict, outside the record; may be null
  std::size_t mkdir_from;    // directories of out_name from this offset on are made; NO_MKDIR for none
  struct patch *patch; // corrections of the input by position, or null
  struct pass_record idat_pass; // the pass --correct made over the IDAT run
};

constexpr std::size_t NO_MKDIR = ~std::size_t{0};

// The chunk being emitted.
struct chunk {
  struct file *file;
  struct global *global;
  std::uint64_t uncompressed; // bytes the chunk's zlib stream inflates to, as its check found
  std::uint64_t compressed;   // bytes of that stream
  std::uint64_t chunk_data_pos;
  std::uint32_t chunk_length;
  std::uint32_t chunk_type;
  std::uint32_t write_crc;      // running CRC of what was emitted
  std::uint32_t rewrite_offset; // data bytes to emit unchanged before the first replaced one
  int rewrite_length;           // 0, or 2 when the zlib header is replaced
  std::uint8_t rewrite_buffer[2];
  std::uint8_t *body; // the data emitted in place of the input's (a completed stream), chunk_length bytes; owned
  struct view_cursor at; // the delivery's own position in the chunk's data (input/byteio.h, setpos)
};

// A cursor of the IDAT run as a byte source (input/idatrun.h).
struct idat_run {
  struct view_cursor at; // the run's own position in the view
  std::uint32_t lead;    // bytes at the front of each chunk that are not the run's data
  IDAT_list *list;       // block of the current chunk; null for a single stretch
  const IDAT_list *tail; // the last block of the run
  unsigned int index;    // the current chunk in list
  bool started;          // the current chunk was entered
  std::uint64_t data_at; // position of the current chunk's data
  std::uint32_t length;  // the current chunk's length
  std::uint32_t left;    // bytes of it not yet read
  bool failed;           // the input ended inside the run
};

// One file's IDAT run and its delivery cursor.
struct IDAT {
  struct file *file;
  struct global *global;
  IDAT_list *idat_list_head;
  IDAT_list *idat_list_tail;
  std::uint32_t lead;     // bytes at the front of each chunk outside the stream: 4 (the sequence number) for fdAT, else 0
  struct idat_run cursor; // where the read callback delivers the run from
};

// Everything one file needs, in one_file's frame.
struct control {
  struct file file;
  struct chunk chunk;
  struct IDAT idat;
};

