/* quillon.h -- the interface of libquillon, the PNG checker and repairer
   version 0.1.0

   libquillon checks a PNG file chunk by chunk while libpng's sequential
   reader decodes it: every chunk CRC, every chunk length and every zlib
   stream (the image data in IDAT, and zTXt, iCCP and compressed iTXt).  On
   request it repairs what it finds -- a zlib header that records too small a
   window or wrong check bits, bad CRCs, wrong lengths, compressed bytes
   after a stream's end -- and hands on the corrected stream, byte for byte
   what libpng decoded.  With the options of the command-line program it
   also restores damage that the CRCs prove (flipped bits, converted line
   ends) and salvages the proven rows of a file that cannot be read to its
   end.

   The library is used through a context (quillon_context), made once with
   the options and used for any number of files, one at a time.  Each check
   gives a report (quillon_report): the verdict, the status bits, the
   problems found, the zlib streams, the corrections, what was salvaged and
   why a file was abandoned.  A report is rendered as the JSON object and
   as the text lines that the program quillon prints for the file.

   Thread safety: the library keeps no state outside its contexts and
   reports; it has no writable data of its own.  Different contexts may be
   used on different threads at once, and give what they give one after
   another; a context, and a report, is used by one thread at a time.
   (quillon_repair_file and quillon_repair_in_place write a temporary file
   beside the output, without a name while it is written where the
   directory allows it; where it does not, a process ended by a signal
   meanwhile may leave a file named .quillon-XXXXXX there, as no handler of
   the library's removes it.)  Nothing in the library writes
   to standard output or standard error, changes signal dispositions or
   reads the environment; messages go to the caller's callback.  A failed
   internal assertion (a fault of the library itself) fails the file being
   checked: its report has QUILLON_UNEXPECTED_ERROR and the error
   "assertion failed: ..." and the call returns as for any abandoned file.
   Only an assertion where nothing can be returned (in the tear-down of a
   file's records) ends the process, with one line on standard error and
   abort, as assert does.

   Errors are returned: every call that can fail returns a quillon_result
   (0 or more for success, a negative QUILLON_E... value for a failure of
   the call itself).  A damaged or unreadable PNG file is not a failure of
   the call: it is what the report describes.
*/
#ifndef QUILLON_H
#define QUILLON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLON_VERSION "0.1.0"
#define QUILLON_VERNUM 0x000100 /* 0xMMmmpp: major, minor, patch */

const char *quillon_version(void);
/* The version of the library that is linked, as QUILLON_VERSION spells it.
   A program compares it with the QUILLON_VERSION it was compiled with when
   it needs the same version; within one major version the interface only
   grows. */

/* ------------------------------------------------------------------------
   Results */

typedef enum quillon_result {
  QUILLON_OK = 0,
  QUILLON_EARG = -1,     /* an argument is null, unknown or out of range */
  QUILLON_ENOMEM = -2,   /* memory could not be had */
  QUILLON_EIO = -3,      /* the input could not be opened or read: see errno */
  QUILLON_EINTERNAL = -4 /* an internal check failed; the report says where */
} quillon_result;

const char *quillon_result_text(int result);
/* A short English text for a quillon_result, "unknown result" for any
   other value.  Never null. */

/* Status bits of a file, as the program's exit status carries them. */
#define QUILLON_TOO_FAR_BACK 0x01     /* a zlib stream's window was too small */
#define QUILLON_CRC_ERROR 0x02        /* at least one chunk had a CRC error */
#define QUILLON_STREAM_ERROR 0x04     /* the chunk structure was wrong */
#define QUILLON_TRUNCATED 0x08        /* the file ended early */
#define QUILLON_FILE_ERROR 0x10       /* the file could not be read, even with corrections */
#define QUILLON_WRITE_ERROR 0x20      /* the output could not be written */
#define QUILLON_UNEXPECTED_ERROR 0x40 /* an unexpected, possibly internal, error */

/* ------------------------------------------------------------------------
   Contexts and options */

typedef struct quillon_context quillon_context;

quillon_context *quillon_context_new(void);
/* A new context with the options at the program's defaults: check only,
   no correction, no salvage, messages off.  Null when memory could not be
   had.  The context is freed with quillon_context_free. */

void quillon_context_free(quillon_context *context);
/* Frees the context and everything it holds; reports made with it stay
   valid.  A null context is ignored. */

typedef enum quillon_option {
  QUILLON_OPT_CORRECT = 1,       /* 0 or 1: restore what the CRCs prove (--correct) */
  QUILLON_OPT_SALVAGE = 2,       /* 0 or 1: keep the proven rows of an unreadable file (--salvage) */
  QUILLON_OPT_SALVAGE_LIMIT = 3, /* 1 and more: the most pixels salvaged (--salvage-limit) */
  QUILLON_OPT_OPTIMIZE = 4,      /* 0 or 1: lower each window to the smallest that works (--optimize) */
  QUILLON_OPT_STRIP = 5,         /* a QUILLON_STRIP_ level (--strip=) */
  QUILLON_OPT_MAX = 6,           /* 0, or 1 and more: the IDAT chunk size written (--max=); 0 keeps the input's */
  QUILLON_OPT_ERRORS = 7,        /* 0 or 1: error messages to the message callback (-e) */
  QUILLON_OPT_WARNINGS = 8,      /* 0 or 1: libpng's warnings too (-w) */
  QUILLON_OPT_VERBOSE = 9,       /* 0 to 7: the trace level of the messages (-v) */
  QUILLON_OPT_MEMORY_LIMIT = 10, /* 1 to 2^62: the bytes an image's rows (four of its full width) may
                                    need (--memory-limit=); a larger image is not read and the report
                                    names the limit; libpng keeps no larger chunk; default 2^30 */
  QUILLON_OPT_QUIET = 11         /* 0 to 2: the lines left out of quillon_report_lines (-q): 1 the
                                    summary lines but those of a file that cannot be read, 2 those
                                    too (-q -q) */
} quillon_option;

