#include "input/idatrun.h"

#include "input/byteio.h"
#include "input/view.h"

#include <cstring>

void idat_run_start(struct idat_run *run, struct file *file, const struct IDAT *idat) {
  *run = idat_run{};
  run->file = file;
  run->list = idat->idat_list_head;
  run->tail = idat->idat_list_tail;
  run->data_at = view_tell(file);
}

void idat_run_stretch(struct idat_run *run, struct file *file, std::uint32_t count) {
  *run = idat_run{};
  run->file = file;
  run->started = true;
  run->data_at = view_tell(file);
  run->length = run->left = count;
}

bool idat_run_chunk(struct idat_run *run) {
  if (run->list == nullptr) return false;
  if (!run->started) {
    run->started = true;
    if (run->list->count == 0) return false;
  } else {
    if (++run->index >= run->list->count) {
      if (run->list == run->tail || run->list->next == nullptr) return false;
      run->list = run->list->next;
      run->index = 0;
      if (run->list->count == 0) return false;
    }
    // Over what is left of the chunk, its CRC and the header of the next.
    view_seek(run->file, run->data_at + run->length + 12);
  }
  run->data_at = view_tell(run->file);
  run->length = run->left = run->list->lengths[run->index];
  return true;
}

std::size_t idat_run_span(struct idat_run *run, std::size_t size, const std::uint8_t **bytes) {
  if (!run->started && !idat_run_chunk(run)) return 0;
  while (run->left == 0)
    if (!idat_run_chunk(run)) return 0;
  if (size > run->left) size = run->left;
  const std::size_t n = view_span(run->file, size, bytes);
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

chunk_crc idat_run_crc(struct idat_run *run) {
  struct file *file = run->file;
  const std::uint64_t here = view_tell(file);
  view_seek(file, run->data_at);
  std::uint32_t crc = crc_init_4(png_IDAT);
  std::uint32_t left = run->length;
  chunk_crc result = chunk_crc::cut;
  while (left > 0) {
    const std::uint8_t *bytes;
    const std::size_t n = view_span(file, left, &bytes);
    if (n == 0) break;
    crc = crc_many(crc, bytes, n);
    left -= static_cast<std::uint32_t>(n);
  }
  std::uint8_t stored[4];
  if (left == 0 && view_read(file, stored, 4) == 4) {
    const std::uint32_t value = (std::uint32_t{stored[0]} << 24) | (std::uint32_t{stored[1]} << 16) |
                                (std::uint32_t{stored[2]} << 8) | stored[3];
    result = value == (crc ^ 0xFFFFFFFF) ? chunk_crc::match : chunk_crc::mismatch;
  }
  view_seek(file, here);
  return result;
}
