#include "stream/correct.h"
#include "stream/crhead.h"

#include "input/byteio.h"
#include "input/idatrun.h"
#include "report/diagnostics.h"
#include "input/patch.h"
#include "input/view.h"
#include "stream/frames.h" // the frame states alone
#include "stream/idat.h"
#include "stream/zstream.h"
#include "zlib/zscan.h"
#include "zlib/zverify.h"
#include "zlib/ztrial.h"
#include "report/findings.h"


#include <array>
#include <utility>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// CRC-32 registers as polynomials over GF(2), reflected as the table is: the
// register after n zero bytes is the register times x^(8n) modulo the CRC
// polynomial.
// ---------------------------------------------------------------------------

constexpr std::uint32_t CRC_POLY = 0xEDB88320U;

constexpr std::uint32_t mult_mod(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 0x80000000U; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ CRC_POLY : b >> 1;
  }
  return product;
}

// x^(2^k) for k = 0 to 63, x^0 being 0x80000000.
constexpr std::array<std::uint32_t, 64> make_x2k() {
  std::array<std::uint32_t, 64> t{};
  t[0] = 0x40000000U; // x^1
  for (int k = 1; k < 64; ++k) t[k] = mult_mod(t[k - 1], t[k - 1]);
  return t;
}
constexpr std::array<std::uint32_t, 64> x2k = make_x2k();

// For one zero byte undone: the byte that made the register's top byte.
constexpr std::array<std::uint8_t, 256> make_top_index() {
  std::array<std::uint8_t, 256> t{};
  for (unsigned int x = 0; x < 256; ++x) t[crc_table[x] >> 24] = static_cast<std::uint8_t>(x);
  return t;
}
constexpr std::array<std::uint8_t, 256> top_index = make_top_index();

// The stream of a zTXt, iCCP or iTXt chunk whose data start at data_pos,
// read as the zlib check finds it: 1 inflates to its end, 0 an iTXt without
// compression, -1 no stream or one that fails.
int text_stream(struct file *file, std::uint32_t type, std::uint32_t length) {
  const std::int64_t start = text_stream_start(file, file->input.data_pos, type, length);
  int result = start == TEXT_UNCOMPRESSED ? 0 : -1;
  if (start >= 0) {
    struct idat_run stretch;
    const std::uint64_t at = file->input.data_pos + static_cast<std::uint64_t>(start);
    idat_run_stretch(&stretch, file_cursor_at(file, at), length - static_cast<std::uint32_t>(start));
    struct global *g = file->global;
    result = zlib_verify_stretch(stream_prediction(g) ? stream_decoder(g) : nullptr, stretch) ? 1 : -1;
  }
  return result;
}

} // namespace

// The byte and bit of a single flipped bit with this syndrome (stored CRC
// XOR computed CRC) in a message of n bytes: one step back per byte.
bool find_flip(std::uint32_t syndrome, std::uint64_t n, std::uint64_t *index, int *bit) {
  std::uint32_t v = syndrome;
  for (std::uint64_t back = 0; back < n; ++back) {
    // A flip of bit b of the last byte leaves the register of the byte 1 << b.
    for (int b = 0; b < 8; ++b) {
      if (v == crc_table[1U << b]) {
        *index = n - 1 - back;
        *bit = b;
        return true;
      }
    }
    v = crc_unshift1(v);
  }
  return false;
}