/* Strip levels, each removing what the ones before it remove. */
#define QUILLON_STRIP_NONE 0
#define QUILLON_STRIP_CRC 1       /* chunks with a bad CRC */
#define QUILLON_STRIP_UNSAFE 2    /* and ancillary chunks not safe to copy */
#define QUILLON_STRIP_UNUSED 3    /* and chunks libpng does not use */
#define QUILLON_STRIP_TRANSFORM 4 /* and the transforms */
#define QUILLON_STRIP_COLOR 5     /* and the colour chunks */
#define QUILLON_STRIP_ALL 6       /* every ancillary chunk */

int quillon_set_option(quillon_context *context, quillon_option option, uint64_t value);
/* Sets one option for the files checked with the context from now on.
   Returns QUILLON_OK, or QUILLON_EARG for a null context, an unknown
   option or a value outside its range (the option then keeps its value). */

typedef void quillon_message_fn(void *opaque, const char *line, size_t length);
/* Receives one message line, without its newline, exactly as the program
   prints it on standard error (file names escaped as there).  The line is
   valid only during the call.  It is called on the thread that checks the
   file, from inside the check; it must not use the context. */

int quillon_set_messages(quillon_context *context, quillon_message_fn *message, void *opaque);
/* The callback that receives the messages of every later check, or null
   for none (the default).  Returns QUILLON_OK, or QUILLON_EARG for a null
   context. */

/* ------------------------------------------------------------------------
   Checking and repairing */

typedef struct quillon_report quillon_report;

typedef int quillon_write_fn(void *opaque, const void *data, size_t length);
/* A sink for the repaired stream: receives the next length bytes (more
   than 0) and returns 0 when it took them all, anything else when it
   failed; a failure ends the output, and the report's status gets
   QUILLON_WRITE_ERROR with the verdict "not written". */

int quillon_check_memory(quillon_context *context, const void *data, size_t size, const char *name,
                         quillon_write_fn *sink, void *opaque, quillon_report **report);
/* Checks the PNG stream of size bytes at data, which the call does not
   change and does not keep.  name is what messages and the report call the
   file (null: "-").  When sink is not null the repaired stream goes to it,
   in pieces, at the end of the check and only when the file was read to
   its end (or, with QUILLON_OPT_SALVAGE, salvaged): a sink never sees part
   of a file that is then abandoned.  The report then names the output "-".

   *report receives a new report, to be freed with quillon_report_free.
   Returns the file's status bits (0 or more, as quillon_report_status),
   or QUILLON_EARG (null context, data null with size not 0, null report
   pointer) or QUILLON_ENOMEM, with *report set to null. */

int quillon_check_fd(quillon_context *context, int fd, const char *name, quillon_write_fn *sink, void *opaque,
                     quillon_report **report);
/* The same over the bytes read from fd, from its current position to the
   end of its input; the descriptor is not closed.  A read that fails is
   the file's read error, in the report (QUILLON_FILE_ERROR).  Returns as
   quillon_check_memory does, and QUILLON_EARG for a negative fd. */

int quillon_repair_file(quillon_context *context, const char *path, const char *out_path, quillon_report **report);
/* Checks the file at path and, when out_path is not null, writes its
   repaired copy there as the program does with --out=: to a temporary file
   beside out_path, renamed onto it only when the file was read to its end
   (or salvaged), so that an existing file of that name keeps its bytes
   otherwise; out_path may not name the input ("output would overwrite the
   input file", QUILLON_WRITE_ERROR).  Returns as quillon_check_memory does. */

int quillon_repair_in_place(quillon_context *context, const char *path, const char *suffix,
                            quillon_report **report);
/* Checks the file at path and replaces it by its repaired copy under the
   program's --in-place rules: only when the file was read to its end (or
   salvaged) and the repaired bytes differ; with a suffix not null the
   original is kept as path followed by suffix.  Returns as
   quillon_check_memory does. */

/* ------------------------------------------------------------------------
   Reports */

void quillon_report_free(quillon_report *report);
/* Frees a report; a null report is ignored. */

int quillon_report_status(const quillon_report *report);
/* The file's status bits (QUILLON_TOO_FAR_BACK ... QUILLON_UNEXPECTED_ERROR),
   or QUILLON_EARG for a null report. */

const char *quillon_report_verdict(const quillon_report *report);
/* The verdict word: "good", "repaired", "repairable", "salvaged",
   "unreadable", "not written", "repaired in place", "salvaged in place" or
   "rewritten in place"; null for a null report.  Valid while the report is. */

const char *quillon_report_lines(const quillon_report *report);
/* The lines the program prints on standard output for the file (its
   summary lines, and its ERR and SAL lines), each with its newline, as one
   NUL-terminated text ("" for none); null for a null report.  Valid while
   the report is. */

char *quillon_report_json(const quillon_report *report);
/* The report as the JSON object the program prints for the file with
   --json, one line with its newline, NUL-terminated, in memory from
   malloc that the caller frees with free().  Null for a null report or
   when memory could not be had. */

char *quillon_report_verdict_line(const quillon_report *report);
/* The verdict line the program prints with --verdict ("NAME: WORD[:
   details]" and a newline), as quillon_report_json returns its text. */

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_H */
