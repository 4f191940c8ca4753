#include "stream/idat.h"

#include "input/byteio.h"
#include "input/idatrun.h"
#include "stream/correct.h"
#include "report/diagnostics.h"
#include "base/support.h"
#include "stream/zstream.h"

#include <cstdlib>

stop_code chunk_init(struct file *file) {
  struct chunk *chunk = file->chunk_storage;
  if (file->chunk != nullptr || chunk == nullptr) return fail_invariant(file, "file->chunk == NULL");
  clear(chunk, sizeof *chunk);
  chunk->chunk_data_pos = file->input.data_pos;
  chunk->at = file_cursor_at(file, file->input.data_pos);
  chunk->chunk_length = file->input.length;
  chunk->chunk_type = file->input.type;
  chunk->uncompressed = 0;
  chunk->compressed = 0;
  chunk->body = nullptr;
  file->chunk = chunk;
  file->emitting_type = chunk->chunk_type;
  return stop_code::none;
}

void setpos(struct file *file) {
  // The chunk's 8 header bytes lie before its data.
  file->input.read_count = 8;
  file->chunk->at = file_cursor_at(file, file->chunk->chunk_data_pos);
}

void chunk_end(struct chunk **chunk_var) {
  struct chunk *chunk = *chunk_var;
  *chunk_var = nullptr;
  std::free(chunk->body);
  clear(chunk, sizeof *chunk);
}

void IDAT_list_init(IDAT_first_block *first) {
  clear(first, sizeof *first);
  first->list.next = nullptr;
  first->list.length = IDAT_INIT_LENGTH;
  first->list.lengths = first->entries;
}

std::size_t IDAT_list_size(const IDAT_list *list, unsigned int length) {
  if (list != nullptr) length = list->length;
  return sizeof(IDAT_list) + std::size_t{length} * sizeof(std::uint32_t);
}

IDAT_list *IDAT_list_extend(IDAT_list *tail) {
  IDAT_list *next = tail->next;
  if (next == nullptr) {
    unsigned int length = 2 * tail->length;
    if (length < tail->length) length = tail->length; // doubling overflowed
    void *block = std::malloc(IDAT_list_size(nullptr, length));
    if (block == nullptr) return nullptr;
    // The block is its header followed by its entries.
    next = static_cast<IDAT_list *>(block);
    clear(next, IDAT_list_size(nullptr, IDAT_INIT_LENGTH));
    next->next = nullptr;
    next->length = length;
    next->lengths = static_cast<std::uint32_t *>(static_cast<void *>(static_cast<unsigned char *>(block) + sizeof(IDAT_list)));
    tail->next = next;
  }
  return next;
}

void IDAT_list_free(IDAT_list *next) {
  while (next != nullptr) {
    IDAT_list *const this_block = next;
    next = this_block->next;
    const std::size_t size = IDAT_list_size(this_block, 0);
    clear(this_block, size);
    std::free(this_block);
  }
}

stop_code IDAT_init(struct file *file) {
  struct IDAT *idat = file->idat_storage;
  if (file->chunk != nullptr || file->idat != nullptr || idat == nullptr)
    return fail_invariant(file, "file->chunk == NULL && file->idat == NULL");
  const stop_code code = chunk_init(file);
  if (code != stop_code::none) return code;
  clear(idat, sizeof *idat);
  // The first block is the record's own; the blocks after it are those an
  // earlier run left, or none.
  IDAT_list_init(&idat->first);
  IDAT_list *head = &idat->first.list;
  head->next = file->global->idat_spare;
  head->count = 0;
  file->global->idat_spare = nullptr;
  idat->idat_list_head = head;
  idat->idat_list_tail = head;
  idat->lead = 0;
  file->idat = idat;
  // Where the image data begin, for --salvage.
  if (!file->salvage.idat_seen) {
    file->salvage.idat_seen = 1;
    file->salvage.idat_pos = file->chunk->chunk_data_pos;
  }
  return stop_code::none;
}

