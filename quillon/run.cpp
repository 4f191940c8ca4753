#include "run.h"

#include "byteio.h"
#include "chunks.h"
#include "diagnostics.h"
#include "feed.h"
#include "idat.h"
#include "jobs.h"
#include "patch.h"
#include "progress.h"
#include "salvage.h"
#include "support.h"
#include "verdict.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The help text that follows the usage line, one entry a line.
constexpr const char *usage_text[] = {
    /*   0 */ "Tests, optimizes and optionally fixes the zlib header in PNG files.",
    /*   1 */ "Optionally, when fixing, strips ancillary chunks from the file.",
    /*   2 */ "",
    /*   3 */ "OPTIONS",
    /*   4 */ "  OPERATION",
    /*   5 */ "      By default files are just checked for readability with a summary of",
    /*   6 */ "      the zlib issues found for each compressed chunk and for the IDAT",
    /*   7 */ "      stream in the file.",
    /*   8 */ "    --optimize (-o):",
    /*   9 */ "      Find the smallest deflate window size for the compressed data.",
    /*  10 */ "    --strip=[none|crc|unsafe|unused|transform|color|all]:",
    /*  11 */ "        none (default):   Retain all chunks.",
    /*  12 */ "        crc:    Remove chunks with a bad CRC.",
    /*  13 */ "        unsafe: Remove chunks that may be unsafe to retain if the image data",
    /*  14 */ "                is modified.  This is set automatically if --max is given but",
    /*  15 */ "                may be cancelled by a later --strip=none.",
    /*  16 */ "        unused: Remove chunks not used by libpng when decoding an image.",
    /*  17 */ "                This retains any chunks that might be used by libpng image",
    /*  18 */ "                transformations.",
    /*  19 */ "        transform: unused+bKGD.",
    /*  20 */ "        color:  transform+iCCP and cHRM.",
    /*  21 */ "        all:    color+gAMA and sRGB.",
    /*  22 */ "      Only ancillary chunks are ever removed.  In addition the tRNS and sBIT",
    /*  23 */ "      chunks are never removed as they affect exact interpretation of the",
    /*  24 */ "      image pixel values.  The following known chunks are treated specially",
    /*  25 */ "      by the above options:",
    /*  26 */ "        gAMA, sRGB [all]: These specify the gamma encoding used for the pixel",
    /*  27 */ "            values.",
    /*  28 */ "        cHRM, iCCP [color]: These specify how colors are encoded.  iCCP also",
    /*  29 */ "            specifies the exact encoding of a pixel value however in practice",
    /*  30 */ "            most programs will ignore it.",
    /*  31 */ "        bKGD [transform]: This is used by libpng transforms.    --max=<number>:",
    /*  32 */ "      Use IDAT chunks sized <number>.  If no number is given the the IDAT",
    /*  33 */ "      chunks will be the maximum size permitted; 2^31-1 bytes.  If the option",
    /*  34 */ "      is omitted the original chunk sizes will not be changed.  When the",
    /*  35 */ "      option is given --strip=unsafe is set automatically, this may be",
    /*  36 */ "      cancelled if you know that all unknown unsafe-to-copy chunks really are",
    /*  37 */ "      safe to copy across an IDAT size change.  This is true of all chunks",
    /*  38 */ "      that have ever been formally proposed as PNG extensions.",
    /* new  */ "    --correct:",
    /* new  */ "      Restore what the CRCs prove: a single flipped bit in the type, data",
    /* new  */ "      or stored CRC of a chunk (chunks with a zlib stream only when the",
    /* new  */ "      corrected stream inflates, other chunks only up to 64 KiB of data),",
    /* new  */ "      and line ends converted as text (CR-LF to LF, LF to CR-LF, CR to LF,",
    /* new  */ "      LF to CR), recognised from the signature and undone chunk by chunk.",
    /* new  */ "    --:",
    /* new  */ "      End the options: every later argument names a file, also one that",
    /* new  */ "      begins with '-'.",
    /*  39 */ "  MESSAGES",
    /*  40 */ "      By default the program only outputs summaries for each file.",
    /*  41 */ "    --quiet (-q):",
    /*  42 */ "      Do not output the summaries except for files which cannot be read. With",
    /*  43 */ "      two --quiets these are not output either.",
    /*  44 */ "    --errors (-e):",
    /*  45 */ "      Output errors from libpng and the program (except too-far-back).",
    /*  46 */ "    --warnings (-w):",
    /*  47 */ "      Output warnings from libpng.",
    /* new  */ "    --verdict:",
    /* new  */ "      After the lines of each file print one line 'file: verdict', the",
    /* new  */ "      verdict being good, repaired, repairable, salvaged, unreadable or",
    /* new  */ "      not written, followed by the problems found.  At the end print the",
    /* new  */ "      count of files by verdict.  With --quiet only these lines remain.",
    /* new  */ "    --help (-h):",
    /* new  */ "      Print this text on standard output and exit with status 0.",
    /* new  */ "    --version (-V):",
    /* new  */ "      Print the program's name and version and exit with status 0.",
    /*  48 */ "  OUTPUT",
    /*  49 */ "      By default nothing is written.",
    /*  50 */ "    --out=<file>:",
    /*  51 */ "      Write the optimized/corrected version of the next PNG to <file>.  This",
    /*  52 */ "      overrides the following two options",
    /*  53 */ "    --suffix=<suffix>:",
    /*  54 */ "      Set --out=<name><suffix> for all following files unless overridden on",
    /*  55 */ "      a per-file basis by explicit --out.",
    /*  56 */ "    --prefix=<prefix>:",
    /*  57 */ "      Set --out=<prefix><name> for all the following files unless overridden",
    /*  58 */ "      on a per-file basis by explicit --out.",
    /*  59 */ "      These two options can be used together to produce a suffix and prefix.",
    /* new  */ "      The directories below the prefix that an output name needs are made.",
    /* new  */ "    --salvage:",
    /* new  */ "      When the image data of a file cannot all be used (the file is cut",
    /* new  */ "      short, IEND is missing, the compressed data are invalid or too few),",
    /* new  */ "      write a complete PNG all the same: the rows decoded from undamaged",
    /* new  */ "      data, the missing rows filled with zero bytes.  It is reported by the",
    /* new  */ "      line 'IDAT SAL rows kept-rows all-rows compressed uncompressed file'.",
    /* new  */ "      Rows kept from image data that fail inside chunks whose CRCs match",
    /* new  */ "      are not verified: the line then begins 'IDAT SAL unverified'.",
    /* new  */ "    --salvage-limit=<pixels>:",
    /* new  */ "      Salvage only images of at most <pixels> pixels (default 268435456,",
    /* new  */ "      16384 by 16384); a larger one is checked as without --salvage.",
    /* new  */ "  FILES",
    /* new  */ "    --jobs=<number> (-j <number>):",
    /* new  */ "      Check up to <number> files at once, each in a process of its own; 0",
    /* new  */ "      means one for each online processor (default 1).  The output and the",
    /* new  */ "      exit code are those of a run with one job: every file's lines and",
    /* new  */ "      messages together, in the order of the files.",
    /* new  */ "    --files-from=<file>:",
    /* new  */ "      Read the names of the files to check from <file> ('-' for standard",
    /* new  */ "      input), one a line, and check each with the options given before",
    /* new  */ "      --files-from.",
    /* new  */ "    --null:",
    /* new  */ "      Names in the lists of the following --files-from options end with a",
    /* new  */ "      NUL byte instead of a newline.",
    /*  60 */ "  INTERNAL OPTIONS",
    /*  61 */ "",
    /*  62 */ "EXIT CODES",
    /*  63 */ "  *** SUBJECT TO CHANGE ***",
    /*  64 */ "  The program exit code is value in the range 0..127 holding a bit mask of",
    /*  65 */ "  the following codes.  Notice that the results for each file are combined",
    /*  66 */ "  together - check one file at a time to get a meaningful error code!",
    /*  67 */ "    0x01: The zlib too-far-back error existed in at least one chunk.",
    /*  68 */ "    0x02: At least once chunk had a CRC error.",
    /*  69 */ "    0x04: A chunk length was incorrect.",
    /*  70 */ "    0x08: The file was truncated.",
    /*  71 */ "  Errors less than 16 are potentially recoverable, for a single file if the",
    /*  72 */ "  exit code is less than 16 the file could be read (with corrections if a",
    /*  73 */ "  non-zero code is returned).",
    /*  74 */ "    0x10: The file could not be read, even with corrections.",
    /*  75 */ "    0x20: The output file could not be written.",
    /*  76 */ "    0x40: An unexpected, potentially internal, error occured.",
    /*  77 */ "  If the command line arguments are incorrect the program exits with exit",
    /*  78 */ "  255.  Some older operating systems only support 7-bit exit codes, on those",
    /*  79 */ "  systems it is suggested that this program is first tested by supplying",
    /*  80 */ "  invalid arguments.",
    /*  81 */ "",
    /*  82 */ "DESCRIPTION",
    /*  83 */ "  quillon:",
    /*  84 */ "    Checks each PNG file given on the command line for errors.  By default",
    /*  85 */ "    errors are not output and the program only produces the exit code and",
    /*  86 */ "    the summary lines described below.  With --quiet only unexpected errors",
    /*  87 */ "    are output: internal errors and failures to open a file.  Problems the",
    /*  88 */ "    program knows how to correct are corrected while the file is read, so",
    /*  89 */ "    that it can be read to its end.  The most important of them is the zlib",
    /*  90 */ "    error:",
    /*  91 */ "",
    /*  92 */ "        \"invalid distance too far back\"",
    /*  93 */ "",
    /*  94 */ "    caused by a zlib header that records a window smaller than the one the",
    /*  95 */ "    data uses.  Wrong chunk lengths are corrected by searching for the CRC",
    /*  96 */ "    of the chunk, and chunks with a CRC error are passed on with a correct",
    /*  97 */ "    CRC.",
    /*  98 */ "",
    /*  99 */ "    An OUTPUT option writes the file, corrected where it had to be, to a new",
    /* 100 */ "    file; the input file is never changed.",
    /* 101 */ "",
    /* 102 */ "    Some files with the too-far-back problem can still be read by libpng",
    /* 103 */ "    as they are, since the libpng reader does not always check the window",
    /* 104 */ "    size; such files are reported and, with an OUTPUT option, corrected.",
    /* 105 */ "",
    /* 106 */ "    Every file on the command line is processed, in order, with the options",
    /* 107 */ "    given before it, unless an invalid argument stops the program with this",
    /* 108 */ "    usage message.",
    /* 109 */ "",
    /* 110 */ "    The program prints a summary line on standard output for every zlib",
    /* 111 */ "    stream in a chunk or in the IDAT chunks, telling what was found in it;",
    /* 112 */ "    the format is subject to change:",
    /* 113 */ "",
    /* 114 */ "     chunk reason comp-level p1 p2 p3 p4 file",
    /* 115 */ "",
    /* 116 */ "  p1 through p4 vary according to the 'reason'.  There are always 8 space",
    /* 117 */ "  separated fields.  Reasons specific formats are:",
    /* 118 */ "",
    /* 119 */ "     chunk ERR status code read-errno write-errno message file",
    /* 120 */ "     chunk SKP comp-level file-bits zlib-rc compressed message file",
    /* 121 */ "     chunk ??? comp-level file-bits ok-bits compressed uncompress file",
    /* 122 */ "",
    /* 123 */ "  The various fields are",
    /* 124 */ "",
    /* 125 */ "$1 chunk:      The chunk type of a chunk in the file or 'HEAD' if a problem",
    /* 126 */ "               is reported by libpng at the start of the IDAT stream.",
    /* 127 */ "$2 reason:     One of:",
    /* 128 */ "          CHK: A zlib header checksum was detected and fixed.",
    /* 129 */ "          TFB: The zlib too far back error was detected and fixed.",
    /* 130 */ "          OK : No errors were detected in the zlib stream and optimization",
    /* 131 */ "               was not requested, or was not possible.",
    /* 132 */ "          OPT: The zlib stream window bits value could be improved (and was).",
    /* 133 */ "          SKP: The chunk was skipped because of a zlib issue (zlib-rc) with",
    /* 134 */ "               explanation 'message'",
    /* 135 */ "          ERR: The read of the file was aborted.  The parameters explain why.",
    /* 136 */ "$3 status:     For 'ERR' the accumulate status code from 'EXIT CODES' above.",
    /* 137 */ "               This is printed as a 2 digit hexadecimal value",
    /* 138 */ "   comp-level: The recorded compression level (FLEVEL) of a zlib stream",
    /* 139 */ "               expressed as a string {supfast,stdfast,default,maximum}",
    /* 140 */ "$4 code:       The file exit code; where stop was called, as a fairly terse",
    /* 141 */ "               string {warning,libpng,zlib,invalid,read,write,unexpected}.",
    /* 142 */ "   file-bits:  The zlib window bits recorded in the file.",
    /* 143 */ "$5 read-errno: A system errno value from a read translated by strerror(3).",
    /* 144 */ "   zlib-rc:    A zlib return code as a string (see zlib.h).",
    /* 145 */ "   ok-bits:    The smallest zlib window bits value that works.",
    /* 146 */ "$6 write-errno:A system errno value from a write translated by strerror(3).",
    /* 147 */ "   compressed: The count of compressed bytes in the zlib stream, when the",
    /* 148 */ "               reason is 'SKP'; this is a count of the bytes read from the",
    /* 149 */ "               stream when the fatal error was encountered.",
    /* 150 */ "$7 message:    An error message (spaces replaced by _, as in all parameters),",
    /* 151 */ "   uncompress: The count of bytes from uncompressing the zlib stream; this",
    /* 152 */ "               may not be the same as the number of bytes in the image.",
    /* 153 */ "$8 file:       The name of the file (this may contain spaces).",
};

