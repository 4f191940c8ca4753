#include "lineends.h"

#include "byteio.h"
#include "correct.h"
#include "diagnostics.h"
#include "patch.h"
#include "findings.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// ---------------------------------------------------------------------------
// Line ends converted as text.  The file is read into memory and restored
// chunk by chunk; the result is a list of edits of the file as it is, from
// which the patched stream is built.  Each chunk is restored only when
// exactly one choice gives a chunk whose CRC matches and after which a sound
// header follows (IEND needs no header after it).
//
// Bounds: files up to LE_MAX_FILE bytes; for a replaced byte (CR to LF, LF
// to CR) at most 32 candidate bytes in a chunk's data and CRC, since 32 CRC
// bits cannot tell more apart; for a removed or added CR at most LE_BUDGET
// candidate placements tried for one chunk.
// ---------------------------------------------------------------------------

namespace {

constexpr std::uint8_t CR = 0x0D, LF = 0x0A;
constexpr std::uint64_t LE_MAX_FILE = 256U << 20;
constexpr std::uint64_t LE_BUDGET = 1000000;

constexpr int LE_CRLF_TO_LF = 0; // every CR-LF became LF: CRs are put back before LFs
constexpr int LE_LF_TO_CRLF = 1; // every lone LF became CR-LF: CRs before LFs are removed
constexpr int LE_CR_TO_LF = 2;   // every CR became LF: LFs are turned back into CRs
constexpr int LE_LF_TO_CR = 3;   // every LF became CR: CRs are turned back into LFs

struct le_conversion {
  const char *name;
  std::uint8_t signature[9]; // the signature as the conversion leaves it
  unsigned int length;
};

constexpr le_conversion le_conversions[] = {
    {"CR-LF to LF", {0x89, 0x50, 0x4E, 0x47, 0x0A, 0x1A, 0x0A}, 7},
    {"LF to CR-LF", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0D, 0x0A}, 9},
    {"CR to LF", {0x89, 0x50, 0x4E, 0x47, 0x0A, 0x0A, 0x1A, 0x0A}, 8},
    {"LF to CR", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0D, 0x1A, 0x0D}, 8},
};

// A CR put in before the byte at raw, the byte at raw removed, or the byte at
// raw exchanged (CR for LF or LF for CR).
constexpr std::uint8_t EDIT_INSERT = 0, EDIT_DELETE = 1, EDIT_SWAP = 2;

struct le_edit {
  std::uint64_t raw;
  std::uint8_t kind;
};

struct le_edits {
  le_edit *edit;
  std::size_t count;
  std::size_t room;
  bool failed;
};

void edits_add(le_edits &l, std::uint64_t raw, std::uint8_t kind) {
  if (l.failed) return;
  if (l.count == l.room) {
    const std::size_t room = l.room == 0 ? 64 : 2 * l.room;
    void *more = std::realloc(l.edit, room * sizeof(le_edit));
    if (more == nullptr) {
      l.failed = true;
      return;
    }
    l.edit = static_cast<le_edit *>(more);
    l.room = room;
  }
  l.edit[l.count++] = {raw, kind};
}

struct le_file {
  const std::uint8_t *raw;
  std::uint64_t size;
  int kind;
};

// Up to 8 restored bytes from a raw position, with the edits that give them.
// flag: a CR has been put in before the LF at pos (CR-LF to LF only).
struct le_variant {
  std::uint8_t bytes[8];
  std::uint64_t pos;
  int flag;
  int edit_count;
  le_edit edits[8];
};

constexpr int LE_MAX_VARIANTS = 256;

