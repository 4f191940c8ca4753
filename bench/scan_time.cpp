// The decoder's pass alone over the zlib stream of a PNG file's IDAT
// chunks, run again and again: the best and the median time of one pass,
// and the time of the Adler-32 of its output.
//   scan_time FILE [ROUNDS]
#include "zlib/inflate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// main joins the data of the IDAT chunks in memory and times inflate_scan over it, so no file
// reading falls inside a measured span. Each round starts a new memory_source at the stream's
// first byte, while one inflate_state serves all rounds. The size that the last scan reports then
// sets the length of the buffer on which inflate_adler32 is timed separately.
struct memory_source {
  const std::uint8_t *at;
  std::size_t left;
};

// Copies what is left when that is less than size, and returns 0 once the stream is used up.
std::size_t memory_read(void *context, std::uint8_t *buf, std::size_t size) {
  auto *m = static_cast<memory_source *>(context);
  const std::size_t n = std::min(size, m->left);
  std::memcpy(buf, m->at, n);
  m->at += n;
  m->left -= n;
  return n;
}

std::uint32_t be32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_time FILE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  std::FILE *f = std::fopen(argv[1], "rb");
  if (f == nullptr) return 1;
  std::vector<std::uint8_t> file;
  std::uint8_t chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) file.insert(file.end(), chunk, chunk + n);
  std::fclose(f);
  std::vector<std::uint8_t> stream;
  // Starts after the 8-byte signature; the 12 is a chunk's length, type and CRC fields. An IHDR of
  // 13 data bytes moves at from 8 to 33.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t len = be32(&file[at]);
    // A chunk that runs past the file's end stops the walk, and none of its data is taken.
    if (at + 12 + len > file.size()) break;
    if (std::memcmp(&file[at + 4], "IDAT", 4) == 0) stream.insert(stream.end(), &file[at + 8], &file[at + 8 + len]);
    at += 12 + len;
  }
  struct inflate_state *state = inflate_state_new();
  if (state == nullptr) return 1;
  std::vector<double> times;
  inflate_result r{};
  for (int i = 0; i < rounds; ++i) {
    memory_source m{stream.data(), stream.size()};
    const auto t0 = std::chrono::steady_clock::now();
    r = inflate_scan(state, inflate_source{memory_read, &m});
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  // Filler of the decoded size, not the decoded bytes, so the printed checksum is not the stream's
  // own.
  std::vector<std::uint8_t> out(r.uncompressed, 0x5A);
  std::vector<double> at;
  std::uint32_t sum = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Every round gives the same value, so pairs cancel: an even number of rounds prints 00000000,
    // an odd number the checksum itself.
    sum ^= inflate_adler32(1, out.data(), out.size());
    const auto t1 = std::chrono::steady_clock::now();
    at.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(at.begin(), at.end());
  // Relies on both lists being sorted; with 200 rounds the median is element 100, the upper of the
  // middle two.
  std::printf("%s: %s, %zu -> %llu bytes, pass best %.3f ms median %.3f ms; adler32 best %.3f ms (%08x)\n", argv[1],
              r.vouched ? "vouched" : "not vouched", stream.size(), static_cast<unsigned long long>(r.uncompressed), times[0],
              times[times.size() / 2], at[0], sum);
  inflate_state_free(state);
  return 0;
}
