#include "stream/crhead.h"

#include "input/byteio.h"
#include "input/patch.h"
#include "input/view.h"
#include "report/diagnostics.h"
#include "report/findings.h"
#include "stream/zstream.h"
#include "zlib/inflate.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// ---------------------------------------------------------------------------
// IHDR's width and height changed with its CRC left as it was.  The CRC is
// affine over GF(2) in the 64 bits of width and height, and a change
// confined to the 32 bits of the width always changes it: for each height
// exactly one width gives the stored CRC, found by the inverse of the
// width's 32-by-32 map.  The heights tried are those the size of the
// inflated image data allows: without interlacing a divisor of it, each
// row being 1 + bytes per row; with it every height up to the size (each
// row of the last pass has at least two bytes), up to a bound.  A pair is
// taken when it alone gives both the stored CRC and the size.
// ---------------------------------------------------------------------------

// Interlaced images: at most this many heights are tried.
constexpr std::uint64_t CORRECT_MAX_HEIGHTS = std::uint64_t{1} << 25;
// Candidates named when several give the CRC and the size.
constexpr int DIMENSION_NAMES = 4;

// The IDAT chunks of the first run as one source for the decoder.
struct idat_source {
  struct view_cursor at; // the source's own
  std::uint64_t pos;  // of the next data byte
  std::uint32_t left; // data bytes left in the chunk
};

std::size_t idat_source_read(void *context, std::uint8_t *buf, std::size_t size) {
  idat_source *s = static_cast<idat_source *>(context);
  while (s->left == 0) {
    std::uint8_t header[8];
    cursor_seek(&s->at, s->pos + 4);
    if (cursor_read(&s->at, header, 8) != 8 || load_be32(header + 4) != png_IDAT || load_be32(header) > PNG_MAX_LENGTH)
      return 0;
    s->pos += 12;
    s->left = load_be32(header);
  }
  cursor_seek(&s->at, s->pos);
  const std::size_t n = cursor_read(&s->at, buf, size < s->left ? size : s->left);
  s->pos += n;
  s->left -= static_cast<std::uint32_t>(n);
  return n;
}

// The size the image data inflate to, the first IDAT chunk found by its
// header from at on; 0 when there is none or its stream does not inflate to
// its end with a matching check value.
std::uint64_t inflated_size(struct file *file, std::uint64_t at) {
  idat_source s{file_cursor_at(file, at), 0, 0};
  for (;;) {
    std::uint8_t header[8];
    cursor_seek(&s.at, at);
    if (cursor_read(&s.at, header, 8) != 8) return 0;
    const std::uint32_t length = load_be32(header), type = load_be32(header + 4);
    if (length > PNG_MAX_LENGTH || type == png_IEND || !chunk_type_valid(type)) return 0;
    if (type == png_IDAT) {
      s.pos = at + 8;
      s.left = length;
      break;
    }
    at += 12 + std::uint64_t{length};
  }
  struct inflate_state *state = stream_decoder(file->global);
  if (state == nullptr) return 0;
  const inflate_result r = inflate_scan(state, {idat_source_read, &s});
  return r.vouched ? r.uncompressed : 0;
}

// The image data's size for this width and height (filter bytes included),
// or limit + 1 when it is larger than limit.
std::uint64_t image_size(std::uint64_t width, std::uint64_t height, unsigned int bpp, bool interlaced,
                         std::uint64_t limit) {
  auto add = [limit](std::uint64_t sum, std::uint64_t columns, std::uint64_t rows, unsigned int bits) {
    if (columns == 0 || rows == 0) return sum;
    const std::uint64_t row = (columns * bits + 7) / 8 + 1;
    if (rows > (limit + 1) / row) return limit + 1;
    const std::uint64_t total = sum + rows * row;
    return total > limit ? limit + 1 : total;
  };
  if (!interlaced) return add(0, width, height, bpp);
  std::uint64_t sum = 0;
  for (unsigned int pass = 0; pass < 7 && sum <= limit; ++pass) {
    const unsigned int cs = pass < 2 ? 3 : (7 - pass) >> 1;
    const unsigned int sc = ((pass & 1) << (3 - ((pass + 1) >> 1))) & 7;
    const unsigned int rs = pass < 3 ? 3 : (8 - pass) >> 1;
    const unsigned int sr = ((~pass & 1) << (3 - (pass >> 1))) & 7;
    sum = add(sum, (width + (1U << cs) - 1 - sc) >> cs, (height + (1U << rs) - 1 - sr) >> rs, bpp);
  }
  return sum;
}

