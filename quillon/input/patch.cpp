/*
 * Maintains the edits that cursor_fill lays over the input: pieces, flips and the choices still to
 * be decided. The record is made by the first addition that needs it and freed by patch_end.
 * Changes that can alter the bytes seen refresh the file's cursor; a choice alters none until its
 * flips are added. Flips stay sorted by offset because view_first_flip searches them by halves.
 */
#include "input/patch.h"

#include "base/support.h"
#include "input/view.h"

#include <cstdlib>

namespace {

// The chunk reader's stretch may hold bytes read under the old edits:
// every change of them starts a fresh stretch at the same position.
void patch_refresh(struct file *file) { cursor_refresh(&file->cursor); }

} // namespace

std::uint64_t patch_tell(struct file *file) { return view_tell(file); }

int patch_init(struct file *file) {
  if (file->input.patch != nullptr) return 1;
  struct patch *p = static_cast<struct patch *>(std::malloc(sizeof(struct patch)));
  if (p == nullptr) return 0;
  clear(p, sizeof *p);
  p->choices = nullptr;
  p->choice_count = p->choice_room = 0;
  p->pieces = nullptr;
  p->piece_count = p->piece_room = 0;
  p->flips = nullptr;
  p->flip_count = p->flip_room = 0;
  // The cleared value 0 would be a real position, so this one is set apart.
  p->unrestored_at = PATCH_NOWHERE;
  p->tentative_from = 0;
  file->input.patch = p;
  patch_refresh(file);
  return 1;
}

void patch_end(struct file *file) {
  struct patch *p = file->input.patch;
  if (p == nullptr) return;
  // Detached before the refresh, so that reads from here on no longer find the record being freed.
  file->input.patch = nullptr;
  patch_refresh(file);
  std::free(p->choices);
  std::free(p->pieces);
  std::free(p->flips);
  clear(p, sizeof *p);
  std::free(p);
}

int patch_add_flip(struct file *file, const patch_flip &flip) {
  if (!patch_init(file)) return 0;
  struct patch *p = file->input.patch;
  if (p->flip_count == p->flip_room) {
    const std::size_t room = p->flip_room == 0 ? 8 : 2 * p->flip_room;
    void *more = std::realloc(p->flips, room * sizeof(patch_flip));
    // On failure the old array still belongs to the record, with its flips intact.
    if (more == nullptr) return 0;
    p->flips = static_cast<patch_flip *>(more);
    p->flip_room = room;
  }
  std::size_t i = p->flip_count;
  // Shifts later flips up: adding 20 to 10, 30 moves 30 and fills index 1. A flip at an equal
  // offset goes after the one already there.
  while (i > 0 && p->flips[i - 1].offset > flip.offset) {
    p->flips[i] = p->flips[i - 1];
    --i;
  }
  p->flips[i] = flip;
  ++p->flip_count;
  // A settled flip put in below the mark needs no change: what lies below is still settled, and
  // the flip pushed past it is just looked at again.
  if (flip.tentative && i < p->tentative_from) p->tentative_from = i;
  patch_refresh(file);
  return 1;
}

void patch_settle(struct file *file, int keep) {
  struct patch *p = file->input.patch;
  if (p == nullptr) return;
  // Only the flips from tentative_from on can be tentative: a settle after
  // each corrected chunk costs what that chunk added.
  std::size_t kept = p->tentative_from;
  bool changed = false;
  // Compacts in place: with the mark at 1 and flips settled, tentative, settled, keep 0 drops the
  // middle one, and count and mark become 2.
  for (std::size_t i = kept; i < p->flip_count; ++i) {
    if (p->flips[i].tentative && !keep) {
      changed = true;
      continue;
    }
    p->flips[kept] = p->flips[i];
    p->flips[kept].tentative = 0;
    ++kept;
  }
  p->flip_count = kept;
  p->tentative_from = kept;
  // Keeping flips changes their marks but no byte, so only a drop needs the refresh.
  if (changed) patch_refresh(file);
}

void patch_set_pieces(struct file *file, patch_piece *pieces, std::size_t count) {
  struct patch *p = file->input.patch;
  // The record frees its pieces with std::free, so the array passed in must come from malloc or
  // realloc, and be in position order for find_piece.
  std::free(p->pieces);
  p->pieces = pieces;
  p->piece_count = count;
  p->piece_room = count;
  patch_refresh(file);
}

void patch_remove_flip(struct file *file, std::uint64_t offset) {
  struct patch *p = file->input.patch;
  if (p == nullptr) return;
  for (std::size_t i = 0; i < p->flip_count; ++i) {
    if (p->flips[i].offset != offset) continue;
    for (std::size_t j = i + 1; j < p->flip_count; ++j) p->flips[j - 1] = p->flips[j];
    --p->flip_count;
    // The mark follows the entries that moved down: removing index 1 turns a mark of 3 into 2.
    if (p->tentative_from > i) --p->tentative_from;
    patch_refresh(file);
    return;
  }
}

int patch_add_choice(struct file *file, const patch_choice &choice) {
  if (!patch_init(file)) return 0;
  struct patch *p = file->input.patch;
  if (p->choice_count == p->choice_room) {
    const std::size_t room = p->choice_room == 0 ? 8 : 2 * p->choice_room;
    void *more = std::realloc(p->choices, room * sizeof(patch_choice));
    if (more == nullptr) return 0;
    p->choices = static_cast<patch_choice *>(more);
    p->choice_room = room;
  }
  p->choices[p->choice_count++] = choice;
  return 1;
}