void le_region(const le_file &f, std::uint64_t pos, int flag, int want, le_variant &cur, int got, le_variant *out,
               int &count) {
  if (got == want) {
    cur.pos = pos;
    cur.flag = flag;
    if (count < LE_MAX_VARIANTS) out[count++] = cur;
    return;
  }
  if (pos >= f.size) return;
  const std::uint8_t b = f.raw[pos];
  const int edits = cur.edit_count;
  auto emit = [&](std::uint8_t value, std::uint64_t next, int next_flag) {
    cur.bytes[got] = value;
    le_region(f, next, next_flag, want, cur, got + 1, out, count);
    cur.edit_count = edits;
  };
  switch (f.kind) {
  case LE_CRLF_TO_LF:
    if (flag) {
      emit(LF, pos + 1, 0);
      return;
    }
    if (b == LF) {
      cur.edits[cur.edit_count++] = {pos, EDIT_INSERT};
      emit(CR, pos, 1);
    }
    emit(b, pos + 1, 0);
    return;
  case LE_LF_TO_CRLF:
    if (b == CR && pos + 1 < f.size && f.raw[pos + 1] == LF) {
      cur.edits[cur.edit_count++] = {pos, EDIT_DELETE};
      emit(LF, pos + 2, 0);
    }
    emit(b, pos + 1, 0);
    return;
  default:
    if (b == (f.kind == LE_CR_TO_LF ? LF : CR)) {
      cur.edits[cur.edit_count++] = {pos, EDIT_SWAP};
      emit(static_cast<std::uint8_t>(b ^ 0x07), pos + 1, 0);
    }
    emit(b, pos + 1, 0);
    return;
  }
}

int le_variants(const le_file &f, std::uint64_t pos, int flag, int want, le_variant *out) {
  le_variant cur{};
  int count = 0;
  le_region(f, pos, flag, want, cur, 0, out, count);
  return count;
}

bool le_sound_header(const le_file &f, std::uint64_t pos, int flag) {
  le_variant v[LE_MAX_VARIANTS];
  const int n = le_variants(f, pos, flag, 8, v);
  for (int i = 0; i < n; ++i)
    if (load_be32(v[i].bytes) <= PNG_MAX_LENGTH && chunk_type_valid(load_be32(v[i].bytes + 4))) return true;
  return false;
}

// n choose k, or more than limit.
std::uint64_t choose(std::uint64_t n, std::uint64_t k, std::uint64_t limit) {
  if (k > n) return 0;
  if (k > n - k) k = n - k;
  std::uint64_t r = 1;
  for (std::uint64_t i = 1; i <= k; ++i) {
    // r * (n - k + i) / i stays exact; past the limit the figure is enough.
    // r is at most limit here, so the product does not overflow.
    r = r * (n - k + i) / i;
    if (r > limit) return limit + 1;
  }
  return r;
}

constexpr int LE_DONE = 1, LE_AMBIGUOUS = 0, LE_BOUND = -1;

// One chunk's search.
struct le_search {
  const le_file *f;
  std::uint64_t budget;
  int found;
  bool bound;
  le_edits best;
  std::uint64_t best_pos;
  int best_flag;
  std::uint32_t best_type;

  // A solution: the header's edits, the data's, the CRC's.
  void accept(const le_variant &head, std::uint32_t type, const std::uint64_t *data, int k, std::uint8_t kind,
              const le_variant &crc) {
    if (++found > 1) return;
    best.count = 0;
    for (int i = 0; i < head.edit_count; ++i) edits_add(best, head.edits[i].raw, head.edits[i].kind);
    for (int i = 0; i < k; ++i) edits_add(best, data[i], kind);
    for (int i = 0; i < crc.edit_count; ++i) edits_add(best, crc.edits[i].raw, crc.edits[i].kind);
    best_pos = crc.pos;
    best_flag = crc.flag;
    best_type = type;
  }

