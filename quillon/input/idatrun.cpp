/*
 * Presents the data of successive IDAT chunks as one stream, finding each chunk from the recorded
 * lengths instead of parsing headers. following picks the next list entry, idat_run_chunk turns it
 * into a position, and the span, read and skip calls enter a chunk whenever left reaches 0. The
 * look-ahead calls step a copy or only ask following, so the run stays put. Between calls the next
 * byte lies at data_at + (length - left).
 */
#include "input/idatrun.h"

#include "input/byteio.h"
#include "input/view.h"

#include <cstring>

void idat_run_start(struct idat_run *run, const struct view_cursor &at, const struct IDAT *idat) {
  *run = idat_run{};
  run->at = at;
  run->list = idat->idat_list_head;
  run->tail = idat->idat_list_tail;
  run->lead = idat->lead;
  run->data_at = cursor_tell(&at);
}

// The list stays null, so following ends the run after this stretch, and started is set so that
// the first read does not try to enter a chunk.
void idat_run_stretch(struct idat_run *run, const struct view_cursor &at, std::uint32_t count) {
  *run = idat_run{};
  run->at = at;
  run->started = true;
  run->data_at = cursor_tell(&at);
  run->length = run->left = count;
}

namespace {

// The chunk after the current one (the first before any is entered) as its
// block and index: false when the run has no more.  The one step through
// the IDAT list.
bool following(const struct idat_run *run, IDAT_list **list, unsigned int *index) {
  IDAT_list *l = run->list;
  if (l == nullptr) return false;
  unsigned int i = 0;
  if (run->started) {
    i = run->index + 1;
    if (i >= l->count) {
      // Blocks past the tail may still be linked, so the tail ends the run even where next is not
      // null.
      if (l == run->tail || l->next == nullptr) return false;
      l = l->next;
      i = 0;
    }
  }
  if (i >= l->count) return false;
  *list = l;
  *index = i;
  return true;
}

} // namespace

bool idat_run_chunk(struct idat_run *run) {
  IDAT_list *list;
  unsigned int index;
  // With no next chunk the run is left as it was. Otherwise the seek counts from data_at, however
  // much was read: data at 100 with length 50 put the next chunk's data at 162.
  if (!following(run, &list, &index)) return false;
  // Over what is left of the chunk, its CRC and the header of the next.
  if (run->started) cursor_seek(&run->at, run->data_at + run->length + 12);
  run->started = true;
  run->list = list;
  run->index = index;
  // The lead bytes of the chunk (every chunk is at least that long) are
  // passed over.
  run->data_at = cursor_tell(&run->at) + run->lead;
  if (run->lead != 0) cursor_seek(&run->at, run->data_at);
  // Each entry must be at least lead, or this unsigned difference wraps; an entry of 104 with lead
  // 4 leaves 100.
  run->length = run->left = list->lengths[index] - run->lead;
  return true;
}

std::size_t idat_run_span(struct idat_run *run, std::size_t size, const std::uint8_t **bytes) {
  if (!run->started && !idat_run_chunk(run)) return 0;
  while (run->left == 0)
    if (!idat_run_chunk(run)) return 0;
  if (size > run->left) size = run->left;
  const std::size_t n = cursor_span(&run->at, size, bytes);
  // left is above 0 here, so no bytes for a size above 0 means the input ended before the recorded
  // lengths did.
  if (n == 0) run->failed = true;
  run->left -= static_cast<std::uint32_t>(n);
  return n;
}

std::size_t idat_run_read(void *context, std::uint8_t *buf, std::size_t size) {
  struct idat_run *run = static_cast<struct idat_run *>(context);
  std::size_t done = 0;
  while (done < size) {
    const std::uint8_t *bytes;
    const std::size_t n = idat_run_span(run, size - done, &bytes);
    if (n == 0) break;
    std::memcpy(buf + done, bytes, n);
    done += n;
  }
  return done;
}

std::uint64_t idat_run_skip(struct idat_run *run, std::uint64_t count) {
  if (!run->started && !idat_run_chunk(run)) return 0;
  std::uint64_t done = 0;
  // With 10 bytes left, then a chunk of 20, a count of 15 takes 10 and 5 and leaves 15. Only
  // lengths are consulted, so an input that ends early is not noticed here.
  for (;;) {
    std::uint32_t n = run->left;
    if (count - done < n) n = static_cast<std::uint32_t>(count - done);
    run->left -= n;
    done += n;
    if (done == count || !idat_run_chunk(run)) break;
  }
  cursor_seek(&run->at, run->data_at + (run->length - run->left));
  return done;
}

bool idat_run_last(const struct idat_run *run) {
  IDAT_list *list;
  unsigned int index;
  return !following(run, &list, &index);
}

std::uint32_t idat_run_next_length(const struct idat_run *run) {
  IDAT_list *list;
  unsigned int index;
  return following(run, &list, &index) ? list->lengths[index] : 0;
}

std::uint64_t idat_run_after(const struct idat_run *run, std::uint64_t limit) {
  struct idat_run at = *run; // stepped by the lengths alone
  std::uint64_t total = 0;
  IDAT_list *list;
  unsigned int index;
  while (total < limit && following(&at, &list, &index)) {
    total += list->lengths[index] - at.lead;
    at.started = true;
    at.list = list;
    at.index = index;
  }
  // The last chunk added may overshoot: lengths 8, 8 and limit 10 give 16, returned as 10.
  return total < limit ? total : limit;
}

chunk_crc idat_run_crc(struct idat_run *run) {
  // A cursor of its own: the run's stays where it stands.
  struct view_cursor c = run->at;
  cursor_seek(&c, run->data_at);
  // The CRC covers the type as well as the data, so the register starts from the type. A chunk
  // must have been entered, with lead 0, as lead bytes would be missing from the sum.
  std::uint32_t crc = crc_init_4(png_IDAT);
  std::uint32_t left = run->length;
  chunk_crc result = chunk_crc::cut;
  while (left > 0) {
    const std::uint8_t *bytes;
    const std::size_t n = cursor_span(&c, left, &bytes);
    if (n == 0) break;
    crc = crc_many(crc, bytes, n);
    left -= static_cast<std::uint32_t>(n);
  }
  std::uint8_t stored[4];
  if (left == 0 && cursor_read(&c, stored, 4) == 4) {
    const std::uint32_t value = (std::uint32_t{stored[0]} << 24) | (std::uint32_t{stored[1]} << 16) |
                                (std::uint32_t{stored[2]} << 8) | stored[3];
    // The register is kept uncomplemented while the stored value is complemented.
    result = value == (crc ^ 0xFFFFFFFF) ? chunk_crc::match : chunk_crc::mismatch;
  }
  return result;
}

void idat_run_end_here(struct idat_run *run, std::uint32_t length) {
  IDAT_list *list = run->list;
  list->lengths[run->index] = run->lead + length;
  if (run->lead == 0) {
    // This trims the current block only; later blocks stay reachable until the tail is moved.
    list->count = run->index + 1;
    return;
  }
  // The chunks after it keep their lead bytes alone.
  struct idat_run at = *run;
  IDAT_list *l;
  unsigned int index;
  // following reads counts and links, not lengths, so cutting entries does not disturb the walk.
  while (following(&at, &l, &index)) {
    l->lengths[index] = run->lead;
    at.started = true;
    at.list = l;
    at.index = index;
  }
}
