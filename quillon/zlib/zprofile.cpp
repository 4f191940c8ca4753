#include "zlib/zprofile.h"

#include "base/support.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace {

// An ICC profile's header is 128 bytes; it records the profile's size in
// its first four, big-endian, and the signature "acsp" at byte 36.
constexpr std::uint32_t ICC_HEADER = 128;
constexpr std::uint8_t ICC_SIGNATURE[4] = {'a', 'c', 's', 'p'};
// The largest profile completed: far above any real one.
constexpr std::uint32_t ICC_MOST = std::uint32_t{1} << 26;

} // namespace

std::uint8_t *zlib_whole_profile(const std::uint8_t *in, std::uint32_t compressed, std::uint32_t *size) {
  std::uint8_t *out = static_cast<std::uint8_t *>(std::malloc(ICC_HEADER));
  std::uint8_t *profile = nullptr;
  std::uint32_t room = ICC_HEADER;
  z_stream z;
  clear(&z, sizeof z);
  z.zalloc = Z_NULL;
  z.zfree = Z_NULL;
  z.opaque = Z_NULL;
  z.next_in = Z_NULL;
  z.avail_in = 0;
  bool ok = out != nullptr && inflateInit(&z) == Z_OK;
  if (ok) {
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = compressed;
    z.next_out = out;
    z.avail_out = room;
    while (ok) {
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) ok = false; // whole, or damaged
      if (!ok || z.avail_in == 0) break;
      if (z.avail_out == 0) {
        // Room for the size the header records, once it is known.
        const std::uint32_t want = z.total_out >= 4 ? load_be32(out) : 0;
        if (want <= room || want > ICC_MOST) {
          ok = false; // more bytes than the profile
          break;
        }
        std::uint8_t *bigger = static_cast<std::uint8_t *>(std::realloc(out, want));
        if (bigger == nullptr) {
          ok = false;
          break;
        }
        out = bigger;
        z.next_out = out + room;
        z.avail_out = want - room;
        room = want;
      }
    }
    // Whatever the cut left undecoded inside the last bits is not needed
    // when the profile is already whole.
    ok = ok && z.total_out >= ICC_HEADER && load_be32(out) == z.total_out &&
         std::memcmp(out + 36, ICC_SIGNATURE, sizeof ICC_SIGNATURE) == 0;
    inflateEnd(&z);
  }
  if (ok) {
    *size = static_cast<std::uint32_t>(z.total_out);
    profile = out;
    out = nullptr;
  }
  std::free(out);
  return profile;
}

std::uint32_t zlib_compress_again(const std::uint8_t *profile, std::uint32_t size, const std::uint8_t *cut,
                             std::uint32_t cut_size, std::uint8_t *out, std::uint32_t room) {
  const int window = (cut[0] >> 4) + 8;
  std::uint32_t made = 0;
  // The levels the header's FLEVEL names first, then the rest, then the
  // default with the largest window.
  static constexpr int by_flevel[4][9] = {{1, 2, 3, 4, 5, 6, 7, 8, 9},
                                          {2, 3, 4, 5, 1, 6, 7, 8, 9},
                                          {6, 5, 4, 7, 8, 9, 3, 2, 1},
                                          {9, 8, 7, 6, 5, 4, 3, 2, 1}};
  constexpr int TRIES = 9 * 4;
  for (int i = size <= (std::uint32_t{1} << 20) ? 0 : TRIES; i <= TRIES; ++i) {
    const bool last = i == TRIES;
    const int level = last ? Z_DEFAULT_COMPRESSION : by_flevel[cut[1] >> 6][i / 4];
    const int strategy = last || (i & 1) == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    const int memory = last || (i & 2) == 0 ? 8 : 9;
    const int bits = !last && window >= 9 && window <= 15 ? window : 15;
    z_stream z;
    clear(&z, sizeof z);
    z.zalloc = Z_NULL;
    z.zfree = Z_NULL;
    z.opaque = Z_NULL;
    if (deflateInit2(&z, level, Z_DEFLATED, bits, memory, strategy) != Z_OK) continue;
    z.next_in = const_cast<Bytef *>(profile);
    z.avail_in = size;
    z.next_out = out;
    z.avail_out = room;
    const int rc = deflate(&z, Z_FINISH);
    made = rc == Z_STREAM_END ? static_cast<std::uint32_t>(z.total_out) : 0;
    deflateEnd(&z);
    if (made == 0) continue;
    if (last || (made > cut_size && std::memcmp(out, cut, cut_size) == 0)) return made;
  }
  return 0;
}