namespace {

bool zlib_type(std::uint32_t type) { return type == png_IDAT || type == png_zTXt || type == png_iCCP; }

// The largest chunk, other than one with a zlib stream, whose single-bit
// syndromes are trusted: a damage of several bits then matches one of them
// with a probability below 2^-13.
constexpr std::uint32_t CORRECT_MAX_PLAIN = 65536;

// ---------------------------------------------------------------------------
// Damage wider than one bit: two flipped bits anywhere in the type, data
// and stored CRC, or one byte of compressed data replaced by any value.
// The syndrome of two flips is the XOR of their single-bit syndromes, so a
// table of the single-bit syndromes finds every pair in one walk; a byte's
// error pattern e leaves the register crc_table[e], recognised in one look
// by its top byte.
// ---------------------------------------------------------------------------

// Type and data of at most this many bytes: CRC-32's Hamming distance there
// is 6, so two flips are named uniquely and three are never taken for two.
constexpr std::uint64_t CORRECT_MAX_TWO_PLAIN = 33;
// The largest data searched for two flips in a zlib stream: the table of
// single-bit syndromes then has 512 K entries (8 MiB of slots).
constexpr std::uint32_t CORRECT_MAX_TWO_ZLIB = 65536;
// More candidates than this for one chunk: left as found.
constexpr int CORRECT_MAX_CANDIDATES = 64;

// Every pair of flipped bits with this syndrome in a message of n bytes and
// the stored CRC after it; false when there are more than max.
bool find_pairs(std::uint32_t syndrome, std::uint64_t n, wide_candidate *out, int *count, int max) {
  const std::uint64_t bits = 8 * n + 32;
  std::uint64_t slots = 1;
  while (slots < 2 * bits) slots <<= 1;
  std::uint32_t *keys = static_cast<std::uint32_t *>(std::malloc(slots * sizeof(std::uint32_t)));
  std::uint32_t *ids = static_cast<std::uint32_t *>(std::calloc(slots, sizeof(std::uint32_t)));
  if (keys == nullptr || ids == nullptr) {
    std::free(keys);
    std::free(ids);
    return false;
  }
  const std::uint64_t mask = slots - 1;
  auto slot_of = [&](std::uint32_t key) { return (key * 0x9E3779B1U) & mask; };
  // Bit b of byte i: id 8i + b + 1; bit b of stored CRC byte j: id 8(n + j) + b + 1.
  auto each_bit = [&](auto &&visit) {
    std::uint32_t reg[8];
    for (int b = 0; b < 8; ++b) reg[b] = crc_table[1U << b];
    for (std::uint64_t i = n; i-- > 0;) {
      for (int b = 0; b < 8; ++b) {
        visit(reg[b], static_cast<std::uint32_t>(8 * i + b + 1));
        reg[b] = crc_zero_byte(reg[b]);
      }
    }
    for (int k = 0; k < 32; ++k) visit(std::uint32_t{1} << k, static_cast<std::uint32_t>(8 * (n + 3 - k / 8) + k % 8 + 1));
  };
  each_bit([&](std::uint32_t key, std::uint32_t id) {
    std::uint64_t at = slot_of(key);
    while (ids[at] != 0) at = (at + 1) & mask;
    keys[at] = key;
    ids[at] = id;
  });
  bool within = true;
  each_bit([&](std::uint32_t key, std::uint32_t id) {
    const std::uint32_t other = syndrome ^ key;
    for (std::uint64_t at = slot_of(other); ids[at] != 0; at = (at + 1) & mask) {
      if (keys[at] != other || ids[at] <= id) continue;
      if (*count >= max) {
        within = false;
        return;
      }
      wide_candidate &c = out[(*count)++];
      const std::uint32_t a = id - 1, b = ids[at] - 1;
      c.byte = false;
      if (a / 8 == b / 8) {
        c.count = 1;
        c.edits[0] = {a / 8, static_cast<std::uint8_t>((1U << (a % 8)) | (1U << (b % 8)))};
      } else {
        c.count = 2;
        c.edits[0] = {a / 8, static_cast<std::uint8_t>(1U << (a % 8))};
        c.edits[1] = {b / 8, static_cast<std::uint8_t>(1U << (b % 8))};
        if (c.edits[0].index > c.edits[1].index) std::swap(c.edits[0], c.edits[1]);
      }
    }
  });
  std::free(keys);
  std::free(ids);
  return within;
}

// Every byte from index from on of a message of n bytes that, replaced,
// leaves this syndrome with more than two bits changed (fewer are pairs).
bool find_bytes(std::uint32_t syndrome, std::uint64_t n, std::uint64_t from, wide_candidate *out, int *count, int max) {
  std::uint32_t v = syndrome;
  for (std::uint64_t back = 0; back + from < n; ++back) {
    const std::uint8_t x = top_index[v >> 24];
    if (x != 0 && crc_table[x] == v && std::popcount(x) > 2) {
      if (*count >= max) return false;
      wide_candidate &c = out[(*count)++];
      c.count = 1;
      c.byte = true;
      c.edits[0] = {n - 1 - back, x};
    }
    v = crc_unshift1(v);
  }
  return true;
}

// Where the compressed data of a chunk whose data are at data_at start
// within its data (bytes), or -1 when it carries none.
std::int64_t zlib_start(struct file *file, std::uint32_t type, std::uint64_t data_at, std::uint32_t length) {
  if (type == png_IDAT) return 0;
  if (type != png_zTXt && type != png_iCCP && type != png_iTXt) return -1;
  const std::int64_t start = text_stream_start(file, data_at, type, length);
  return start >= 0 ? start : -1;
}

flip_place place_of(std::uint64_t index, std::uint64_t n) {
  return index < 4 ? FLIP_TYPE : index < n ? FLIP_DATA : FLIP_CRC;
}

// The byte of the input at pos, as found.
int byte_at(struct file *file, std::uint64_t pos) {
  struct view_cursor c = file_cursor_at(file, pos);
  return cursor_next(&c) & 0xFF;
}

// The fdAT chunk just read joins a frame's run whose stream is checked at
// the run's end (stream/frames.h): it begins the run of a frame whose fcTL
// gives one to check, or continues the run being gathered.  Its
// corrections are then judged by that stream, as IDAT's are by the image
// data's.  Not when the strip level could remove the chunk, whose run
// would then end before it.
bool frame_run_chunk(const struct file *file) {
  if (file->input.type != png_fdAT || file->input.length < 4 || !file->animation.animation_seen || !file->salvage.idat_seen) return false;
  if (file->global->options.skip != SKIP_NONE || file->global->options.drop_animation) return false;
  if (file->animation.frame_state == FRAME_PENDING) return file->idat == nullptr;
  return file->animation.frame_state == FRAME_RUN && file->idat != nullptr && file->chunk != nullptr &&
         file->chunk->chunk_type == png_fdAT;
}

// A flipped bit (mask) at data_index of a frame's chunk that the frame's
// stream can prove: one inside the stream, or one of the sequence number
// that makes it the number the sequence expects; the stream then shows the
// rest of the chunk intact.
bool frame_flip_fits(struct file *file, std::uint32_t data_index, std::uint8_t mask) {
  if (data_index >= 4) return true;
  if (!file->animation.anim_sequence_ok) return false;
  std::uint32_t number = 0;
  for (std::uint32_t i = 0; i < 4; ++i) number = (number << 8) | static_cast<std::uint32_t>(byte_at(file, file->input.data_pos + i));
  number ^= std::uint32_t{mask} << (24 - 8 * data_index);
  return number == file->animation.anim_sequence;
}

} // namespace

// The correction whole of a candidate for the chunk whose data are at
// data_at, resting on proof; returns the finding's value.
std::uint32_t describe(struct file *file, const wide_candidate &c, std::uint64_t n, std::uint64_t data_at,
                       proof_kind proof, flip_note *note) {
  *note = {};
  note->proof = proof;
  if (proof == PROOF_CRC) {
    note->assumed_bits = 2;
    note->assumed_bytes = n + 4;
  }
  if (c.byte) {
    const std::uint64_t at = c.edits[0].index - 4;
    const int was = byte_at(file, data_at + at);
    note->place = FLIP_DATA;
    note->byte = at;
    note->bit = static_cast<std::uint8_t>(std::countr_zero(c.edits[0].mask));
    note->previous = static_cast<std::uint8_t>(was);
    note->restored = static_cast<std::uint8_t>(was ^ c.edits[0].mask);
    note->wide = static_cast<std::uint32_t>(FLIP_DATA) | FLIP_ONE_BYTE;
    return note->wide;
  }
  std::uint32_t value = FLIP_TWO_BITS;
  int shift = 0;
  for (int e = 0; e < c.count; ++e) {
    const wide_edit &w = c.edits[e];
    const flip_place place = place_of(w.index, n);
    const std::uint64_t byte = place == FLIP_TYPE ? w.index : place == FLIP_DATA ? w.index - 4 : w.index - n;
    for (int b = 0; b < 8; ++b) {
      if ((w.mask & (1U << b)) == 0) continue;
      value |= static_cast<std::uint32_t>(place) << shift;
      if (shift == 0) {
        note->place = place;
        note->byte = byte;
        note->bit = static_cast<std::uint8_t>(b);
      } else {
        note->byte2 = byte;
        note->bit2 = static_cast<std::uint8_t>(b);
      }
      shift = 4;
    }
  }
  note->wide = value;
  return value;
}

