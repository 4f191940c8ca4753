/* The start-up floor of a C program that links libpng and does nothing. */
#include <png.h>

int main(int argc, char **argv) {
  (void)argv;
  /* Never true when run as the benchmark runs it. */
  if (argc > 99) return (int)png_access_version_number();
  return 0;
}
