#include "stream/lineends.h"

#include "input/byteio.h"
#include "stream/crsearch.h"
#include "report/diagnostics.h"
#include "input/patch.h"
#include "input/view.h"
#include "report/findings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// ---------------------------------------------------------------------------
// Line ends converted as text.  The file is read into memory and restored
// chunk by chunk; the result is a list of edits of the file as it is, from
// which the patched stream is built.  Each chunk is restored only when
// exactly one choice gives a chunk whose CRC matches and after which a sound
// header follows (IEND needs no header after it), as the search of
// stream/crsearch.h finds it.  Where a CR is removed or added, a chunk whose
// CRC matches as found is taken as it stands.
//
// Bounds: files up to LE_MAX_FILE bytes; the search's own for one chunk
// (crsearch.h), with no more than LE_WORK and LE_WORK_PER_BYTE steps for
// each byte of the file over all its chunks, so that the search stays
// linear in the file's size.
// ---------------------------------------------------------------------------

namespace {

constexpr std::uint8_t CR = 0x0D, LF = 0x0A;
constexpr std::uint64_t LE_MAX_FILE = 256U << 20;
constexpr std::uint64_t LE_WORK_PER_BYTE = 64;

struct le_conversion {
  const char *name;
  std::uint8_t signature[10]; // the signature as the conversion leaves it
  unsigned int length;
};

constexpr le_conversion le_conversions[] = {
    {"CR-LF to LF", {0x89, 0x50, 0x4E, 0x47, 0x0A, 0x1A, 0x0A}, 7},
    {"LF to CR-LF", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0D, 0x0A}, 9},
    {"CR to LF", {0x89, 0x50, 0x4E, 0x47, 0x0A, 0x0A, 0x1A, 0x0A}, 8},
    {"LF to CR", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0D, 0x1A, 0x0D}, 8},
};

// Every LF became CR-LF, also one that had a CR before it, as
// sed 's/$/\r/' converts; sed also ends the file with a CR after IEND.
// Nothing is left to choose: the CR before every LF is removed.  The
// findings record it with the value after the four kinds.
constexpr le_conversion le_every_lf = {
    "every LF to CR-LF", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0D, 0x0A, 0x1A, 0x0D, 0x0A}, 10};
constexpr std::uint32_t LE_EVERY_LF_VALUE = 4;

// A chunk whose CRC matches as it stands, with a sound header after it
// (none after IEND): the conversion left it as it was, and the reading
// without an edit is the one taken; the counts of CRs above zero are not
// searched for a second reading.
bool le_untouched(const le_file &f, std::uint64_t pos, std::uint64_t *after, std::uint32_t *type_out) {
  if (pos > f.size || f.size - pos < 12) return false;
  const std::uint32_t length = load_be32(f.raw + pos), type = load_be32(f.raw + pos + 4);
  if (length > PNG_MAX_LENGTH || !chunk_type_valid(type) || f.size - pos - 12 < length) return false;
  std::uint32_t crc = crc_init_4(type);
  const std::uint8_t *data = f.raw + pos + 8;
  for (std::uint32_t i = 0; i < length; ++i) crc = crc_one_byte(crc, data[i]);
  if ((crc ^ 0xFFFFFFFF) != load_be32(data + length)) return false;
  const std::uint64_t end = pos + 12 + length;
  if (type != png_IEND && !le_sound_header(f, end, 0)) return false;
  *after = end;
  *type_out = type;
  return true;
}

// One chunk: taken as it stands when untouched, searched otherwise.
le_result le_chunk(const le_file &f, std::uint64_t &pos, int &flag, le_edits &out, std::uint32_t *type_out,
                   std::uint64_t &work) {
  if ((f.kind == LE_CRLF_TO_LF || f.kind == LE_LF_TO_CRLF) && flag == 0 && le_untouched(f, pos, &pos, type_out))
    return LE_DONE;
  return le_search_chunk(f, pos, flag, out, type_out, work);
}

