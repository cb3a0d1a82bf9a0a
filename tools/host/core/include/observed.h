// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the runner saw of the module and of the platform's stand-ins while it
// observes (RunnerOptions::observe, which serve turns on): the facts a served
// view is made of, each taken from where it happened, none guessed from a
// command's text.
//
//   RunnerOptions options;
//   options.observe = true;
//   Runner runner(writer, options);
//   runner.setObservedHook([&](const Observed& seen) { state.update(seen); });
//
//   - phases: which were confirmed since the last initModule;
//   - served: what the module served the host's own client (client 0), which
//     subscribes as soon as the module's server is registered and again after
//     every stop, so that it hears the whole picture when the module prepares;
//   - engine: whether the module's engine session is open (the engine may end
//     it), and how the module reads the feeder records that reached its
//     state, read with the module's own functions;
//   - configuration: what the module was answered when it read the system
//     configuration, or, before it has read it since it connected, what the
//     service would answer it now;
//   - reports: the module's last fatal reports;
//   - paper: whether paper is in the feeder (the served scanner's own sensor).
//
// Thread affinity: a plain value; the runner fills it under its own lock and
// hands copies to its hook.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace zelvo::lumet::raxas::host {

// One error as a client of the scanner-error service is served it.
struct ObservedError {
  std::string code;
  std::string message;
  std::string mri;
  int type = 0;
  bool operator==(const ObservedError&) const = default;
};

// One fatal report of the module, as the logging library received it.
struct ObservedReport {
  std::chrono::system_clock::time_point time;
  std::string function;
  std::string message;
  bool operator==(const ObservedReport&) const = default;
};

struct Observed {
  // The fatal reports kept, newest last.
  static constexpr std::size_t kReportsKept = 20;

  // Phases: initModule confirmed and terminateModule not since; startModule
  // confirmed and stopModule not called since.
  bool initialised = false;
  bool started = false;

  // What the module last served client 0; empty before its first picture
  // and from stopModule on (the module serves no one after it).
  std::vector<ObservedError> errors;
  std::vector<int> codes;

  // Whether an engine session under the module's name is open.
  bool engineSessionOpen = false;
  // How the module read the last jam and alert records that reached its
  // state (a record it dropped, without a fitted scanner and feeder, did
  // not); both cleared by the engine's reset callback and by initModule.
  // (The cover's state comes from what the module served.)
  std::vector<int> jamCodes;
  bool alertOn = false;

  // The system configuration as the module knows it.
  struct Config {
    bool reachable = true;  // the service, its session and its scanner configuration answered
    bool scannerFitted = true;
    bool adfFitted = true;
    bool read = false;  // read by the module since it connected; else the service's answers now
    bool operator==(const Config&) const = default;
  } config;

  // Paper in the feeder, as the `feeder` command puts it.
  bool paperLoaded = true;

  std::deque<ObservedReport> reports;  // at most kReportsKept
  std::uint64_t fatalReports = 0;      // in all, since the process started

  bool operator==(const Observed&) const = default;
};

}  // namespace zelvo::lumet::raxas::host
