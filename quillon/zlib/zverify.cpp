#include "zlib/zverify.h"

#include "input/idatrun.h"
#include "zlib/inflate.h"
#include "zlib/zscan.h"

#include <cstring>
#include <zlib.h>

namespace {

// A stream inflated by zlib only to learn whether it reaches its end: the
// header is given the widest window and check bits that fit, and nothing
// is printed.
struct quiet_inflate {
  z_stream z;
  int have; // header bytes seen
  std::uint8_t header[2];
  bool ended;
  bool failed;
  std::uint8_t out[65536]; // what inflate makes, dropped
};

bool quiet_init(quiet_inflate &q) {
  std::memset(&q.z, 0, sizeof q.z);
  q.have = 0;
  q.ended = q.failed = false;
  return inflateInit2(&q.z, 15) == Z_OK;
}

void quiet_inflate_bytes(quiet_inflate &q, const std::uint8_t *in, std::size_t n) {
  q.z.next_in = const_cast<Bytef *>(in);
  q.z.avail_in = static_cast<uInt>(n);
  while (q.z.avail_in > 0 && !q.ended && !q.failed) {
    q.z.next_out = q.out;
    q.z.avail_out = sizeof q.out;
    const int rc = inflate(&q.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END)
      q.ended = true;
    else if (rc != Z_OK)
      q.failed = true;
  }
}

void quiet_feed(quiet_inflate &q, const std::uint8_t *in, std::size_t n) {
  while (n > 0 && q.have < 2) {
    q.header[q.have++] = *in++;
    --n;
    if (q.have == 2) {
      const unsigned int cmf = q.header[0], flg = q.header[1];
      if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0) {
        q.failed = true;
        return;
      }
      unsigned int f = flg & 0xE0U;
      f += 0x1F - ((0x78U << 8) + f) % 0x1F;
      const std::uint8_t fixed[2] = {0x78, static_cast<std::uint8_t>(f)};
      quiet_inflate_bytes(q, fixed, 2);
    }
  }
  if (n > 0 && !q.ended && !q.failed) quiet_inflate_bytes(q, in, n);
}

// zlib's verdict on the run's stream from where the run stands.  Nothing
// between inflateInit2 and inflateEnd fails the file or returns early, so
// inflateEnd is always reached.
bool quiet_verdict(struct idat_run &run) {
  quiet_inflate q;
  if (!quiet_init(q)) return false;
  while (!q.ended && !q.failed) {
    const std::uint8_t *bytes;
    const std::size_t n = idat_run_span(&run, 65536, &bytes);
    if (n == 0) break;
    quiet_feed(q, bytes, n);
  }
  (void)inflateEnd(&q.z);
  return q.ended && !q.failed;
}

} // namespace

bool zlib_verify_stretch(struct inflate_state *state, const struct idat_run &stretch) {
  if (state != nullptr) {
    struct idat_run src = stretch;
    const inflate_result r = inflate_scan(state, {idat_run_read, &src});
    if (r.vouched && !src.failed) return true;
  }
  struct idat_run run = stretch;
  return quiet_verdict(run) && !run.failed;
}

bool zlib_verify_run(struct inflate_state *state, const struct idat_run &run, struct pass_record *pass) {
  if (state != nullptr) {
    *pass = zlib_scan_run(state, run);
    if (pass->vouched) return true;
  }
  struct idat_run src = run;
  return quiet_verdict(src) && !src.failed;
}