void IDAT_end(struct file *file) {
  struct IDAT *idat = file->idat;
  file->idat = nullptr;
  // The blocks after the first go to the next run.  Another file's run
  // may have left its own meanwhile (a salvage's second read is one): the
  // ones kept are those, and these go.
  if (file->global->idat_spare == nullptr)
    file->global->idat_spare = idat->first.list.next;
  else
    IDAT_list_free(idat->first.list.next);
  clear(idat, sizeof *idat);
  invariant(file->chunk != nullptr, "file->chunk != NULL");
  chunk_end(&file->chunk);
  file->state = STATE_CHUNKS;
}

stop_code IDAT_record_length(struct file *file) {
  struct IDAT *idat = file->idat;
  struct chunk *chunk = file->chunk;
  if (idat == nullptr || chunk == nullptr) return fail_invariant(file, "idat != NULL && chunk != NULL");

  IDAT_list *list = idat->idat_list_tail;
  if (list->count == list->length) {
    list = IDAT_list_extend(list);
    if (list == nullptr) return fail(file, CODE_READ, "out of memory");
    list->count = 0;
    idat->idat_list_tail = list;
  }
  list->lengths[list->count++] = chunk->chunk_length;
  return stop_code::none;
}

stop_code IDAT_deliver(struct file *file) {
  struct IDAT *idat = file->idat;
  struct chunk *chunk = file->chunk;
  // The delivery cursor stands at the first chunk's data, and hands on
  // every byte of each chunk.
  setpos(file);
  idat_run_start(&idat->cursor, file_cursor_at(file, chunk->chunk_data_pos), idat);
  idat->cursor.lead = 0;
  if (!idat_run_chunk(&idat->cursor)) return fail_invariant(file, "the run holds a chunk");
  chunk->chunk_length = rechunk_length(file);
  file->state = STATE_IDAT;
  return file->stopped;
}

chunk_step process_IDAT(struct file *file) {
  struct chunk *chunk = file->chunk;
  if (IDAT_record_length(file) != stop_code::none) return chunk_step::failed;
  if (file->input.type == png_IDAT) return chunk_step::next;
  if (file->input.patch != nullptr && correct_IDAT_run(file) != stop_code::none) return chunk_step::failed;

  // The whole run has been read: check it as one zlib stream, which also
  // cuts the list where the stream ends.  A check the file failed in (a
  // re-read) gives that failure back; fail keeps the first.
  if (!check_stream(file, 0)) {
    (void)fail(file, CODE_ZLIB, "could not uncompress IDAT");
    return chunk_step::failed;
  }

  // The image's size can pass 64 bits; the stream's count cannot.
  std::uint16_t inflated[4];
  int inflated_digits = 0;
  for (std::uint64_t n = chunk->uncompressed; n != 0; n >>= 16) inflated[inflated_digits++] = static_cast<std::uint16_t>(n);
  const int cmp = uarb_cmp(file->input.image_bytes, file->input.image_digits, inflated, inflated_digits);
  if (cmp < 0) {
    type_message(file, png_IDAT, "extra uncompressed data");
  } else if (cmp > 0) {
    (void)fail(file, CODE_LIBPNG, "IDAT: uncompressed data too small");
    return chunk_step::failed;
  }

  return IDAT_deliver(file) == stop_code::none ? chunk_step::ready : chunk_step::failed;
}

std::uint32_t rechunk_length(struct file *file) {
  const struct IDAT *idat = file->idat;
  // Output chunks longer than PNG permits are never made, whatever --max=
  // was given.
  // Chunks with lead bytes (fdAT, each with its sequence number) keep
  // theirs.
  std::uint32_t max = idat->lead != 0 ? 0 : file->global->options.idat_max;
  if (max > PNG_MAX_LENGTH) max = PNG_MAX_LENGTH;

  const struct idat_run *cursor = &idat->cursor;
  if (max == 0) {
    // The input lengths stay.
    if (cursor->left == cursor->length) return cursor->length;
    const char *broken = cursor->left != 0      ? "cursor->left == 0"
                         : idat_run_last(cursor) ? "the run holds a chunk after the cursor's"
                                                 : nullptr;
    if (broken != nullptr) {
      (void)fail_invariant(file, broken);
      return 0;
    }
    return idat_run_next_length(cursor);
  }

  if (max <= cursor->left) return max;
  return cursor->left + static_cast<std::uint32_t>(idat_run_after(cursor, max - cursor->left));
}
