// File lists: the names of the files a run checks, read from a file given
// to --files-from= (standard input for "-"), one a line or, after --null,
// each ended by a NUL byte.
//
// A list is read a name at a time, as the run gets to it, so that a list of
// any length costs the memory of its longest name.  An empty name names no
// file and is passed over: a blank line, or two separators in a row.  The
// last name needs no separator after it.  Reading the list is all this
// does: what the names are to the run (inputs, files to check, reports of a
// list that fails) is the caller's.  Nothing here leaves through stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct file_list {
  const char *name;  // as given after --files-from=; "-" is standard input
  std::FILE *stream; // while the list is read; null before and after
  int delimiter;     // what ends a name: '\n', or '\0' after --null
  int error;         // errno of the failure, after list_read::cannot_open or cannot_read
  char *line;        // the name last read, from getdelim
  std::size_t room;  // bytes allocated at line
};

enum class list_read : std::uint8_t {
  name,        // *name is the next name
  end,         // the list has been read to its end and closed
  cannot_open, // the list could not be opened: nothing was read
  cannot_read, // reading failed; the list is closed
};

void file_list_init(struct file_list *list);
// An empty record, no list named: file_list_end is safe on it.

void file_list_start(struct file_list *list, const char *name, bool null_names);
// Names the list to be read by the next file_list_next, closing the one
// under way, if any; name must outlive the reading.  null_names: the names
// end with NUL bytes, not with newlines.

list_read file_list_next(struct file_list *list, const char **name);
// Opens the list at the first call after file_list_start, then reads its
// next name into *name, without its separator; the text stays valid until
// the next call.  After any result but list_read::name the list is closed
// (standard input is never closed) and the next call opens it again; the
// errno of a failure is in list->error.

void file_list_end(struct file_list *list);
// Closes the list under way and frees the line; the record is empty again.