namespace {

// Lays the data edits of a candidate over the input as flips (tentative).
bool add_flips(struct file *file, const wide_candidate &c, std::uint64_t data_at, std::uint64_t n, patch_flip *flips,
               int *count) {
  *count = 0;
  for (int e = 0; e < c.count; ++e) {
    const wide_edit &w = c.edits[e];
    if (place_of(w.index, n) != FLIP_DATA) continue;
    patch_flip flip{};
    flip.offset = data_at + w.index - 4;
    flip.mask = w.mask;
    flip.tentative = 1;
    flip.bit = static_cast<std::uint8_t>(std::countr_zero(w.mask));
    flip.index = static_cast<std::uint32_t>(w.index - 4);
    if (!patch_add_flip(file, flip)) {
      for (int i = 0; i < *count; ++i) patch_remove_flip(file, flips[i].offset);
      return false;
    }
    flips[(*count)++] = flip;
  }
  return true;
}

// The type a candidate gives the chunk.
std::uint32_t type_after(const wide_candidate &c, std::uint32_t type) {
  for (int e = 0; e < c.count; ++e)
    if (c.edits[e].index < 4) type ^= std::uint32_t{c.edits[e].mask} << (24 - 8 * c.edits[e].index);
  return type;
}

// ---------------------------------------------------------------------------
// Two flipped bits in an IDAT chunk too long for a table of all its
// single-bit syndromes (a chunk of 1 MiB has some 8,000 pairs with any one
// syndrome).  The run's stream itself narrows the search: inflated from its
// start, it goes wrong first at some point F (an invalid code, a distance
// before the data, a filter byte above 4, more data than the image holds,
// an early end), and a flipped bit lies at or before F, in photographs
// mostly a few KiB before it, since a damaged code soon derails the
// decoder.  So the bits of a window before F go into a table of their
// syndromes, and one walk over every bit of the chunk looks up, for each,
// the window bit that completes the chunk's syndrome (memory: the window's
// table and the saved states, whatever the chunk's length).  Each pair so
// found is tried from the last saved decoder state before its window bit
// to a margin past F, and the few that get there from the state before
// its first bit to the stream's end: kept as a candidate when the stream
// ends where the image does with a matching check value, and proven by the
// whole run as any other.  Damage that leaves every code valid shows only
// in the check value, which tells nothing of where it is: not searched.
// ---------------------------------------------------------------------------

// The largest IDAT chunk searched so: the walk takes eight CRC steps per
// byte.
constexpr std::uint32_t CORRECT_MAX_TWO_IDAT = 64U << 20;
// The window before F searched for the earlier bit.
constexpr std::uint64_t PAIR_WINDOW = std::uint64_t{32} << 10;
// The stream fed to the decoder in pieces of this many bytes: F is known
// to within one piece.
constexpr std::uint64_t PAIR_PIECE = 256;
// Saved decoder states (about 43 KiB each): this many spread over the
// damaged chunk, and the last few of one every PAIR_NEAR bytes, so that the
// window's bits are tried from close before them.
constexpr std::size_t PAIR_STATES = 32;
constexpr std::size_t PAIR_RING = 12;
constexpr std::uint64_t PAIR_NEAR = 4096;
// A pair is first tried from the state before its window bit to this far
// past the point of failure; only those that get there are inflated to the
// stream's end.
constexpr std::uint64_t PAIR_MARGIN = 16384;
// Pairs found by the walk that are tried against the stream, and of those
// the ones inflated on to the stream's end.
constexpr int PAIR_TRIED = 4096;
constexpr int PAIR_WHOLE = 256;

// One IDAT chunk of the run: where its data begin in the stream and in the
// input.
struct run_piece {
  std::uint64_t stream, pos;
  std::uint32_t length;
};

// Which bytes of the inflated image data are filter bytes: the rows of the
// image, or of each pass of an interlaced one.
struct row_walk {
  std::uint32_t width, height;
  std::uint32_t pixel_bits;
  bool interlaced;
  int pass;                // 0 to 6 when interlaced
  std::uint32_t rows_left; // rows of the pass after the current one
  std::uint64_t row_size;  // bytes of a row of the pass, its filter byte included
  std::uint64_t left;      // bytes of the current row still to come
  bool done;               // every row complete
};

constexpr std::uint8_t adam7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The next pass with rows from w.pass on, or done.
void row_walk_pass(row_walk &w) {
  for (; w.pass < 7; ++w.pass) {
    std::uint64_t cols = w.width, rows = w.height;
    if (w.interlaced) {
      const std::uint8_t *a = adam7[w.pass];
      cols = w.width > a[0] ? (w.width - a[0] + a[2] - 1) / a[2] : 0;
      rows = w.height > a[1] ? (w.height - a[1] + a[3] - 1) / a[3] : 0;
    }
    if (cols != 0 && rows != 0) {
      w.row_size = 1 + (cols * w.pixel_bits + 7) / 8;
      w.rows_left = static_cast<std::uint32_t>(rows - 1);
      w.left = w.row_size;
      return;
    }
    if (!w.interlaced) break;
  }
  w.done = true;
}

// The rows of a width by height image (or frame) of the file's pixels.
bool row_walk_init(row_walk &w, const struct file *file, std::uint32_t width, std::uint32_t height) {
  w = {};
  static constexpr std::uint8_t channels[7] = {1, 0, 3, 1, 2, 0, 4};
  if (file->input.color_type > 6 || channels[file->input.color_type] == 0 || width == 0 || height == 0) return false;
  w.width = width;
  w.height = height;
  w.pixel_bits = std::uint32_t{channels[file->input.color_type]} * file->input.bit_depth;
  w.interlaced = file->input.interlace_method == 1;
  row_walk_pass(w);
  return true;
}

// Takes n more bytes of image data: false at a filter byte above 4 or a
// byte past the last row.
bool row_walk_take(row_walk &w, const std::uint8_t *bytes, std::size_t n) {
  while (n != 0) {
    if (w.done) return false;
    if (w.left == w.row_size && *bytes > 4) return false;
    const std::uint64_t step = n < w.left ? n : w.left;
    bytes += step;
    n -= static_cast<std::size_t>(step);
    w.left -= step;
    if (w.left == 0) {
      if (w.rows_left != 0) {
        --w.rows_left;
        w.left = w.row_size;
      } else {
        ++w.pass;
        if (w.interlaced) row_walk_pass(w);
        else w.done = true;
      }
    }
  }
  return true;
}

// A decode of the run's deflate data (after the two header bytes) in
// pieces, with its rows.
struct pair_decoder {
  ztrial trial; // at: stream bytes fed
  row_walk rows;
  bool check_failed; // it ended where the image does, with another check value
};

void pair_decoder_end(pair_decoder &d) { ztrial_end(&d.trial); }

// A copy of from in to, which holds no decoder: false when memory runs out.
bool pair_decoder_copy(pair_decoder &to, const pair_decoder &from) {
  to.rows = from.rows;
  to.check_failed = from.check_failed;
  return ztrial_copy(&to.trial, &from.trial);
}

// The inflated data's rows, as the trial hands them on.
bool take_rows(void *context, const std::uint8_t *bytes, std::size_t n) {
  return row_walk_take(*static_cast<row_walk *>(context), bytes, n);
}

// The states saved by the first pass: spread ones and a ring of near ones.
struct pair_states {
  pair_decoder spread[PAIR_STATES];
  std::size_t spread_count;
  pair_decoder ring[PAIR_RING];
  std::size_t ring_count, ring_next;
  std::uint64_t from, step; // spread ones from offset from on, step apart
};

void pair_states_end(pair_states &s) {
  for (std::size_t i = 0; i < s.spread_count; ++i) pair_decoder_end(s.spread[i]);
  for (std::size_t i = 0; i < s.ring_count; ++i) pair_decoder_end(s.ring[i]);
}

// Saves d where it stands when due; false when memory runs out.
bool pair_states_save(pair_states &s, pair_decoder &d) {
  if (d.trial.at < s.from) return true;
  pair_decoder *to = nullptr;
  if (s.spread_count < PAIR_STATES &&
      (s.spread_count == 0 || d.trial.at >= s.spread[s.spread_count - 1].trial.at + s.step)) {
    to = &s.spread[s.spread_count++];
  } else {
    const std::size_t last = (s.ring_next + PAIR_RING - 1) % PAIR_RING;
    if (s.ring_count != 0 && d.trial.at < s.ring[last].trial.at + PAIR_NEAR) return true;
    to = &s.ring[s.ring_next];
    if (s.ring_count == PAIR_RING) pair_decoder_end(*to);
    else ++s.ring_count;
    s.ring_next = (s.ring_next + 1) % PAIR_RING;
  }
  return pair_decoder_copy(*to, d);
}

// The last state saved at or before offset at; null when there is none.
pair_decoder *pair_states_before(pair_states &s, std::uint64_t at) {
  pair_decoder *best = nullptr;
  for (std::size_t i = 0; i < s.spread_count; ++i)
    if (s.spread[i].trial.at <= at && (best == nullptr || s.spread[i].trial.at > best->trial.at)) best = &s.spread[i];
  for (std::size_t i = 0; i < s.ring_count; ++i)
    if (s.ring[i].trial.at <= at && (best == nullptr || s.ring[i].trial.at > best->trial.at)) best = &s.ring[i];
  return best;
}

// The run's stream bytes from offset at, with the edits laid over them;
// how many were read.
std::size_t run_read(struct file *file, const run_piece *pieces, std::size_t count, std::uint64_t at,
                     std::uint8_t *buf, std::size_t size, const std::uint64_t *edit_at, const std::uint8_t *edit_mask,
                     int edits) {
  std::size_t got = 0;
  for (std::size_t i = 0; i < count && got < size; ++i) {
    const run_piece &p = pieces[i];
    const std::uint64_t from = at + got;
    if (from >= p.stream + p.length || from < p.stream) continue;
    const std::uint64_t in = from - p.stream;
    std::size_t want = size - got;
    if (want > p.length - in) want = static_cast<std::size_t>(p.length - in);
    const std::size_t n = view_read_at(file, p.pos + in, buf + got, want);
    got += n;
    if (n < want) break;
  }
  for (int e = 0; e < edits; ++e)
    if (edit_at[e] >= at && edit_at[e] < at + got) buf[edit_at[e] - at] ^= edit_mask[e];
  return got;
}

// Feeds the decoder pieces up to stream offset until (or the stream's
// end); each piece's start saved in states when save is set.  Returns the
// offset of the end of the piece where it went wrong, or total + 1 when it
// did not (it reached until, or the stream ended where the image does with
// a matching check value).
std::uint64_t pair_decode(struct file *file, const run_piece *pieces, std::size_t count, std::uint64_t total,
                          pair_decoder &d, std::uint64_t until, const std::uint64_t *edit_at,
                          const std::uint8_t *edit_mask, int edits, std::uint8_t *out, std::size_t out_size,
                          pair_states *states) {
  std::uint8_t in[PAIR_PIECE];
  struct ztrial &t = d.trial;
  while (t.at < until && t.at < total) {
    if (states != nullptr && !pair_states_save(*states, d)) return t.at; // no memory: the search gives up here
    const std::size_t n = run_read(file, pieces, count, t.at, in, sizeof in, edit_at, edit_mask, edits);
    if (n == 0) return t.at;
    const ztrial_state r = ztrial_feed(&t, in, n, out, out_size, take_rows, &d.rows);
    if (r == ztrial_state::end) {
      // The check value after the deflate data.
      std::uint8_t check[4];
      const std::uint64_t check_at = t.at - ztrial_left(&t);
      const bool whole = run_read(file, pieces, count, check_at, check, 4, edit_at, edit_mask, edits) == 4;
      if (d.rows.done && whole && load_be32(check) == t.adler) return total + 1;
      d.check_failed = d.rows.done && whole;
      return t.at;
    }
    if (r != ztrial_state::more) return t.at;
  }
  return t.at >= total ? t.at : total + 1;
}

// Syndromes of single bits: bit b of message byte i of n (type, data)
// leaves crc_table[1 << b] shifted by n - 1 - i zero bytes.
struct pair_slot {
  std::uint32_t key;
  std::uint32_t id; // 1 + bit of the window, 0 for an empty slot
};

// The run a chunk's stream is part of: the image data's IDAT chunks, or a
// frame's fdAT chunks, each with its sequence number before its part of
// the stream, and the size of the rows the stream holds.
struct run_shape {
  std::uint32_t type;
  std::uint32_t lead; // bytes before each chunk's part of the stream
  std::uint32_t width, height;
};

// Two flipped bits of an IDAT chunk (or a frame's fdAT chunk, as shape
// says) of more than CORRECT_MAX_TWO_ZLIB bytes whose data are at data_at,
// as above; false when the search went past a bound.
bool find_pairs_idat(struct file *file, const run_shape &shape, std::uint32_t syndrome, std::uint64_t n,
                     std::uint64_t data_at, wide_candidate *out, int *count, int max) {
  // Message bytes (type, then data) before the chunk's part of the stream.
  const std::uint64_t skip = 4 + shape.lead;
  // The run: from the first chunk header after the signature, the chunks
  // up to this one, back to the last of another type.
  run_piece *pieces = nullptr;
  std::size_t piece_count = 0, piece_room = 0;
  bool found_chunk = false;
  for (std::uint64_t at = 8;;) {
    std::uint8_t header[8];
    if (view_read_at(file, at, header, 8) != 8) break;
    const std::uint32_t length = load_be32(header), type = load_be32(header + 4);
    if (length > PNG_MAX_LENGTH || !chunk_type_valid(type)) break;
    if (type != shape.type || length < shape.lead) {
      if (found_chunk) break;
      piece_count = 0;
    } else {
      if (piece_count == piece_room) {
        piece_room = piece_room == 0 ? 16 : 2 * piece_room;
        run_piece *more = static_cast<run_piece *>(std::realloc(pieces, piece_room * sizeof *pieces));
        if (more == nullptr) break;
        pieces = more;
      }
      const std::uint64_t stream = piece_count == 0 ? 0 : pieces[piece_count - 1].stream + pieces[piece_count - 1].length;
      pieces[piece_count++] = {stream, at + 8 + shape.lead, length - shape.lead};
      if (at + 8 == data_at) found_chunk = true;
    }
    if (type == png_IEND) break;
    at += 12 + std::uint64_t{length};
  }
  std::size_t chunk_index = 0;
  while (chunk_index < piece_count && pieces[chunk_index].pos != data_at + shape.lead) ++chunk_index;
  row_walk rows;
  if (!found_chunk || chunk_index == piece_count || !row_walk_init(rows, file, shape.width, shape.height)) {
    std::free(pieces);
    return true;
  }
  const std::uint64_t chunk_at = pieces[chunk_index].stream, length = n - skip;
  const std::uint64_t total = pieces[piece_count - 1].stream + pieces[piece_count - 1].length;

  // Where the stream goes wrong, states saved over the chunk.
  const std::size_t out_size = 1U << 16;
  std::uint8_t *buf = static_cast<std::uint8_t *>(std::malloc(out_size));
  pair_states *states = static_cast<pair_states *>(std::calloc(1, sizeof(pair_states)));
  if (states != nullptr) {
    states->from = chunk_at > PAIR_PIECE ? chunk_at - PAIR_PIECE : 0;
    states->step = length / PAIR_STATES + 1;
  }
  pair_decoder d{};
  d.rows = rows;
  // Past the zlib header: raw deflate, whatever window the header claims.
  bool within = buf != nullptr && states != nullptr && ztrial_init(&d.trial, 2);
  std::uint64_t wrong = total + 1;
  if (within)
    wrong = pair_decode(file, pieces, piece_count, total, d, total, nullptr, nullptr, 0, buf, out_size, states);
  pair_decoder_end(d);
  // A stream that fails only its check value does not show where its
  // damage is: past the bound.
  within = within && !d.check_failed;
  // A stream that goes wrong before the chunk has other damage.
  const bool elsewhere = within && wrong <= chunk_at;
  within = within && !elsewhere;
  // Bytes overwritten found before (out) are tried first: one that makes
  // the stream end with a matching check value spares the search.
  bool byte_found = false;
  for (int i = 0; within && i < *count; ++i) {
    const std::uint64_t at = chunk_at + out[i].edits[0].index - skip;
    pair_decoder *from = at >= 2 ? pair_states_before(*states, at) : nullptr;
    pair_decoder probe{};
    if (from == nullptr) continue;
    if (!pair_decoder_copy(probe, *from)) break;
    const std::uint64_t reached =
        pair_decode(file, pieces, piece_count, total, probe, total, &at, &out[i].edits[0].mask, 1, buf, out_size, nullptr);
    pair_decoder_end(probe);
    byte_found = reached > total;
    within = !byte_found;
  }
  const std::uint64_t window_end = !within ? chunk_at : wrong < chunk_at + length ? wrong : chunk_at + length;
  const std::uint64_t window_at = window_end - chunk_at > PAIR_WINDOW ? window_end - PAIR_WINDOW : chunk_at;

  // The window's bits in a table (message bytes 4 + data index).
  const std::uint64_t first = skip + (window_at - chunk_at), bytes = window_end - window_at;
  std::uint64_t slots = 1;
  while (slots < 16 * bytes) slots <<= 1;
  pair_slot *table = within ? static_cast<pair_slot *>(std::calloc(slots, sizeof(pair_slot))) : nullptr;
  within = within && table != nullptr;
  const std::uint64_t mask = slots - 1;
  auto slot_of = [&](std::uint32_t key) { return (key * 0x9E3779B1U) & mask; };
  if (within) {
    std::uint32_t reg[8];
    for (int b = 0; b < 8; ++b) reg[b] = crc_shift(crc_table[1U << b], n - (first + bytes));
    for (std::uint64_t i = bytes; i-- > 0;) {
      for (int b = 0; b < 8; ++b) {
        std::uint64_t at = slot_of(reg[b]);
        while (table[at].id != 0) at = (at + 1) & mask;
        table[at] = {reg[b], static_cast<std::uint32_t>(8 * i + b + 1)};
        reg[b] = crc_zero_byte(reg[b]);
      }
    }
  }

  // Every bit of the type, data and stored CRC against the window.
  wide_candidate *pairs = within ? static_cast<wide_candidate *>(std::malloc(PAIR_TRIED * sizeof(wide_candidate))) : nullptr;
  within = within && pairs != nullptr;
  int pair_count = 0;
  auto visit = [&](std::uint32_t key, std::uint64_t index, int bit) {
    const std::uint32_t other = syndrome ^ key;
    const std::uint64_t id = 8 * index + static_cast<std::uint64_t>(bit);
    for (std::uint64_t at = slot_of(other); table[at].id != 0; at = (at + 1) & mask) {
      if (table[at].key != other) continue;
      const std::uint64_t wid = 8 * first + table[at].id - 1;
      // A pair within the window is met twice: taken with the later bit walked.
      if (wid >= id && id >= 8 * first && id < 8 * (first + bytes)) continue;
      if (wid == id) continue;
      if (pair_count == PAIR_TRIED) {
        within = false;
        return;
      }
      wide_candidate &c = pairs[pair_count++];
      c.byte = false;
      if (wid / 8 == index) {
        c.count = 1;
        c.edits[0] = {index, static_cast<std::uint8_t>((1U << (wid % 8)) | (1U << bit))};
      } else {
        c.count = 2;
        c.edits[0] = {wid / 8, static_cast<std::uint8_t>(1U << (wid % 8))};
        c.edits[1] = {index, static_cast<std::uint8_t>(1U << bit)};
        if (c.edits[0].index > c.edits[1].index) std::swap(c.edits[0], c.edits[1]);
      }
    }
  };
  if (within) {
    std::uint32_t reg[8];
    for (int b = 0; b < 8; ++b) reg[b] = crc_table[1U << b];
    for (std::uint64_t i = n; within && i-- > 0;) {
      for (int b = 0; b < 8; ++b) {
        visit(reg[b], i, b);
        reg[b] = crc_zero_byte(reg[b]);
      }
    }
    // The stored CRC's bits: message bytes n to n + 3.
    for (int k = 0; within && k < 32; ++k) visit(std::uint32_t{1} << k, n + 3 - static_cast<std::uint64_t>(k / 8), k % 8);
  }

  // Each pair first from the last state before its window bit up to the
  // margin past the point of failure (a bit before that state, the
  // partner, taken as it stands), then, if it gets there, from the last
  // state before its first bit to the stream's end: kept when the stream
  // ends where the image does with a matching check value.
  const std::uint64_t margin_end = wrong > total ? total : wrong + PAIR_MARGIN;
  auto try_from = [&](pair_decoder &from, pair_decoder &probe) {
    return pair_decoder_copy(probe, from);
  };
  int whole_runs = 0;
  for (int i = 0; within && i < pair_count; ++i) {
    const wide_candidate &c = pairs[i];
    std::uint64_t edit_at[2], window_bit = 0;
    std::uint8_t edit_mask[2];
    int edits = 0;
    bool in_window = false;
    bool in_lead = false; // a bit of a sequence number: the stream cannot prove it
    for (int e = 0; e < c.count; ++e) {
      in_lead = in_lead || (c.edits[e].index >= 4 && c.edits[e].index < skip);
      // The zlib header is not decoded here (its bits are proven with the run).
      if (c.edits[e].index < skip || c.edits[e].index >= n || chunk_at + c.edits[e].index - skip < 2) continue;
      edit_at[edits] = chunk_at + c.edits[e].index - skip;
      edit_mask[edits] = c.edits[e].mask;
      if (!in_window && c.edits[e].index >= first && c.edits[e].index < first + bytes) {
        in_window = true;
        window_bit = edit_at[edits];
      }
      ++edits;
    }
    if (!in_window || in_lead) continue;
    pair_decoder *near = pair_states_before(*states, window_bit);
    pair_decoder *start = pair_states_before(*states, edit_at[0]);
    if (near == nullptr || start == nullptr) continue;
    pair_decoder probe{};
    if (!try_from(*near, probe)) {
      within = false;
      break;
    }
    std::uint64_t reached = pair_decode(file, pieces, piece_count, total, probe, margin_end, edit_at, edit_mask,
                                        edits, buf, out_size, nullptr);
    // The stream's end reached with the partner left as it was: only its
    // check value can fail.
    if (probe.check_failed && near != start) reached = total + 1;
    if (reached > total && ++whole_runs > PAIR_WHOLE) {
      pair_decoder_end(probe);
      within = false;
      break;
    }
    if (reached > total && near != start) {
      pair_decoder_end(probe);
      if (!try_from(*start, probe)) {
        within = false;
        break;
      }
    }
    if (reached > total)
      reached = pair_decode(file, pieces, piece_count, total, probe, total, edit_at, edit_mask, edits, buf, out_size,
                            nullptr);
    pair_decoder_end(probe);
    if (reached <= total) continue;
    if (*count >= max) {
      within = false;
      break;
    }
    out[(*count)++] = c;
  }

  std::free(pairs);
  std::free(table);
  if (states != nullptr) pair_states_end(*states);
  std::free(states);
  std::free(buf);
  std::free(pieces);
  return within || elsewhere || byte_found;
}

// Two flipped bits or one overwritten byte, when no single flip matched.
correct_result correct_wider(struct file *file, std::uint32_t syndrome, correct_flip *place) {
  const std::uint32_t type = file->input.type, length = file->input.length;
  const std::uint64_t n = 4 + std::uint64_t{length};
  const std::uint64_t here = patch_tell(file);
  const std::uint64_t after = (type == png_IEND ? 4U : 12U) + std::uint64_t{length};
  if (here < after || type == png_IEND) return CORRECT_NONE;
  const std::uint64_t data_at = here - after;
  // A frame's chunk is searched as IDAT is, its stream after the sequence
  // number judged with the frame's run.
  const bool frame = frame_run_chunk(file), run = type == png_IDAT || frame;
  const bool zlib_data = zlib_type(type) || type == png_iTXt || frame;
  if (zlib_data ? length > CORRECT_MAX_TWO_ZLIB && !run : n > CORRECT_MAX_TWO_PLAIN) {
    // A byte search would still be linear, but a stream this long in a
    // text chunk is rare: say the chunk was not searched.
    place->note = "not searched for damage of more than one bit: past the bound";
    return CORRECT_NONE;
  }

  const std::int64_t zstart = frame ? 4 : zlib_start(file, type, data_at, length);
  if (zstart < 0 && n > CORRECT_MAX_TWO_PLAIN) {
    // An iTXt without a compressed stream is a plain chunk.
    place->note = "not searched for damage of more than one bit: past the bound";
    return CORRECT_NONE;
  }

  wide_candidate found[CORRECT_MAX_CANDIDATES];
  int count = 0;
  bool within = true, bytes_searched = false;
  if (length <= CORRECT_MAX_TWO_ZLIB) {
    within = find_pairs(syndrome, n, found, &count, CORRECT_MAX_CANDIDATES);
  } else if (run && length <= CORRECT_MAX_TWO_IDAT) {
    // The bytes first: the pairs' search tries them before its own.
    within = find_bytes(syndrome, n, 4 + static_cast<std::uint64_t>(zstart), found, &count, CORRECT_MAX_CANDIDATES);
    bytes_searched = true;
    const int bytes_found = count;
    const int saved_errno = errno;
    const run_shape shape = frame ? run_shape{png_fdAT, 4, file->animation.frame_width, file->animation.frame_height}
                                  : run_shape{png_IDAT, 0, file->input.width, file->input.height};
    if (within && !find_pairs_idat(file, shape, syndrome, n, data_at, found, &count, CORRECT_MAX_CANDIDATES)) {
      count = bytes_found;
      place->note = "not searched for two flipped bits: past the bound";
    }
    errno = saved_errno;
  } else if (run) {
    place->note = "not searched for two flipped bits: past the bound";
  }
  if (within && zstart >= 0 && !bytes_searched)
    within = find_bytes(syndrome, n, 4 + static_cast<std::uint64_t>(zstart), found, &count, CORRECT_MAX_CANDIDATES);

  // Each candidate proven by the CRC's distance (a short chunk) or by its
  // stream; IDAT's streams at the end of the run.
  int proven = -1, passed = 0, deferred = 0;
  bool by_stream = false;
  wide_candidate later[CORRECT_MAX_CANDIDATES];
  for (int i = 0; within && i < count; ++i) {
    const wide_candidate &c = found[i];
    bool in_stream = zstart >= 0;
    for (int e = 0; e < c.count; ++e)
      in_stream = in_stream && c.edits[e].index >= 4 + static_cast<std::uint64_t>(zstart) && c.edits[e].index < n;
    const std::uint32_t fixed = type_after(c, type);
    if (!chunk_type_valid(fixed) || ((fixed == png_IDAT) != (type == png_IDAT)) || (frame && fixed != type)) continue;
    bool ok = false;
    if (in_stream && run) {
      later[deferred++] = c;
      continue;
    }
    if (in_stream) {
      patch_flip flips[2];
      int flip_count;
      if (!add_flips(file, c, data_at, n, flips, &flip_count)) continue;
      ok = text_stream(file, type, length) > 0;
      for (int f = 0; f < flip_count; ++f) patch_remove_flip(file, flips[f].offset);
    } else {
      ok = n <= CORRECT_MAX_TWO_PLAIN && !c.byte;
    }
    if (ok) {
      ++passed;
      proven = i;
      by_stream = in_stream;
    }
  }

  correct_result result = CORRECT_NONE;
  if (within && passed == 1 && deferred == 0) {
    const wide_candidate &c = found[proven];
    patch_flip flips[2];
    int flip_count;
    // Described before its flips are laid over the bytes as found.
    flip_note note;
    describe(file, c, n, data_at, by_stream ? PROOF_STREAM : PROOF_CRC, &note);
    if (add_flips(file, c, data_at, n, flips, &flip_count)) {
      patch_settle(file, 1);
      file->input.type = type_after(c, type);
      place->flip = note;
      result = CORRECT_PROVEN;
    }
  } else if (within && passed == 0 && deferred > 0) {
    bool stored = true;
    for (int i = 0; i < deferred && stored; ++i) {
      patch_choice choice{};
      choice.chunk = data_at;
      choice.value = describe(file, later[i], n, data_at, frame ? PROOF_FRAME : PROOF_STREAM, &choice.note);
      int flip_count = 0;
      for (int e = 0; e < later[i].count; ++e) {
        patch_flip &flip = choice.flips[flip_count++];
        flip.offset = data_at + later[i].edits[e].index - 4;
        flip.mask = later[i].edits[e].mask;
        flip.tentative = 1;
        flip.bit = static_cast<std::uint8_t>(std::countr_zero(flip.mask));
        flip.index = static_cast<std::uint32_t>(later[i].edits[e].index - 4);
      }
      choice.count = static_cast<std::uint8_t>(flip_count);
      stored = patch_add_choice(file, choice) != 0;
    }
    if (stored) result = CORRECT_TENTATIVE;
  }
  return result;
}

// A correction of one bit of data inside a zlib stream that then inflates
// to its end.
flip_note stream_flip_note(std::uint64_t byte, int bit) {
  flip_note note{};
  note.place = FLIP_DATA;
  note.byte = byte;
  note.bit = static_cast<std::uint8_t>(bit);
  note.proof = PROOF_STREAM;
  return note;
}

} // namespace

