/*
 * Reads a list lazily through one getdelim buffer that is reused from name to name. Starting a
 * list only records its name, the first read opens the stream, and both the end and a failure
 * close it. The record must be initialised before the first start, which inspects the stream
 * pointer.
 */
#include "run/lists.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace {

void list_close(struct file_list *list) {
  if (list->stream != nullptr && list->stream != stdin) std::fclose(list->stream);
  list->stream = nullptr;
}

} // namespace

void file_list_init(struct file_list *list) {
  list->name = nullptr;
  list->stream = nullptr;
  list->delimiter = '\n';
  list->error = 0;
  list->line = nullptr;
  list->room = 0;
}

void file_list_start(struct file_list *list, const char *name, bool null_names) {
  list_close(list);
  list->name = name;
  list->delimiter = null_names ? '\0' : '\n';
  list->error = 0;
}

list_read file_list_next(struct file_list *list, const char **name) {
  if (list->stream == nullptr) {
    list->stream = std::strcmp(list->name, "-") == 0 ? stdin : std::fopen(list->name, "r");
    if (list->stream == nullptr) {
      list->error = errno;
      return list_read::cannot_open;
    }
  }
  for (;;) {
    errno = 0;
    ssize_t n = getdelim(&list->line, &list->room, list->delimiter, list->stream);
    if (n < 0) {
      // Both facts are taken before list_close, which clears the stream and whose fclose may
      // change errno.
      const bool failed = std::ferror(list->stream) != 0;
      list->error = errno;
      list_close(list);
      return failed ? list_read::cannot_read : list_read::end;
    }
    // "a.png\n" arrives with n = 6 and leaves with 5; a lone separator drops to 0 and is skipped.
    if (n > 0 && list->line[n - 1] == list->delimiter) list->line[--n] = '\0';
    if (n == 0) continue;
    *name = list->line;
    return list_read::name;
  }
}

void file_list_end(struct file_list *list) {
  list_close(list);
  std::free(list->line);
  file_list_init(list);
}