// The 154 lines of the help text and the lines of the options added to it.
static_assert(std::size(usage_text) == 154 + 13 + 6 + 6 + 13 + 5);

// "--max" without a number: the largest chunk length PNG permits.
constexpr std::uint32_t IDAT_MAX_DEFAULT = PNG_MAX_LENGTH;
// --salvage: images of more pixels than 16384 by 16384 are not salvaged
// unless --salvage-limit= raises the limit.
constexpr std::uint64_t SALVAGE_LIMIT_DEFAULT = std::uint64_t{1} << 28;

void set_idat_max(struct global *global, std::uint32_t max) {
  global->idat_max = max;
  // Unknown unsafe-to-copy chunks may depend on the IDAT layout.
  if (global->skip < SKIP_UNSAFE) global->skip = SKIP_UNSAFE;
}

bool starts_with(const char *arg, const char *prefix) { return std::strncmp(arg, prefix, std::strlen(prefix)) == 0; }

struct strip_level {
  const char *option;
  unsigned int level;
};

constexpr strip_level strip_levels[] = {
    {"--strip=none", SKIP_NONE},       {"--strip=crc", SKIP_BAD_CRC},     {"--strip=unsafe", SKIP_UNSAFE},
    {"--strip=unused", SKIP_UNUSED},   {"--strip=transform", SKIP_TRANSFORM}, {"--strip=color", SKIP_COLOR},
    {"--strip=all", SKIP_ALL},
};