// Bits per pixel of a valid bit depth and colour type; 0 for none.
unsigned int pixel_bits(unsigned int depth, unsigned int colour) {
  const bool low = depth == 1 || depth == 2 || depth == 4;
  const bool wide = depth == 8 || depth == 16;
  switch (colour) {
  case 0: return low || wide ? depth : 0;
  case 2: return wide ? 3 * depth : 0;
  case 3: return low || depth == 8 ? depth : 0;
  case 4: return wide ? 2 * depth : 0;
  case 6: return wide ? 4 * depth : 0;
  default: return 0;
  }
}

// The register change of bit b of byte i of a 17-byte message (IHDR's type
// and data).
std::uint32_t ihdr_bit(int i, int b) {
  std::uint32_t reg = crc_table[1U << b];
  for (int k = i; k < 16; ++k) reg = crc_zero_byte(reg);
  return reg;
}

// A 32-bit field's map to the register change, as four byte tables, and
// the width's inverse.
struct field_map {
  std::uint32_t t[4][256];
  std::uint32_t apply(std::uint32_t v) const {
    return t[0][v >> 24] ^ t[1][(v >> 16) & 0xFF] ^ t[2][(v >> 8) & 0xFF] ^ t[3][v & 0xFF];
  }
};

// Fills map from the 32 images of the field's bits (bit j of the value in
// column[j]).
void fill_map(field_map *map, const std::uint32_t column[32]) {
  for (int byte = 0; byte < 4; ++byte)
    for (unsigned int v = 0; v < 256; ++v) {
      std::uint32_t r = 0;
      for (int b = 0; b < 8; ++b)
        if ((v & (1U << b)) != 0) r ^= column[8 * (3 - byte) + b];
      map->t[byte][v] = r;
    }
}

// The inverse of a 32-by-32 map over GF(2) given by its columns; false
// when it is singular.
bool invert(const std::uint32_t column[32], std::uint32_t inverse[32]) {
  std::uint32_t v[32], combination[32];
  for (int j = 0; j < 32; ++j) {
    v[j] = column[j];
    combination[j] = std::uint32_t{1} << j;
  }
  for (int bit = 0; bit < 32; ++bit) {
    int pivot = -1;
    for (int j = bit; j < 32 && pivot < 0; ++j)
      if (((v[j] >> bit) & 1) != 0) pivot = j;
    if (pivot < 0) return false;
    std::swap(v[bit], v[pivot]);
    std::swap(combination[bit], combination[pivot]);
    for (int j = 0; j < 32; ++j)
      if (j != bit && ((v[j] >> bit) & 1) != 0) {
        v[j] ^= v[bit];
        combination[j] ^= combination[bit];
      }
  }
  for (int bit = 0; bit < 32; ++bit) inverse[bit] = combination[bit];
  return true;
}

} // namespace

