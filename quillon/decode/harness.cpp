#include "decode/harness.h"

#include "zlib/inflate.h"

#include "input/byteio.h"
#include "report/diagnostics.h"
#include "decode/feed.h"
#include "report/findings.h"
#include "stream/frames.h"
#include "stream/idat.h"
#include "output/outputs.h"
#include "input/patch.h"
#include "base/support.h"
#include "report/verdict.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --salvage: images of more pixels than 16384 by 16384 are not salvaged
// unless --salvage-limit= raises the limit.
constexpr std::uint64_t SALVAGE_LIMIT_DEFAULT = std::uint64_t{1} << 28;
// The memory the rows of an image and one chunk's data may take unless
// --memory-limit= changes it: 1 GiB, four rows of 256 MiB.
constexpr std::uint64_t MEMORY_LIMIT_DEFAULT = std::uint64_t{1} << 30;

void warning_handler(png_structp png_ptr, png_const_charp message) {
  struct file *file = &get_control(png_ptr)->file;
  if (file->global->options.warnings) emit_error(file, CODE_WARNING, message);
}

// libpng's own errors, and the failures the read callback hands it (the
// file already stopped, so fail reports nothing again): the jump back to
// read_png, the one way out of libpng's reader.
[[noreturn]] void error_handler(png_structp png_ptr, png_const_charp message) {
  (void)fail(&get_control(png_ptr)->file, CODE_LIBPNG, message);
  png_longjmp(png_ptr, 1);
}

} // namespace

void global_init(struct global *global) {
  clear(global, sizeof *global);
  global->options.errors = 0;
  global->options.warnings = 0;
  global->options.quiet = 0;
  global->options.verbose = 0;
  global->options.idat_max = 0;
  global->options.optimize_zlib = 0;
  global->options.skip = SKIP_NONE;
  global->options.verdict = 0;
  global->options.json = 0;
  global->options.correct = 0;
  global->options.salvage = 0;
  global->options.salvage_limit = SALVAGE_LIMIT_DEFAULT;
  global->options.salvage_limit_set = 0;
  global->options.memory_limit = MEMORY_LIMIT_DEFAULT;
  global->options.drop_animation = 0;
  global->options.in_place = 0;
  global->options.in_place_suffix = nullptr;
  global->options.reference = 0;
  global->out = stdout;
  global->err = stderr;
  global->status_code = 0;
  tally_init(&global->tally);
  global->verdicts = 0;
  global->idat_spare = nullptr;
  view_spare_init(&global->view_spare);
  global->inputs = nullptr;
  global->input_count = 0;
  global->input_room = 0;
  global->stdout_failed = 0;
  global->lines_to_stderr = 0;
  global->stdout_taken = 0;
  global->predicted_passes = 0;
  global->decoder = nullptr;
  global->sink = {nullptr, nullptr};
  run_hooks_init(&global->hooks);
  global->new_file_mode = -1;
}

int global_end(struct global *global) {
  IDAT_list_free(global->idat_spare);
  inflate_state_free(global->decoder);
  view_spare_end(&global->view_spare);
  std::free(global->inputs);
  const int status = global->status_code;
  clear(global, sizeof *global);
  return status;
}

struct control *get_control(png_const_structrp png_ptr) {
  return static_cast<struct control *>(png_get_error_ptr(png_ptr));
}

int file_init(struct file *file, struct global *global, const char *file_name, const char *out_name,
              struct chunk *chunk_storage, struct IDAT *idat_storage, struct findings *findings,
              std::size_t mkdir_from) {
  return file_init_stream(file, global, file_name, out_name, chunk_storage, idat_storage, findings, mkdir_from, nullptr);
}

