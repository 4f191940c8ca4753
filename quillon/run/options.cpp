/*
 * Turns command line arguments into settings, one argument at a time, and prints the help. Two
 * functions share the work: jobs_argument takes the arguments about parallel runs and file lists,
 * apply_argument the rest, and both answer with an arg_kind that tells the caller what to do next.
 * Settings change at once, so an option counts from its place on the command line onwards.
 * jobs_argument has to see its options first, because apply_argument knows none of them and calls
 * them bad. Names are kept as pointers into the arguments, which must therefore outlive the
 * records.
 */
#include "run/options.h"

#include "run/progress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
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
    /* new  */ "        cICP, mDCV, cLLI [color]: These specify the colour space of the",
    /* new  */ "            pixels, the display they were mastered on and the light levels",
    /* new  */ "            of HDR images.",
    /* new  */ "        eXIf [unused]: Exif metadata, not used in decoding.",
    /*  31 */ "        bKGD [transform]: This is used by libpng transforms.    --max=<number>:",
    /*  32 */ "      Use IDAT chunks sized <number>.  If no number is given the the IDAT",
    /*  33 */ "      chunks will be the maximum size permitted; 2^31-1 bytes.  If the option",
    /*  34 */ "      is omitted the original chunk sizes will not be changed.  When the",
    /*  35 */ "      option is given --strip=unsafe is set automatically, this may be",
    /*  36 */ "      cancelled if you know that all unknown unsafe-to-copy chunks really are",
    /*  37 */ "      safe to copy across an IDAT size change.  This is true of all chunks",
    /*  38 */ "      that have ever been formally proposed as PNG extensions.",
    /* new  */ "    --correct:",
    /* new  */ "      Restore what the CRCs prove:",
    /* new  */ "        - a single flipped bit in the type, data or stored CRC of a chunk",
    /* new  */ "          (chunks with a zlib stream only when the corrected stream",
    /* new  */ "          inflates, other chunks only up to 64 KiB of data), also one that",
    /* new  */ "          made a chunk's type invalid;",
    /* new  */ "        - two flipped bits in one chunk: in a chunk of at most 33 bytes of",
    /* new  */ "          type and data, or in compressed data when exactly one pair makes",
    /* new  */ "          the stream inflate to its end with a matching check value;",
    /* new  */ "        - one overwritten byte in compressed data, proven the same way;",
    /* new  */ "        - line ends converted as text (CR-LF to LF, LF to CR-LF, CR to LF,",
    /* new  */ "          LF to CR, and every LF to CR-LF), recognised from the signature",
    /* new  */ "          and undone chunk by chunk.",
    /* new  */ "    --memory-limit=<bytes>:",
    /* new  */ "      Read only images whose rows (four of the full width) need at most",
    /* new  */ "      <bytes> bytes (default 1073741824, 1 GiB); a larger one is not read",
    /* new  */ "      and the limit is named.  libpng keeps no larger chunk in memory.",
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
    /* new  */ "    --json:",
    /* new  */ "      Report each file as one JSON object on a line of its own, in place of",
    /* new  */ "      its summary lines and verdict, and the run as a last object with the",
    /* new  */ "      number of files, their count by verdict and the exit status.",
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
    /* new  */ "    --in-place[=<suffix>]:",
    /* new  */ "      Replace each following file by its output where their bytes differ,",
    /* new  */ "      keeping its permissions and modification time; a file that cannot be",
    /* new  */ "      read to its end stays as it is.  With <suffix> the original is kept",
    /* new  */ "      as <file><suffix>.  A salvage that lost rows replaces the file only",
    /* new  */ "      with a <suffix>.  Not with --out, --prefix or --suffix.",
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

// The 154 lines of the help text and the 68 lines of the options added to
// it (marked "new").
static_assert(std::size(usage_text) == 154 + 68);

// "--max" without a number: the largest chunk length PNG permits.
constexpr std::uint32_t IDAT_MAX_DEFAULT = PNG_MAX_LENGTH;

// Raises the strip level but never lowers it: a level at or above SKIP_UNSAFE stays as it is. The
// order of the options matters, since --strip simply overwrites the level: "--max --strip=none"
// ends with none, while "--strip=none --max" ends with unsafe.
void set_idat_max(struct global *global, std::uint32_t max) {
  global->options.idat_max = max;
  // Unknown unsafe-to-copy chunks may depend on the IDAT layout.
  if (global->options.skip < SKIP_UNSAFE) global->options.skip = SKIP_UNSAFE;
}

