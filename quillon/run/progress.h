// The progress line: one status line on standard error, redrawn in place
// while a run of several files goes on, when standard error is a terminal.
// Anything else written to standard error first takes the line away
// (progress_hide), so it never mixes with messages.
#pragma once

#include "base/records.h"

// Decides whether the line is shown: only for more than one file and when
// standard error is a terminal.
void progress_start(unsigned long total_files);
// Draws the line: files done of the total, repaired and unreadable so far,
// and the name of the file being checked, cut to fit the terminal.
void progress_show(const struct tally *tally, const char *current);
// Erases the line if it is drawn; it stays away until the next show.
void progress_hide();
// Erases the line for good.
void progress_end();