// IHDR's CRC does not match (syndrome: computed XOR stored) and no flipped
// bits explain it: the width and height that alone give the stored CRC and
// the image data's size.
correct_result correct_dimensions(struct file *file, std::uint32_t syndrome, correct_flip *found) {
  const std::uint64_t here = patch_tell(file);
  if (file->input.length != 13 || here < 25) return CORRECT_NONE;
  const std::uint64_t data_at = here - 25;
  std::uint8_t data[13];
  const bool whole = view_read_at(file, data_at, data, sizeof data) == sizeof data;
  std::uint64_t size = 0;
  const unsigned int bpp = whole ? pixel_bits(data[8], data[9]) : 0;
  if (bpp != 0 && data[10] == 0 && data[11] == 0 && data[12] <= 1) size = inflated_size(file, data_at + 17);
  if (size == 0) return CORRECT_NONE;

  std::uint32_t wcol[32], hcol[32], inverse[32];
  for (int j = 0; j < 32; ++j) {
    wcol[j] = ihdr_bit(4 + 3 - j / 8, j % 8);
    hcol[j] = ihdr_bit(8 + 3 - j / 8, j % 8);
  }
  if (!invert(wcol, inverse)) return CORRECT_NONE;
  field_map *maps = static_cast<field_map *>(std::malloc(2 * sizeof(field_map)));
  if (maps == nullptr) return CORRECT_NONE;
  field_map &height_map = maps[0], &width_inverse = maps[1];
  fill_map(&height_map, hcol);
  fill_map(&width_inverse, inverse);

  const std::uint32_t width0 = load_be32(data), height0 = load_be32(data + 4);
  const bool interlaced = data[12] == 1;
  std::uint32_t names[DIMENSION_NAMES][2];
  int count = 0;
  auto try_height = [&](std::uint64_t h) {
    if (h < 1 || h > PNG_MAX_LENGTH) return;
    const std::uint32_t height = static_cast<std::uint32_t>(h);
    const std::uint32_t width = width0 ^ width_inverse.apply(syndrome ^ height_map.apply(height ^ height0));
    if (width < 1 || width > PNG_MAX_LENGTH || image_size(width, height, bpp, interlaced, size) != size) return;
    if (count < DIMENSION_NAMES) {
      names[count][0] = width;
      names[count][1] = height;
    }
    ++count;
  };
  bool bounded = true;
  if (!interlaced) {
    for (std::uint64_t d = 1; d <= size / d; ++d) {
      if (size % d != 0) continue;
      try_height(d);
      if (d != size / d) try_height(size / d);
    }
  } else {
    std::uint64_t last = size < PNG_MAX_LENGTH ? size : PNG_MAX_LENGTH;
    if (last > CORRECT_MAX_HEIGHTS) {
      last = CORRECT_MAX_HEIGHTS;
      bounded = false;
    }
    for (std::uint64_t h = 1; h <= last; ++h) try_height(h);
  }
  std::free(maps);

  if (count == 1 && bounded) {
    const std::uint32_t width = names[0][0], height = names[0][1];
    for (int i = 0; i < 8; ++i) {
      const std::uint32_t was = i < 4 ? width0 : height0, now = i < 4 ? width : height;
      const int shift = 24 - 8 * (i % 4);
      const std::uint8_t mask = static_cast<std::uint8_t>(((was ^ now) >> shift) & 0xFF);
      if (mask == 0) continue;
      patch_flip flip{};
      flip.offset = data_at + static_cast<std::uint64_t>(i);
      flip.mask = mask;
      flip.tentative = 1;
      flip.bit = static_cast<std::uint8_t>(std::countr_zero(mask));
      flip.index = static_cast<std::uint32_t>(i);
      if (!patch_add_flip(file, flip)) {
        patch_settle(file, 0);
        return CORRECT_NONE;
      }
    }
    patch_settle(file, 1);
    found->dimensions = true;
    found->width = width;
    found->height = height;
    found->found_width = width0;
    found->found_height = height0;
    return CORRECT_PROVEN;
  }
  if (count > 1) {
    int used = std::snprintf(found->note_text, sizeof found->note_text,
                             "width and height not restored: %d give the CRC and the image data's size (", count);
    for (int i = 0; i < count && i < DIMENSION_NAMES && used > 0 && static_cast<std::size_t>(used) < sizeof found->note_text; ++i)
      used += std::snprintf(found->note_text + used, sizeof found->note_text - static_cast<std::size_t>(used), "%s%lux%lu",
                            i == 0 ? "" : ", ", static_cast<unsigned long>(names[i][0]),
                            static_cast<unsigned long>(names[i][1]));
    if (used > 0 && static_cast<std::size_t>(used) < sizeof found->note_text)
      std::snprintf(found->note_text + used, sizeof found->note_text - static_cast<std::size_t>(used), "%s)",
                    count > DIMENSION_NAMES ? ", ..." : "");
    found->note = found->note_text;
  } else if (count == 1 || !bounded) {
    found->note = "width and height not searched past the bound of interlaced heights";
  }
  return CORRECT_NONE;
}

namespace {

// The 25 bytes after the signature, IHDR's header, data and stored CRC,
// when they are a sound IHDR.
bool sound_IHDR_at_8(struct file *file, std::uint8_t ihdr[25]) {
  const int saved_errno = errno;
  const bool whole = view_read_at(file, 8, ihdr, 25) == 25;
  errno = saved_errno;
  if (!whole || load_be32(ihdr) != 13 || load_be32(ihdr + 4) != png_IHDR) return false;
  return (crc_many(0xFFFFFFFFU, ihdr + 4, 17) ^ 0xFFFFFFFFU) == load_be32(ihdr + 21);
}

// Lays a settled flip of mask over the byte at offset; false when memory
// runs out.
bool settle_flip(struct file *file, std::uint64_t offset, std::uint8_t mask, std::uint32_t index) {
  if (mask == 0) return true;
  patch_flip flip{};
  flip.offset = offset;
  flip.mask = mask;
  flip.tentative = 0;
  flip.bit = static_cast<std::uint8_t>(std::countr_zero(mask));
  flip.index = index;
  return patch_add_flip(file, flip) != 0;
}

} // namespace

