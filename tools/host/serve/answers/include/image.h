// SPDX-License-Identifier: Apache-2.0
#pragma once

// The page that a scan job delivers: a drawn sheet (a frame, grey bars and
// the page number as a row of marks at the top left, so that a page turned
// or mirrored shows) encoded as PNG (libpng), JPEG (libjpeg-turbo), or PDF
// (one page holding the JPEG), in colour (RGB, 8 bits a channel), grey
// (8 bits) or black and white (1 bit in PNG; JPEG and PDF, whose JPEG has
// no 1-bit form, carry it as grey of black and white only).
//
//   std::string png = MakePage({ImageFormat::Png, ColorMode::RGB24, 850, 1100, 100}, 1);
//
// Thread affinity: none; each call works on its own data.

#include <string>
#include <string_view>

namespace zelvo::lumet::raxas::host::serve {

enum class ImageFormat { Png, Jpeg, Pdf };
enum class ColorMode { BlackAndWhite1, Grayscale8, RGB24 };
enum class InputSource { Platen, Feeder };

struct PageSpec {
  ImageFormat format = ImageFormat::Png;
  ColorMode mode = ColorMode::RGB24;
  int width = 0;       // pixels, at least 1
  int height = 0;      // pixels, at least 1
  int resolution = 0;  // dots per inch, written into the file
  InputSource source = InputSource::Feeder;
  bool operator==(const PageSpec&) const = default;
};

// "image/png", "image/jpeg", "application/pdf".
std::string_view MimeType(ImageFormat format);
// The bytes of one row of pixels as the scanner gives it (ScanImageInfo).
long long BytesPerLine(const PageSpec& layout);

// The encoded file of page `number` (1 for the first); throws
// std::runtime_error when the library fails.
std::string MakePage(const PageSpec& layout, int number);

// The scanner's icon: a 64 x 64 PNG.
std::string MakeIcon();

}  // namespace zelvo::lumet::raxas::host::serve
