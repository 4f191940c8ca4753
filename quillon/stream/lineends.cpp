#include "stream/lineends.h"

#include "input/byteio.h"
#include "stream/correct.h"
#include "report/diagnostics.h"
#include "input/patch.h"
#include "input/view.h"
#include "report/findings.h"

#include <algorithm>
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
// header follows (IEND needs no header after it).  Where a CR is removed or
// added, a chunk whose CRC matches as found is taken as it stands, and a
// choice is taken though a few placements past the budget were not tried
// (LE_UNSEEN).
//
// Bounds: files up to LE_MAX_FILE bytes; for a replaced byte (CR to LF, LF
// to CR) at most 32 candidate bytes in a chunk's data and CRC, since 32 CRC
// bits cannot tell more apart; for a removed or added CR at most LE_BUDGET
// candidate placements tried for one chunk, and at most LE_WORK steps of
// them (a placement of k CRs costs k + 1), with no more than LE_WORK and
// LE_WORK_PER_BYTE steps for each byte of the file over all its chunks, so
// that the search stays linear in the file's size.  A chunk's search keeps
// LE_BUDGET candidates at most: a count of CRs above zero over more of them
// has more placements than the budget, except the one that takes them all.
// ---------------------------------------------------------------------------

namespace {

constexpr std::uint8_t CR = 0x0D, LF = 0x0A;
constexpr std::uint64_t LE_MAX_FILE = 256U << 20;
constexpr std::uint64_t LE_BUDGET = 1000000;
constexpr std::uint64_t LE_WORK = std::uint64_t{1} << 28;
constexpr std::uint64_t LE_WORK_PER_BYTE = 64;
// A chunk whose search found one reading is restored though up to this
// many placements were past the budget and not examined: a second reading
// among them would need its CRC to match by chance, which for all of them
// together is below 2^-12.
constexpr std::uint64_t LE_UNSEEN = std::uint64_t{1} << 20;

// The four conversions, in the order of le_conversions.
enum class le_kind : std::uint8_t { crlf_to_lf, lf_to_crlf, cr_to_lf, lf_to_cr };
constexpr le_kind LE_CRLF_TO_LF = le_kind::crlf_to_lf; // every CR-LF became LF: CRs are put back before LFs
constexpr le_kind LE_LF_TO_CRLF = le_kind::lf_to_crlf; // every lone LF became CR-LF: CRs before LFs are removed
constexpr le_kind LE_CR_TO_LF = le_kind::cr_to_lf;     // every CR became LF: LFs are turned back into CRs
constexpr le_kind LE_LF_TO_CR = le_kind::lf_to_cr;     // every LF became CR: CRs are turned back into LFs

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
enum class le_edit_kind : std::uint8_t { insert, remove, swap };
constexpr le_edit_kind EDIT_INSERT = le_edit_kind::insert, EDIT_DELETE = le_edit_kind::remove,
                       EDIT_SWAP = le_edit_kind::swap;

struct le_edit {
  std::uint64_t raw;
  le_edit_kind kind;
};

struct le_edits {
  le_edit *edit;
  std::size_t count;
  std::size_t room;
  bool failed;
};

void edits_add(le_edits &l, std::uint64_t raw, le_edit_kind kind) {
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
  le_kind kind;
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

bool is_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// header: only variants that can be a sound chunk header (a length below
// 2^31, four letters) are wanted, so a byte that rules one out ends its
// branch at once; the type's letters are never edited, so a run of LFs
// offers no header after the first length bytes.
void le_region(const le_file &f, std::uint64_t pos, int flag, int want, bool header, le_variant &cur, int got,
               le_variant *out, int &count) {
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
    if (header && (got == 0 ? value > 0x7F : got >= 4 && !is_letter(value))) {
      cur.edit_count = edits;
      return;
    }
    cur.bytes[got] = value;
    le_region(f, next, next_flag, want, header, cur, got + 1, out, count);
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
  case LE_CR_TO_LF:
  case LE_LF_TO_CR:
    if (b == (f.kind == LE_CR_TO_LF ? LF : CR)) {
      cur.edits[cur.edit_count++] = {pos, EDIT_SWAP};
      emit(static_cast<std::uint8_t>(b ^ 0x07), pos + 1, 0);
    }
    emit(b, pos + 1, 0);
    return;
  }
}

int le_variants(const le_file &f, std::uint64_t pos, int flag, int want, le_variant *out, bool header = false) {
  le_variant cur{};
  int count = 0;
  le_region(f, pos, flag, want, header, cur, 0, out, count);
  return count;
}

bool le_sound_header(const le_file &f, std::uint64_t pos, int flag) {
  le_variant v[LE_MAX_VARIANTS];
  const int n = le_variants(f, pos, flag, 8, v, true);
  for (int i = 0; i < n; ++i)
    if (load_be32(v[i].bytes) <= PNG_MAX_LENGTH && chunk_type_valid(load_be32(v[i].bytes + 4))) return true;
  return false;
}

// The search asks for a sound header at the same few places again as the
// count of CRs steps on by one: the last answers, by place.
struct le_header_cache {
  static constexpr int SIZE = 32;
  std::uint64_t key[SIZE]; // 2 * pos + flag + 1; 0: empty
  bool sound[SIZE];

