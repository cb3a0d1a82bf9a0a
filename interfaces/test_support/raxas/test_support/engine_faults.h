// SPDX-License-Identifier: Apache-2.0
#pragma once

// The ways the engine stand-in can misbehave at connection, with the fatal
// report that the engine interface client makes for each, for tests that
// walk them all.
//
// Thread affinity: none; the table is constant.

#include "zelvo/iface/pelori/simulator.h"

namespace zelvo::lumet::raxas::test_support {

// An engine interface that gives no engine, or no session.
struct Misbehaviour {
  const char* name;
  void (*set)(bool misbehave);
  const char* report;
};

inline const Misbehaviour kMisbehaviours[] = {
    {"no engine", [](bool on) { zelvo::iface::pelori::sim::setConnectable(!on); },
     "No engine session: the engine interface is unavailable"},
    {"no session", [](bool on) { zelvo::iface::pelori::sim::setSessionsRefused(on); },
     "No engine session: the engine refused to open one"},
};

}  // namespace zelvo::lumet::raxas::test_support