  // CR to LF and LF to CR: the CRC is linear in which candidates change;
  // solved by elimination over the 32 CRC bits.
  void swapped(const le_variant &head, std::uint32_t length, std::uint32_t type) {
    const le_file &file = *f;
    const std::uint64_t p1 = head.pos;
    if (p1 + length + 4 > file.size) return;
    const std::uint8_t from = file.kind == LE_CR_TO_LF ? LF : CR;
    std::uint64_t where[36];
    std::uint32_t effect[36];
    int m = 0;
    std::uint32_t reg = crc_init_4(type);
    for (std::uint32_t i = 0; i < length; ++i) {
      const std::uint8_t b = file.raw[p1 + i];
      reg = crc_one_byte(reg, b);
      if (b == from) {
        if (m == 32) {
          found = 2; // more candidates than CRC bits: never a single solution
          return;
        }
        where[m] = p1 + i;
        effect[m++] = crc_shift(crc_table[0x07], length - 1 - i);
      }
    }
    const std::uint8_t *crc_bytes = file.raw + p1 + length;
    for (int j = 0; j < 4; ++j) {
      if (crc_bytes[j] != from) continue;
      if (m == 32) {
        found = 2;
        return;
      }
      where[m] = p1 + length + static_cast<std::uint32_t>(j);
      effect[m++] = std::uint32_t{0x07} << (8 * (3 - j));
    }

    std::uint32_t basis[32] = {};
    std::uint64_t combo[32] = {};
    bool dependent = false;
    for (int k = 0; k < m; ++k) {
      std::uint32_t v = effect[k];
      std::uint64_t c = std::uint64_t{1} << k;
      while (v != 0) {
        const int top = 31 - std::countl_zero(v);
        if (basis[top] == 0) {
          basis[top] = v;
          combo[top] = c;
          break;
        }
        v ^= basis[top];
        c ^= combo[top];
      }
      if (v == 0) dependent = true;
    }
    std::uint32_t s = (reg ^ 0xFFFFFFFF) ^ load_be32(crc_bytes);
    std::uint64_t choice = 0;
    while (s != 0) {
      const int top = 31 - std::countl_zero(s);
      if (basis[top] == 0) return; // no choice gives the stored CRC
      s ^= basis[top];
      choice ^= combo[top];
    }
    if (dependent) {
      found = 2;
      return;
    }
    const std::uint64_t after = p1 + length + 4;
    if (type != png_IEND && !le_sound_header(file, after, 0)) return;

    std::uint64_t data[32];
    int k = 0;
    le_variant crc{};
    for (int i = 0; i < m; ++i) {
      if ((choice >> i & 1) == 0) continue;
      if (where[i] < p1 + length)
        data[k++] = where[i];
      else
        crc.edits[crc.edit_count++] = {where[i], EDIT_SWAP};
    }
    crc.pos = after;
    crc.flag = 0;
    accept(head, type, data, k, EDIT_SWAP, crc);
  }

