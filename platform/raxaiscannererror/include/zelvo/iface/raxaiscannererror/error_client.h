// SPDX-License-Identifier: Apache-2.0
#pragma once

// A client of the scanner-error service: told the complete list of active
// scanner errors and the complete list of active error location codes each
// time either changes.
//
// Thread affinity: the server calls both operations on its own thread; a
// client that needs another thread hands the call over itself.

#include <vector>

#include "zelvo/iface/raxai/error.h"

namespace zelvo::iface::raxaiscannererror {

class IErrorClient {
 public:
  virtual void onErrors(const std::vector<raxai::Error>& errors) = 0;
  virtual void onErrorLocations(const std::vector<int>& codes) = 0;
  virtual ~IErrorClient();
};

}  // namespace zelvo::iface::raxaiscannererror
