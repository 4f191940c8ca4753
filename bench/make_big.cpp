// Writes a large 8-bit greyscale PNG for the benchmarks, streaming its rows
// through zlib so that memory stays small whatever the size.
//   make_big OUT.png WIDTH HEIGHT [IDAT_LENGTH]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <zlib.h>

namespace {

// main sends the signature and IHDR, then feeds generated rows to one deflate stream, and each
// time the output buffer fills it goes out as an IDAT chunk. chunk and put32 write to the shared
// out, so main has to open it before calling either. idat_length is both the buffer's size and the
// length of each IDAT chunk but the last, so it must be settled before the buffer is made.
std::FILE *out;
std::uint32_t idat_length = 8192;

// Most significant byte first, as PNG stores its integers: 258 goes out as 0, 0, 1, 2.
void put32(std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::fwrite(b, 1, 4, out);
}

void chunk(const char *type, const unsigned char *data, std::uint32_t length) {
  put32(length);
  std::fwrite(type, 1, 4, out);
  if (length > 0) std::fwrite(data, 1, length, out);
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(type), 4);
  // The CRC covers type and data but not the length. The guard matters for IEND: crc32 given a
  // null pointer returns its starting value and would lose the type's CRC.
  if (length > 0) crc = crc32(crc, data, length);
  put32(static_cast<std::uint32_t>(crc));
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_big OUT.png WIDTH HEIGHT [IDAT_LENGTH]\n");
    return 2;
  }
  out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const std::uint32_t width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const std::uint32_t height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (argc > 4) idat_length = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));

  const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  std::fwrite(signature, 1, 8, out);
  const unsigned char ihdr[13] = {static_cast<unsigned char>(width >> 24), static_cast<unsigned char>(width >> 16),
                                  static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                  static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
                                  static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                  8, 0, 0, 0, 0};
  chunk("IHDR", ihdr, 13);

  z_stream z{};
  deflateInit(&z, 6);
  std::vector<unsigned char> row(width + 1), buffer(idat_length);
  z.next_out = buffer.data();
  z.avail_out = idat_length;
  std::uint32_t seed = 12345;
  // One turn more than there are rows: the turn with y == height brings no input and only finishes
  // the stream.
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    if (!last) {
      // A smooth gradient with a little noise: compresses like a photograph.
      row[0] = 1; // Sub filter
      for (std::uint32_t x = 1; x <= width; ++x) {
        seed = seed * 1103515245 + 12345;
        // Each byte, 0 to 3, is the difference from the pixel to the left, so 2, 0, 3 decodes to
        // 2, 2, 5.
        row[x] = static_cast<unsigned char>((seed >> 16) & 3);
      }
      z.next_in = row.data();
      z.avail_in = width + 1;
    }
    for (;;) {
      const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      // A full buffer may mean that deflate still holds output or unread input, so it is called
      // again before the row is refilled.
      if (z.avail_out == 0) {
        chunk("IDAT", buffer.data(), idat_length);
        z.next_out = buffer.data();
        z.avail_out = idat_length;
        continue;
      }
      if (last ? rc == Z_STREAM_END : z.avail_in == 0) break;
    }
  }
  chunk("IDAT", buffer.data(), idat_length - z.avail_out);
  deflateEnd(&z);
  chunk("IEND", nullptr, 0);
  return std::fclose(out) == 0 ? 0 : 1;
}