// The number after "--max=": leading white space and a plus sign, as atol
// takes them, then decimal digits and nothing else, at most the largest
// chunk length.  False for anything else, an empty text among it.
bool max_value(const char *text, std::uint32_t *value) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  if (*text == '+') ++text;
  if (*text < '0' || *text > '9') return false;
  std::uint64_t n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + static_cast<std::uint64_t>(*text - '0');
    if (n > PNG_MAX_LENGTH) return false;
  }
  if (*text != '\0') return false;
  *value = static_cast<std::uint32_t>(n);
  return true;
}

// --salvage-limit=PIXELS: a count of pixels from 1 to 10^18.
bool salvage_limit_value(const char *text, std::uint64_t *value) {
  std::uint64_t n = 0;
  if (*text == '\0') return false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + static_cast<std::uint64_t>(*text - '0');
    if (n > 1000000000000000000ULL) return false;
  }
  if (*text != '\0' || n == 0) return false;
  *value = n;
  return true;
}

void warning_handler(png_structp png_ptr, png_const_charp message) {
  struct file *file = &get_control(png_ptr)->file;
  if (file->global->warnings) emit_error(file, CODE_WARNING, message);
}

[[noreturn]] void error_handler(png_structp png_ptr, png_const_charp message) {
  stop(&get_control(png_ptr)->file, CODE_LIBPNG, message);
}

void allocate(struct file *file, int idat) {
  struct control *control = file->alloc_ptr;
  if (idat != 0) {
    invariant(file->idat == nullptr, "file->idat == NULL");
    IDAT_init(&control->idat, file);
    if (!file->idat_seen) {
      file->idat_seen = 1;
      file->idat_pos = file->chunk->chunk_data_pos;
    }
  } else {
    invariant(file->chunk == nullptr, "file->chunk == NULL");
    chunk_init(&control->chunk, file);
  }
}

// The input and output name the same file when both exist and share device
// and inode; opening the output would then empty the input before it is read.
bool same_file(std::FILE *input, const char *out_name) {
  struct stat in_st, out_st;
  if (input == nullptr || fstat(fileno(input), &in_st) != 0 || stat(out_name, &out_st) != 0) return false;
  return in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

// Makes the directories of the output name from mkdir_from on (those below
// the prefix), as mkdir -p makes them: existing ones are fine.  False, with
// the failure reported, when one cannot be made.
bool make_out_dirs(struct file *file) {
  const char *name = file->out_name;
  const std::size_t length = std::strlen(name);
  if (file->mkdir_from == NO_MKDIR || file->mkdir_from >= length || length > OUT_NAME_MAX) return true;
  char path[OUT_NAME_MAX + 1];
  std::memcpy(path, name, length + 1);
  for (std::size_t i = file->mkdir_from; i < length; ++i) {
    if (path[i] != '/' || i == 0 || path[i - 1] == '/') continue;
    path[i] = '\0';
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
      file->write_errno = errno;
      file->status_code |= WRITE_ERROR;
      report_perror(path);
      findings_file_reason(file, "cannot make the output's directory", file->write_errno);
      return false;
    }
    path[i] = '/';
  }
  return true;
}

// The inputs of the run are a hash set by device and inode: open addressing
// in a table whose size is a power of two, at most half full, so that a run
// over a long list of names costs a step per name.  An id of all ones marks
// a free place; no file has it (stat never gives that device number).
constexpr input_id NO_INPUT = {~std::uint64_t{0}, ~std::uint64_t{0}};

bool same_id(const input_id &a, const input_id &b) { return a.dev == b.dev && a.ino == b.ino; }

// The place of id in the table, or the free place where it would go.
std::size_t inputs_find(const input_id *table, std::size_t room, const input_id &id) {
  std::uint64_t h = (id.dev * 0x9E3779B97F4A7C15U) ^ id.ino;
  h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9U;
  h ^= h >> 29;
  const std::size_t mask = room - 1;
  std::size_t at = static_cast<std::size_t>(h) & mask;
  while (!same_id(table[at], NO_INPUT) && !same_id(table[at], id)) at = (at + 1) & mask;
  return at;
}

// The output name names an input of the run, given anywhere on the command
// line: replacing it would destroy a file before or after it is checked.
bool names_an_input(const struct global *global, const char *out_name) {
  struct stat st;
  if (stat(out_name, &st) != 0) return false;
  return inputs_contain(global, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino));
}

// The input is read one byte at a time and re-read from saved positions; a
// large buffer keeps both cheap.
constexpr std::size_t INPUT_BUFFER_SIZE = 65536;

// The temporary outputs that exist at the moment; a signal that ends the
// run removes them first.  Written only outside the handler.
constexpr int TEMP_SLOTS = 8;
char *volatile temp_names[TEMP_SLOTS];

int temp_register(char *name) {
  for (int i = 0; i < TEMP_SLOTS; ++i) {
    if (temp_names[i] == nullptr) {
      temp_names[i] = name;
      return i;
    }
  }
  return -1;
}

