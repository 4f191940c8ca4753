#include "run/progress.h"

#include "base/names.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct progress_state {
  bool enabled;
  bool drawn;
  unsigned long total;
};

progress_state progress = {false, false, 0};

// Carriage return, then erase to the end of the line.
constexpr char erase_line[] = "\r\033[K";

unsigned int terminal_width() {
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

} // namespace

void progress_start(unsigned long total_files) {
  progress.enabled = total_files > 1 && isatty(STDERR_FILENO) != 0;
  progress.drawn = false;
  progress.total = total_files;
}

void progress_show(const struct tally *tally, const char *current) {
  if (!progress.enabled) return;
  std::string line = "quillon: " + std::to_string(tally->files) + " of " + std::to_string(progress.total) +
                     " files, " + std::to_string(tally->words[VERDICT_REPAIRED] + tally->words[VERDICT_REPAIRED_IN_PLACE]) +
                     " repaired, ";
  if (tally->words[VERDICT_REPAIRABLE] != 0)
    line += std::to_string(tally->words[VERDICT_REPAIRABLE]) + " repairable, ";
  line += std::to_string(tally->words[VERDICT_UNREADABLE]) + " unreadable";
  if (current != nullptr) {
    // The end of a name tells most; bytes that would move the cursor are
    // escaped as on every other line that names the file.
    std::string name = escaped_name(current);
    // One column is kept free so that the terminal never wraps the line.
    const std::size_t width = terminal_width() - 1;
    const std::size_t room = line.size() + 2 < width ? width - line.size() - 2 : 0;
    if (name.size() > room) {
      std::size_t from = room > 3 ? name.size() - (room - 3) : name.size();
      // Never start inside a UTF-8 sequence or an escape: an escape is a
      // backslash and three octal digits, and a backslash of the name is
      // always escaped, so one starts in the three bytes before from.
      for (std::size_t back = 1; back <= 3 && back <= from; ++back)
        if (name[from - back] == '\\') {
          from += 4 - back;
          break;
        }
      while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
      name = room > 3 ? "..." + name.substr(from) : "";
    }
    if (!name.empty()) line += ": " + name;
  }
  if (line.size() > terminal_width() - 1) line.resize(terminal_width() - 1);
  std::fputs(erase_line, stderr);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  progress.drawn = true;
}

void progress_hide() {
  if (!progress.drawn) return;
  std::fputs(erase_line, stderr);
  std::fflush(stderr);
  progress.drawn = false;
}

void progress_end() {
  progress_hide();
  progress.enabled = false;
}