// An argument shorter than the prefix differs at its terminating NUL, so after a true result the
// text at arg plus the prefix length can be read, if only to find it empty.
bool starts_with(const char *arg, const char *prefix) { return std::strncmp(arg, prefix, std::strlen(prefix)) == 0; }

// Pairs a complete argument with its level. The text is compared whole, not as a prefix, so
// "--strip=colors" matches nothing and the order of the table does not matter.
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
  // One plus sign at most, directly before the digits: "+5" passes, while "++5", "+ 5" and "-5"
  // fail at the next test.
  if (*text == '+') ++text;
  // Asks for at least one digit. Without this test an empty text would skip the loop, pass the
  // check for trailing characters and count as 0.
  if (*text < '0' || *text > '9') return false;
  std::uint64_t n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + static_cast<std::uint64_t>(*text - '0');
    // Tested after every digit, not once at the end: n is then at most 2^31-1 before the next
    // multiplication by ten, which fits easily in 64 bits. 2147483647 passes; 2147483648 fails at
    // its last digit.
    if (n > PNG_MAX_LENGTH) return false;
  }
  // The loop stops at the first character that is no digit, so anything but the end of the text
  // here is trailing matter: "100k" is refused. The result is stored only after this test, so a
  // refused text leaves *value alone.
  if (*text != '\0') return false;
  *value = static_cast<std::uint32_t>(n);
  return true;
}

// --salvage-limit=PIXELS: a count of pixels from 1 to 10^18.
bool salvage_limit_value(const char *text, std::uint64_t *value) {
  // Stricter than max_value: no white space and no sign are passed over, so " 5" and "+5" both
  // stop the loop at their first character and are refused.
  std::uint64_t n = 0;
  if (*text == '\0') return false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + static_cast<std::uint64_t>(*text - '0');
    // The test inside the loop also rules out overflow: n is at most 10^18 before a step, so the
    // step gives at most 10^19 + 9, below the 2^64 of about 1.8 * 10^19. However long the text is,
    // the loop ends here before n can wrap.
    if (n > 1000000000000000000ULL) return false;
  }
  // Zero can only be judged once the digits have ended, since leading zeros are allowed: "007" is
  // 7, while "000" is refused.
  if (*text != '\0' || n == 0) return false;
  *value = n;
  return true;
}

// --memory-limit=BYTES: a count of bytes from 1 to 2^62.
bool memory_limit_value(const char *text, std::uint64_t *value) {
  std::uint64_t n = 0;
  if (*text == '\0') return false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    n = n * 10 + static_cast<std::uint64_t>(*text - '0');
    if (n > MEMORY_LIMIT_MAX) return false;
  }
  // The lower bound has to wait for the end of the digits, because the leading digits of a valid
  // number may well be below it. A unit is not understood: "512M" stops the loop at the M and is
  // refused.
  if (*text != '\0' || n < MEMORY_LIMIT_MIN) return false;
  *value = n;
  return true;
}

// --jobs=N: decimal digits only; 0 is one job per online processor.
bool jobs_value(const char *text, int *limit) {
  // An empty text would otherwise leave value at 0, which asks for one job per processor, so
  // "--jobs=" has to be refused before the loop.
  if (*text == '\0') return false;
  long value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Once value has reached JOBS_MAX further digits are checked but no longer added. A step
    // starts from at most JOBS_MAX - 1 and so gives at most 10 * JOBS_MAX - 1, which keeps a
    // number of any length from overflowing. A number that is too large is not an error here; the
    // clamp below cuts it to JOBS_MAX.
    if (value < JOBS_MAX) value = value * 10 + (*p - '0');
  }
  // sysconf gives -1 when it cannot tell the number of processors; the clamp turns that into one
  // job, and a machine with more than JOBS_MAX processors into JOBS_MAX.
  if (value == 0) value = sysconf(_SC_NPROCESSORS_ONLN);
  *limit = static_cast<int>(std::clamp(value, 1L, static_cast<long>(JOBS_MAX)));
  return true;
}

} // namespace

// The stream is the caller's choice, so that the same text can serve a request for help and a
// wrong command line; usage sends it to standard error. The lines go through fputs, not as a
// format, so a percent sign in the help text needs no escape.
void print_usage(const char *program, std::FILE *out) {
  std::fprintf(out, "Usage: %s {[options] png-file}\n", program);
  for (const char *line : usage_text) {
    std::fputs(line, out);
    std::putc('\n', out);
  }
}

// Never returns. Standard output is flushed first, so that results already printed come before the
// usage text when both streams go to the same place, and the progress line is ended before
// anything is written to standard error. The status 255 lies outside the range 0 to 127 of the
// codes that report on files, so a script can tell the two apart.
void usage(const char *program) {
  std::fflush(stdout);
  progress_end();
  print_usage(program, stderr);
  std::exit(255);
}

