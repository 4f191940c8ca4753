#include "input/byteio.h"

int read_byte_slow(struct file *file) {
  if (view_fill(file) != 0) {
    ++file->read_count;
    return *file->view.cur++;
  }
  file->read_errno = file->view.end_errno;
  if (file->view.end_errno != 0) errno = file->view.end_errno;
  file->status_code |= TRUNCATED;
  return -1;
}

int read_4(struct file *file, std::uint32_t *value) {
  std::uint32_t result = 0;
  int count = 0;
  while (count < 4) {
    const int ch = read_byte(file);
    if (ch == -1) return count;
    result = (result << 8) | static_cast<std::uint32_t>(ch);
    ++count;
  }
  *value = result;
  return count;
}

std::uint32_t crc_many(std::uint32_t crc, const std::uint8_t *bytes, std::size_t n) {
  // zlib's crc32 takes and gives the complemented register.
  return static_cast<std::uint32_t>(crc32_z(crc ^ 0xFFFFFFFFUL, bytes, n)) ^ 0xFFFFFFFFU;
}

int crc_read_many(struct file *file, std::uint32_t length) {
  // The stretches of the view without an edit are taken in place.
  std::uint32_t crc = file->crc;
  while (length > 0) {
    const std::uint8_t *bytes;
    const std::size_t got = view_span(file, length, &bytes);
    if (got == 0) {
      (void)read_byte_slow(file); // the end: TRUNCATED and its reason
      return 0;
    }
    file->read_count += static_cast<std::uint32_t>(got);
    crc = crc_many(crc, bytes, got);
    length -= static_cast<std::uint32_t>(got);
  }
  file->crc = crc;
  return 1;
}

std::uint32_t reread_4(struct file *file) {
  std::uint32_t result = 0;
  for (int i = 0; i < 4; ++i) result = (result << 8) | static_cast<std::uint32_t>(reread_byte(file));
  return result;
}

void getpos(struct file *file) { file_getpos(file, &file->data_pos); }

void setpos(struct chunk *chunk) {
  // The chunk's 8 header bytes lie before its data.
  chunk->file->read_count = 8;
  file_setpos(chunk->file, &chunk->chunk_data_pos);
}
