// The harness: the run's global record, the file record with the opening
// and closing of its streams, and read_png, which drives libpng's
// sequential reader over one file: the one place where libpng's structures
// are made and destroyed and where its non-local exit lands (the libpng
// boundary: setjmp and its jump appear here and nowhere else).
//
// A failure of the file (report/diagnostics.h, fail) is returned up to the
// read callback, which hands it to libpng; libpng's error handler jumps
// back into read_png, which returns the code.  The setup and the tear-down
// are called outside read_png and report their failures by their results.
// The _end functions are safe on a record whose _init failed part of the
// way.
#pragma once

#include "base/records.h"
#include "stream/idat.h"

#include <cstddef>
#include <cstdio>
#include <png.h>

// Everything one file needs, in one_file's frame: the file record and the
// records its chunk layer sets up (file->chunk_storage, file->idat_storage).
struct control {
  struct file file;
  struct chunk chunk;
  struct IDAT idat;
};

void global_init(struct global *global);
int global_end(struct global *global);
// The run's record with the options at their defaults; global_end frees
// what it holds and returns the run's status bits.

int control_init(struct control *control, struct global *global, const char *file_name, const char *out_name,
                 struct findings *findings = nullptr, std::size_t mkdir_from = NO_MKDIR);
// Opens file_name and, when out_name is given, its output (outputs.h): 0,
// or the status bits of a failure, reported.  control_end is due either way.

int control_init_stream(struct control *control, struct global *global, const char *file_name,
                        const char *out_name, std::FILE *input, struct findings *findings = nullptr);
// The same over an input stream already open (the file name is then only
// shown); the stream is closed at close-down.

int control_init_memory(struct control *control, struct global *global, const char *file_name, const char *out_name,
                        const void *data, std::uint64_t size, struct findings *findings);
// The same over size bytes at data, copied first (file_name is only
// shown): 0, or FILE_ERROR when memory for the copy cannot be had.

int control_end(struct control *control);
// Closes the file down (file_end) and returns its status bits.

int file_init(struct file *file, struct global *global, const char *file_name, const char *out_name,
              struct chunk *chunk_storage, struct IDAT *idat_storage, struct findings *findings = nullptr,
              std::size_t mkdir_from = NO_MKDIR);
int file_init_stream(struct file *file, struct global *global, const char *file_name, const char *out_name,
                     struct chunk *chunk_storage, struct IDAT *idat_storage, struct findings *findings,
                     std::size_t mkdir_from, std::FILE *input);
int file_end(struct file *file);
// file_init and file_init_stream set up the file record alone; the chunk
// layer sets its chunk and IDAT records up in chunk_storage and
// idat_storage when it meets them (stream/idat.h).  file_end releases
// them, puts the output in place or removes it, adds the status bits to the run's and
// returns them.

stop_code read_png(struct control *control);
// Reads the whole file through libpng: stop_code::none when it was read to
// its end, else the code the file failed with (the file was abandoned), or
// CODE_LIBPNG when libpng's read structure could not be made.  libpng's
// jump lands here, in the frame that set it, and read_png returns whichever
// way the read ends.

struct control *get_control(png_const_structrp png_ptr);
// The control block that a libpng read structure belongs to.