void temp_unregister(int slot) {
  if (slot >= 0) temp_names[slot] = nullptr;
}

// A signal that ends the run: the workers end first, so that none renames
// an output into place after the run, then the temporary outputs go.  Only
// async-signal-safe calls.
void on_fatal_signal(int sig) {
  jobs_stop_workers();
  outputs_remove_temps();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The permissions a new file gets from "wb": 0666 less the umask.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// An output name that would replace the input being read or any other input
// of the run is refused: the message, WRITE_ERROR, and true.
bool output_refused(struct file *file, const char *name, const char *shown) {
  const char *what = nullptr;
  if (same_file(file->file, name))
    what = "the input file";
  else if (names_an_input(file->global, name))
    what = "an input file";
  if (what == nullptr) return false;
  progress_hide();
  std::fprintf(stderr, "%s: output would overwrite %s\n", escaped_name(shown).c_str(), what);
  file->write_errno = EEXIST;
  file->status_code |= WRITE_ERROR;
  findings_file_reason(file, what[0] == 't' ? "output would overwrite the input file"
                                            : "output would overwrite an input file", 0);
  return true;
}

int output_open_failed(struct file *file, const char *out_name) {
  file->write_errno = errno;
  file->status_code |= WRITE_ERROR;
  report_perror(out_name);
  findings_file_reason(file, "cannot open the output", file->write_errno);
  return WRITE_ERROR;
}

// The file standard output is open on, when the stat of an output names it:
// that output carries the image alone.
bool is_stdout(const struct stat &st) {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == st.st_dev && out.st_ino == st.st_ino;
}

// Names that stand for a descriptor of the process, whatever it is open on;
// a regular file behind one cannot be replaced by a rename.
bool descriptor_name(const char *name) {
  return std::strncmp(name, "/proc/", 6) == 0 || std::strncmp(name, "/dev/fd/", 8) == 0 ||
         std::strcmp(name, "/dev/stdin") == 0 || std::strcmp(name, "/dev/stdout") == 0 ||
         std::strcmp(name, "/dev/stderr") == 0;
}

// The name a chain of symbolic links ends at, the last one naming nothing:
// a link's relative target is taken from the link's own directory.  Null,
// with errno set, when a link cannot be read or the chain is too long.
char *dangling_target(const char *name) {
  std::string path = name;
  for (int links = 0; links < 40; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return strdup(path.c_str());
    char target[OUT_NAME_MAX * 4];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return nullptr;
    target[n] = '\0';
    const std::size_t slash = path.rfind('/');
    if (target[0] == '/' || slash == std::string::npos)
      path = target;
    else
      path = path.substr(0, slash + 1) + target;
  }
  errno = ELOOP;
  return nullptr;
}

// A descriptor of standard output for the output, sharing its offset, so
// that a file opened with >> is appended to and the lines of later files
// follow the image.
std::FILE *stdout_stream() {
  const int fd = dup(STDOUT_FILENO);
  if (fd < 0) return nullptr;
  std::FILE *stream = fdopen(fd, "wb");
  if (stream == nullptr) close(fd);
  return stream;
}

// Opens the output.  An output that exists and is not a regular file (a
// device, a FIFO) is written directly, or with --salvage through a spool,
// since a salvaged file is written again from its start.  A regular file
// that is standard output or is named as a descriptor goes through a spool
// copied to it at the end.  Any other goes to a new file beside the file it
// names (through symbolic links, dangling ones too), renamed onto that file
// at the end, so that a file that is abandoned leaves the name as it was;
// an existing file the user could not open for writing is refused.
int output_open(struct file *file, const char *out_name) {
  struct stat st, lst;
  const bool exists = stat(out_name, &st) == 0;
  file->to_stdout = exists && is_stdout(st);
  if (exists && (!S_ISREG(st.st_mode) || descriptor_name(out_name) || file->to_stdout)) {
    if (file->global->salvage || S_ISREG(st.st_mode)) {
      file->out = std::tmpfile();
      file->spooled = 1;
    } else {
      file->out = file->to_stdout ? stdout_stream() : std::fopen(out_name, "wb");
    }
    return file->out != nullptr ? 0 : output_open_failed(file, out_name);
  }

  // Through a symbolic link the file it names is replaced, not the link.
  char *target;
  if (exists)
    target = lstat(out_name, &lst) == 0 && S_ISLNK(lst.st_mode) ? realpath(out_name, nullptr) : strdup(out_name);
  else
    target = dangling_target(out_name);
  if (target == nullptr) return output_open_failed(file, out_name);
  if (exists) {
    // The rename would replace a file that could not be written, and give
    // it a new owner; it is refused with the reason, as a copy would be.
    const int probe = open(target, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) {
      const int err = errno;
      std::free(target);
      errno = err;
      return output_open_failed(file, out_name);
    }
    close(probe);
  }
  const char *slash = std::strrchr(target, '/');
  const std::size_t dir_length = slash != nullptr ? static_cast<std::size_t>(slash - target) + 1 : 0;
  static constexpr char pattern[] = ".quillon-XXXXXX";
  char *temp = static_cast<char *>(std::malloc(dir_length + sizeof pattern));
  if (temp == nullptr) {
    std::free(target);
    return output_open_failed(file, out_name);
  }
  std::memcpy(temp, target, dir_length);
  std::memcpy(temp + dir_length, pattern, sizeof pattern);

  const int fd = mkstemp(temp);
  if (fd < 0) {
    const int err = errno;
    std::free(temp);
    std::free(target);
    errno = err;
    return output_open_failed(file, out_name);
  }
  file->temp_slot = temp_register(temp);
  jobs_temp_made(temp);
  file->temp_name = temp;
  file->rename_to = target;
  (void)fchmod(fd, exists ? (st.st_mode & 07777) : new_file_mode());
  file->out = fdopen(fd, "wb");
  if (file->out == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
    return output_open_failed(file, out_name);
  }
  return 0;
}

// Copies a spooled output to its name; true when that failed.
bool spool_copy(struct file *file) {
  std::FILE *to = file->to_stdout ? stdout_stream() : std::fopen(file->out_name, "wb");
  if (to == nullptr) return true;
  std::rewind(file->out);
  char buffer[65536];
  std::size_t n;
  bool failed = false;
  while ((n = std::fread(buffer, 1, sizeof buffer, file->out)) > 0)
    if (std::fwrite(buffer, 1, n, to) != n) failed = true;
  if (std::ferror(file->out)) failed = true;
  if (std::fclose(to) != 0) failed = true;
  return failed;
}

// A failure to write, close or rename the output, errno still that of the
// failure: the messages, the verdict's reason and WRITE_ERROR.
void output_failed(struct file *file, int err, int *status) {
  report_perror(file->out_name);
  emit_error(file, CODE_WRITE, "output write error");
  findings_file_reason(file, "output write error", err);
  *status |= WRITE_ERROR;
}

// Puts a complete output in place, or removes it; adds WRITE_ERROR to
// status when that fails.
void output_finish(struct file *file, int *status) {
  if (file->out != nullptr) {
    const int error = std::ferror(file->out);
    const int flushed = std::fflush(file->out);
    bool failed = error != 0 || flushed != 0;
    if (file->spooled && !failed && file->read_to_end) failed = spool_copy(file);
    if (std::fclose(file->out) != 0) failed = true;
    file->out = nullptr;
    if (failed) output_failed(file, errno, status);
  }

  if (file->temp_name != nullptr) {
    bool renamed = false;
    if ((*status & WRITE_ERROR) == 0 && file->read_to_end) {
      if (output_refused(file, file->rename_to, file->out_name)) {
        *status |= WRITE_ERROR;
      } else if (std::rename(file->temp_name, file->rename_to) == 0) {
        renamed = true;
      } else {
        file->write_errno = errno;
        output_failed(file, file->write_errno, status);
      }
    }
    if (!renamed) (void)unlink(file->temp_name);
    temp_unregister(file->temp_slot);
    std::free(file->temp_name);
    std::free(file->rename_to);
    file->temp_name = nullptr;
    file->rename_to = nullptr;
  }
}

} // namespace