flip_note crc_flip_note(flip_place place, std::uint64_t byte, int bit, std::uint32_t length) {
  flip_note note{};
  note.place = place;
  note.byte = byte;
  note.bit = static_cast<std::uint8_t>(bit);
  note.proof = PROOF_CRC;
  note.assumed_bits = 1;
  note.assumed_bytes = std::uint64_t{length} + 8;
  return note;
}

void correct_report_idat_flip(struct file *file, const patch_flip &flip) {
  // The chunk's length field is 8 bytes before its data.
  note_problem(file, flip_problem(png_IDAT, flip.offset - flip.index - 8, stream_flip_note(flip.index, flip.bit)));
}

std::uint32_t crc_shift(std::uint32_t reg, std::uint64_t n) {
  // x^(8n) from the powers x^(2^k), k from 3 up.
  std::uint32_t p = 0x80000000U;
  for (int k = 3; n != 0; ++k, n >>= 1)
    if ((n & 1) != 0) p = mult_mod(x2k[k], p);
  return mult_mod(p, reg);
}

std::uint32_t crc_unshift1(std::uint32_t reg) {
  const std::uint8_t x = top_index[reg >> 24];
  return ((reg ^ crc_table[x]) << 8) | x;
}

correct_result correct_chunk(struct file *file, std::uint32_t file_crc, correct_flip *found) {
  const std::uint32_t syndrome = (file->input.crc ^ 0xFFFFFFFF) ^ file_crc;
  const std::uint32_t type = file->input.type, length = file->input.length;

  if (std::popcount(syndrome) == 1) {
    const int low = std::countr_zero(syndrome);
    found->flip = crc_flip_note(FLIP_CRC, static_cast<std::uint64_t>(3 - low / 8), low % 8, length);
    found->note = nullptr;
    return CORRECT_PROVEN;
  }

  std::uint64_t index;
  int bit;
  if (!find_flip(syndrome, 4 + std::uint64_t{length}, &index, &bit)) {
    const correct_result wider = correct_wider(file, syndrome, found);
    if (wider != CORRECT_NONE || type != png_IHDR) return wider;
    return correct_dimensions(file, syndrome, found);
  }
  const std::uint8_t mask = static_cast<std::uint8_t>(1U << bit);

  if (index < 4) {
    const std::uint32_t fixed = type ^ (std::uint32_t{mask} << (24 - 8 * index));
    if (!chunk_type_valid(fixed)) return CORRECT_NONE;
    int stream = 0;
    if (fixed == png_zTXt || fixed == png_iCCP || fixed == png_iTXt) {
      stream = text_stream(file, fixed, length);
      if (stream < 0) return CORRECT_NONE;
    }
    if (fixed != png_IDAT && stream == 0 && length > CORRECT_MAX_PLAIN) return CORRECT_NONE;
    file->input.type = fixed;
    found->flip = crc_flip_note(FLIP_TYPE, index, bit, length);
    found->note = nullptr;
    return CORRECT_PROVEN;
  }

  const std::uint32_t data_index = static_cast<std::uint32_t>(index - 4);
  // A frame's chunk of any length: its stream judges the bit, at the run's end.
  const bool frame = frame_run_chunk(file) && frame_flip_fits(file, data_index, mask);
  if (!frame && !zlib_type(type) && type != png_iTXt && length > CORRECT_MAX_PLAIN) return CORRECT_NONE;

  // The data start before the CRC and, except after IEND, the next header.
  const std::uint64_t here = patch_tell(file);
  const std::uint64_t after = (type == png_IEND ? 4U : 12U) + std::uint64_t{length};
  if (here < after) return CORRECT_NONE;
  patch_flip flip{};
  flip.offset = here - after + data_index;
  flip.mask = mask;
  flip.tentative = 1;
  flip.bit = static_cast<std::uint8_t>(bit);
  flip.index = data_index;
  if (!patch_add_flip(file, flip)) return CORRECT_NONE;
  found->flip = crc_flip_note(FLIP_DATA, data_index, bit, length);
    found->note = nullptr;

  if (type == png_IDAT || frame) return CORRECT_TENTATIVE;

  bool keep = true;
  if (type == png_zTXt || type == png_iCCP || type == png_iTXt) {
    const int stream = text_stream(file, type, length);
    keep = stream > 0 || (stream == 0 && length <= CORRECT_MAX_PLAIN);
    // The stream proves only a bit inside it; one in the fields before it
    // rests on the CRC.
    const std::int64_t zstart = stream > 0 ? zlib_start(file, type, here - after, length) : -1;
    if (zstart >= 0 && data_index >= static_cast<std::uint64_t>(zstart)) found->flip = stream_flip_note(data_index, bit);
  }
  patch_settle(file, keep ? 1 : 0);
  return keep ? CORRECT_PROVEN : CORRECT_NONE;
}

