// Fuzz target: quillon's whole per-file path over one input file, under an
// option set chosen by the input's last byte, with an output file written.
// The byte before it may add --salvage, and may run the whole program as
// well: two names of the input under --jobs=2, their outputs below a
// --prefix folder.
#include "base/records.h"
#include "decode/harness.h"
#include "run/options.h"
#include "output/outputs.h"
#include "run/run.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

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
  std::string in, out, second, prefix;
};

const paths &scratch() {
  static const paths p = [] {
    const char *dir = std::getenv("TMPDIR");
    const std::string base =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quillon-fuzz-" + std::to_string(getpid());
    return paths{base + ".png", base + ".out.png", base + ".2.png", base + ".outputs"};
  }();
  return p;
}

// The program over two names of the input, in two workers, under the same
// options; the outputs go below the prefix folder, in the folders of the
// inputs' names, which the run makes.
// The signal handlers the program installs are the fuzzer's again after it.
void whole_run(const char *const *options, const paths &p) {
  std::error_code error;
  std::filesystem::copy_file(p.in, p.second, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) std::filesystem::create_directory(p.prefix, error);
  if (error) {
    std::remove(p.second.c_str());
    return;
  }
  std::vector<std::string> args = {"quillon", "--jobs=2", "--prefix=" + p.prefix + "/"};
  for (const char *const *o = options; *o != nullptr; ++o) args.emplace_back(*o);
  args.push_back(p.in);
  args.push_back(p.second);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
  struct sigaction saved[std::size(signals)];
  for (std::size_t i = 0; i < std::size(signals); ++i) sigaction(signals[i], nullptr, &saved[i]);
  (void)quillon_main(static_cast<int>(args.size()), argv.data());
  for (std::size_t i = 0; i < std::size(signals); ++i) sigaction(signals[i], &saved[i], nullptr);
  std::fflush(stdout);
  std::remove(p.second.c_str());
  std::filesystem::remove_all(p.prefix, error);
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
  // The top bit of the byte before the last adds --salvage with a limit of
  // 2^22 pixels: a salvaged image is written whole, so one that claims a
  // billion pixels would take as long as such an image does; larger claims
  // go through the limit's refusal instead.
  if (size >= 2 && (data[size - 2] & 0x80) != 0) {
    apply_argument(&global, &names, "--salvage");
    apply_argument(&global, &names, "--salvage-limit=4194304");
  }
  one_file(&global, p.in.c_str(), p.out.c_str());
  (void)global_end(&global);
  std::fflush(stdout);
  // The byte before the last ending in 10101: the whole program too, for
  // one input in 32 (its two workers cost a fork each), and without
  // --salvage, whose time the size check above bounds for one file only.
  // The IEND CRC ends in 0x60, so a seed takes the path only once mutated.
  if (size >= 2 && (data[size - 2] & 0x1F) == 0x15) whole_run(options, p);
  // A campaign runs millions of inputs: leave nothing behind.
  std::remove(p.in.c_str());
  std::remove(p.out.c_str());
  return 0;
}
