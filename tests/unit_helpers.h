// Helpers of the unit tests: what a formatter writes, what a function
// writes to the standard streams, and a global and file record to call the
// lower layers with.
#pragma once

#include "testutil.h"

#include "base/records.h"
#include "decode/harness.h"
#include "input/view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace unit {

using testutil::bytes;

// A text as emit_string writes it (a reference written from its rules).
inline std::string field(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x21 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) {
      out += '_';
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%.3o", unsigned{c});
      out += buf;
    }
  }
  return out;
}

inline std::string errno_field(int e) { return field(std::strerror(e)); }

// Everything written to the given descriptors (1, 2 or both) while fn runs.
// With both, standard output is unbuffered meanwhile so that the order of
// the lines in the capture is the order in which they were written.
template <class F> std::string capture(std::initializer_list<int> fds, F &&fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE *tmp = std::tmpfile();
  if (tmp == nullptr) std::abort();
  std::vector<int> saved;
  bool has_stdout = false;
  for (int fd : fds) {
    saved.push_back(dup(fd));
    dup2(fileno(tmp), fd);
    if (fd == 1) has_stdout = true;
  }
  if (has_stdout) std::setvbuf(stdout, nullptr, _IONBF, 0);
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  if (has_stdout) std::setvbuf(stdout, nullptr, isatty(1) ? _IOLBF : _IOFBF, BUFSIZ);
  std::size_t i = 0;
  for (int fd : fds) {
    dup2(saved[i], fd);
    close(saved[i]);
    ++i;
  }
  std::string text;
  std::rewind(tmp);
  int c;
  while ((c = std::getc(tmp)) != EOF) text += static_cast<char>(c);
  std::fclose(tmp);
  return text;
}

// What a function writes to a stream.
template <class F> std::string to_string(F &&fn) {
  std::FILE *f = std::tmpfile();
  if (f == nullptr) std::abort();
  fn(f);
  std::string text;
  std::rewind(f);
  int c;
  while ((c = std::getc(f)) != EOF) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

// A global record set up by global_init, and a zeroed file record that
// belongs to it.
struct records {
  struct global global;
  struct file file;
  records() {
    global_init(&global);
    std::memset(&file, 0, sizeof file);
    file.global = &global;
    file.file_name = "x.png";
    file.chunk = nullptr;
    file.idat = nullptr;
    file.input.file = nullptr;
    file.output.out = nullptr;
    view_clear(&file.view);
    file.cursor = file_cursor_at(&file, 0);
  }
  ~records() {
    if (file.input.file != nullptr) std::fclose(file.input.file);
    if (file.output.out != nullptr) std::fclose(file.output.out);
    if (viewed) view_free(&file.view);
    global_end(&global);
  }
  records(const records &) = delete;
  records &operator=(const records &) = delete;

  // Makes the input a temporary stream holding data, at its start.
  void input(const bytes &data) {
    file.input.file = std::tmpfile();
    if (file.input.file == nullptr) std::abort();
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), file.input.file);
    std::rewind(file.input.file);
    view_open(&file.view, fileno(file.input.file)); // the input is read through its view
    viewed = true;
  }
  bool viewed = false; // the view is the helper's to free
};

} // namespace unit
