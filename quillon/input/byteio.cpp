#include "input/byteio.h"

int read_byte_slow(struct file *file, int ch) {
  for (;;) {
    if (ch >= 0 && ch <= 0xFF) {
      ++file->read_count;
      return ch;
    }
    if (ch != EOF) {
      // getc gave something that is neither a byte nor end of file.
      file->status_code |= UNEXPECTED_ERROR;
      file->read_errno = ERANGE;
      emit_error(file, CODE_UNEXPECTED, "file read");
      break;
    }
    if (errno == EINTR) {
      // Interrupted by a signal: the stream's error indicator must not be
      // left to make a later end of file look like an error.
      errno = 0;
      std::clearerr(file->file);
      ch = getc_unlocked(file->file);
      continue;
    }
    if (std::ferror(file->file))
      file->read_errno = errno;
    else if (std::feof(file->file))
      file->read_errno = 0;
    else
      file->read_errno = EDOM; // end of file without a reason
    break;
  }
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
  // Runs of the data read in blocks; a short read ends in read_byte_slow,
  // which tells the end of the file from an error (and retries after an
  // interrupt).
  std::uint8_t block[8192];
  std::uint32_t crc = file->crc;
  while (length > 0) {
    const std::size_t want = length < sizeof block ? length : sizeof block;
    const std::size_t got = std::fread(block, 1, want, file->file);
    file->read_count += static_cast<std::uint32_t>(got);
    crc = crc_many(crc, block, got);
    length -= static_cast<std::uint32_t>(got);
    if (got < want) {
      const int ch = read_byte_slow(file, EOF);
      if (ch == -1) return 0;
      crc = crc_one_byte(crc, ch);
      --length;
    }
  }
  file->crc = crc;
  return 1;
}

std::uint32_t reread_4(struct file *file) {
  std::uint32_t result = 0;
  for (int i = 0; i < 4; ++i) result = (result << 8) | static_cast<std::uint32_t>(reread_byte(file));
  return result;
}

void skip_12(struct file *file) {
  if (std::fseek(file->file, 12, SEEK_CUR) != 0) {
    if (errno != 0) file->read_errno = errno;
    stop(file, CODE_UNEXPECTED, "reskip");
  }
}

void file_getpos(struct file *file, std::fpos_t *pos) {
  if (std::fgetpos(file->file, pos) != 0) {
    report_perror(file->file_name);
    stop(file, CODE_READ, "fgetpos");
  }
}

void file_setpos(struct file *file, const std::fpos_t *pos) {
  if (std::fsetpos(file->file, pos) != 0) {
    report_perror(file->file_name);
    stop(file, CODE_READ, "fsetpos");
  }
}

void getpos(struct file *file) { file_getpos(file, &file->data_pos); }

void setpos(struct chunk *chunk) {
  // The chunk's 8 header bytes lie before its data.
  chunk->file->read_count = 8;
  file_setpos(chunk->file, &chunk->chunk_data_pos);
}
