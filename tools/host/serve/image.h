// SPDX-License-Identifier: Apache-2.0
#pragma once

// The page that a scan job delivers: a drawn sheet (a frame, grey bars and
// the page number as a row of marks) encoded as PNG (libpng) or JPEG
// (libjpeg-turbo), in colour (RGB, 8 bits a channel) or grey (8 bits).
//
//   std::string png = MakePage({ImageFormat::Png, true, 850, 1100, 100}, 1);
//
// Thread affinity: none; each call works on its own data.

#include <string>

namespace zelvo::lumet::raxas::host::serve {

enum class ImageFormat { Png, Jpeg };

struct PageSpec {
  ImageFormat format = ImageFormat::Png;
  bool colour = true;
  int width = 0;       // pixels, at least 1
  int height = 0;      // pixels, at least 1
  int resolution = 0;  // dots per inch, written into the file
  bool operator==(const PageSpec&) const = default;
};

// The encoded file of page `number` (1 for the first); throws
// std::runtime_error when the library fails.
std::string MakePage(const PageSpec& layout, int number);

}  // namespace zelvo::lumet::raxas::host::serve