std::uint32_t correct_next_type(struct file *file, std::uint32_t next_length, std::uint32_t next_type) {
  if (std::popcount(next_type ^ png_IDAT) != 1) return next_type;
  // The chunk read ahead, from its data on, with a cursor of its own.
  const std::uint64_t saved = view_tell(file);
  struct view_cursor c = file_cursor_at(file, saved);
  std::uint32_t crc = crc_init_4(png_IDAT), stored = 0;
  bool whole = true;
  for (std::uint32_t i = 0; i < next_length && whole; ++i) {
    const int ch = cursor_next(&c);
    if (ch < 0) whole = false;
    crc = crc_one_byte(crc, ch);
  }
  for (int i = 0; i < 4 && whole; ++i) {
    const int ch = cursor_next(&c);
    if (ch < 0) whole = false;
    stored = (stored << 8) | static_cast<std::uint32_t>(ch & 0xFF);
  }
  if (!whole || (crc ^ 0xFFFFFFFF) != stored) return next_type;

  const std::uint32_t diff = next_type ^ png_IDAT;
  const int byte = 3 - std::countr_zero(diff) / 8;
  const int bit = std::countr_zero(diff) % 8;
  file->status_code |= CRC_ERROR;
  note_problem(file, problem_of(PROBLEM_BAD_CRC, png_IDAT, saved - 8));
  note_problem(file, flip_problem(png_IDAT, saved - 8,
                                  crc_flip_note(FLIP_TYPE, static_cast<std::uint64_t>(byte), bit, next_length)));
  return png_IDAT;
}

