// SPDX-License-Identifier: Apache-2.0
#pragma once

// Control side of the system configuration stand-in, for hosts and tests:
// what it answers, whether it can be reached, and how often it was asked.
//
// Thread affinity: every function may be called from any thread.

#include <cstddef>
#include <string>

namespace zelvo::iface::systemconfig::control {

// What the scanner configuration answers from now on (both true at first).
void setAnswers(bool scannerInstalled, bool adfInstalled);
void setScannerInstalled(bool installed);
void setAdfInstalled(bool installed);

// When false, ISystemConfig::Connect() returns an empty pointer.
void setReachable(bool reachable);
// When true, openSession() returns an empty pointer.
void setSessionRefused(bool refused);
// When true, the session's scannerConfiguration() returns an empty pointer.
void setScannerConfigurationMissing(bool missing);

// Successful Connect() calls so far.
std::size_t connectionCount();
// The module name of the last session opened, and the count of endRead().
std::string lastSessionName();
std::size_t endReadCount();

// Back to the first answers, reachable, no faults, counts at zero.
void reset();

}  // namespace zelvo::iface::systemconfig::control
