// Diagnostics: error codes, the messages on standard error, the ERR line on
// standard output, and fail, which abandons a file.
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
// Messages that record no finding: "NAME: TYPE: what" (type_message)
// or "NAME: what" (file_message) on standard error when
// --errors is set.
void type_message(struct file *file, std::uint32_t type, const char *what);
void file_message(struct file *file, const char *what);

// Records a problem in the file's findings and, when --errors is set,
// prints its message (problem_message, with what in place of the record's
// words when not null): the one call for a finding and its message, so
// that the -e line, the verdict and the JSON report tell the same thing.
void note_problem(struct file *file, const problem &p, const char *what = nullptr);

// The chunk type the ERR line shows; 0 prints as "HEAD".
std::uint32_t current_type(struct file *file, stop_code code);

// What fail prints: the message when --errors is set, then the ERR line
// unless --quiet was given twice.  Needs no live read_png.
void report_hint(struct file *file);
// With -e, the message of the file's hint, once; a bad CRC's hint has none.

void hint_bad_crc(struct file *file);
// A chunk had a bad CRC and --correct was not given: the hint to try it,
// for the verdict and the JSON report.

void report_stop(struct file *file, stop_code code, const char *what);

// Abandons the file: the message when --errors is set, the ERR line,
// FILE_ERROR and the findings, then code is kept in file->stopped and
// returned, so that a site reads `return fail(file, CODE_X, "...")` and
// every caller hands the code on up to the read callback, which gives it
// to libpng (decode/feed.h), and so to read_png.  Only the first failure
// of a file is recorded and reported: once the file is stopped, fail
// prints nothing and returns the code it was stopped with.
//
// What can fail: the re-reads of the byte layer (reread_byte and
// reread_4 record the failure and carry on, as a stream's error flag
// does; their callers look at file->stopped), the writes of the read
// callback, the chunk reader (read_chunk, process_chunk, calc_image_size),
// process_IDAT and IDAT_record_length, and in the zlib checks the driver
// (zlib_advance, zlib_run, zlib_pass), zlib_check and the text chunks'
// process_zTXt_iCCP and process_iTXt, which give the failure back as an
// unusable stream with file->stopped set.
[[nodiscard]] stop_code fail(struct file *file, stop_code code, const char *what);
[[nodiscard]] stop_code fail_invalid(struct file *file, const char *what);

// A broken invariant of the code reading a file (never anything a file can
// make false): the file fails with CODE_UNEXPECTED and UNEXPECTED_ERROR,
// the message "assertion failed: TEXT" goes to the run's error stream
// whatever --errors says, and the caller returns the code, so that a
// program or library calling the check goes on.  Where no code can be
// returned, invariant (base/support.h) ends the process.
[[nodiscard]] stop_code fail_invariant(struct file *file, const char *text);