// Compares the argument with the known options in turn and changes the records only when its value
// is accepted: after ARG_BAD_VALUE, ARG_CONFLICT or ARG_BAD they are as they were before the call.
// It prints nothing, so messages, help and version are left to the caller, to be chosen by the
// result. ARG_FILE means that the argument is a file name and that nothing was set.
arg_kind apply_argument(struct global *global, struct output_names *names, const char *arg) {
  if (std::strcmp(arg, "--debug") == 0) {
    // Cancels an earlier --quiet as well, which would otherwise hold back output, and sets verbose
    // to 7, the highest value its counter reaches. A single --verbose after this wraps it to 0.
    global->options.warnings = 1;
    global->options.errors = 1;
    global->options.quiet = 0;
    global->options.verbose = 7;
  } else if (starts_with(arg, "--max=")) {
    std::uint32_t max;
    // The offset is the length of the prefix just matched, six characters for "--max="; the other
    // options with a value do the same, so a renamed option needs its offset changed too.
    if (!max_value(arg + 6, &max)) return ARG_BAD_VALUE;
    set_idat_max(global, max);
  } else if (std::strcmp(arg, "--max") == 0) {
    // The whole argument is compared, so "--maximum" is not taken for --max but falls through to
    // ARG_BAD.
    set_idat_max(global, IDAT_MAX_DEFAULT);
  } else if (std::strcmp(arg, "--salvage") == 0) {
    global->options.salvage = 1;
  } else if (starts_with(arg, "--salvage-limit=")) {
    // The option itself can be handed over as the target, because salvage_limit_value stores
    // nothing unless the whole text is valid. The flag below is set after that, so a refused value
    // does not count as a limit given.
    if (!salvage_limit_value(arg + 16, &global->options.salvage_limit)) return ARG_BAD_VALUE;
    global->options.salvage_limit_set = 1;
  } else if (starts_with(arg, "--memory-limit=")) {
    if (!memory_limit_value(arg + 15, &global->options.memory_limit)) return ARG_BAD_VALUE;
  } else if (std::strcmp(arg, "--optimize") == 0 || std::strcmp(arg, "-o") == 0) {
    global->options.optimize_zlib = 1;
  } else if (starts_with(arg, "--out=")) {
    // An empty output name is refused, whereas an empty --suffix= or --prefix= is accepted and
    // stored as a pointer to an empty text, not as null.
    if (arg[6] == '\0') return ARG_BAD_VALUE;
    // The conflict is tested from both sides, here and under --in-place, so that it is found
    // whichever option comes first.
    if (global->options.in_place) return ARG_CONFLICT;
    names->out = arg + 6;
  } else if (starts_with(arg, "--suffix=")) {
    if (global->options.in_place) return ARG_CONFLICT;
    names->suffix = arg + 9;
  } else if (starts_with(arg, "--prefix=")) {
    if (global->options.in_place) return ARG_CONFLICT;
    names->prefix = arg + 9;
  } else if (std::strcmp(arg, "--in-place") == 0 || starts_with(arg, "--in-place=")) {
    // "--in-place" is ten characters long, so arg[10] is either its terminating NUL or the equals
    // sign. arg[11] is looked at only after an equals sign, which keeps the read inside the text.
    if (arg[10] == '=' && arg[11] == '\0') return ARG_BAD_VALUE;
    // Asks whether a name is set at this moment, by null and not by length: an empty "--prefix="
    // given earlier conflicts too.
    if (names->out != nullptr || names->prefix != nullptr || names->suffix != nullptr) return ARG_CONFLICT;
    global->options.in_place = 1;
    // "--in-place=.bak" stores ".bak". A later plain --in-place puts null here again, so the last
    // form given decides whether there is a suffix.
    global->options.in_place_suffix = arg[10] == '=' ? arg + 11 : nullptr;
  } else if (starts_with(arg, "--strip=")) {
    for (const strip_level &s : strip_levels) {
      if (std::strcmp(arg, s.option) == 0) {
        // Replaces the level, so a later --strip can also lower it, even one that --max has
        // raised. The mask keeps the stored value within three bits, 0 to 7.
        global->options.skip = s.level & 7;
        return ARG_OPTION;
      }
    }
    // Reached when no entry of the table matched, which includes an empty "--strip=". Reporting a
    // bad value here, and not ARG_BAD, tells the caller that the option itself is known.
    return ARG_BAD_VALUE;
  } else if (std::strcmp(arg, "--correct") == 0) {
    global->options.correct = 1;
  } else if (std::strcmp(arg, "--errors") == 0 || std::strcmp(arg, "-e") == 0) {
    global->options.errors = 1;
  } else if (std::strcmp(arg, "--warnings") == 0 || std::strcmp(arg, "-w") == 0) {
    global->options.warnings = 1;
  } else if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
    // Counts the uses of the option but stops at 2: the first gives 1, the second 2, and further
    // ones change nothing.
    global->options.quiet = global->options.quiet == 0 ? 1 : 2;
  } else if (std::strcmp(arg, "--verbose") == 0 || std::strcmp(arg, "-v") == 0) {
    // Counts from 0 to 7 and then starts again: an eighth --verbose gives (7 + 1) & 7 = 0.
    global->options.verbose = (global->options.verbose + 1) & 7;
  } else if (std::strcmp(arg, "--verdict") == 0) {
    global->options.verdict = 1;
  } else if (std::strcmp(arg, "--json") == 0) {
    global->options.json = 1;
  } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
    return ARG_HELP;
  } else if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
    return ARG_VERSION;
  } else if (std::strcmp(arg, "--") == 0) {
    // Nothing here remembers that the options have ended. The caller has to, and must treat later
    // arguments as names without asking this function, which would still answer ARG_BAD for a name
    // such as "-x.png".
    return ARG_END_OPTIONS;
  } else if (arg[0] == '-') {
    // Must stay behind the tests for the known options, since those begin with a dash as well. A
    // lone "-" also ends here, so it does not name standard input as it does in --files-from=.
    return ARG_BAD;
  } else {
    // An empty argument comes this far too, its first character being the NUL, and counts as a
    // file name.
    return ARG_FILE;
  }
  return ARG_OPTION;
}

