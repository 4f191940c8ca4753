// The chunks of an animation: acTL (the frame count), fcTL (one frame's
// region, timing and operations) and fdAT (a sequence number, then part of
// the frame's zlib stream).  Their structure is checked as they are read:
// the sequence numbers over fcTL and fdAT, acTL's place and count, each
// frame's region and operations.  The fdAT chunks of one frame are
// gathered as one run over the IDAT list, like the image data, and checked
// as one zlib stream at the run's last chunk: its window and check bits
// repaired, bytes after its end cut, and its inflated rows matched with the
// frame's size and filter types by the program's own decoder.  A fault is
// a problem of the file, never a reason to abandon it: the still image
// stays readable whatever the frames hold.
#pragma once

#include "base/records.h"

#include <cstdint>

// Where the frame read after the image data stands (file->animation.frame_state).
enum frame_state_kind : std::uint8_t {
  FRAME_NONE,    // no fcTL since the last frame's data
  FRAME_PENDING, // an fcTL whose frame can be checked, no fdAT yet
  FRAME_UNCHECKED, // an fcTL whose fields do not give a frame to check
  FRAME_RUN,     // its fdAT chunks are being gathered
  FRAME_DATA_UNCHECKED, // the fdAT chunks of a frame that cannot be checked
};

// No animation read yet: the file's animation part set up.
void frames_init(struct file *file);

// Every acTL, fcTL, fdAT and IEND kept, before the header read ahead is
// taken: file->input.type, length and data_pos are the chunk's.  Never stops.
void frames_note(struct file *file, std::uint32_t type);

// An acTL, fcTL or fdAT chunk the strip level removes, as for frames_note:
// the first acTL before the image data is noted, with the frames it
// declares, as the animation removed.  Never stops.
void frames_removed(struct file *file, std::uint32_t type);

// Whether the fdAT chunk read (as for frames_note) begins a frame's run.
bool frames_run_starts(struct file *file);

// One fdAT chunk of the run, after the header read ahead was taken: 0 when
// more of the frame follow, 1 when the frame was checked and the run is
// ready for delivery; 0 with file->stopped set when the file failed.
int process_fdAT(struct file *file);

// A chunk of the run was removed: the run ends with the chunks before it,
// checked and delivered as process_fdAT does; fails as it does.
int frames_close_run(struct file *file);
