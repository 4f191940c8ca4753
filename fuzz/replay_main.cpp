// Runs a fuzz target over the files named on the command line, without the
// fuzzer: for re-running a crash file, and for the regression files in the
// tests.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::FILE *f = std::fopen(argv[i], "rb");
    if (f == nullptr) {
      std::perror(argv[i]);
      return 1;
    }
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
    std::fclose(f);
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", argv[i], data.size());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  return 0;
}
