// The records every layer sees, with the status bits, error codes, file
// states, strip levels and chunk type values they carry: the run's record,
// the file's with its parts, the view of the input and the pass over the
// IDAT run.  The records a layer keeps for itself are in its own headers:
// the findings (report/findings.h), the patch (input/patch.h), the IDAT
// list, run and record (input/idatrun.h), the chunk (stream/idat.h), the
// zlib record (zlib/zdrive.h) and the control block (decode/harness.h).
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
struct IDAT_list;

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
  struct IDAT_list *idat_spare;    // blocks of IDAT lengths after the first, left by a file done for the next; null for none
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

// The records of the layers above, which the file record points to: the
// patch (input/patch.h), the chunk and the IDAT run being emitted
// (stream/idat.h, input/idatrun.h) and the facts found (report/findings.h).
struct patch;
struct chunk;
struct IDAT;
struct findings;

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
// Here rather than in zlib/, since the file record holds the pass made over
// its IDAT run by value.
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

constexpr std::size_t NO_MKDIR = ~std::size_t{0};

// The parts of a file record, each kept by one layer.  They are defined
// here, beside the file record that holds them by value, since base/ sees
// no header of the layers above it.

// What the output keeps (output/outputs.h, output/tempfile.h): the output
// and its names, its temporary file or spool, and the emitting count of
// the read callback (decode/feed.h) that writes it.
//
// A regular output is written to temp_name, a new file beside it, and
// renamed onto rename_to (out_name, or the file a symbolic link names, also
// one that does not exist yet) only when the file was read to its end;
// both are null when the output is written directly.  A spooled output
// goes to an unnamed file first and is copied to out_name (to standard
// output itself when to_stdout) at the end.
struct file_output {
  const char *out_name; // null when nothing is written
  std::FILE *out;       // the output, "wb", or null
  char *temp_name;
  char *rename_to;
  int temp_slot;    // in the list of names removed on a signal
  int temp_unnamed; // the temporary output has no name yet: temp_name is the one it will get
  int spooled;
  int to_stdout;             // the output is the file standard output is open on
  std::uint32_t write_count; // index of the next byte of the current chunk to emit
  std::size_t mkdir_from;    // directories of out_name from this offset on are made; NO_MKDIR for none
};

// Nothing written yet, to out_name (null for no output).
inline void file_output_init(struct file_output *output, const char *out_name, std::size_t mkdir_from) {
  output->out_name = out_name;
  output->out = nullptr;
  output->temp_name = nullptr;
  output->rename_to = nullptr;
  output->temp_slot = -1;
  output->temp_unnamed = 0;
  output->spooled = 0;
  output->to_stdout = 0;
  output->write_count = 0;
  output->mkdir_from = mkdir_from;
}

// What the input reader keeps (input/byteio.h, stream/chunks.h): the input
// as opened, IHDR's fields, the chunk header read last with the count and
// CRC of the chunk being read, and the corrections laid over the view
// (input/patch.h).  The view itself (input/view.h) is the file's, beside
// this part.
struct file_input {
  std::FILE *file; // the input as opened, kept open for its identity; never read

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

  // The chunk header read last (the chunk after the one being handled).
  std::uint64_t data_pos;
  std::uint32_t length;
  std::uint32_t type; // 0 once IEND has been read
  std::uint8_t type_restored; // --correct restored bit type_restored - 1 of type as read; 0: none
  std::uint64_t type_crc_bytes; // --correct: bytes the invalid-type restoration took CRCs over
  std::uint32_t crc;  // running CRC register of the chunk being read

  std::uint32_t read_count;  // bytes of the current chunk read for the first time
  struct patch *patch; // corrections of the input by position, or null
};

// Nothing opened or read: an ERR line before the first header shows HEAD,
// and no IHDR has been accepted.
inline void file_input_init(struct file_input *input) {
  input->file = nullptr;
  input->image_digits = 0;
  input->type = 0;
  input->type_restored = 0;
  input->type_crc_bytes = 0;
  input->read_count = 0;
  input->patch = nullptr;
}

// What --salvage keeps (salvage/salvage.h): where the image data began, the
// data of the first IDAT chunk (the chunk layer notes it, stream/idat.h),
// and whether there was one; then the rows of the image data (of all
// passes of an interlaced image) kept from the input, and of the whole
// image.
struct file_salvage {
  int idat_seen;
  std::uint64_t idat_pos;
  int salvaged;
  std::uint64_t salvage_rows;
  std::uint64_t salvage_total_rows;
};

// No image data seen and nothing salvaged.
inline void file_salvage_init(struct file_salvage *salvage) {
  salvage->idat_seen = 0;
  salvage->idat_pos = 0;
  salvage->salvaged = 0;
  salvage->salvage_rows = 0;
  salvage->salvage_total_rows = 0;
}

// What the chunk layer keeps of an animation (stream/frames.h, which sets
// it up in frames_init).
struct file_animation {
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
};

// One input file, from opening to close-down: what the file itself keeps
// (its run, name, status, view of the input, failure, the records being
// emitted and its findings) and its parts.
struct file {
  struct global *global;
  const char *file_name;
  int status_code;
  int read_errno;
  int write_errno;

  struct file_input input;
  struct view view; // the input as read
  struct view_cursor cursor; // the chunk reader's position: its first reads, and the read callback's
  // The failure that abandoned the file (report/diagnostics.h, fail), kept
  // as a stream's error state is: recorded and reported once, and every
  // later step returns it.  stop_code::none while the file goes on.
  stop_code stopped;

  struct file_output output;
  int read_to_end; // set when the image was read to its end

  char stop_message[80]; // what fail was given, cut to fit
  struct file_salvage salvage;

  struct file_animation animation;

  file_state state;

  struct chunk *chunk; // the chunk being emitted, or null
  std::uint32_t emitting_type; // its type, for the ERR line, while chunk is set
  struct IDAT *idat;   // the IDAT run being emitted, or null
  // Where the chunk layer sets chunk and idat up (stream/idat.h): records
  // the file's owner provides (decode/harness.h), or null.
  struct chunk *chunk_storage;
  struct IDAT *idat_storage;

  struct findings *findings; // the facts of the verdict, outside the record; may be null
  struct pass_record idat_pass; // the pass --correct made over the IDAT run
};


