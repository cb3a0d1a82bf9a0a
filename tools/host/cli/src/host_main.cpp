// SPDX-License-Identifier: Apache-2.0
#include "host_main.h"

// raxas-host: loads the scanner-error module, drives it through its phases
// and plays the engine and the scanner-error service's clients from a
// scenario, writing what the clients see as JSON Lines on standard output.
//
// Exit codes (tools/common/tool_support.h): 0 when all went well; 2 when one
// or more scenario lines were rejected (each told on standard error; the
// scenario goes on; a malformed expect line in a scenario file is told
// before anything runs, and nothing does); 3 when an expect line did not
// hold (each told on standard error with what came instead); 1 when a phase was not confirmed in time (the scenario
// stops, the module is shut down as far as it can be), when the module or
// the scenario cannot be opened or read, or the events cannot be written;
// 64 when the command line is wrong.
//
// Events are buffered: written out after every command when a person may be
// watching (standard output or the scenario is a terminal), otherwise when
// the buffer is full and at the end, and always before a message on
// standard error.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "event_writer.h"
#include "expect_check.h"
#include "lines.h"
#include "module_options.h"
#include "quast/sink.h"
#include "runner.h"
#include "serve_main.h"
#include "scenario.h"
#include "test_command.h"
#include "tool_support.h"
#include "zelvo/iface/systemconfig/control.h"

namespace host = zelvo::lumet::raxas::host;
namespace tools = zelvo::lumet::tools;

namespace {

constexpr const char* kShutdownHelp =
    R"(A module left initialised at the end is shut down before it is unloaded: the
shutdown phases not confirmed since the last initModule run, with their events.)";

// What the command line asks for.
struct Settings {
  std::string scenarioPath = "-";
  host::ModuleSettings module;
  bool failFast = false;
};

void describeCommandLine(CLI::App& app, Settings& settings) {
  app.footer("\n" + host::ScenarioHelp() + "\n" + kShutdownHelp + "\n" +
             "The module can also be served live over HTTP, as a network scanner with\n"
             "a status page: raxas-host serve --help. Scenarios with expect lines run\n"
             "as tests, many at once, with reports for CI: raxas-host test --help.\n" +
             tools::ExitStatusHelp({
                 {tools::kExitOk, "all went well"},
                 {tools::kExitFailure,
                  "something could not be done: the module or the scenario could not be "
                  "opened or read, a phase was not confirmed in time, the events could not "
                  "be written"},
                 {tools::kExitRejected,
                  "one or more scenario lines were rejected (each told on standard error; "
                  "the others ran)"},
                 {tools::kExitUsage, "the command line is wrong"},
             }));
  app.set_version_flag("--version", tools::VersionText("raxas-host", RAXAS_HOST_VERSION));
  app.add_option("SCENARIO", settings.scenarioPath,
                 "Scenario file; - or none for standard input");
  host::AddModuleOptions(app, settings.module);
  app.add_flag("--fail-fast", settings.failFast,
               "Stop the scenario at the first expect line that does not hold");
}

// Where the scenario comes from.
struct ScenarioInput {
  std::FILE* file = nullptr;
  std::string source;  // its name in messages
  bool terminal = false;
  bool regular = false;  // a regular file, which can be read twice
};

void tell(const std::string& text) { tools::Tell("raxas-host", text); }

// Opens the scenario; nothing, with the reason told, when it cannot be read.
std::optional<ScenarioInput> openScenario(const std::string& path) {
  ScenarioInput input;
  if (path == "-") {
    input.file = stdin;
    input.source = "<stdin>";
  } else {
    input.file = std::fopen(path.c_str(), "rb");
    input.source = path;
    if (input.file == nullptr) {
      const int reason = errno;
      // A subcommand's name mistyped reads as a scenario's.
      const std::optional<std::string> meant =
          path.find('/') == std::string::npos ? tools::NearestName(path, {"serve"}) : std::nullopt;
      tell("cannot open the scenario " + path + ": " + std::strerror(reason) +
           (meant ? "; did you mean raxas-host " + *meant + "?" : ""));
      return std::nullopt;
    }
  }
  struct stat status {};
  if (fstat(fileno(input.file), &status) == 0 && S_ISDIR(status.st_mode)) {
    tell("cannot read the scenario " + input.source + ": " + std::strerror(EISDIR));
    if (input.file != stdin) std::fclose(input.file);
    return std::nullopt;
  }
  input.terminal = isatty(fileno(input.file)) != 0;
  input.regular = S_ISREG(status.st_mode);
  return input;
}

