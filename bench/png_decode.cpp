// Decodes each PNG file named on the command line with libpng's sequential
// reader, as quillon drives it (every row of every pass, no transforms),
// but straight from the file: the baseline the checker is measured against.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <png.h>

namespace {

int decode(const char *name) {
  std::FILE *fp = std::fopen(name, "rb");
  if (fp == nullptr) {
    std::perror(name);
    return 1;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop volatile info = nullptr;
  png_bytep volatile row = nullptr;
  volatile int status = 0;
  if (setjmp(png_jmpbuf(png)) == 0) {
    info = png_create_info_struct(png);
    png_init_io(png, fp);
    png_read_info(png, info);
    row = static_cast<png_bytep>(std::malloc(png_get_rowbytes(png, info)));
    const png_uint_32 height = png_get_image_height(png, info);
    const int passes = png_set_interlace_handling(png);
    png_start_read_image(png);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    png_read_end(png, info);
  } else {
    status = 1;
  }
  png_infop i = info;
  png_destroy_read_struct(&png, &i, nullptr);
  std::free(row);
  std::fclose(fp);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) status |= decode(argv[i]);
  return status;
}