// Every LF to CR-LF: one chunk from the raw position pos with the CR
// before each LF removed.  LE_DONE when its CRC then matches: its edits
// are appended to out, pos moves past its CRC and *type_out receives its
// type; LE_AMBIGUOUS, with out as it was, otherwise.
le_result le_every_lf_chunk(const le_file &f, std::uint64_t &pos, le_edits &out, std::uint32_t *type_out) {
  const std::size_t kept = out.count;
  std::uint64_t p = pos;
  auto next = [&]() -> int {
    if (p >= f.size) return -1;
    if (f.raw[p] == CR && p + 1 < f.size && f.raw[p + 1] == LF) edits_add(out, p++, EDIT_DELETE);
    return f.raw[p++];
  };
  auto read_be32 = [&](std::uint32_t *value) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = next();
      if (c < 0) return false;
      v = (v << 8) | static_cast<std::uint32_t>(c);
    }
    *value = v;
    return true;
  };
  std::uint32_t length = 0, type = 0, stored = 0;
  bool sound = read_be32(&length) && read_be32(&type) && length <= PNG_MAX_LENGTH && chunk_type_valid(type) &&
               length <= f.size - p;
  std::uint32_t crc = crc_init_4(type);
  for (std::uint32_t i = 0; i < length && sound; ++i) {
    const int c = next();
    sound = c >= 0;
    crc = crc_one_byte(crc, c);
  }
  if (!sound || !read_be32(&stored) || (crc ^ 0xFFFFFFFF) != stored) {
    out.count = kept;
    return LE_AMBIGUOUS;
  }
  pos = p;
  *type_out = type;
  return LE_DONE;
}

// The patched stream's pieces from the edits, which are in raw order.
patch_piece *le_pieces(const le_file &f, const le_edits &edits, std::size_t *count) {
  patch_piece *pieces = static_cast<patch_piece *>(std::malloc((2 * edits.count + 2) * sizeof(patch_piece)));
  if (pieces == nullptr) return nullptr;
  std::size_t n = 0;
  std::uint64_t start = 0, raw = 0;
  for (std::size_t i = 0; i < edits.count; ++i) {
    const le_edit &e = edits.edit[i];
    if (e.raw > raw) {
      pieces[n++] = {start, raw, e.raw - raw, 0};
      start += e.raw - raw;
      raw = e.raw;
    }
    switch (e.kind) {
    case EDIT_INSERT:
      pieces[n++] = {start++, PATCH_LITERAL, 1, CR};
      break;
    case EDIT_DELETE:
      ++raw;
      break;
    case EDIT_SWAP:
      pieces[n++] = {start++, PATCH_LITERAL, 1, static_cast<std::uint8_t>(f.raw[raw] ^ 0x07)};
      ++raw;
      break;
    }
  }
  pieces[n++] = {start, raw, ~std::uint64_t{0} >> 2, 0};
  *count = n;
  return pieces;
}

} // namespace

