// raxas-host: loads the scanner-error module, drives it through its phases
// and plays the engine and the scanner-error service's clients from a
// scenario, writing what the clients see as JSON Lines on standard output.
//
// Exit codes: 0 when all went well; 2 when one or more scenario lines were
// rejected (each told on standard error; the scenario goes on); 1 when a
// phase was not confirmed in time (the scenario stops, the module is shut
// down as far as it can be), or when the module, or the scenario file,
// cannot be opened, or the command line is wrong.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "event_writer.h"
#include "quast/sink.h"
#include "runner.h"
#include "serve.h"
#include "zelvo/iface/systemconfig/control.h"

namespace host = zelvo::lumet::raxas::host;

namespace {

constexpr const char* kScenarioHelp = R"(
Scenario: one command a line; # starts a comment. Texts (and key=values) may be
quoted: message="two words", with \" \\ \n \r \t \xHH. Numbers: decimal or 0x.
  start | shutdown | phase NAME
  config scanner=yes|no adf=yes|no
  subscribe | unsubscribe N
  add-error code=TEXT mri=TEXT type=N [message=TEXT]
  remove-errors type=N [code=TEXT]
  cover N | jam N | alert N | record EVENTID HEXBYTES|-
  engine-error ORIGIN TEXT
  session-event 1|2 VALUE | session-event 3
  startup-event 1..5|8 yes|no | startup-event 7
A module left initialised at the end is shut down before it is unloaded: the
shutdown phases not confirmed since the last initModule run, with their events.
Exit: 0 ok, 2 a scenario line was rejected, 1 a phase was not confirmed or the
module could not be loaded.)";

bool yes(const std::string& answer) { return answer == "yes"; }

}  // namespace

int main(int argc, char** argv) {
  // raxas-host serve ...: the module live behind HTTP (tools/host/serve).
  if (argc > 1 && std::string(argv[1]) == "serve") {
    return host::serve::ServeMain(argc - 1, argv + 1);
  }
  CLI::App app{"Loads the scanner-error module and replays what the engine and the "
               "scanner-error service's clients do; writes what the clients see as JSON Lines.",
               "raxas-host"};
  app.footer(kScenarioHelp);
  app.set_version_flag("--version", std::string("raxas-host ") + RAXAS_HOST_VERSION);

  std::string scenarioPath = "-";
  host::RunnerOptions options;
  options.modulePath = host::DefaultModulePath();
  int traceLevel = 0;
  int timeoutMs = 5000;
  std::string scanner = "yes";
  std::string adf = "yes";

  app.add_option("SCENARIO", scenarioPath, "Scenario file; - or none for standard input");
  app.add_option("--module", options.modulePath, "Module library to load")->capture_default_str();
  app.add_option("--name", options.moduleName, "Module name given to GetVelmModule")
      ->capture_default_str();
  app.add_option("--trace-level", traceLevel, "Write traces up to this level")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--scanner", scanner, "Whether a scanner is fitted at first")
      ->check(CLI::IsMember({"yes", "no"}))
      ->capture_default_str();
  app.add_option("--adf", adf, "Whether a document feeder is fitted at first")
      ->check(CLI::IsMember({"yes", "no"}))
      ->capture_default_str();
  app.add_option("--timeout-ms", timeoutMs, "How long to wait for a phase's confirmation")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with 0; a bad command line is a failure.
    return app.exit(e) == 0 ? host::kExitOk : host::kExitFailure;
  }

  std::ifstream file;
  std::istream* in = &std::cin;
  if (scenarioPath != "-") {
    file.open(scenarioPath, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "raxas-host: cannot open the scenario %s\n", scenarioPath.c_str());
      return host::kExitFailure;
    }
    in = &file;
  }
  const std::string source = scenarioPath == "-" ? "<stdin>" : scenarioPath;
  options.timeout = std::chrono::milliseconds(timeoutMs);

  quast::setTraceLevel(traceLevel);
  zelvo::iface::systemconfig::control::setAnswers(yes(scanner), yes(adf));

  host::EventWriter writer(stdout, stderr, traceLevel);
  int status = host::kExitFailure;
  {
    host::Runner runner(writer, options);
    if (runner.load()) {
      std::string line;
      std::size_t number = 0;
      while (std::getline(*in, line)) {
        if (runner.runLine(source, ++number, line).stop) break;
      }
      status = runner.finish();
      if (runner.mustExitWithoutUnloading()) {
        // The module's code may still be running: its static destructors
        // must not run, nor may the library be unloaded.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
      }
    }
  }
  return status;
}
