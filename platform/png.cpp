#include "platform/png.h"

#include <png.h>

#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>

namespace zant::platform {

namespace {

// libpng's errors end the write quietly: the caller reports the failure.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// Runs libpng on an open file. Kept free of objects with destructors: libpng
// reports errors by a long jump out of its calls.
bool encode(FILE* file, const uint8_t* rgba, size_t stride, int width, int height) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &onError, &onWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, rgba + size_t(y) * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool writePng(const std::string& path, const uint8_t* rgba, size_t stride, int width, int height) {
  if (!rgba || width <= 0 || height <= 0 || stride < size_t(width) * 4) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = encode(file, rgba, stride, width, height);
  ok = (std::fflush(file) == 0) && ok;
  ok = (std::fclose(file) == 0) && ok;
  struct stat st{};
  // Only a regular file is a picture left half-written (never a device such as /dev/null).
  if (!ok && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(path.c_str());
  return ok;
}

}  // namespace zant::platform