void outputs_remove_temps() {
  const int saved = errno;
  for (int i = 0; i < TEMP_SLOTS; ++i) {
    const char *name = temp_names[i];
    if (name != nullptr) (void)unlink(name);
  }
  errno = saved;
}

void print_usage(const char *program, std::FILE *out) {
  std::fprintf(out, "Usage: %s {[options] png-file}\n", program);
  for (const char *line : usage_text) {
    std::fputs(line, out);
    std::putc('\n', out);
  }
}

void inputs_add(struct global *global, const char *name) {
  struct stat st;
  if (stat(name, &st) != 0) return; // a file that is not there cannot be overwritten
  inputs_add_id(global, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino));
}

void inputs_add_id(struct global *global, std::uint64_t dev, std::uint64_t ino) {
  const input_id id = {dev, ino};
  if (same_id(id, NO_INPUT)) return;
  if (2 * (global->input_count + 1) > global->input_room) {
    const std::size_t room = global->input_room == 0 ? 64 : 2 * global->input_room;
    input_id *grown = static_cast<input_id *>(std::malloc(room * sizeof *grown));
    if (grown == nullptr) {
      std::fputs("quillon: out of memory\n", stderr);
      std::exit(UNEXPECTED_ERROR);
    }
    for (std::size_t i = 0; i < room; ++i) grown[i] = NO_INPUT;
    for (std::size_t i = 0; i < global->input_room; ++i)
      if (!same_id(global->inputs[i], NO_INPUT)) grown[inputs_find(grown, room, global->inputs[i])] = global->inputs[i];
    std::free(global->inputs);
    global->inputs = grown;
    global->input_room = room;
  }
  input_id &place = global->inputs[inputs_find(global->inputs, global->input_room, id)];
  if (same_id(place, id)) return; // known already
  place = id;
  ++global->input_count;
}

bool inputs_contain(const struct global *global, std::uint64_t dev, std::uint64_t ino) {
  if (global->input_room == 0) return false;
  const input_id id = {dev, ino};
  return same_id(global->inputs[inputs_find(global->inputs, global->input_room, id)], id);
}

void usage(const char *program) {
  std::fflush(stdout);
  progress_end();
  print_usage(program, stderr);
  std::exit(255);
}

void global_init(struct global *global) {
  clear(global, sizeof *global);
  global->errors = 0;
  global->warnings = 0;
  global->quiet = 0;
  global->verbose = 0;
  global->idat_max = 0;
  global->optimize_zlib = 0;
  global->skip = SKIP_NONE;
  global->verdict = 0;
  global->correct = 0;
  global->salvage = 0;
  global->salvage_limit = SALVAGE_LIMIT_DEFAULT;
  global->status_code = 0;
  tally_init(&global->tally);
  global->verdicts = 0;
  IDAT_list_init(&global->idat_cache);
  global->inputs = nullptr;
  global->input_count = 0;
  global->input_room = 0;
  global->stdout_failed = 0;
  global->lines_to_stderr = 0;
  global->stdout_taken = 0;
}

int global_end(struct global *global) {
  IDAT_list_end(&global->idat_cache);
  std::free(global->inputs);
  const int status = global->status_code;
  clear(global, sizeof *global);
  return status;
}

int apply_argument(struct global *global, struct output_names *names, const char *arg) {
  if (std::strcmp(arg, "--debug") == 0) {
    global->warnings = 1;
    global->errors = 1;
    global->quiet = 0;
    global->verbose = 7;
  } else if (starts_with(arg, "--max=")) {
    std::uint32_t max;
    if (!max_value(arg + 6, &max)) return ARG_BAD_VALUE;
    set_idat_max(global, max);
  } else if (std::strcmp(arg, "--max") == 0) {
    set_idat_max(global, IDAT_MAX_DEFAULT);
  } else if (std::strcmp(arg, "--salvage") == 0) {
    global->salvage = 1;
  } else if (starts_with(arg, "--salvage-limit=")) {
    if (!salvage_limit_value(arg + 16, &global->salvage_limit)) return ARG_BAD_VALUE;
  } else if (std::strcmp(arg, "--optimize") == 0 || std::strcmp(arg, "-o") == 0) {
    global->optimize_zlib = 1;
  } else if (starts_with(arg, "--out=")) {
    if (arg[6] == '\0') return ARG_BAD_VALUE;
    names->out = arg + 6;
  } else if (starts_with(arg, "--suffix=")) {
    names->suffix = arg + 9;
  } else if (starts_with(arg, "--prefix=")) {
    names->prefix = arg + 9;
  } else if (starts_with(arg, "--strip=")) {
    for (const strip_level &s : strip_levels) {
      if (std::strcmp(arg, s.option) == 0) {
        global->skip = s.level & 7;
        return ARG_OPTION;
      }
    }
    return ARG_BAD_VALUE;
  } else if (std::strcmp(arg, "--correct") == 0) {
    global->correct = 1;
  } else if (std::strcmp(arg, "--errors") == 0 || std::strcmp(arg, "-e") == 0) {
    global->errors = 1;
  } else if (std::strcmp(arg, "--warnings") == 0 || std::strcmp(arg, "-w") == 0) {
    global->warnings = 1;
  } else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
    global->quiet = global->quiet == 0 ? 1 : 2;
  } else if (std::strcmp(arg, "--verbose") == 0 || std::strcmp(arg, "-v") == 0) {
    global->verbose = (global->verbose + 1) & 7;
  } else if (std::strcmp(arg, "--verdict") == 0) {
    global->verdict = 1;
  } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    return ARG_HELP;
  } else if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
    return ARG_VERSION;
  } else if (std::strcmp(arg, "--") == 0) {
    return ARG_END_OPTIONS;
  } else if (arg[0] == '-') {
    return ARG_BAD;
  } else {
    return ARG_FILE;
  }
  return ARG_OPTION;
}

