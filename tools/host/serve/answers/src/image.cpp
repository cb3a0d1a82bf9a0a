// SPDX-License-Identifier: Apache-2.0
#include "image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace zelvo::lumet::raxas::host::serve {

namespace {

int channelsOf(const PageSpec& layout) { return layout.mode == ColorMode::RGB24 ? 3 : 1; }

// The sheet, one row at a time: white, a black frame, brown bars every
// 1/4 of the height, and `number` black marks near the top left. A row of
// width bytes (grey, black and white as 0 and 255) or 3 * width (RGB).
void drawRow(const PageSpec& layout, int number, int y, unsigned char* row) {
  const int channels = channelsOf(layout);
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
      const int grey = (r * 30 + g * 59 + b * 11) / 100;
      row[x] = layout.mode == ColorMode::BlackAndWhite1 ? (grey < 128 ? 0 : 255)
                                                         : static_cast<unsigned char>(grey);
    }
  }
}

// A black-and-white row packed 8 pixels a byte, the first in the high bit,
// 1 for white (PNG's 1-bit grey).
void packBits(const unsigned char* grey, int width, unsigned char* packed) {
  std::fill(packed, packed + (width + 7) / 8, 0);
  for (int x = 0; x < width; ++x) {
    if (grey[x] != 0) packed[x / 8] = static_cast<unsigned char>(packed[x / 8] | (0x80 >> (x % 8)));
  }
}

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
void pngFlush(png_structp) {}

std::string makePng(const PageSpec& layout, int number) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) throw std::runtime_error("png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  const bool bilevel = layout.mode == ColorMode::BlackAndWhite1;
  std::vector<unsigned char> row(static_cast<std::size_t>(layout.width) *
                                 static_cast<std::size_t>(channelsOf(layout)));
  std::vector<unsigned char> packed(static_cast<std::size_t>(layout.width + 7) / 8);
  // libpng reports its errors by a long jump back here; no object with a
  // destructor is made between here and the end.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(layout.width),
               static_cast<png_uint_32>(layout.height), bilevel ? 1 : 8,
               layout.mode == ColorMode::RGB24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const auto ppm = static_cast<png_uint_32>(layout.resolution / 0.0254 + 0.5);
  png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  for (int y = 0; y < layout.height; ++y) {
    drawRow(layout, number, y, row.data());
    if (bilevel) {
      packBits(row.data(), layout.width, packed.data());
      png_write_row(png, packed.data());
    } else {
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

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
  std::vector<unsigned char> row(static_cast<std::size_t>(layout.width) *
                                 static_cast<std::size_t>(channelsOf(layout)));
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
  jpeg.input_components = channelsOf(layout);
  jpeg.in_color_space = channelsOf(layout) == 3 ? JCS_RGB : JCS_GRAYSCALE;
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

// A PDF of one page that shows the JPEG of the page over the whole page,
// at its resolution: the catalog, the page tree, the page, the image and
// the page's content, with their cross-reference table.
std::string makePdf(const PageSpec& layout, int number) {
  const std::string jpeg = makeJpeg(layout, number);
  const auto points = [&](int pixels) {
    const double value = pixels * 72.0 / layout.resolution;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return std::string(text);
  };
  const std::string width = points(layout.width);
  const std::string height = points(layout.height);
  const std::string content = "q " + width + " 0 0 " + height + " 0 0 cm /Im0 Do Q\n";
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  const auto object = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
         "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>");
  object("<< /Type /XObject /Subtype /Image /Width " + std::to_string(layout.width) +
         " /Height " + std::to_string(layout.height) + " /ColorSpace " +
         (channelsOf(layout) == 3 ? "/DeviceRGB" : "/DeviceGray") +
         " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpeg.size()) +
         " >>\nstream\n" + jpeg + "\nendstream");
  object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
         "endstream");
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace

std::string_view MimeType(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Pdf: return "application/pdf";
  }
  return "image/png";
}

long long BytesPerLine(const PageSpec& layout) {
  switch (layout.mode) {
    case ColorMode::BlackAndWhite1: return (layout.width + 7LL) / 8;
    case ColorMode::Grayscale8: return layout.width;
    case ColorMode::RGB24: return 3LL * layout.width;
  }
  return layout.width;
}

std::string MakePage(const PageSpec& layout, int number) {
  if (layout.width < 1 || layout.height < 1 || layout.resolution < 1) {
    throw std::runtime_error("empty page");
  }
  switch (layout.format) {
    case ImageFormat::Png: return makePng(layout, number);
    case ImageFormat::Jpeg: return makeJpeg(layout, number);
    case ImageFormat::Pdf: return makePdf(layout, number);
  }
  throw std::runtime_error("unknown format");
}

std::string MakeIcon() {
  return makePng({ImageFormat::Png, ColorMode::RGB24, 64, 64, 72, InputSource::Platen}, 1);
}

}  // namespace zelvo::lumet::raxas::host::serve
