// SPDX-License-Identifier: Apache-2.0
#pragma once

// Served facts for the tests that drive the served state without a module.

#include <utility>
#include <vector>

#include "served_state.h"

namespace zelvo::lumet::raxas::host::serve::testing {

// A started module, its configuration read with a scanner and a feeder
// fitted, its engine session open, serving `codes` and `errors`.
inline Facts StartedFacts(std::vector<int> codes = {}, bool alertOn = false,
                          std::vector<ServedError> errors = {}) {
  Facts facts;
  facts.started = true;
  facts.engineSessionOpen = true;
  facts.configRead = true;
  facts.codes = std::move(codes);
  facts.alertOn = alertOn;
  facts.errors = std::move(errors);
  return facts;
}

}  // namespace zelvo::lumet::raxas::host::serve::testing