int correct_IEND(struct file *file, std::uint32_t file_crc, int status) {
  const std::uint32_t diff = file->input.type ^ png_IEND;
  if (std::popcount(diff) != 1) return 0;
  std::uint64_t index;
  int bit;
  const std::uint32_t syndrome = (file->input.crc ^ 0xFFFFFFFF) ^ file_crc;
  if (!find_flip(syndrome, 4 + std::uint64_t{file->input.length}, &index, &bit) || index >= 4 ||
      (std::uint32_t{1U << bit} << (24 - 8 * index)) != diff)
    return 0;

  // Back to just after the CRC, where IEND ends.
  view_seek(file, file->input.data_pos + file->input.length + 4);
  file->input.read_count = file->input.length + 12;
  file->status_code = status | CRC_ERROR;
  file->input.type = png_IEND;
  file->input.crc = file_crc ^ 0xFFFFFFFF;
  note_problem(file, problem_of(PROBLEM_BAD_CRC, png_IEND, chunk_read_offset(file)));
  note_problem(file, flip_problem(png_IEND, chunk_read_offset(file), crc_flip_note(FLIP_TYPE, index, bit, file->input.length)));
  return 1;
}

namespace {

// Whether the IDAT run's stream, with the edits as they stand, reaches its
// end; the decoder's pass over it is kept for the run's zlib check.
bool verify_run(struct file *file) {
  struct idat_run run;
  idat_run_start(&run, file_cursor_at(file, file->chunk->chunk_data_pos), file->idat);
  struct global *g = file->global;
  return zlib_verify_run(stream_prediction(g) ? stream_decoder(g) : nullptr, run, &file->idat_pass);
}

// Whether the IDAT run's stream inflates to its end.
bool idat_ends(struct file *file, void *) { return verify_run(file); }

// The IDAT chunk's ways to undo its damage, tried one by one against the
// run's stream: the one that alone makes it inflate to its end (ends says
// whether it does) is laid over the input (its flips tentative, tagged 2).
// Only one chunk's choices can be judged so: with several, each stream
// still holds the others' damage, and all are left as found.
const patch_choice *choose(struct file *file, frame_proof ends, void *context) {
  struct patch *p = file->input.patch;
  for (std::size_t i = 1; i < p->choice_count; ++i)
    if (p->choices[i].chunk != p->choices[0].chunk) return nullptr;
  const patch_choice *chosen = nullptr;
  for (std::size_t i = 0; i < p->choice_count; ++i) {
    const patch_choice &c = p->choices[i];
    int added = 0;
    bool ok = true;
    for (; added < c.count && ok; ++added) ok = patch_add_flip(file, c.flips[added]) != 0;
    if (!ok) --added;
    const bool sound = ok && ends(file, context);
    for (int f = 0; f < added; ++f) patch_remove_flip(file, c.flips[f].offset);
    if (!sound) continue;
    if (chosen != nullptr) return nullptr;
    chosen = &c;
  }
  if (chosen == nullptr) return nullptr;
  for (int f = 0; f < chosen->count; ++f) {
    patch_flip flip = chosen->flips[f];
    flip.tentative = 2;
    if (!patch_add_flip(file, flip)) return nullptr;
  }
  return chosen;
}

} // namespace

