// SPDX-License-Identifier: Apache-2.0
#pragma once

// Control side of the system configuration stand-in, for hosts and tests:
// what it answers, whether it can be reached, and how often it was asked.
//
// Thread affinity: every function may be called from any thread.

#include <cstddef>
#include <functional>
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

// What the service would answer now: whether Connect() gives a service,
// whether its session and scanner configuration are there, and the
// configuration's two answers.
struct Answers {
  bool reachable = true;
  bool sessionRefused = false;
  bool scannerConfigurationMissing = false;
  bool scannerInstalled = true;
  bool adfInstalled = true;
};
Answers answers();

// The questions a module asks, in the order of a full read, and what each was
// answered: Connect() and openSession() answer whether they gave an object,
// scannerConfiguration() whether it has one, the two installed questions
// their answer.
enum class Question { Connect, OpenSession, ScannerConfiguration, ScannerInstalled, AdfInstalled };
// Called on the asking thread after each question, off the stand-in's lock;
// an empty function removes the observer.
void setAnswerObserver(std::function<void(Question question, bool answer)> observer);

// Successful Connect() calls so far.
std::size_t connectionCount();
// The module name of the last session opened, and the count of endRead().
std::string lastSessionName();
std::size_t endReadCount();

// Back to the first answers, reachable, no faults, counts at zero.
void reset();

}  // namespace zelvo::iface::systemconfig::control