  bool at(const le_file &f, std::uint64_t pos, int flag) {
    const std::uint64_t k = 2 * pos + static_cast<std::uint64_t>(flag) + 1;
    const int slot = static_cast<int>(k % SIZE);
    if (key[slot] != k) {
      key[slot] = k;
      sound[slot] = le_sound_header(f, pos, flag);
    }
    return sound[slot];
  }
};

// An array of the search that grows as candidates are found; false when
// memory runs out.
template <typename T> bool grow(T *&array, std::size_t &room, std::size_t need) {
  if (need <= room) return true;
  std::size_t more = room == 0 ? 1024 : 2 * room;
  if (more < need) more = need;
  void *p = std::realloc(array, more * sizeof(T));
  if (p == nullptr) return false;
  array = static_cast<T *>(p);
  room = more;
  return true;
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

// What the search of one chunk gives.
enum class le_result : std::int8_t { bound = -1, ambiguous = 0, done = 1 };
constexpr le_result LE_DONE = le_result::done, LE_AMBIGUOUS = le_result::ambiguous, LE_BOUND = le_result::bound;

// A count of CRs put back or removed whose CRC bytes are followed by a
// sound header: the raw data's length, the candidates inside them, the
// register over them, and the steps of all its placements.
struct le_level {
  std::uint64_t k, n, m;
  std::uint32_t whole;
  std::uint64_t steps;
};

// Counts kept for one chunk's search; the placements of any more are unseen.
constexpr std::size_t LE_MAX_LEVELS = 4096;

// One chunk's search.
struct le_search {
  const le_file *f;
  std::uint64_t budget; // placements left
  std::uint64_t work;   // steps of placements left
  std::uint64_t unseen; // placements past the budget, not examined
  le_header_cache headers;
  int found;
  bool bound;
  le_edits best;
  std::uint64_t best_pos;
  int best_flag;
  std::uint32_t best_type;

  // The readings of the four CRC bytes at pos after which a sound header
  // follows (none is needed after IEND); their count.
  int sound_crcs(std::uint64_t pos, std::uint32_t type, le_variant *crcs) {
    // The next type's first letter lies 4 to 8 raw bytes after pos when CRs
    // are put back, 8 to 16 when they are removed; without a letter there
    // no reading has a sound header.
    if (type != png_IEND) {
      bool letter = false;
      for (std::uint64_t i = pos + 4; i < pos + 20 && i < f->size && !letter; ++i) letter = is_letter(f->raw[i]);
      if (!letter) return 0;
    }
    le_variant all[LE_MAX_VARIANTS];
    const int count = le_variants(*f, pos, 0, 4, all);
    int n = 0;
    for (int i = 0; i < count; ++i)
      if (type == png_IEND || headers.at(*f, all[i].pos, all[i].flag)) crcs[n++] = all[i];
    return n;
  }

  // A solution: the header's edits, the data's, the CRC's.
  void accept(const le_variant &head, std::uint32_t type, const std::uint64_t *data, int k, le_edit_kind kind,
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
  // of the file's prefixes at the candidates.  The counts are taken in
  // order, so the raw data's end moves one byte a step, and with it the
  // register over the raw data and the count of candidates inside them.
  void shifted(const le_variant &head, std::uint32_t length, std::uint32_t type) {
    const le_file &file = *f;
    const bool insert = file.kind == LE_CRLF_TO_LF;
    const std::uint64_t p1 = head.pos;
    if (p1 >= file.size) return;
    std::uint64_t span = file.size - p1;
    const std::uint64_t most = insert ? length : 2 * std::uint64_t{length} + 1;
    if (span > most) span = most;
    const std::uint8_t *raw = file.raw + p1;

    // Candidates inside the data: an LF in it, or a CR whose LF is in it.
    // The data shrink with k when CRs are put back, and grow when removed.
    // Putting k CRs back leaves length - k raw data bytes, which must lie
    // within the file: a length beyond the end of the file starts the
    // count where they fit, rather than stepping up to it one by one.
    auto is_cand = [&](std::uint64_t i) {
      return insert ? raw[i] == LF : raw[i] == CR && i + 1 < span && raw[i + 1] == LF;
    };
    // The candidates counted for n raw data bytes lie below this.
    auto limit = [&](std::uint64_t n) { return insert ? n : n == 0 ? 0 : n - 1; };
    const std::uint64_t first_k = insert && length > span ? length - span : 0;
    std::uint64_t n = insert ? length - first_k : length;
    if (n > span) return;

    // One pass: the first LE_BUDGET candidates with the register from 0
    // over the raw bytes before each, the count below the first limit, and
    // the register over the first n bytes.
    std::uint32_t *cand = nullptr, *at_cand = nullptr;
    std::size_t cand_room = 0, at_room = 0, kept = 0;
    std::uint64_t m = 0;
    std::uint32_t reg = 0, whole = 0;
    for (std::uint64_t i = 0; i < span && !bound; ++i) {
      if (i == n) whole = reg;
      if (is_cand(i)) {
        if (i < limit(n)) ++m;
        if (kept < LE_BUDGET) {
          if (!grow(cand, cand_room, kept + 1) || !grow(at_cand, at_room, kept + 1))
            bound = true;
          else {
            cand[kept] = static_cast<std::uint32_t>(i);
            at_cand[kept++] = reg;
          }
        }
      }
      reg = crc_one_byte(reg, raw[i]);
    }
    if (n == span) whole = reg;

    // First the counts whose CRC bytes are followed by a sound header, with
    // their placements; then those counts from the fewest steps up, so that
    // a count too large for the budget does not keep a small one from being
    // examined.  Placements left over are unseen.
    le_level *levels = nullptr;
    std::size_t level_room = 0, level_count = 0;
    for (std::uint64_t k = first_k; !bound; ++k) {
      if (k != first_k) {
        // One byte fewer (adding) or more (removing) of raw data.
        if (insert) {
          if (k > length) break;
          --n;
          if (raw[n] == LF) --m;
          whole = crc_unshift1(whole) ^ raw[n];
        } else {
          if (n + 1 > span) break;
          whole = crc_one_byte(whole, raw[n]);
          ++n;
          if (n >= 2 && is_cand(n - 2)) ++m;
        }
      }
      if (k > m) break;
      le_variant crcs[LE_MAX_VARIANTS];
      if (sound_crcs(p1 + n, type, crcs) == 0) continue;
      const std::uint64_t combos = choose(m, k, LE_BUDGET + LE_UNSEEN);
      if ((k > 0 && m > kept) || level_count == LE_MAX_LEVELS || !grow(levels, level_room, level_count + 1))
        unseen += combos;
      else
        levels[level_count++] = {k, n, m, whole, combos * (k + 1)};
      if (unseen > LE_UNSEEN) bound = true;
    }
    std::sort(levels, levels + level_count,
              [](const le_level &a, const le_level &b) { return a.steps < b.steps || (a.steps == b.steps && a.k < b.k); });

    std::uint32_t *y = nullptr, *z = nullptr, *idx = nullptr;
    std::uint64_t *chosen = nullptr;
    std::size_t y_room = 0, z_room = 0, idx_room = 0, chosen_room = 0;
    const std::uint32_t start = crc_init_4(type);
    const std::uint32_t base = crc_shift(start, length);
    for (std::size_t l = 0; l < level_count && found < 2 && !bound; ++l) {
      const std::uint64_t k = levels[l].k, n_k = levels[l].n, m_k = levels[l].m;
      const std::uint64_t combos = levels[l].steps / (k + 1);
      le_variant crcs[LE_MAX_VARIANTS];
      const int crc_count = sound_crcs(p1 + n_k, type, crcs);
      std::uint64_t examined = work / (k + 1);
      if (examined > budget) examined = budget;
      if (examined > combos) examined = combos;
      unseen += combos - examined;
      if (unseen > LE_UNSEEN) {
        bound = true;
        break;
      }
      if (examined == 0) continue;
      budget -= examined;
      work -= examined * (k + 1);
      if (!grow(y, y_room, m_k + 1) || !grow(z, z_room, m_k + 1) || !grow(idx, idx_room, k + 1) ||
          !grow(chosen, chosen_room, k + 1)) {
        bound = true;
        break;
      }

      // Each prefix's share of the raw data's register, and (adding) the
      // share of a CR put in before a candidate, or (removing) of the
      // bytes after a candidate CR.
      if (k > 0)
        for (std::size_t i = 0; i < m_k; ++i) {
          const std::uint64_t c = cand[i];
          y[i] = crc_shift(at_cand[i], n_k - c);
          z[i] = insert ? crc_shift(crc_table[CR], n_k - c) : crc_shift(crc_one_byte(at_cand[i], CR), n_k - c - 1);
        }
      const std::uint32_t whole_k = levels[l].whole;

      for (std::uint64_t i = 0; i < k; ++i) idx[i] = static_cast<std::uint32_t>(i);
      for (;;) {
        std::uint32_t acc = k == 0 ? whole_k : y[idx[0]];
        for (std::uint64_t i = 0; i < k; ++i) {
          const std::uint32_t next = i + 1 < k ? y[idx[i + 1]] : whole_k;
          acc = insert ? crc_one_byte(acc, 0) ^ z[idx[i]] ^ next ^ y[idx[i]] : crc_unshift1(acc) ^ next ^ z[idx[i]];
        }
        const std::uint32_t crc = (base ^ acc) ^ 0xFFFFFFFF;
        for (int c = 0; c < crc_count; ++c) {
          if (crc != load_be32(crcs[c].bytes)) continue;
          for (std::uint64_t i = 0; i < k; ++i) chosen[i] = p1 + cand[idx[i]];
          accept(head, type, chosen, static_cast<int>(k), insert ? EDIT_INSERT : EDIT_DELETE, crcs[c]);
        }
        if (found > 1 || --examined == 0) break;
        // The next placement in order.
        std::uint64_t i = k;
        while (i > 0 && idx[i - 1] == m_k - k + i - 1) --i;
        if (i == 0) break;
        ++idx[i - 1];
        for (std::uint64_t j = i; j < k; ++j) idx[j] = idx[j - 1] + 1;
      }
    }
    std::free(levels);
    std::free(cand);
    std::free(at_cand);
    std::free(y);
    std::free(z);
    std::free(idx);
    std::free(chosen);
  }
};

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

// work: the steps left for the file's search, less what this chunk's took.
le_result le_chunk(const le_file &f, std::uint64_t &pos, int &flag, le_edits &out, std::uint32_t *type_out,
                   std::uint64_t &work) {
  if ((f.kind == LE_CRLF_TO_LF || f.kind == LE_LF_TO_CRLF) && flag == 0 && le_untouched(f, pos, &pos, type_out))
    return LE_DONE;
  le_search search{};
  search.f = &f;
  search.budget = LE_BUDGET;
  search.work = work < LE_WORK ? work : LE_WORK;
  const std::uint64_t work_given = search.work;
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
  le_result result = LE_AMBIGUOUS;
  if (search.bound || (search.found == 0 && search.unseen > 0))
    result = LE_BOUND;
  else if (search.found == 1 && !search.best.failed) {
    for (std::size_t i = 0; i < search.best.count; ++i) edits_add(out, search.best.edit[i].raw, search.best.edit[i].kind);
    pos = search.best_pos;
    flag = search.best_flag;
    *type_out = search.best_type;
    result = LE_DONE;
  }
  std::free(search.best.edit);
  work -= work_given - search.work;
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
  view_load(&file->view);
  const std::uint8_t *head = file->view.data;
  const std::size_t got = file->view.size < 9 ? static_cast<std::size_t>(file->view.size) : 9;
  int found = -1;
  for (int k = 0; k < 4; ++k)
    if (got >= le_conversions[k].length && std::memcmp(head, le_conversions[k].signature, le_conversions[k].length) == 0)
      found = k;
  if (found < 0) return 0;
  const le_kind kind = static_cast<le_kind>(found);
  const le_conversion &conv = le_conversions[found];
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
  const std::size_t signature_edits = edits.count;

  std::uint64_t pos = conv.length;
  int flag = 0;
  unsigned long chunks = 0;
  le_result result = LE_DONE;
  std::uint64_t stopped_at = 0; // raw offset of the chunk not restored
  std::uint64_t work = LE_WORK + LE_WORK_PER_BYTE * f.size;
  for (;;) {
    std::uint32_t type = 0;
    const std::uint64_t at = pos;
    result = le_chunk(f, pos, flag, edits, &type, work);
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
  findings_problem(file, PROBLEM_LINE_ENDS, 0, NO_OFFSET, static_cast<std::uint32_t>(kind), chunks);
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
