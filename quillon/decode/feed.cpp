#include "decode/feed.h"

#include "input/byteio.h"
#include "input/idatrun.h"
#include "stream/chunks.h"
#include "stream/correct.h"
#include "stream/crhead.h"
#include "report/diagnostics.h"
#include "report/findings.h"
#include "stream/idat.h"
#include "stream/lineends.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Moves the delivery cursor to the next input IDAT chunk, passing over the
// CRC of the chunk used up and the header of the next.
[[nodiscard]] stop_code IDAT_next_input(struct file *file, struct idat_run *cursor) {
  if (cursor->left != 0) return fail_invariant(file, "cursor->left == 0");
  if (!idat_run_chunk(cursor)) return fail(file, CODE_UNEXPECTED, "read beyond end of IDAT");
  return stop_code::none;
}

// The next data byte of the chunk as delivered, or -1 when the file failed.
int data_byte(struct file *file, struct chunk *chunk) {
  int b;
  if (chunk->body != nullptr) {
    // Data of the chunk's own, in place of the input's: index 8 is the first.
    b = chunk->body[file->output.write_count - 8];
  } else if (file->state == STATE_IDAT) {
    if (file->idat == nullptr) {
      (void)fail_invariant(file, "file->idat != NULL");
      return -1;
    }
    struct idat_run *cursor = &file->idat->cursor;
    // Input chunks of length 0 yield no byte and are passed over here.
    while (cursor->left == 0)
      if (IDAT_next_input(file, cursor) != stop_code::none) return -1;
    const std::uint8_t *byte;
    const std::size_t n = idat_run_span(cursor, 1, &byte);
    if (errno != 0) file->read_errno = errno;
    if (n == 0) {
      (void)fail(file, CODE_UNEXPECTED, "reread");
      return -1;
    }
    b = *byte;
  } else {
    b = reread_byte(file, &chunk->at);
    if (file->stopped != stop_code::none) return -1;
  }

  if (chunk->rewrite_length > 0) {
    if (chunk->rewrite_offset != 0) {
      --chunk->rewrite_offset;
    } else {
      b = chunk->rewrite_buffer[0];
      chunk->rewrite_buffer[0] = chunk->rewrite_buffer[1];
      --chunk->rewrite_length;
    }
  }
  // The CRC covers the byte as delivered.
  chunk->write_crc = crc_one_byte(chunk->write_crc, b);
  return b;
}

// Delivers up to count data bytes of the current chunk (at most `left`, the
// data bytes it has left) while no header byte is to be replaced, and
// gives how many in *done; 0 when the run must go byte by byte.
[[nodiscard]] stop_code data_run(struct file *file, struct chunk *chunk, png_bytep buffer, std::size_t count,
                                 std::uint32_t left, std::uint32_t *done) {
  *done = 0;
  std::uint32_t n = left;
  if (count < n) n = static_cast<std::uint32_t>(count);
  struct idat_run *cursor = nullptr;
  if (file->state == STATE_IDAT) {
    if (file->idat == nullptr) return fail_invariant(file, "file->idat != NULL");
    cursor = &file->idat->cursor;
    // Runs stop at the end of an input chunk; data_byte moves on to the next.
    if (cursor->left < n) n = cursor->left;
  }
  if (n == 0) return stop_code::none;

  // errno changes only when a read or a write fails, and each failure ends
  // the run: recording it once here is recording it for every byte.
  if (errno != 0) file->read_errno = errno;
  // The run is read, checksummed and written in bulk.
  std::size_t got;
  if (chunk->body != nullptr) {
    std::memcpy(buffer, chunk->body + (file->output.write_count - 8), n);
    got = n;
  } else {
    got = cursor != nullptr ? idat_run_read(cursor, buffer, n) : cursor_read(&chunk->at, buffer, n);
  }
  // The CRC of the stream as delivered matters only where it is written or
  // shown: libpng is told to take every chunk without checking its CRC
  // (the chunk reader checked the input's), so with no output and no trace
  // of the output chunks the second pass over the data is saved.
  if (file->output.out != nullptr || file->global->options.verbose >= 3)
    chunk->write_crc = crc_many(chunk->write_crc, buffer, got);
  if (got < n) {
    if (errno != 0) file->read_errno = errno;
    return fail(file, CODE_UNEXPECTED, "reread");
  }
  if (file->output.out != nullptr) {
    const std::size_t put = std::fwrite(buffer, 1, n, file->output.out);
    if (put < n) {
      file->output.write_count += static_cast<std::uint32_t>(put);
      return write_failed(file);
    }
  }
  file->output.write_count += n;
  *done = n;
  return stop_code::none;
}