const char *output_name(struct global *global, const char *program, const struct output_names *names,
                        const char *file_name, char *buffer, bool *refused, std::size_t *mkdir_from) {
  *refused = false;
  if (mkdir_from != nullptr) *mkdir_from = NO_MKDIR;
  if (names->out != nullptr) return names->out;
  if (names->prefix == nullptr && names->suffix == nullptr) return nullptr;

  const std::size_t prefix_length = names->prefix != nullptr ? std::strlen(names->prefix) : 0;
  const std::size_t name_length = std::strlen(file_name);
  if (names->prefix != nullptr && prefix_length + name_length > OUT_NAME_MAX) {
    progress_hide();
    std::fprintf(stderr, "%s: output file name too long: %s%s%s\n", program, escaped_name(names->prefix).c_str(),
                 escaped_name(file_name).c_str(), escaped_name(names->suffix != nullptr ? names->suffix : "").c_str());
    global->status_code |= WRITE_ERROR;
    *refused = true;
    return nullptr;
  }
  const std::size_t suffix_length = names->suffix != nullptr ? std::strlen(names->suffix) : 0;
  if (names->suffix != nullptr && prefix_length + name_length + suffix_length > OUT_NAME_MAX) {
    progress_hide();
    std::fprintf(stderr, "%s: output file name too long: %s%s\n", program, escaped_name(file_name).c_str(),
                 escaped_name(names->suffix).c_str());
    global->status_code |= WRITE_ERROR;
    *refused = true;
    return nullptr;
  }

  char *p = buffer;
  if (prefix_length > 0) std::memcpy(p, names->prefix, prefix_length);
  p += prefix_length;
  std::memcpy(p, file_name, name_length);
  p += name_length;
  if (suffix_length > 0) std::memcpy(p, names->suffix, suffix_length);
  p[suffix_length] = '\0';
  if (mkdir_from != nullptr && names->prefix != nullptr) *mkdir_from = prefix_length;
  return buffer;
}

struct control *get_control(png_const_structrp png_ptr) {
  return static_cast<struct control *>(png_get_error_ptr(png_ptr));
}

int file_init(struct file *file, struct global *global, const char *file_name, const char *out_name,
              struct control *alloc_ptr, void (*alloc)(struct file *, int), struct findings *findings,
              std::size_t mkdir_from) {
  return file_init_stream(file, global, file_name, out_name, alloc_ptr, alloc, findings, mkdir_from, nullptr);
}

int file_init_stream(struct file *file, struct global *global, const char *file_name, const char *out_name,
                     struct control *alloc_ptr, void (*alloc)(struct file *, int), struct findings *findings,
                     std::size_t mkdir_from, std::FILE *input) {
  clear(file, sizeof *file);
  file->global = global;
  file->file_name = file_name;
  file->out_name = out_name;
  file->status_code = 0;
  file->read_errno = 0;
  file->write_errno = 0;
  file->file = nullptr;
  file->out = nullptr;
  file->temp_name = nullptr;
  file->rename_to = nullptr;
  file->temp_slot = -1;
  file->spooled = 0;
  file->to_stdout = 0;
  file->read_to_end = 0;
  file->idat_seen = 0;
  file->stop_message[0] = '\0';
  file->salvaged = 0;
  file->salvage_rows = 0;
  file->salvage_total_rows = 0;
  file->read_count = 0;
  file->image_digits = 0; // until an IHDR is accepted
  file->state = STATE_SIGNATURE;
  file->chunk = nullptr;
  file->idat = nullptr;
  file->cleanup_count = 0;
  file->alloc_ptr = alloc_ptr;
  file->alloc = alloc;
  file->findings = findings;
  file->mkdir_from = mkdir_from;
  if (findings != nullptr) findings_init(findings, out_name != nullptr);
  file->patch = nullptr;
  // Nothing has been read: an ERR line before the first header shows HEAD.
  file->type = 0;

  invariant(file_name != nullptr, "file_name != NULL");

  file->file = input != nullptr ? input : std::fopen(file_name, "rb");
  // A directory opens, and its first read fails as if the file were empty:
  // it is refused here as an open that failed, not taken for a cut file.
  struct stat in_st;
  if (input == nullptr && file->file != nullptr && fstat(fileno(file->file), &in_st) == 0 && S_ISDIR(in_st.st_mode)) {
    (void)std::fclose(file->file);
    file->file = nullptr;
    errno = EISDIR;
  }
  if (file->file == nullptr) {
    file->read_errno = errno;
    file->status_code |= FILE_ERROR;
    report_perror(file_name);
    findings_file_reason(file, "cannot open the file", file->read_errno);
    return FILE_ERROR;
  }
  if (input == nullptr) std::setvbuf(file->file, nullptr, _IOFBF, INPUT_BUFFER_SIZE);

  global->lines_to_stderr = 0;
  if (out_name != nullptr) {
    if (output_refused(file, out_name, out_name)) return WRITE_ERROR;
    if (!make_out_dirs(file)) return WRITE_ERROR;
    const int rc = output_open(file, out_name);
    if (rc != 0) return rc;
    // The image goes to standard output: the file's lines go to standard
    // error, so that it carries nothing else.
    global->lines_to_stderr = file->to_stdout;
    if (file->to_stdout) jobs_output_is_stdout();
  }
  // What errno holds now says nothing about this file; the byte layer
  // records it in the ERR line.
  errno = 0;
  return 0;
}

int file_end(struct file *file) {
  if (file->idat != nullptr) IDAT_end(&file->idat);
  if (file->chunk != nullptr) chunk_end(&file->chunk);

  int status = file->status_code;

  patch_end(file); // the file's own input back, if it was patched
  // The output is put in place while the input is still open: it must not
  // replace the input.
  output_finish(file, &status);

  if (file->file != nullptr) {
    (void)std::fclose(file->file);
    file->file = nullptr;
  }

  if (file->findings != nullptr) file->findings->status = status;

  file->global->status_code |= status;
  clear(file, sizeof *file);
  return status;
}

int control_init(struct control *control, struct global *global, const char *file_name, const char *out_name,
                 struct findings *findings, std::size_t mkdir_from) {
  return file_init(&control->file, global, file_name, out_name, control, allocate, findings, mkdir_from);
}

int control_init_stream(struct control *control, struct global *global, const char *file_name,
                        const char *out_name, std::FILE *input) {
  return file_init_stream(&control->file, global, file_name, out_name, control, allocate, nullptr, NO_MKDIR, input);
}

int control_end(struct control *control) { return file_end(&control->file); }