namespace {

// Every field of a file record before its input is opened.
void file_fields(struct file *file, struct global *global, const char *file_name, const char *out_name,
                 struct chunk *chunk_storage, struct IDAT *idat_storage, struct findings *findings,
                 std::size_t mkdir_from) {
  clear(file, sizeof *file);
  file->global = global;
  file->file_name = file_name;
  file_output_init(&file->output, out_name, mkdir_from);
  file->status_code = 0;
  file->read_errno = 0;
  file->write_errno = 0;
  file_input_init(&file->input);
  file->stopped = stop_code::none;
  file->read_to_end = 0;
  file->stop_message[0] = '\0';
  file_salvage_init(&file->salvage);
  frames_init(file);
  file->state = STATE_SIGNATURE;
  file->chunk = nullptr;
  file->idat = nullptr;
  file->chunk_storage = chunk_storage;
  file->idat_storage = idat_storage;
  file->findings = findings;
  if (findings != nullptr) findings_init(findings, out_name != nullptr);
  view_clear(&file->view);
  file->cursor = file_cursor_at(file, 0);
  file->idat_pass.valid = false;
}

// The output of a file whose input is open: 0, or the bits of a failure.
int file_open_output(struct file *file, struct global *global, const char *out_name) {
  global->lines_to_stderr = 0;
  if (out_name != nullptr) {
    // In place the output is the input by design: outputs.h replaces it.
    // A sink replaces no file.
    const bool named = global->sink.write == nullptr;
    if (named && !global->options.in_place && output_refused(file, out_name, out_name)) return WRITE_ERROR;
    if (named && !make_out_dirs(file)) return WRITE_ERROR;
    const int rc = output_open(file, out_name);
    if (rc != 0) return rc;
    // The image goes to standard output: the file's lines go to standard
    // error, so that it carries nothing else.
    global->lines_to_stderr = file->output.to_stdout;
    if (file->output.to_stdout) outputs_to_stdout(global);
  }
  // What errno holds now says nothing about this file; the byte layer
  // records it in the ERR line.
  errno = 0;
  return 0;
}


} // namespace

int file_init_stream(struct file *file, struct global *global, const char *file_name, const char *out_name,
                     struct chunk *chunk_storage, struct IDAT *idat_storage, struct findings *findings,
                     std::size_t mkdir_from, std::FILE *input) {
  file_fields(file, global, file_name, out_name, chunk_storage, idat_storage, findings, mkdir_from);
  invariant(file_name != nullptr, "file_name != NULL");

  file->input.file = input != nullptr ? input : std::fopen(file_name, "rb");
  // A directory opens, and its first read fails as if the file were empty:
  // it is refused here as an open that failed, not taken for a cut file.
  struct stat in_st;
  if (input == nullptr && file->input.file != nullptr && fstat(fileno(file->input.file), &in_st) == 0 && S_ISDIR(in_st.st_mode)) {
    (void)std::fclose(file->input.file);
    file->input.file = nullptr;
    errno = EISDIR;
  }
  if (file->input.file == nullptr) {
    file->read_errno = errno;
    file->status_code |= FILE_ERROR;
    report_perror(file, file_name);
    findings_file_reason(file, "cannot open the file", file->read_errno);
    return FILE_ERROR;
  }
  // The whole input is read at the first read, once; every later read is
  // of the view.
  view_open(&file->view, fileno(file->input.file), &global->view_spare);

  return file_open_output(file, global, out_name);
}

int file_end(struct file *file) {
  if (file->idat != nullptr) IDAT_end(file);
  if (file->chunk != nullptr) chunk_end(&file->chunk);

  int status = file->status_code;

  patch_end(file); // the file's own input back, if it was patched
  // The output is put in place while the input is still open: it must not
  // replace the input.  A device or pipe is written as the file is read; a
  // temporary file or a spool only when it was read to its end.
  const bool opened = file->output.out != nullptr || file->output.temp_name != nullptr;
  const bool as_read = file->output.temp_name == nullptr && !file->output.spooled;
  output_finish(file, &status);
  // In place, the output is written only when it replaced the file.
  const bool placed = !file->global->options.in_place || (file->findings != nullptr && file->findings->in_place);
  if (opened && placed && (status & WRITE_ERROR) == 0 && (file->read_to_end || as_read))
    findings_output(file->findings, file->output.out_name);

  if (file->input.file != nullptr) {
    (void)std::fclose(file->input.file);
    file->input.file = nullptr;
  }
  view_free(&file->view);

  if (file->findings != nullptr) file->findings->status = status;

  file->global->status_code |= status;
  clear(file, sizeof *file);
  return status;
}

