// Diagnostics: error codes, the messages on standard error, the ERR line on
// standard output, and stop, which abandons a file.
#pragma once

#include "base/names.h"
#include "base/records.h"
#include "base/support.h"
#include "report/findings.h"

#include <cstdint>
#include <cstdio>

// After a line on standard output: the first failure to write it is
// reported on standard error and WRITE_ERROR goes to the run.  errno is
// given back the value it had before the line.
void stdout_check(struct global *global, int saved_errno);
const char *strcode(stop_code code);
// One line on standard error, whatever --errors says.
void emit_error(struct file *file, stop_code code, const char *what);
// Ends a line of standard output and sends it: every line goes out whole,
// in one write, so that the lines of processes sharing a pipe never mix.
void end_line(std::FILE *out);
// Where the summary, SKP, SAL, ERR and verdict lines of the file being
// read go: standard output, or standard error when the file's output, or
// any output of the run, is standard output, which then carries the image
// alone.
std::FILE *report_stream(const struct global *global);
// The end of a summary, SKP, SAL or ERR line: the file name as its last
// field (emit_name) on report_stream, then end_line and stdout_check.
void end_name_line(struct global *global, const char *name, int saved_errno);
// "NAME: " and the system's text for errno, as perror prints it, but with
// the name escaped as emit_name escapes it; the progress line is out of the
// way first.  errno is kept.
void report_perror(struct file *file, const char *name);
// emit_error when --errors is set.
void log_error(struct file *file, stop_code code, const char *what);

// The type as type_text spells it.
void type_name(std::uint32_t type, std::FILE *out);
void type_sep(std::FILE *out);
// Messages that record no finding: "NAME: TYPE: what" (type_message,
// chunk_message) or "NAME: what" (file_message) on standard error when
// --errors is set.
void type_message(struct file *file, std::uint32_t type, const char *what);
void file_message(struct file *file, const char *what);
void chunk_message(struct chunk *chunk, const char *what);

// Records a problem in the file's findings and, when --errors is set,
// prints its message (problem_message, with what in place of the record's
// words when not null): the one call for a finding and its message, so
// that the -e line, the verdict and the JSON report tell the same thing.
void note_problem(struct file *file, const problem &p, const char *what = nullptr);

// The chunk type the ERR line shows; 0 prints as "HEAD".
std::uint32_t current_type(struct file *file, stop_code code);

// What stop prints: the message when --errors is set, then the ERR line
// unless --quiet was given twice.  Needs no live read_png.
void report_hint(struct file *file);
// With -e, the message of the file's hint, once; a bad CRC's hint has none.

void hint_bad_crc(struct file *file);
// A chunk had a bad CRC and --correct was not given: the hint to try it,
// for the verdict and the JSON report.

void report_stop(struct file *file, stop_code code, const char *what);

// Abandons the file: the ERR line, FILE_ERROR, and the non-local exit to
// read_png (a longjmp to file->jmpbuf).  Only callable while read_png of
// the same file, or a test's guard, holds that exit point.
//
// What can leave through stop: the re-reads, writes and position calls of
// the byte layer (reread_byte, reread_4, write_byte, file_getpos,
// file_setpos, setpos), and so everything that calls them: the
// chunk reader, the read callback and libpng's error handler, process_IDAT,
// and in the zlib checks zlib_advance, zlib_run, zlib_scan, zlib_pass,
// zlib_check and the text chunks' process_zTXt_iCCP and process_iTXt.
//
// A frame that stop unwinds may hold nothing with a destructor and no
// resource of its own: memory, files and libpng's structures belong to the
// file and control records and are released by their tear-down.  A
// resource that must live in such a frame (the inflate state of the zlib
// check under way, whose record is in zlib_check's frame) is put on the
// file's clean-up list with file_hold when it is made and taken off with
// file_drop when it is released; stop releases what is still on the list,
// last held first, before the jump.  Locals of read_png that change after
// its setjmp are volatile.
[[noreturn]] void stop(struct file *file, stop_code code, const char *what);

// The clean-up list: at most FILE_CLEANUPS resources at once (more is a
// broken invariant).  file_drop forgets what without releasing it; it is
// safe when what is not on the list.
void file_hold(struct file *file, void (*release)(void *what), void *what);
void file_drop(struct file *file, const void *what);
[[noreturn]] void stop_invalid(struct file *file, const char *what);
