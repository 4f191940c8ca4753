// The harness: the run's global record, the file record with the opening
// and closing of its streams, and read_png, which drives libpng's
// sequential reader over one file: the one place where libpng's structures
// are made and destroyed and where its non-local exit lands.
#pragma once

#include "base/records.h"

#include <cstddef>
#include <cstdio>
#include <png.h>

void global_init(struct global *global);
int global_end(struct global *global);

int control_init(struct control *control, struct global *global, const char *file_name, const char *out_name,
                 struct findings *findings = nullptr, std::size_t mkdir_from = NO_MKDIR);
// The same over an input stream already open (the file name is then only
// shown); the stream is closed at close-down.
int control_init_stream(struct control *control, struct global *global, const char *file_name,
                        const char *out_name, std::FILE *input);
int control_end(struct control *control);
int file_init(struct file *file, struct global *global, const char *file_name, const char *out_name,
              struct control *alloc_ptr, void (*alloc)(struct file *, int), struct findings *findings = nullptr,
              std::size_t mkdir_from = NO_MKDIR);
int file_init_stream(struct file *file, struct global *global, const char *file_name, const char *out_name,
                     struct control *alloc_ptr, void (*alloc)(struct file *, int), struct findings *findings,
                     std::size_t mkdir_from, std::FILE *input);
int file_end(struct file *file);
// Reads the whole file through libpng: stop_code::none when it was read to
// its end, else the code stop was given (the file was abandoned).
stop_code read_png(struct control *control);

// The control block that a libpng read structure belongs to.
struct control *get_control(png_const_structrp png_ptr);
