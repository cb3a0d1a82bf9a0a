// SPDX-License-Identifier: Apache-2.0
#pragma once

// Served facts for the tests that drive the served state without a module,
// and the event log's frames one by one.

#include <string>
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

// Appends each frame of what a sink of the event log was given (one or
// more text/event-stream blocks) to `out`.
inline void AppendFrames(const std::string& frames, std::vector<std::string>& out) {
  for (std::size_t at = 0; at < frames.size();) {
    const std::size_t end = frames.find("\n\n", at);
    const std::size_t next = end == std::string::npos ? frames.size() : end + 2;
    out.push_back(frames.substr(at, next - at));
    at = next;
  }
}

}  // namespace zelvo::lumet::raxas::host::serve::testing
