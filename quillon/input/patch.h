// The corrections of the input: edits laid over the view (input/view.h),
// by position.  A map of pieces (stretches copied from the bytes as read
// and single bytes put in) gives a changed line-end layout, and a list of
// flipped bits the bits corrected.  Positions in the corrected input are
// what every saved position refers to, so positions saved before an edit
// stay valid as long as the edit keeps the positions of the bytes already
// read: flipped bits always do; a changed line-end layout is set up once,
// before the first position is saved.  A file without any correction has
// no patch record and reads the view as read.  The records themselves
// (patch, patch_piece, patch_flip) are with the view's in base/records.h,
// since the view composes them.
#pragma once

#include "base/records.h"

#include <cstdint>

// Sets up the patch record; 0 when memory cannot be had (nothing changes
// then).  Never stops.
int patch_init(struct file *file);
// Drops the record: the input as read again.  Never stops.
void patch_end(struct file *file);

// The position of the input.  Never stops.
std::uint64_t patch_tell(struct file *file);

// Adds a flipped bit; 0 when memory runs out.  Never stops.
int patch_add_flip(struct file *file, const patch_flip &flip);
// Drops (keep 0) or keeps (keep 1) the tentative flips.  Never stops.
void patch_settle(struct file *file, int keep);
// Removes the flip at offset, settled or not.  Never stops.
void patch_remove_flip(struct file *file, std::uint64_t offset);
// Adds a way to undo an IDAT chunk's damage, for the end of the run to
// choose from; 0 when memory runs out.  Never stops.
int patch_add_choice(struct file *file, const patch_choice &choice);
// Replaces the map by the given pieces, which the record takes over (it
// must exist).  Never stops.
void patch_set_pieces(struct file *file, patch_piece *pieces, std::size_t count);
