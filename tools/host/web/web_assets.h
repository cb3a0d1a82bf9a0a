// SPDX-License-Identifier: Apache-2.0
#pragma once

// The files of the status page, compiled into the program: the page works
// offline and no request leaves the machine.
//
//   if (const web::Asset* asset = web::FindAsset(target)) serve(asset->contentType, asset->body);
//
// Thread affinity: none; the table is constant.

#include <string_view>

namespace zelvo::lumet::raxas::host::web {

struct Asset {
  std::string_view path;         // "/index.html", "/app.js", ...
  std::string_view contentType;  // with its charset where it is text
  std::string_view body;
};

// The file served at `path` ("/" is "/index.html"); null when there is none.
const Asset* FindAsset(std::string_view path);

}  // namespace zelvo::lumet::raxas::host::web
