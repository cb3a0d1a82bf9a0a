// SPDX-License-Identifier: Apache-2.0
#pragma once

// The options that both forms of raxas-host take for the module and the
// machine it runs on (--module, --name, --trace-level, --scanner, --adf,
// --timeout-ms), with the same checks and defaults in both.
//
//   host::ModuleSettings module;
//   host::AddModuleOptions(app, module);
//   ... app.parse ...
//   RunnerOptions runner = module.runnerOptions();
//
// Thread affinity: none.

#include <chrono>
#include <string>

#include <CLI/CLI.hpp>

#include "runner.h"
#include "tool_support.h"

namespace zelvo::lumet::raxas::host {

struct ModuleSettings {
  ModuleSettings() { runner.modulePath = DefaultModulePath(); }

  RunnerOptions runner;
  int traceLevel = 0;
  int timeoutMs = 5000;
  std::string scanner = "yes";
  std::string adf = "yes";

  bool scannerFitted() const { return scanner == "yes"; }
  bool adfFitted() const { return adf == "yes"; }
  // The runner's options with the phase timeout given.
  RunnerOptions runnerOptions() const {
    RunnerOptions options = runner;
    options.timeout = std::chrono::milliseconds(timeoutMs);
    return options;
  }
};

inline void AddModuleOptions(CLI::App& app, ModuleSettings& settings) {
  app.add_option("--module", settings.runner.modulePath, "Module library to load")
      ->capture_default_str();
  app.add_option("--name", settings.runner.moduleName, "Module name given to GetVelmModule")
      ->capture_default_str();
  app.add_option("--trace-level", settings.traceLevel,
                 "Write traces up to this level (1 the phases, 2 the details)")
      ->check(tools::WholeNumber(0, 1000))
      ->capture_default_str();
  app.add_option("--scanner", settings.scanner, "Whether a scanner is fitted at first")
      ->check(CLI::IsMember({"yes", "no"}))
      ->capture_default_str();
  app.add_option("--adf", settings.adf, "Whether a document feeder is fitted at first")
      ->check(CLI::IsMember({"yes", "no"}))
      ->capture_default_str();
  app.add_option("--timeout-ms", settings.timeoutMs,
                 "How long to wait for a phase's confirmation, in milliseconds")
      ->check(tools::WholeNumber(1, 3'600'000))
      ->capture_default_str();
}

}  // namespace zelvo::lumet::raxas::host