// At the last CRC byte of an output chunk, before it is delivered: either
// the IDAT run goes on in a further output chunk (L changes) or the chunk is
// closed and the input returns to the header read ahead.
[[nodiscard]] stop_code end_of_chunk(struct file *file, struct chunk *chunk, std::uint32_t *L, std::uint32_t T) {
  if (file->global->options.verbose >= 3) {
    std::fputs("   ", file->global->err);
    type_name(T, file->global->err);
    std::fprintf(file->global->err, " %lu 0x%.8x\n", static_cast<unsigned long>(*L),
                 static_cast<unsigned>(chunk->write_crc ^ 0xFFFFFFFF));
  }

  if (file->state == STATE_IDAT) {
    struct IDAT *idat = file->idat;
    if (idat == nullptr) return fail_invariant(file, "file->idat != NULL");
    struct idat_run *cursor = &idat->cursor;
    if (cursor->left > 0 || !idat_run_last(cursor)) {
      if (T != png_IDAT && T != png_fdAT) return fail_invariant(file, "T == png_IDAT || T == png_fdAT");
      // With the input lengths kept, each input chunk becomes one output
      // chunk, those of length 0 included: move on to the next before its
      // length is taken, since a chunk of length 0 asks for no data byte
      // that would move the cursor.
      if ((file->global->options.idat_max == 0 || idat->lead != 0) && cursor->left == 0) {
        const stop_code code = IDAT_next_input(file, cursor);
        if (code != stop_code::none) return code;
      }
      *L = rechunk_length(file);
      if (file->stopped != stop_code::none) return file->stopped; // a broken invariant
      chunk->chunk_length = *L;
      // write_byte counts the last CRC byte, so the next byte is index 0.
      file->output.write_count = 0xFFFFFFFF;
      return stop_code::none;
    }
  }

  if (chunk->rewrite_length > 0 || chunk->rewrite_offset != 0) return fail(file, CODE_UNEXPECTED, "pending rewrite");

  file->input.read_count = 8;
  // The re-reads of the chunk had cursors of their own: the chunk reader
  // still stands after the header it read ahead.
  if (view_tell(file) != file->input.data_pos) return fail_invariant(file, "view_tell(file) == file->data_pos");
  if (file->idat != nullptr)
    IDAT_end(file);
  else
    chunk_end(&file->chunk);
  return stop_code::none;
}

// The first 8 bytes of a file (the signature), or the first chunk header.
[[nodiscard]] stop_code start_of_file(struct file *file) {
  if (file->input.read_count != 0) return fail_invariant(file, "file->read_count == 0");
  if ((file->status_code & TRUNCATED) != 0) return fail_invariant(file, "!(file->status_code & TRUNCATED)");

  if (read_4(file, &file->input.length) == 4) read_4(file, &file->input.type);
  if (file->input.read_count < 8) {
    if ((file->status_code & TRUNCATED) == 0) return fail_invariant(file, "file->status_code & TRUNCATED");
    return fail(file, CODE_READ, "not a PNG (too short)");
  }

  if (file->state == STATE_SIGNATURE) {
    if (file->input.length != sig1 || file->input.type != sig2) {
      // Line ends converted as text show in the signature; any other damage
      // to it is undone when a sound IHDR follows.
      const bool correct = file->global->options.correct;
      const bool line_ends = line_ends_shown(file->input.length, file->input.type);
      if (!(correct && (line_ends ? correct_line_ends(file) : correct_signature(file)))) {
        if (!correct && line_ends)
          findings_hint(file, HINT_CORRECT);
        else if (!correct && signature_before_IHDR(file))
          findings_hint(file, HINT_SIGNATURE);
        return fail(file, CODE_LIBPNG, "not a PNG (signature)");
      }
    }
    file->output.write_count = 0;
  } else {
    if (file->state != STATE_CHUNKS) return fail_invariant(file, "file->state == STATE_CHUNKS");
    if (file->input.length != 13 || file->input.type != png_IHDR) {
      if (!(file->global->options.correct && correct_IHDR_type(file))) return fail(file, CODE_LIBPNG, "not a PNG (IHDR)");
    }
    getpos(file);
  }
  return stop_code::none;
}