int control_init(struct control *control, struct global *global, const char *file_name, const char *out_name,
                 struct findings *findings, std::size_t mkdir_from) {
  return file_init(&control->file, global, file_name, out_name, &control->chunk, &control->idat, findings, mkdir_from);
}

int control_init_stream(struct control *control, struct global *global, const char *file_name,
                        const char *out_name, std::FILE *input, struct findings *findings) {
  return file_init_stream(&control->file, global, file_name, out_name, &control->chunk, &control->idat, findings, NO_MKDIR, input);
}

int control_init_memory(struct control *control, struct global *global, const char *file_name, const char *out_name,
                        const void *data, std::uint64_t size, struct findings *findings) {
  struct file *file = &control->file;
  file_fields(file, global, file_name, out_name, &control->chunk, &control->idat, findings, NO_MKDIR);
  invariant(file_name != nullptr, "file_name != NULL");
  if (!view_open_memory(&file->view, data, size)) {
    file->read_errno = errno;
    file->status_code |= FILE_ERROR;
    report_perror(file, file_name);
    findings_file_reason(file, "cannot open the file", file->read_errno);
    return FILE_ERROR;
  }
  return file_open_output(file, global, out_name);
}

int control_end(struct control *control) { return file_end(&control->file); }

stop_code read_png(struct control *control) {
  struct file *file = &control->file;
  png_structp png_ptr =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, control, error_handler, warning_handler);
  if (png_ptr == nullptr) {
    log_error(file, CODE_LIBPNG, "OOM allocating png_struct");
    findings_file_reason(file, "OOM allocating png_struct", 0);
    file->status_code |= UNEXPECTED_ERROR;
    return CODE_LIBPNG;
  }

  // The chunk reader has checked every CRC of the input, and the zlib
  // passes every stream to its end and its Adler-32 check: libpng need not
  // check either again.  (The CRCs the read callback hands it are those of
  // the stream as delivered, computed only where it is written or traced.)
  png_set_crc_action(png_ptr, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_option(png_ptr, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  // The chunk reader has already held the image's rows against the memory
  // limit: libpng's default of a million pixels each way would refuse
  // valid images that fit it.  The chunks libpng keeps in memory (text,
  // profiles, palettes of suggestions) may be as large as the limit; a
  // larger one, and any past libpng's count of 1000 kept ancillary chunks,
  // is only not kept, with a warning, and the file is read all the same.
  png_set_user_limits(png_ptr, PNG_MAX_LENGTH, PNG_MAX_LENGTH);
  {
    const std::uint64_t limit = file->global->options.memory_limit;
    png_set_chunk_malloc_max(png_ptr, static_cast<png_alloc_size_t>(limit < PNG_MAX_LENGTH ? limit : PNG_MAX_LENGTH));
  }

  // Changed after setjmp and needed after a jump back to it.
  png_infop volatile info_ptr = nullptr;
  png_bytep volatile row_buffer = nullptr;
  png_bytep volatile display_buffer = nullptr;

  // libpng's error handler jumps back here; the code is the file's.
  if (setjmp(png_jmpbuf(png_ptr)) == 0) {
    png_set_read_fn(png_ptr, &control->file, read_callback);

    info_ptr = png_create_info_struct(png_ptr);
    if (info_ptr == nullptr) png_error(png_ptr, "OOM allocating info structure");

    if (file->global->options.verbose > 0) std::fputs(" INFO\n", file->global->err);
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

    if (file->global->options.verbose > 0) std::fputs(" END\n", file->global->err);
    png_read_end(png_ptr, info_ptr);
  }

  png_infop info = info_ptr;
  png_destroy_read_struct(&png_ptr, &info, nullptr);
  std::free(row_buffer);
  std::free(display_buffer);
  return file->stopped;
}