stop_code correct_IDAT_run(struct file *file) {
  struct patch *p = file->input.patch;
  if (p == nullptr) return stop_code::none;
  bool pending = p->choice_count > 0;
  for (std::size_t i = p->tentative_from; i < p->flip_count; ++i) pending = pending || p->flips[i].tentative;
  if (!pending) return stop_code::none;

  // The run as the zlib check reads it (input/idatrun.h), by the same
  // pass, which the run's zlib check then takes as its own.
  const patch_choice *chosen = p->choice_count > 0 ? choose(file, idat_ends, nullptr) : nullptr;
  const bool ok = (p->choice_count == 0 || chosen != nullptr) && verify_run(file);

  // With --strip=crc the chunks' bad CRCs were not reported yet: without
  // the corrections they are bad CRCs in a critical chunk.
  const bool strip_crc = file->global->options.skip == SKIP_BAD_CRC;
  if (!ok && strip_crc) return fail(file, CODE_READ, "bad CRC in critical chunk");
  if (ok) {
    for (std::size_t i = p->tentative_from; i < p->flip_count; ++i) {
      if (p->flips[i].tentative != 1) continue;
      const patch_flip &flip = p->flips[i];
      const std::uint64_t at = flip.offset - flip.index - 8; // the chunk's length field
      if (strip_crc) note_problem(file, problem_of(PROBLEM_BAD_CRC, png_IDAT, at));
      correct_report_idat_flip(file, flip);
    }
    if (chosen != nullptr) {
      const std::uint64_t at = chosen->chunk - 8; // the chunk's length field
      if (strip_crc) note_problem(file, problem_of(PROBLEM_BAD_CRC, png_IDAT, at));
      note_problem(file, flip_problem(png_IDAT, at, chosen->note));
    }
  }
  p->choice_count = 0;
  // Flips dropped change the run's bytes: the pass no longer holds.
  if (!ok) file->idat_pass.valid = false;
  patch_settle(file, ok ? 1 : 0);
  return stop_code::none;
}

