/*
 * Decodes raw deflate data piece by piece through zlib's inflate. A trial begins with init or
 * copy, takes its feeds in stream order, and is released by end. Each feed passes the output to
 * the sink before adding it to the running Adler-32, and the live flag records whether there is an
 * inflate state to release.
 */
#include "zlib/ztrial.h"

#include <cstring>

bool ztrial_init(struct ztrial *trial, std::uint64_t at) {
  std::memset(trial, 0, sizeof *trial);
  trial->z.zalloc = Z_NULL;
  trial->z.zfree = Z_NULL;
  trial->z.opaque = Z_NULL;
  trial->adler = 1;
  trial->at = at;
  // Raw deflate, the widest window.
  trial->live = inflateInit2(&trial->z, -15) == Z_OK;
  return trial->live;
}

bool ztrial_copy(struct ztrial *to, const struct ztrial *from) {
  *to = *from;
  // The assignment also copied the pointer to from's inflate state, so until inflateCopy succeeds,
  // ending to must not release it.
  to->live = false;
  if (inflateCopy(&to->z, const_cast<z_stream *>(&from->z)) != Z_OK) return false;
  to->live = true;
  return true;
}

void ztrial_end(struct ztrial *trial) {
  if (trial->live) inflateEnd(&trial->z);
  trial->live = false;
}

ztrial_state ztrial_feed(struct ztrial *trial, const std::uint8_t *in, std::size_t n, std::uint8_t *out,
                         std::size_t out_size, ztrial_sink sink, void *context) {
  z_stream &z = trial->z;
  trial->at += n;
  z.next_in = const_cast<Bytef *>(in);
  z.avail_in = static_cast<uInt>(n);
  int r = Z_OK;
  // On while input is left, or while the last call filled the output (more
  // may be waiting inside inflate).
  while (r == Z_OK && (z.avail_in != 0 || z.avail_out == 0)) {
    z.next_out = out;
    z.avail_out = static_cast<uInt>(out_size);
    r = inflate(&z, Z_NO_FLUSH);
    const std::size_t made = out_size - z.avail_out;
    if (!sink(context, out, made)) return ztrial_state::failed;
    trial->adler = static_cast<std::uint32_t>(adler32(trial->adler, out, static_cast<uInt>(made)));
    // After output that exactly filled out, the extra call may find nothing to do; that is not an
    // error.
    if (r == Z_BUF_ERROR && z.avail_in == 0) r = Z_OK;
  }
  if (r == Z_STREAM_END) return ztrial_state::end;
  return r == Z_OK ? ztrial_state::more : ztrial_state::failed;
}