// What the expect lines of a scenario file need, read before anything runs.
struct ExpectLines {
  bool any = false;
  int traceLevel = 0;  // the highest trace level one of them tests
  std::size_t malformed = 0;
};

// Reads the expect lines of a regular file before anything runs: whether
// there are any, the trace level they need, and the malformed ones, which
// are told. The file is read again from its start afterwards.
ExpectLines readExpectLines(const ScenarioInput& input) {
  ExpectLines found;
  if (!input.regular) return found;
  char* line = nullptr;
  std::size_t capacity = 0;
  std::size_t number = 0;
  for (ssize_t length; (length = getline(&line, &capacity, input.file)) >= 0;) {
    ++number;
    const std::string_view text =
        tools::StripLineEnd(std::string_view(line, static_cast<std::size_t>(length)));
    const std::size_t begin = text.find_first_not_of(" \t\v\f\r");
    if (begin == std::string_view::npos || text.compare(begin, 6, "expect") != 0) continue;
    const host::ParseResult parsed = host::ParseLine(text);
    if (const auto* error = std::get_if<host::ParseError>(&parsed)) {
      if (++found.malformed <= host::Runner::kToldRejections) {
        tell(input.source + ":" + std::to_string(number) + ": " + error->message);
      }
    } else if (const auto* command = std::get_if<host::Command>(&parsed)) {
      if (const auto* expectation = std::get_if<host::scenario::Expect>(command)) {
        found.any = true;
        found.traceLevel = std::max(found.traceLevel, expectation->expectation.traceLevelNeeded());
      }
    }
  }
  std::free(line);
  std::rewind(input.file);
  if (found.malformed != 0) {
    tell(std::to_string(found.malformed) + " malformed expect line(s); nothing was run");
  }
  return found;
}

