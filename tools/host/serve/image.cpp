// SPDX-License-Identifier: Apache-2.0
#include "image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace zelvo::lumet::raxas::host::serve {

namespace {

// The sheet, one row at a time: white, a black frame, grey bars every
// 1/4 of the height, and `number` black marks near the top left.
void drawRow(const PageSpec& layout, int number, int y, unsigned char* row) {
  const int channels = layout.colour ? 3 : 1;
  const int frame = std::max(1, layout.width / 100);
  const int mark = std::max(2, layout.width / 40);
  for (int x = 0; x < layout.width; ++x) {
    unsigned char r = 255, g = 255, b = 255;
    const bool onFrame = x < frame || y < frame || x >= layout.width - frame || y >= layout.height - frame;
    const int band = layout.height / 4;
    const bool onBar = band > 0 && (y % band) < std::max(1, band / 12) && y > frame;
    const int markRow = 2 * frame + mark;
    const bool onMark = y >= markRow && y < markRow + mark && x >= markRow &&
                        ((x - markRow) / (2 * mark)) < number && ((x - markRow) % (2 * mark)) < mark;
    if (onFrame || onMark) {
      r = g = b = 0;
    } else if (onBar) {
      r = 200, g = 90, b = 40;  // a brown bar; grey in a grey page
    }
    if (channels == 3) {
      row[3 * x] = r, row[3 * x + 1] = g, row[3 * x + 2] = b;
    } else {
      row[x] = static_cast<unsigned char>((r * 30 + g * 59 + b * 11) / 100);
    }
  }
}

// libpng calls this with successive pieces of the file; the io pointer is the string registered by
// png_set_write_fn.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
// Does nothing, as the output is in memory, but must be passed: given a null flush function,
// libpng would use its default, which treats the io pointer as a FILE.
void pngFlush(png_structp) {}

std::string makePng(const PageSpec& layout, int number) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) throw std::runtime_error("png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  std::vector<unsigned char> row(static_cast<std::size_t>(layout.width) * (layout.colour ? 3 : 1));
  // libpng reports its errors by a long jump back here; no object with a
  // destructor is made between here and the end.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width),
               static_cast<png_uint_32>(layout.height), 8,
               layout.colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const auto ppm = static_cast<png_uint_32>(layout.resolution / 0.0254 + 0.5);
  png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  for (int y = 0; y < layout.height; ++y) {
    drawRow(layout, number, y, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The manager must stay the first member: jpegFail gets a pointer to it and casts that to the
// whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the process. It must not return, since the
// library does not expect to continue after an error.
void jpegFail(j_common_ptr common) {
  auto* error = reinterpret_cast<JpegError*>(common->err);
  std::longjmp(error->jump, 1);
}

std::string makeJpeg(const PageSpec& layout, int number) {
  jpeg_compress_struct jpeg{};
  JpegError error{};
  jpeg.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<unsigned char> row(static_cast<std::size_t>(layout.width) * (layout.colour ? 3 : 1));
  // As with libpng: errors come back here by a long jump.
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&jpeg);
    std::free(buffer);
    throw std::runtime_error("JPEG encoding failed");
  }
  jpeg_create_compress(&jpeg);
  jpeg_mem_dest(&jpeg, &buffer, &size);
  jpeg.image_width = static_cast<JDIMENSION>(layout.width);
  jpeg.image_height = static_cast<JDIMENSION>(layout.height);
  jpeg.input_components = layout.colour ? 3 : 1;
  jpeg.in_color_space = layout.colour ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, 85, TRUE);
  jpeg.density_unit = 1;  // dots per inch
  jpeg.X_density = jpeg.Y_density = static_cast<UINT16>(layout.resolution);
  jpeg_start_compress(&jpeg, TRUE);
  while (jpeg.next_scanline < jpeg.image_height) {
    drawRow(layout, number, static_cast<int>(jpeg.next_scanline), row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&jpeg, rows, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace

std::string MakePage(const PageSpec& layout, int number) {
  if (layout.width < 1 || layout.height < 1) throw std::runtime_error("empty page");
  return layout.format == ImageFormat::Png ? makePng(layout, number) : makeJpeg(layout, number);
}

}  // namespace zelvo::lumet::raxas::host::serve
