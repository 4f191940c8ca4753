// The start-up floor of a C++ program like quillon: it links libstdc++,
// libpng and zlib (each referenced, so that the linker keeps them) and does
// nothing else.
#include <png.h>
#include <string>
#include <zlib.h>

int main(int argc, char **argv) {
  // Never true when run as the benchmark runs it; the calls keep the
  // libraries among the program's needs.
  if (argc > 99) return static_cast<int>(std::string(argv[0]).size() + png_access_version_number()) + zlibVersion()[0];
  return 0;
}