  // CR-LF to LF and LF to CR-LF: the recorded length says how many CRs the
  // data lost or gained; for each count whose CRC bytes are followed by a
  // sound header, every placement is tried, its CRC combined from the CRCs
  // of the file's prefixes.
  void shifted(const le_variant &head, std::uint32_t length, std::uint32_t type) {
    const le_file &file = *f;
    const bool insert = file.kind == LE_CRLF_TO_LF;
    const std::uint64_t p1 = head.pos;
    if (p1 >= file.size) return;
    std::uint64_t span = file.size - p1;
    const std::uint64_t most = insert ? length : 2 * std::uint64_t{length} + 1;
    if (span > most) span = most;

    // Registers from 0 over the raw prefixes, and the candidates.
    std::uint32_t *prefix = static_cast<std::uint32_t *>(std::malloc((span + 1) * sizeof(std::uint32_t)));
    std::uint64_t *cand = static_cast<std::uint64_t *>(std::malloc((span + 1) * sizeof(std::uint64_t)));
    std::uint32_t *y = static_cast<std::uint32_t *>(std::malloc((span + 1) * sizeof(std::uint32_t)));
    std::uint32_t *z = static_cast<std::uint32_t *>(std::malloc((span + 1) * sizeof(std::uint32_t)));
    std::uint64_t *chosen = static_cast<std::uint64_t *>(std::malloc((span + 1) * sizeof(std::uint64_t)));
    std::size_t *idx = static_cast<std::size_t *>(std::malloc((span + 1) * sizeof(std::size_t)));
    if (prefix == nullptr || cand == nullptr || y == nullptr || z == nullptr || chosen == nullptr || idx == nullptr) {
      bound = true;
    } else {
      prefix[0] = 0;
      std::size_t cand_count = 0;
      for (std::uint64_t i = 0; i < span; ++i) {
        const std::uint8_t b = file.raw[p1 + i];
        prefix[i + 1] = crc_one_byte(prefix[i], b);
        if (insert ? b == LF : (b == CR && i + 1 < span && file.raw[p1 + i + 1] == LF)) cand[cand_count++] = i;
      }
      const std::uint32_t start = crc_init_4(type);
      const std::uint32_t base = crc_shift(start, length);

      // Candidates inside the data: an LF in it, or a CR whose LF is in it.
      // The data shrink with k when CRs are put back, and grow when removed.
      // Putting k CRs back leaves length - k raw data bytes, which must lie
      // within the file: a length beyond the end of the file starts the
      // count where they fit, rather than stepping up to it one by one.
      std::size_t m = insert ? cand_count : 0;
      const std::uint64_t first_k = insert && length > span ? length - span : 0;
      for (std::uint64_t k = first_k; found < 2 && !bound; ++k) {
        if (insert && k > length) break;
        const std::uint64_t n = insert ? length - k : length + k;
        if (n > span) {
          if (insert) continue;
          break;
        }
        if (insert)
          while (m > 0 && cand[m - 1] >= n) --m;
        else
          while (m < cand_count && cand[m] + 1 < n) ++m;
        if (k > m) break;

        le_variant crcs[LE_MAX_VARIANTS];
        int crc_count = 0;
        {
          le_variant all[LE_MAX_VARIANTS];
          const int count = le_variants(file, p1 + n, 0, 4, all);
          for (int i = 0; i < count; ++i)
            if (type == png_IEND || le_sound_header(file, all[i].pos, all[i].flag)) crcs[crc_count++] = all[i];
        }
        if (crc_count == 0) continue;

        const std::uint64_t combos = choose(m, k, budget);
        if (combos > budget) {
          bound = true;
          break;
        }
        budget -= combos;

        // Each prefix's share of the raw data's register, and (adding) the
        // share of a CR put in before a candidate, or (removing) of the
        // bytes after a candidate CR.
        for (std::size_t i = 0; i < m; ++i) {
          const std::uint64_t c = cand[i];
          y[i] = crc_shift(prefix[c], n - c);
          z[i] = insert ? crc_shift(crc_table[CR], n - c) : crc_shift(prefix[c + 1], n - c - 1);
        }
        const std::uint32_t whole = prefix[n];

        for (std::uint64_t i = 0; i < k; ++i) idx[i] = i;
        for (;;) {
          std::uint32_t acc = k == 0 ? whole : y[idx[0]];
          for (std::uint64_t i = 0; i < k; ++i) {
            const std::uint32_t next = i + 1 < k ? y[idx[i + 1]] : whole;
            acc = insert ? crc_one_byte(acc, 0) ^ z[idx[i]] ^ next ^ y[idx[i]] : crc_unshift1(acc) ^ next ^ z[idx[i]];
          }
          const std::uint32_t crc = (base ^ acc) ^ 0xFFFFFFFF;
          for (int c = 0; c < crc_count; ++c) {
            if (crc != load_be32(crcs[c].bytes)) continue;
            for (std::uint64_t i = 0; i < k; ++i) chosen[i] = p1 + cand[idx[i]];
            accept(head, type, chosen, static_cast<int>(k), insert ? EDIT_INSERT : EDIT_DELETE, crcs[c]);
          }
          if (found > 1) break;
          // The next placement in order.
          std::uint64_t i = k;
          while (i > 0 && idx[i - 1] == m - k + i - 1) --i;
          if (i == 0) break;
          ++idx[i - 1];
          for (std::uint64_t j = i; j < k; ++j) idx[j] = idx[j - 1] + 1;
        }
      }
    }
    std::free(prefix);
    std::free(cand);
    std::free(y);
    std::free(z);
    std::free(chosen);
    std::free(idx);
  }
};

