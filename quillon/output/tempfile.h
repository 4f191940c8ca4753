// Temporary files beside an output, and the steps that put one in place.
//
// Where the system allows it the temporary file has no name while it is
// written (an unnamed file made in the directory of the file it replaces):
// whatever ends the process, even SIGKILL, leaves nothing behind.  It gets
// its name only when it is complete and synced, just before the rename
// that puts it in place.  Where the directory cannot hold an unnamed file,
// the name is told to the run's temp_named hook (base/records.h), with
// signals held from before the file is made, so that no signal finds a
// file the program's handlers do not know of.  The room keeps no state of
// its own.
//
// The steps that change names run with the signals that end a run held
// (temp_hold): a handler runs after them, when every name is in one of
// the states it knows.  Faults (SIGSEGV and the like) are not held.
//
// Nothing here prints or leaves through stop; failures return with errno.
#pragma once

#include "base/records.h"

#include <csignal>
#include <sys/types.h>

struct temp_held {
  sigset_t old;
};
void temp_hold(struct temp_held *held);
void temp_release(const struct temp_held *held);
// Holds the signals that end a run (all but the faults) until release.

int temp_create(const char *target, mode_t mode, char **name, int *slot, int *unnamed, const struct run_hooks *hooks);
// Makes the temporary file beside target (a path; its directory is the
// part up to its last '/'), opened for reading and writing with the
// permissions mode.  The descriptor, or -1 with errno set.  *name (from
// malloc, for the caller to free) is the name it has or will have;
// *slot what the temp_named hook gave for it (-1: none); *unnamed is 1
// while the file has no name.

bool temp_link_in(int fd, char *name, int *slot, int *unnamed, const struct run_hooks *hooks);
// Gives an unnamed temporary file its name, told to the temp_named hook
// first (its slot in *slot); nothing for a named one.  Call with signals
// held.

void temp_replacing(const struct run_hooks *hooks, const char *temp_name, const void *outcome, unsigned long size);
// Tells the replacing hook; call with signals held, just before the rename.

void temp_forget(int slot, const struct run_hooks *hooks);
// The name needs no removal on a signal any more (renamed or removed):
// tells the temp_forgotten hook; nothing for slot -1.

bool temp_rename(const char *from, const char *to);
// Renames from over to and syncs the directory of to, so that the rename
// survives a power loss.  False, errno set, when the rename fails; a
// directory that cannot be synced is no failure.

void temp_sync_dir(const char *path);
// Syncs the directory of path (the part up to its last '/').