// Runs the scenario's lines until its end or a phase that stayed
// unconfirmed (or, with failFast, an expect line that did not hold); counts
// the expect lines that did not hold. False when the scenario could not be
// read to its end.
bool replay(host::Runner& runner, host::EventWriter& writer, const ScenarioInput& input,
            host::ExpectationChecker* checker, bool failFast, std::size_t& failedExpectations) {
  const bool watched = input.terminal || isatty(STDOUT_FILENO) != 0;
  if (input.terminal) {
    writer.message("reading scenario commands from the terminal, one a line; end with Ctrl-D "
                   "(--help lists them)");
  }
  char* line = nullptr;
  std::size_t capacity = 0;
  std::size_t number = 0;
  bool stopped = false;
  for (ssize_t length; !stopped && (length = getline(&line, &capacity, input.file)) >= 0;) {
    const std::string_view text =
        tools::StripLineEnd(std::string_view(line, static_cast<std::size_t>(length)));
    if (number == 0 && text.rfind("# raxas-host serve", 0) == 0) {
      // Its first line marks a scenario of the served mode, which begins
      // after the start-up phases: replayed, its lines would be rejected.
      writer.message(input.source + " is a scenario for raxas-host serve (its first line says "
                     "so), which runs the start-up phases itself; serve it with raxas-host serve " +
                     input.source);
      std::free(line);
      return false;
    }
    const host::Runner::LineResult result = runner.runLine(input.source, ++number, text);
    stopped = result.stop;
    if (result.expectationFailed && checker != nullptr) {
      host::FailureStyle style;
      style.colour = isatty(STDERR_FILENO) != 0 && host::ColourWanted();
      style.width = host::TerminalWidth(STDERR_FILENO);
      for (const auto& failure : checker->takeFailures()) {
        std::string text = host::FormatFailure(input.source, failure, style);
        text.pop_back();  // the message adds the line break
        writer.message(text);
      }
      ++failedExpectations;
      if (failFast) stopped = true;
    }
    if (watched) writer.flush();
  }
  std::free(line);
  if (!stopped && std::ferror(input.file)) {
    writer.message("cannot read the scenario " + input.source + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// Writes out the events; false, with the reason told, when they did not
// all reach standard output.
bool outputComplete(host::EventWriter& writer) {
  writer.flush();
  const int failure = writer.outputError();
  if (failure == 0 && tools::OutputWritten(stdout)) return true;
  writer.message(std::string("cannot write the events to standard output: ") +
                 std::strerror(failure != 0 ? failure : errno));
  return false;
}

// Loads the module, replays the scenario, shuts the module down and gives
// the exit code.
int runHost(const Settings& settings, const ScenarioInput& input) {
  const ExpectLines expectLines = readExpectLines(input);
  if (expectLines.malformed != 0) return tools::kExitRejected;
  // Expect lines of a file without any are not looked for: nothing is
  // recorded. Standard input may bring some at any time.
  const bool checked = expectLines.any || !input.regular;
  // The traces that expect lines test are let through, and written only up
  // to --trace-level.
  quast::setTraceLevel(std::max(settings.module.traceLevel, expectLines.traceLevel));
  zelvo::iface::systemconfig::control::setAnswers(settings.module.scannerFitted(),
                                                  settings.module.adfFitted());
  const host::RunnerOptions options = settings.module.runnerOptions();

  host::EventWriter writer(stdout, stderr, settings.module.traceLevel);
  host::ExpectationChecker checker;
  // A file's expect lines ask for the traces they test; on standard input
  // they see those that --trace-level writes.
  checker.setTraceLevel(input.regular ? expectLines.traceLevel : settings.module.traceLevel);
  host::Runner runner(writer, options);
  if (checked) runner.setExpectations(&checker);
  if (!runner.load()) return tools::kExitFailure;
  std::size_t failedExpectations = 0;
  const bool readWhole = replay(runner, writer, input, checked ? &checker : nullptr,
                                settings.failFast, failedExpectations);
  int status = runner.finish();
  if (failedExpectations != 0) {
    writer.message(std::to_string(failedExpectations) + " of " +
                   std::to_string(checker.checked()) + " expect lines did not hold");
    if (status == tools::kExitOk) status = tools::kExitExpectations;
  }
  if (!readWhole) status = tools::kExitFailure;
  if (!outputComplete(writer)) status = tools::kExitFailure;
  if (runner.mustExitWithoutUnloading()) {
    // The module's code may still be running: its static destructors must
    // not run, nor may the library be unloaded.
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace

namespace zelvo::lumet::raxas::host {

int HostMain(int argc, char** argv) {
  // raxas-host serve ...: the module live behind HTTP (tools/host/serve).
  if (argc > 1 && std::string(argv[1]) == "serve") {
    return host::serve::ServeMain(argc - 1, argv + 1);
  }
  // raxas-host test ...: scenarios as tests, each in a process of its own.
  if (argc > 1 && std::string(argv[1]) == "test") {
    return host::TestMain(argc - 1, argv + 1);
  }
  CLI::App app{"Loads the scanner-error module and replays what the engine and the "
               "scanner-error service's clients do; writes what the clients see as JSON Lines.",
               "raxas-host"};
  Settings settings;
  describeCommandLine(app, settings);
  if (const auto done = tools::ParseCommandLine(app, argc, argv, std::cout, std::cerr)) {
    return *done;
  }
  const std::optional<ScenarioInput> input = openScenario(settings.scenarioPath);
  if (!input) return tools::kExitFailure;
  const int status = runHost(settings, *input);
  if (input->file != stdin) std::fclose(input->file);
  return status;
}

}  // namespace zelvo::lumet::raxas::host