// The read callback cannot return a failure: libpng is told of it through
// png_error, whose handler (decode/harness.cpp) ends the read with the
// code the file was stopped with.  Nothing is reported again.
[[noreturn]] void hand_over(png_structp png_ptr, struct file *file) { png_error(png_ptr, file->stop_message); }

// A broken invariant of the read callback, handed over as a failure.
[[noreturn]] void broken(png_structp png_ptr, struct file *file, const char *text) {
  (void)fail_invariant(file, text);
  hand_over(png_ptr, file);
}

} // namespace

void read_callback(png_structp png_ptr, png_bytep buffer, std::size_t count) {
  // The read function's pointer is the file record.
  struct file *file = static_cast<struct file *>(png_get_io_ptr(png_ptr));

  for (;;) { // a second round once the signature has been delivered
    // libpng reads the data of an empty chunk it handles itself (tEXt,
    // pCAL, sPLT) as a request for 0 bytes: there is nothing to hand over.
    if (count == 0) return;
    if (file->input.read_count < 8 && start_of_file(file) != stop_code::none) hand_over(png_ptr, file);

    std::uint32_t L, T;
    if (file->chunk != nullptr) {
      L = file->chunk->chunk_length;
      T = file->chunk->chunk_type;
    } else {
      L = file->input.length;
      T = file->input.type;
    }

    bool signature_done = false;
    while (count > 0) {
      if (file->state != STATE_SIGNATURE && file->chunk == nullptr) {
        if (file->input.read_count != 8) broken(png_ptr, file, "file->read_count == 8");
        if (file->idat != nullptr) broken(png_ptr, file, "file->idat == NULL");
        if (read_chunk(file) != stop_code::none) hand_over(png_ptr, file);
        if (file->chunk == nullptr) broken(png_ptr, file, "file->chunk != NULL");
        L = file->chunk->chunk_length;
        T = file->chunk->chunk_type;
        file->output.write_count = 0;
      }

      const std::uint32_t index = file->output.write_count;
      int b;
      if (index < 4) {
        b = static_cast<int>((L >> (24 - 8 * index)) & 0xFF);
      } else if (index < 8) {
        b = static_cast<int>((T >> (56 - 8 * index)) & 0xFF);
      } else if (file->state == STATE_SIGNATURE) {
        if (L != sig1 || T != sig2) broken(png_ptr, file, "L == sig1 && T == sig2");
        file->input.read_count = 0;
        file->state = STATE_CHUNKS;
        signature_done = true;
        break;
      } else {
        struct chunk *chunk = file->chunk;
        if (chunk == nullptr) broken(png_ptr, file, "file->chunk != NULL");
        if (index == 8) {
          chunk->write_crc = crc_init_4(T);
          // Within an IDAT run the input already stands at the next byte.
          if (file->state != STATE_IDAT && L != 0) setpos(file);
        }
        const std::uint32_t k = file->output.write_count - L - 8;
        if (k < 3) {
          b = static_cast<int>(((chunk->write_crc >> (24 - 8 * k)) & 0xFF) ^ 0xFF);
        } else if (k == 3) {
          b = static_cast<int>((chunk->write_crc & 0xFF) ^ 0xFF);
          if (end_of_chunk(file, chunk, &L, T) != stop_code::none) hand_over(png_ptr, file);
        } else {
          if (chunk->rewrite_length == 0 && count > 1) {
            // A run of data bytes with nothing to replace: the same work as
            // data_byte and write_byte byte by byte, without their calls.
            std::uint32_t n;
            if (data_run(file, chunk, buffer, count, L + 8 - index, &n) != stop_code::none) hand_over(png_ptr, file);
            if (n > 0) {
              buffer += n;
              count -= n;
              continue;
            }
          }
          b = data_byte(file, chunk);
          if (b < 0) hand_over(png_ptr, file);
        }
      }

      *buffer++ = static_cast<png_byte>(b);
      if (write_byte(file, b) != stop_code::none) hand_over(png_ptr, file);
      --count;
    }
    if (!signature_done) return;
  }
}