int correct_line_ends(struct file *file) {
  // The bytes as read, before any edit.
  view_load(file);
  const std::uint8_t *head = file->view.data;
  const std::size_t got = file->view.size < 10 ? static_cast<std::size_t>(file->view.size) : 10;
  int found = -1;
  for (int k = 0; k < 4; ++k)
    if (got >= le_conversions[k].length && std::memcmp(head, le_conversions[k].signature, le_conversions[k].length) == 0)
      found = k;
  const bool every_lf = got >= le_every_lf.length && std::memcmp(head, le_every_lf.signature, le_every_lf.length) == 0;
  if (found < 0 && !every_lf) return 0;
  // Every LF to CR-LF is never searched; its kind only fills the record.
  const le_kind kind = every_lf ? LE_LF_TO_CRLF : static_cast<le_kind>(found);
  const le_conversion &conv = every_lf ? le_every_lf : le_conversions[found];
  char message[160];

  // The size the system gave for the file: none for a pipe.
  const std::uint64_t size = file->view.file_size;
  if (size == 0 || size > LE_MAX_FILE) {
    std::snprintf(message, sizeof message, "line ends converted %s: file too large to restore", conv.name);
    file_message(file, message);
    return 0;
  }
  const le_file f{file->view.data, static_cast<std::size_t>(size < file->view.size ? size : file->view.size), kind};

  le_edits edits{};
  if (every_lf) {
    edits_add(edits, 4, EDIT_DELETE);
    edits_add(edits, 8, EDIT_DELETE);
  } else {
    switch (kind) {
    case LE_CRLF_TO_LF:
      edits_add(edits, 4, EDIT_INSERT);
      break;
    case LE_LF_TO_CRLF:
      edits_add(edits, 7, EDIT_DELETE);
      break;
    case LE_CR_TO_LF:
      edits_add(edits, 4, EDIT_SWAP);
      break;
    case LE_LF_TO_CR:
      edits_add(edits, 5, EDIT_SWAP);
      edits_add(edits, 7, EDIT_SWAP);
      break;
    }
  }

  std::uint64_t pos = conv.length;
  int flag = 0;
  unsigned long chunks = 0;
  le_result result = LE_DONE;
  std::uint64_t stopped_at = 0; // raw offset of the chunk not restored
  std::uint64_t work = LE_WORK + LE_WORK_PER_BYTE * f.size;
  for (;;) {
    std::uint32_t type = 0;
    const std::uint64_t at = pos;
    result = every_lf ? le_every_lf_chunk(f, pos, edits, &type) : le_chunk(f, pos, flag, edits, &type, work);
    if (result != LE_DONE) {
      const char *reason = result == LE_BOUND ? "search bound reached"
                           : every_lf         ? "no matching CRC"
                                              : "no unique restoration";
      stopped_at = at;
      std::snprintf(message, sizeof message, "line ends converted %s: chunk at byte %llu not restored (%s)", conv.name,
                    static_cast<unsigned long long>(at), reason);
      break;
    }
    ++chunks;
    if (type == png_IEND) break;
  }
  // The CR that ends the file just after IEND.
  if (every_lf && result == LE_DONE && pos + 1 == f.size && f.raw[pos] == CR) edits_add(edits, pos, EDIT_DELETE);

  std::size_t piece_count = 0;
  patch_piece *pieces = edits.failed ? nullptr : le_pieces(f, edits, &piece_count);
  // The signature's edits count among the bytes restored: a file whose
  // chunks were left as they were is still a file that changed.
  const unsigned long restored = static_cast<unsigned long>(edits.count);
  std::free(edits.edit);
  if (pieces == nullptr || !patch_init(file)) {
    std::free(pieces);
    return 0;
  }
  // Every edit lies before the chunk not restored: the last piece maps it.
  const std::uint64_t unrestored_at =
      result == LE_DONE ? PATCH_NOWHERE : pieces[piece_count - 1].start + (stopped_at - pieces[piece_count - 1].raw);
  patch_set_pieces(file, pieces, piece_count);
  file->input.patch->unrestored_at = unrestored_at;

  file->status_code |= STREAM_ERROR;
  if (result != LE_DONE) file_message(file, message);
  const problem undone = problem_of(PROBLEM_LINE_ENDS, 0, NO_OFFSET,
                                    every_lf ? LE_EVERY_LF_VALUE : static_cast<std::uint32_t>(kind), chunks);
  char proof[80];
  proof_text(proof, sizeof proof, undone.proof, undone.assumed_bits, undone.assumed_bytes);
  std::snprintf(message, sizeof message, "line ends converted %s: undone in %lu chunks, %lu byte%s restored%s",
                conv.name, chunks, restored, restored == 1 ? "" : "s", proof);
  note_problem(file, undone, message);
  file->input.length = sig1;
  file->input.type = sig2;
  return 1;
}

bool line_ends_shown(std::uint32_t first, std::uint32_t second) {
  const std::uint8_t head[8] = {
      static_cast<std::uint8_t>(first >> 24),  static_cast<std::uint8_t>(first >> 16),
      static_cast<std::uint8_t>(first >> 8),   static_cast<std::uint8_t>(first),
      static_cast<std::uint8_t>(second >> 24), static_cast<std::uint8_t>(second >> 16),
      static_cast<std::uint8_t>(second >> 8),  static_cast<std::uint8_t>(second)};
  for (const le_conversion &conv : le_conversions)
    if (std::memcmp(head, conv.signature, conv.length < 8 ? conv.length : 8) == 0) return true;
  return std::memcmp(head, le_every_lf.signature, 8) == 0;
}