int le_chunk(const le_file &f, std::uint64_t &pos, int &flag, le_edits &out, std::uint32_t *type_out) {
  le_search search{};
  search.f = &f;
  search.budget = LE_BUDGET;
  le_variant heads[LE_MAX_VARIANTS];
  const int head_count = le_variants(f, pos, flag, 8, heads);
  for (int h = 0; h < head_count && search.found < 2 && !search.bound; ++h) {
    const std::uint32_t length = load_be32(heads[h].bytes), type = load_be32(heads[h].bytes + 4);
    if (length > PNG_MAX_LENGTH || !chunk_type_valid(type) || heads[h].flag != 0) continue;
    if (f.kind == LE_CR_TO_LF || f.kind == LE_LF_TO_CR)
      search.swapped(heads[h], length, type);
    else
      search.shifted(heads[h], length, type);
  }
  int result = LE_AMBIGUOUS;
  if (search.bound)
    result = LE_BOUND;
  else if (search.found == 1 && !search.best.failed) {
    for (std::size_t i = 0; i < search.best.count; ++i) edits_add(out, search.best.edit[i].raw, search.best.edit[i].kind);
    pos = search.best_pos;
    flag = search.best_flag;
    *type_out = search.best_type;
    result = LE_DONE;
  }
  std::free(search.best.edit);
  return result;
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
    default:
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
  std::uint8_t head[9];
  const std::size_t got = patch_read_raw(file, 0, head, sizeof head);
  int kind = -1;
  for (int k = 0; k < 4; ++k)
    if (got >= le_conversions[k].length && std::memcmp(head, le_conversions[k].signature, le_conversions[k].length) == 0)
      kind = k;
  if (kind < 0) return 0;
  const le_conversion &conv = le_conversions[kind];
  char message[160];

  struct stat st;
  const int fd = fileno(file->patch != nullptr ? file->patch->raw : file->file);
  const off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
  if (size <= 0 || static_cast<std::uint64_t>(size) > LE_MAX_FILE) {
    std::snprintf(message, sizeof message, "line ends converted %s: file too large to restore", conv.name);
    file_message(file, message);
    return 0;
  }
  std::uint8_t *raw = static_cast<std::uint8_t *>(std::malloc(static_cast<std::size_t>(size)));
  if (raw == nullptr) return 0;
  const le_file f{raw, patch_read_raw(file, 0, raw, static_cast<std::size_t>(size)), kind};

  le_edits edits{};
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
  default:
    edits_add(edits, 5, EDIT_SWAP);
    edits_add(edits, 7, EDIT_SWAP);
    break;
  }
  const std::size_t signature_edits = edits.count;

  std::uint64_t pos = conv.length;
  int flag = 0;
  unsigned long chunks = 0;
  int result = LE_DONE;
  std::uint64_t stopped_at = 0; // raw offset of the chunk not restored
  for (;;) {
    std::uint32_t type = 0;
    const std::uint64_t at = pos;
    result = le_chunk(f, pos, flag, edits, &type);
    if (result != LE_DONE) {
      stopped_at = at;
      std::snprintf(message, sizeof message, "line ends converted %s: chunk at byte %llu not restored (%s)", conv.name,
                    static_cast<unsigned long long>(at),
                    result == LE_BOUND ? "search bound reached" : "no unique restoration");
      break;
    }
    ++chunks;
    if (type == png_IEND) break;
  }

  std::size_t piece_count = 0;
  patch_piece *pieces = edits.failed ? nullptr : le_pieces(f, edits, &piece_count);
  const unsigned long restored = static_cast<unsigned long>(edits.count - signature_edits);
  std::free(edits.edit);
  std::free(raw);
  if (pieces == nullptr || !patch_init(file)) {
    std::free(pieces);
    return 0;
  }
  // Every edit lies before the chunk not restored: the last piece maps it.
  const std::uint64_t unrestored_at =
      result == LE_DONE ? PATCH_NOWHERE : pieces[piece_count - 1].start + (stopped_at - pieces[piece_count - 1].raw);
  patch_set_pieces(file, pieces, piece_count);
  file->patch->unrestored_at = unrestored_at;

  file->status_code |= STREAM_ERROR;
  findings_note(file, PROBLEM_LINE_ENDS, 0, static_cast<std::uint32_t>(kind), chunks);
  if (result != LE_DONE) file_message(file, message);
  std::snprintf(message, sizeof message, "line ends converted %s: undone in %lu chunks, %lu bytes restored", conv.name,
                chunks, restored);
  file_message(file, message);
  file->length = sig1;
  file->type = sig2;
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
  return false;
}