int signature_before_IHDR(struct file *file) {
  std::uint8_t ihdr[25];
  return sound_IHDR_at_8(file, ihdr) ? 1 : 0;
}

int correct_signature(struct file *file) {
  std::uint8_t ihdr[25];
  if (!sound_IHDR_at_8(file, ihdr)) return 0;
  const std::uint32_t words[2] = {file->input.length, file->input.type};
  const std::uint32_t want[2] = {sig1, sig2};
  unsigned int restored = 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint8_t found = static_cast<std::uint8_t>(words[i / 4] >> (24 - 8 * (i % 4)));
    const std::uint8_t right = static_cast<std::uint8_t>(want[i / 4] >> (24 - 8 * (i % 4)));
    if (found == right) continue;
    if (!settle_flip(file, static_cast<std::uint64_t>(i), static_cast<std::uint8_t>(found ^ right),
                     static_cast<std::uint32_t>(i)))
      return 0;
    ++restored;
  }
  file->status_code |= STREAM_ERROR;
  note_problem(file, problem_of(PROBLEM_SIGNATURE, 0, NO_OFFSET, restored));
  file->input.length = sig1;
  file->input.type = sig2;
  return 1;
}

int correct_IHDR_type(struct file *file) {
  const std::uint32_t diff = file->input.type ^ png_IHDR;
  const int type_bits = std::popcount(diff);
  if (file->input.length != 13 || type_bits == 0 || type_bits > 2) return 0;
  const int saved_errno = errno;
  const std::uint64_t data_at = view_tell(file);
  std::uint8_t bytes[17]; // the data and the stored CRC
  const bool whole = view_read_at(file, data_at, bytes, sizeof bytes) == sizeof bytes;
  errno = saved_errno;
  if (!whole) return 0;
  const std::uint32_t syndrome = (crc_many(crc_init_4(png_IHDR), bytes, 13) ^ 0xFFFFFFFFU) ^ load_be32(bytes + 13);

  // The bits as edits of the message of type, data and stored CRC (type at
  // 0, data at 4, the CRC at 17), in the order of their bytes.
  wide_candidate c{};
  auto add_bit = [&c](std::uint64_t index, int bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(1U << bit);
    if (c.count > 0 && c.edits[c.count - 1].index == index)
      c.edits[c.count - 1].mask |= mask;
    else
      c.edits[c.count++] = {index, mask};
  };
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 8; ++b)
      if (((diff >> (24 - 8 * i)) & (1U << b)) != 0) add_bit(static_cast<std::uint64_t>(i), b);
  if (syndrome != 0) {
    // One more flipped bit, in the data or the stored CRC.
    if (type_bits == 2) return 0;
    std::uint64_t index;
    int bit;
    if (std::popcount(syndrome) == 1) {
      const int low = std::countr_zero(syndrome);
      add_bit(17 + static_cast<std::uint64_t>(3 - low / 8), low % 8);
    } else if (find_flip(syndrome, 17, &index, &bit) && index >= 4) {
      add_bit(index, bit);
    } else {
      return 0;
    }
  }

  const std::uint64_t type_at = data_at - 4;
  for (int e = 0; e < c.count; ++e)
    if (!settle_flip(file, type_at + c.edits[e].index, c.edits[e].mask, static_cast<std::uint32_t>(c.edits[e].index)))
      return 0;

  flip_note note;
  if (syndrome == 0 && type_bits == 1) {
    const int index = 3 - std::countr_zero(diff) / 8, bit = std::countr_zero(diff) % 8;
    note = crc_flip_note(FLIP_TYPE, static_cast<std::uint64_t>(index), bit, 13);
  } else {
    describe(file, c, 17, data_at, PROOF_CRC, &note);
  }
  file->input.type = png_IHDR;
  file->status_code |= CRC_ERROR;
  note_problem(file, problem_of(PROBLEM_BAD_CRC, png_IHDR, type_at - 4));
  note_problem(file, flip_problem(png_IHDR, type_at - 4, note));
  return 1;
}
