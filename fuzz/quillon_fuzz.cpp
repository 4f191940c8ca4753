// Fuzz target: quillon's whole per-file path over one input file, under an
// option set chosen by the input's last byte, with an output file written.
// The byte before it may add --salvage.
#include "records.h"
#include "run.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Option sets: the defaults, each repair-changing option, and the traces.
constexpr const char *option_sets[][4] = {
    {nullptr},
    {"--optimize", nullptr},
    {"--strip=crc", nullptr},
    {"--strip=all", "--max=7", nullptr},
    {"--max", "-o", nullptr},
    {"--errors", "--warnings", "--correct", nullptr},
    {"-q", "-q", "--strip=unsafe", nullptr},
    {"--debug", "--max=1", nullptr},
};

struct paths {
  std::string in, out;
};

const paths &scratch() {
  static const paths p = [] {
    const char *dir = std::getenv("TMPDIR");
    const std::string base =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quillon-fuzz-" + std::to_string(getpid());
    return paths{base + ".png", base + ".out.png"};
  }();
  return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const paths &p = scratch();
  std::FILE *f = std::fopen(p.in.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  struct global global;
  struct output_names names = {nullptr, nullptr, nullptr};
  global_init(&global);
  const auto &options = option_sets[size > 0 ? data[size - 1] % std::size(option_sets) : 0];
  for (const char *const *o = options; *o != nullptr; ++o) apply_argument(&global, &names, *o);
  // The top bit of the byte before the last adds --salvage, for images of
  // up to 2^22 pixels: a salvaged image is written whole, so one that
  // claims a billion pixels takes as long as such an image does.
  if (size >= 24 && (data[size - 2] & 0x80) != 0) {
    const std::uint64_t width = (std::uint64_t{data[16]} << 24) | (data[17] << 16) | (data[18] << 8) | data[19];
    const std::uint64_t height = (std::uint64_t{data[20]} << 24) | (data[21] << 16) | (data[22] << 8) | data[23];
    if (width * height <= (std::uint64_t{1} << 22)) apply_argument(&global, &names, "--salvage");
  }
  one_file(&global, p.in.c_str(), p.out.c_str());
  (void)global_end(&global);
  std::fflush(stdout);
  // A campaign runs millions of inputs: leave nothing behind.
  std::remove(p.in.c_str());
  std::remove(p.out.c_str());
  return 0;
}