namespace {

// A correction of the fdAT chunk at `at` (its length field) that the
// frame's stream proved: recorded and its message printed, and the chunk's
// bad CRC no longer leaves its data unproven.
void report_frame_correction(struct file *file, std::uint64_t at, flip_note note) {
  note.proof = PROOF_FRAME;
  note.assumed_bits = 0;
  note.assumed_bytes = 0;
  problem p = flip_problem(png_fdAT, at, note);
  p.frame = file->animation.frame_number;
  note_problem(file, p);
  struct findings *findings = file->findings;
  if (findings == nullptr) return;
  for (int i = 0; i < findings->count && i < FINDINGS_PROBLEMS; ++i) {
    problem &bad = findings->problems[i];
    if (bad.kind == PROBLEM_BAD_CRC && bad.type == png_fdAT && bad.offset == at) bad.count = 0;
  }
}

} // namespace

void correct_frame_run(struct file *file, frame_proof proves, void *context) {
  struct patch *p = file->input.patch;
  if (p == nullptr) return;
  bool pending = p->choice_count > 0;
  for (std::size_t i = p->tentative_from; i < p->flip_count; ++i) pending = pending || p->flips[i].tentative;
  if (!pending) return;

  const patch_choice *chosen = p->choice_count > 0 && proves != nullptr ? choose(file, proves, context) : nullptr;
  const bool ok = proves != nullptr && (p->choice_count == 0 || chosen != nullptr) && proves(file, context);
  if (ok) {
    for (std::size_t i = p->tentative_from; i < p->flip_count; ++i) {
      if (p->flips[i].tentative != 1) continue;
      const patch_flip &flip = p->flips[i];
      report_frame_correction(file, flip.offset - flip.index - 8, stream_flip_note(flip.index, flip.bit));
    }
    if (chosen != nullptr) report_frame_correction(file, chosen->chunk - 8, chosen->note);
  }
  p->choice_count = 0;
  if (!ok) file->idat_pass.valid = false;
  patch_settle(file, ok ? 1 : 0);
}
