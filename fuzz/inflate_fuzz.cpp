// The program's own zlib decoder against zlib's inflate over one stream:
// the input's first byte chooses how the rest becomes a stream, either as
// it is (random bytes) or deflated by zlib at a level and strategy the
// byte gives and then, when the byte's top bit is set, with one byte
// changed at a place and by a value the next three bytes give.  The
// decoder must vouch for a stream exactly when zlib, given the widest
// window, decodes it to its end, with the same counts and check value, and
// its decode into a sink must then give zlib's output.
#include "zlib/inflate.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The decoder buffers of the fuzzing process, made once.
struct inflate_state *fuzz_decoder() {
  static struct inflate_state *const state = inflate_state_new();
  return state;
}


using bytes = std::vector<std::uint8_t>;

struct memory_source {
  const bytes *data;
  std::size_t at;
  static std::size_t read(void *context, std::uint8_t *buf, std::size_t size) {
    auto *s = static_cast<memory_source *>(context);
    std::size_t n = s->data->size() - s->at;
    if (n > size) n = size;
    // Uneven pieces, so that refills meet the input's end at many places.
    if (n > 1 + s->at % 997) n = 1 + s->at % 997;
    if (n == 0) return 0;
    std::memcpy(buf, s->data->data() + s->at, n);
    s->at += n;
    return n;
  }
};

struct collector {
  bytes out;
  static void write(void *context, const std::uint8_t *b, std::size_t n) {
    auto *c = static_cast<collector *>(context);
    c->out.insert(c->out.end(), b, b + n);
  }
};

constexpr std::size_t KEPT_OUTPUT = std::size_t{1} << 22;

struct zlib_outcome {
  int rc;
  std::uint64_t in, out;
  std::uint32_t adler;
  bytes output; // kept up to KEPT_OUTPUT bytes
  bool kept;
};

// zlib's inflate over the stream with its header's window set to the widest
// (and its check bits made right, as the program feeds zlib).
zlib_outcome zlib_inflate(bytes stream) {
  zlib_outcome r{Z_OK, 0, 0, 0, {}, true};
  if (stream.size() >= 2) {
    stream[0] = static_cast<std::uint8_t>(0x70 | (stream[0] & 0x0F));
    stream[1] = static_cast<std::uint8_t>((stream[1] & 0xE0) + 0x1F - ((stream[0] << 8) + (stream[1] & 0xE0)) % 0x1F);
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  std::uint8_t out[16384];
  for (;;) {
    z.next_out = out;
    z.avail_out = sizeof out;
    r.rc = inflate(&z, Z_SYNC_FLUSH);
    const std::size_t n = sizeof out - z.avail_out;
    if (r.output.size() + n <= KEPT_OUTPUT)
      r.output.insert(r.output.end(), out, out + n);
    else
      r.kept = false;
    if (r.rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  r.in = z.total_in;
  r.out = z.total_out;
  r.adler = static_cast<std::uint32_t>(z.adler);
  inflateEnd(&z);
  return r;
}

bytes deflated(const std::uint8_t *data, std::size_t size, int level, int strategy) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::abort();
  bytes out(deflateBound(&z, static_cast<uLong>(size)));
  z.next_in = const_cast<std::uint8_t *>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t how = data[0];
  bytes stream;
  if ((how & 1) != 0) {
    stream.assign(data + 1, data + size);
  } else {
    static constexpr int strategies[4] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE};
    const std::size_t skip = size > 4 ? 4 : size;
    stream = deflated(data + skip, size - skip, (how >> 1) % 10, strategies[(how >> 5) & 3]);
    if ((how & 0x80) != 0 && size >= 4) {
      const std::size_t at = (std::size_t{data[1]} << 8 | data[2]) % stream.size();
      stream[at] = static_cast<std::uint8_t>(stream[at] ^ (data[3] == 0 ? 1 : data[3]));
    }
  }

  memory_source src{&stream, 0};
  const inflate_result r = inflate_scan(fuzz_decoder(), {memory_source::read, &src});
  const zlib_outcome z = zlib_inflate(stream);
  // Only deflate with a window of at most 32 KiB and no preset dictionary
  // is the decoder's to vouch for.
  const bool usable_header =
      stream.size() >= 2 && (stream[0] & 0x0F) == 8 && (stream[0] >> 4) <= 7 && (stream[1] & 0x20) == 0;
  const bool ends = usable_header && z.rc == Z_STREAM_END;
  check(r.vouched == ends);
  if (r.vouched) {
    check(r.cmf == stream[0] && r.flg == stream[1]);
    check(r.compressed == z.in && r.uncompressed == z.out && r.adler == z.adler);
    check(r.max_distance <= 32768 && r.max_distance <= r.uncompressed);
  }

  if (usable_header) {
    memory_source again{&stream, 0};
    collector c;
    const inflate_sink sink{collector::write, nullptr, &c, 0};
    const inflate_decoded d = inflate_decode(fuzz_decoder(), {memory_source::read, &again}, sink);
    check((d.stop == inflate_stop::end) == ends);
    if (ends) check(d.taken == z.in);
    if (z.kept) check(c.out == z.output);
  }
  return 0;
}