// Names the option that stands in the way of arg, for use after apply_argument has answered
// ARG_CONFLICT with the same names. If arg is not a form of --in-place, the other side can only be
// --in-place. Otherwise the first name set is reported: with both --out and --prefix given,
// "--in-place" yields "--out". "--suffix" is the answer by elimination, without a test, so the
// result means nothing when there was no conflict.
const char *conflicting_option(const struct output_names *names, const char *arg) {
  if (!starts_with(arg, "--in-place")) return "--in-place";
  if (names->out != nullptr) return "--out";
  return names->prefix != nullptr ? "--prefix" : "--suffix";
}

// Must run before the first jobs_argument, which leaves the fields alone unless an argument sets
// them and adds to the count of lists.
void jobs_arguments_init(struct jobs_arguments *args) {
  args->limit = 1;
  args->null_names = false;
  args->lists = 0;
  args->list_name = nullptr;
}

// Answers ARG_FILE for whatever it does not know, other options included, so that result means
// "not mine" and the argument still has to go to apply_argument. *index is both input and output:
// it is moved only when the value was a separate argument, and then to that value, so the caller
// steps on by one in either case.
arg_kind jobs_argument(struct jobs_arguments *args, int argc, char **argv, int *index) {
  const char *arg = argv[*index];
  if (starts_with(arg, "--jobs=")) {
    if (!jobs_value(arg + 7, &args->limit)) return ARG_BAD_VALUE;
  } else if (std::strcmp(arg, "-j") == 0) {
    // The bound is tested first, so a "-j" at the very end is a bad value and nothing past the
    // arguments is parsed. After a failure *index still points at "-j", which lets the caller name
    // that option in its message.
    if (*index + 1 >= argc || !jobs_value(argv[*index + 1], &args->limit)) return ARG_BAD_VALUE;
    // Passes over the number; without this the 4 of "-j 4" would be taken for a file name next.
    ++*index;
  } else if (starts_with(arg, "-j")) {
    // Comes after the exact "-j" and takes the joined form: "-j8" gives 8. Whatever else begins
    // with "-j" is a bad value, "-j=8" for example; "--jobs=" cannot get here, as its second
    // character is a dash.
    if (!jobs_value(arg + 2, &args->limit)) return ARG_BAD_VALUE;
  } else if (std::strcmp(arg, "--null") == 0) {
    // Stays set for the lists that follow; only jobs_arguments_init clears it.
    args->null_names = true;
  } else if (starts_with(arg, "--files-from=")) {
    if (arg[13] == '\0') return ARG_BAD_VALUE;
    // Holds one name only, which the next --files-from= overwrites, so the caller must deal with
    // this list before it passes on further arguments. ARG_LIST, in place of ARG_OPTION, is the
    // sign to do so.
    args->list_name = arg + 13;
    ++args->lists;
    return ARG_LIST;
  } else {
    return ARG_FILE;
  }
  return ARG_OPTION;
}
