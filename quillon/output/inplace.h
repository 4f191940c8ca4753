// Repair in place (--in-place[=SUFFIX]): the output of a file is written
// to a temporary file beside the file itself, as every regular output is
// (outputs.h, tempfile.h), and renamed over the file when the file was
// read to its end (or salvaged) and the bytes written differ from those it
// holds.  A file reached through a symbolic link is replaced where the link
// points; the link stays.
//
// A file in which a chunk with a bad CRC was kept over data that nothing
// proves is replaced only when a SUFFIX keeps the original: the mismatch
// is what --correct needs to restore the data.
//
// With a SUFFIX the original is kept as TARGET+SUFFIX before the rename,
// as a hard link (or, where the filesystem has none, as a synced copy), so
// that at every moment TARGET holds the original or the whole replacement
// and the original has a name.  A run that ended between the two steps
// leaves TARGET+SUFFIX with the bytes of TARGET; the next run takes it as
// the original kept and finishes.  Any other file of that name refuses the
// replacement.  The replacement keeps the original's permissions, owner
// where the system allows it, and extended attributes and ACLs; its
// modification time is that of the repair.
//
// A failure is reported where it happens (a message on standard error,
// the verdict's reason, WRITE_ERROR) and returned; nothing here leaves
// through stop.
#pragma once

#include "base/records.h"

bool in_place_refused(struct file *file, const char *name, const char *target);
// Whether the file named name (a regular file, target being where its
// links end) cannot be replaced in place: it is another user's in a
// directory with the sticky bit, where the rename would be refused.  True
// with the refusal reported and WRITE_ERROR set in the file.

void in_place_not_regular(struct file *file, const char *name);
// Reports that name is no regular file and is not replaced, WRITE_ERROR
// set in the file.

void in_place_failed(struct file *file, const char *name, const char *where, int err);
// Reports that the output of name could not be opened, with where (what
// could not be done, or null) and the system's text for err; the reason
// for the verdict.  The caller sets WRITE_ERROR.

void in_place_keep_owner(int fd, const char *target);
// Gives the temporary output at fd the owner and group of target, as far
// as the system allows; permissions are set afterwards by the caller,
// since a change of owner may clear the set-user-ID bits.

void in_place_keep_attributes(int fd, const char *target);
// Gives the temporary output at fd the extended attributes and ACLs of
// target, as far as the filesystem and the user's rights allow; after the
// permissions, which an ACL refines.

bool in_place_replace(struct file *file, int fd, int *status);
// At the end of a file read to its end: the temporary output, open at fd
// and synced, replaces file->output.rename_to when their bytes differ and nothing
// unproven forbids it, the original kept first when a SUFFIX asks for it.  True when the temporary file was
// renamed (and so must not be removed); false when it is to be removed,
// because the bytes are the same or a step failed (reported, WRITE_ERROR
// added to *status, every name left as it was).  The file's findings,
// when it has them, record the replacement, or that no output was put in
// place when the bytes are the same.
