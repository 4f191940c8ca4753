// Fuzz target: marrowline over one input given as its standard input, its
// standard output thrown away.  The program's main is renamed at build time.
#include <cstdint>
#include <cstdio>
#include <vector>

int marrowline_main(int argc, char **argv);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::FILE *in = std::tmpfile();
  if (in == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, in);
  std::rewind(in);
  std::FILE *out = std::fopen("/dev/null", "wb");
  if (out == nullptr) {
    std::fclose(in);
    return 0;
  }
  std::FILE *saved_in = stdin, *saved_out = stdout;
  stdin = in;
  stdout = out; // closed by the program when it ends
  char name[] = "marrowline";
  char *argv[] = {name, nullptr};
  marrowline_main(1, argv);
  stdin = saved_in;
  stdout = saved_out;
  std::fclose(in);
  return 0;
}