int read_png(struct control *control) {
  struct file *file = &control->file;
  png_structp png_ptr =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, control, error_handler, warning_handler);
  if (png_ptr == nullptr) {
    log_error(file, CODE_LIBPNG, "OOM allocating png_struct");
    findings_file_reason(file, "OOM allocating png_struct", 0);
    file->status_code |= UNEXPECTED_ERROR;
    return 2;
  }

  // The read callback hands libpng correct CRCs only, and zlib streams that
  // have been inflated to their end and their Adler-32 check: libpng need
  // not check either again.
  png_set_crc_action(png_ptr, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_option(png_ptr, PNG_IGNORE_ADLER32, PNG_OPTION_ON);

  // Changed after setjmp and needed after a jump back to it.
  png_infop volatile info_ptr = nullptr;
  png_bytep volatile row_buffer = nullptr;
  png_bytep volatile display_buffer = nullptr;
  volatile int result = setjmp(file->jmpbuf);

  if (result == 0) {
    png_set_read_fn(png_ptr, &control->file, read_callback);

    info_ptr = png_create_info_struct(png_ptr);
    if (info_ptr == nullptr) png_error(png_ptr, "OOM allocating info structure");

    if (file->global->verbose > 0) std::fputs(" INFO\n", stderr);
    png_read_info(png_ptr, info_ptr);

    {
      const std::size_t rowbytes = png_get_rowbytes(png_ptr, info_ptr);
      row_buffer = static_cast<png_bytep>(std::malloc(rowbytes));
      display_buffer = static_cast<png_bytep>(std::malloc(rowbytes));
      if (row_buffer == nullptr || display_buffer == nullptr) png_error(png_ptr, "OOM allocating row buffers");
    }

    {
      const png_uint_32 height = png_get_image_height(png_ptr, info_ptr);
      const int passes = png_set_interlace_handling(png_ptr);
      png_start_read_image(png_ptr);
      // No transformation is asked for; the rows are decoded and dropped.
      for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png_ptr, row_buffer, display_buffer);
    }

    if (file->global->verbose > 0) std::fputs(" END\n", stderr);
    png_read_end(png_ptr, info_ptr);
  }

  png_infop info = info_ptr;
  png_destroy_read_struct(&png_ptr, &info, nullptr);
  std::free(row_buffer);
  std::free(display_buffer);
  return result;
}

void one_file(struct global *global, const char *file_name, const char *out_name, struct findings *findings,
              std::size_t mkdir_from) {
  struct control control;
  if (global->verbose > 0)
    std::fprintf(stderr, "FILE %s -> %s\n", escaped_name(file_name).c_str(),
                 out_name != nullptr ? escaped_name(out_name).c_str() : "<none>");
  if (control_init(&control, global, file_name, out_name, findings, mkdir_from) == 0) {
    const int result = read_png(&control);
    if (result == 0 && control.file.status_code < FILE_ERROR)
      control.file.read_to_end = 1;
    else if (global->salvage)
      salvage(&control, result);
  }
  control_end(&control);
}

namespace {

// Lines are written whole, each in one write, up to this length: longer
// than any line but one naming a file of a very long name.
constexpr std::size_t LINE_BUFFER_SIZE = 16384;

// Options after the last file act on nothing: they are named.
void warn_trailing_options(int argc, char **argv, int last_file) {
  std::string names;
  for (int i = last_file + 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) continue;
    names += ' ';
    names += argv[i];
  }
  if (!names.empty()) std::fprintf(stderr, "quillon: warning: options after the last file have no effect:%s\n", names.c_str());
}

// The directory a path resolves to lies in base (a resolved path) or is it.
bool resolves_inside(const char *path, const char *base) {
  char *resolved = realpath(path, nullptr);
  if (resolved == nullptr) return true; // what cannot be resolved is made, or fails, below base
  const std::size_t n = std::strlen(base);
  const bool inside = std::strncmp(resolved, base, n) == 0 &&
                      (resolved[n] == '\0' || resolved[n] == '/' || (n > 0 && base[n - 1] == '/'));
  std::free(resolved);
  return inside;
}

// An output name composed with a prefix stays in the prefix's own
// directory (the prefix up to its last '/', or the working directory):
// no ".." after it climbs above it, and no directory of the name that
// exists already resolves outside it through a symbolic link.  Names from
// a list may be anyone's; they must not replace files elsewhere.
bool leaves_prefix(const char *out_name, const char *prefix) {
  const char *slash = std::strrchr(prefix, '/');
  const std::size_t dir_length = slash != nullptr ? static_cast<std::size_t>(slash - prefix) + 1 : 0;
  const std::size_t length = std::strlen(out_name);

  long depth = 0;
  for (std::size_t i = dir_length; i < length;) {
    std::size_t end = i;
    while (end < length && out_name[end] != '/') ++end;
    const std::size_t n = end - i;
    if (n == 2 && out_name[i] == '.' && out_name[i + 1] == '.') {
      if (--depth < 0) return true;
    } else if (n > 0 && !(n == 1 && out_name[i] == '.')) {
      ++depth;
    }
    i = end + 1;
  }

  char path[OUT_NAME_MAX + 1];
  if (length > OUT_NAME_MAX) return false; // an explicit --out= name, not composed
  std::memcpy(path, out_name, length + 1);
  if (dir_length > 0) path[dir_length] = '\0';
  char *base = realpath(dir_length > 0 ? path : ".", nullptr);
  if (base == nullptr) return false; // the directory does not exist: nothing below it does
  bool outside = false;
  // Each directory of the name below the prefix's, while they exist.
  for (std::size_t i = dir_length; i < length && !outside; ++i) {
    if (out_name[i] != '/') continue;
    std::memcpy(path, out_name, i);
    path[i] = '\0';
    struct stat st;
    if (lstat(path, &st) != 0) break;
    outside = !resolves_inside(path, base);
  }
  std::free(base);
  return outside;
}

// What a file argument needs of the argument loop.
struct run_state {
  struct global *global;
  struct output_names names;
  const char *program;
  char buffer[OUT_NAME_MAX + 1];
  int done;
  struct jobs jobs;
};

// One file argument: its output name, then the file; in a worker with more
// than one job.  What it gives the run comes back in the outcome.
file_outcome run_file(void *context, const char *name) {
  run_state *run = static_cast<run_state *>(context);
  struct global *global = run->global;
  const int before = global->status_code;
  global->status_code = 0;
  global->lines_to_stderr = 0;
  file_outcome outcome;
  bool refused;
  std::size_t mkdir_from;
  const char *out_name = output_name(global, run->program, &run->names, name, run->buffer, &refused, &mkdir_from);
  const bool outside = !refused && mkdir_from != NO_MKDIR && leaves_prefix(out_name, run->names.prefix);
  if (outside) {
    // Refused before the file is read, as an output that cannot be
    // opened is; the file counts as processed.
    progress_hide();
    emit_name(out_name, stderr);
    std::fputs(": output would be written outside the prefix's directory\n", stderr);
    global->status_code |= WRITE_ERROR;
    findings_init(&outcome.findings, 1);
    outcome.findings.refused = 1;
    outcome.findings.status = WRITE_ERROR;
    findings_reason(&outcome.findings, "output would be written outside the prefix's directory", 0);
  } else if (!refused) {
    one_file(global, name, out_name, &outcome.findings, mkdir_from);
  } else {
    findings_init(&outcome.findings, 1);
    outcome.findings.refused = 1;
    outcome.findings.status = WRITE_ERROR;
    findings_reason(&outcome.findings, "output file name too long", 0);
  }
  outcome.status = global->status_code;
  outcome.processed = refused ? 0 : 1;
  outcome.verdict = global->verdict;
  outcome.lines_to_stderr = global->lines_to_stderr;
  global->status_code = before;
  return outcome;
}

// Called in the order of the files, after the file's own lines.
void apply_outcome(void *context, const char *name, const file_outcome *outcome) {
  run_state *run = static_cast<run_state *>(context);
  struct global *global = run->global;
  global->status_code |= outcome->status;
  run->done += outcome->processed;
  tally_add(&global->tally, &outcome->findings);
  if (outcome->lines_to_stderr) global->stdout_taken = 1;
  if (outcome->verdict) {
    progress_hide();
    verdict_print(name, &outcome->findings, outcome->lines_to_stderr ? stderr : stdout);
    ++global->verdicts;
  }
}

void file_argument(run_state *run, const char *name) {
  // Traces go to standard error all through a file: the line waits.
  if (run->global->verbose == 0) progress_show(&run->global->tally, name);
  jobs_file(&run->jobs, name);
  if (run->names.out != nullptr) {
    run->names.out = nullptr; // --out= applies to one file argument
    jobs_changed(&run->jobs);
  }
}

} // namespace

int quillon_main(int argc, char **argv) {
  const char *program = argv[0] != nullptr ? argv[0] : "quillon";
  // Each line goes out in one write, so that the lines of processes that
  // share a pipe never mix, and messages keep their place beside the lines.
  // Standard output is sent at the end of each line (end_line): a
  // line-buffered stream would take every byte through its slow path.
  std::setvbuf(stdout, nullptr, _IOFBF, LINE_BUFFER_SIZE);
  std::setvbuf(stderr, nullptr, _IOLBF, LINE_BUFFER_SIZE);

  struct global global;
  run_state run;
  run.global = &global;
  run.names = {nullptr, nullptr, nullptr};
  run.program = program;
  run.done = 0;
  int last_file = 0;
  bool options_ended = false;

  global_init(&global);
  // A run ended by one of these signals, or by a crash, first ends its
  // workers and removes its temporary outputs; a signal that was ignored
  // when the program started stays so.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
    struct sigaction action, old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (const int other : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&action.sa_mask, other);
    (void)sigaction(sig, &action, nullptr);
  }
  // Every file argument is an input of the run, whichever file it is read
  // with; the arguments after one that ends the run are never reached. Their
  // count is the progress line's total, unknown (0: no line) with a list.
  unsigned long total_files = 0;
  bool has_list = false;
  {
    struct global scratch;
    struct output_names scratch_names = {nullptr, nullptr, nullptr};
    global_init(&scratch);
    bool ended = false;
    struct jobs scratch_jobs;
    jobs_init(&scratch_jobs, &scratch, program, run_file, apply_outcome, &run);
    for (int i = 1; i < argc; ++i) {
      int kind = ARG_FILE;
      if (!ended) {
        // The options of parallel runs, with the count after "-j"; the
        // names of a list become inputs as the list is read.
        kind = jobs_argument(&scratch_jobs, argc, argv, &i);
        if (kind == ARG_LIST) {
          has_list = true;
          continue;
        }
        if (kind == ARG_FILE) kind = apply_argument(&scratch, &scratch_names, argv[i]);
      }
      if (kind == ARG_END_OPTIONS) ended = true;
      if (kind == ARG_BAD || kind == ARG_BAD_VALUE || kind == ARG_HELP || kind == ARG_VERSION) break;
      if (kind == ARG_FILE) {
        inputs_add(&global, argv[i]);
        ++total_files;
      }
    }
    jobs_end(&scratch_jobs);
    (void)global_end(&scratch);
  }
  jobs_init(&run.jobs, &global, program, run_file, apply_outcome, &run);
  progress_start(has_list ? 0 : total_files);
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    int kind = ARG_FILE;
    if (!options_ended) {
      kind = jobs_argument(&run.jobs, argc, argv, &i);
      if (kind == ARG_FILE) {
        kind = apply_argument(&global, &run.names, arg);
        if (kind == ARG_OPTION) jobs_changed(&run.jobs);
      }
    }
    // Whatever ends the run here comes after the lines of every file before.
    if (kind != ARG_FILE && kind != ARG_OPTION && kind != ARG_LIST && kind != ARG_END_OPTIONS) jobs_finish(&run.jobs);
    switch (kind) {
    case ARG_OPTION:
      continue;
    case ARG_END_OPTIONS:
      options_ended = true;
      continue;
    case ARG_LIST:
      last_file = i;
      for (const char *name; (name = jobs_list_next(&run.jobs)) != nullptr;) file_argument(&run, name);
      continue;
    case ARG_HELP:
      progress_end();
      print_usage(program, stdout);
      std::exit(std::fflush(stdout) == 0 ? 0 : WRITE_ERROR);
    case ARG_VERSION:
      progress_end();
      std::printf("quillon %s\n", QUILLON_VERSION);
      std::exit(std::fflush(stdout) == 0 ? 0 : WRITE_ERROR);
    case ARG_BAD:
      progress_end();
      std::fprintf(stderr, "quillon: unrecognised option '%s'\n", arg);
      usage(program);
    case ARG_BAD_VALUE:
      progress_end();
      std::fprintf(stderr, "quillon: invalid value in '%s'\n", arg);
      usage(program);
    default:
      break;
    }
    last_file = i;
    file_argument(&run, arg);
  }
  jobs_finish(&run.jobs);
  progress_end();

  const bool listed = run.jobs.lists > 0;
  jobs_end(&run.jobs);
  // A file list counts as file arguments even when it is empty.
  if (run.done == 0 && !listed) usage(program);
  warn_trailing_options(argc, argv, last_file);
  if (global.verdicts > 0) tally_print(&global.tally, global.stdout_taken ? stderr : stdout);
  std::fflush(stdout);
  stdout_check(&global, errno);
  return global_end(&global);
}

#ifndef QUILLON_NO_MAIN
int main(int argc, char **argv) { return quillon_main(argc, argv); }
#endif
