// Runs the built raxas-host on scenarios and compares what it writes with
// expected files, event by event. Fatal reports are compared without their
// source file and line.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::filesystem::path kSource = RAXAS_SOURCE_DIR;
const std::filesystem::path kScenarios = kSource / "tools/host/test/scenarios";
const std::filesystem::path kExpected = kSource / "tools/host/test/expected";
const std::filesystem::path kExamples = kSource / "examples";

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs raxas-host with `args`, its standard input read from `input` (empty:
// /dev/null), and collects its exit code and both output streams.
Outcome runHost(const std::vector<std::string>& args, const std::filesystem::path& input = {}) {
  static int runs = 0;
  const std::filesystem::path dir = ::testing::TempDir();
  const std::string stem = "raxas_host_" + std::to_string(::getpid()) + "_" + std::to_string(++runs);
  const std::filesystem::path outPath = dir / (stem + ".out");
  const std::filesystem::path errPath = dir / (stem + ".err");

  std::vector<std::string> argv = {RAXAS_HOST_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& arg : argv) cargs.push_back(arg.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string in = input.empty() ? "/dev/null" : input.string();
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  Outcome outcome;
  const int spawned = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << RAXAS_HOST_EXE;
    return outcome;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = readFile(outPath);
  outcome.err = readFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return outcome;
}

// The events of JSON Lines text, each in one canonical form, less the source
// location of fatal reports.
std::vector<std::string> events(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) {
      result.push_back("not JSON: " + line);
      continue;
    }
    if (event.value("event", "") == "fatal") {
      event.erase("file");
      event.erase("line");
    }
    result.push_back(event.dump());
  }
  return result;
}

struct ScenarioCase {
  const char* name;  // test name; also names the expected file unless `expected` is set
  std::filesystem::path scenario;
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> errorMessages;  // each must appear on standard error
  const char* expected = nullptr;
};

void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

class HostScenarioTest : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(HostScenarioTest, WritesTheExpectedEvents) {
  const ScenarioCase& c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back(c.scenario.string());
  const Outcome outcome = runHost(args);

  const std::string expectedName = std::string(c.expected ? c.expected : c.name) + ".jsonl";
  EXPECT_EQ(events(outcome.out), events(readFile(kExpected / expectedName)));
  EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
  for (const std::string& message : c.errorMessages) EXPECT_THAT(outcome.err, HasSubstr(message));
  if (c.errorMessages.empty()) {
    EXPECT_THAT(outcome.err, IsEmpty());
  }
}

std::string rejected(int line, const std::string& what) {
  return "rejected-lines.scenario:" + std::to_string(line) + ": " + what;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, HostScenarioTest,
    ::testing::Values(
        ScenarioCase{"01-jam-cleared-by-engine", kExamples / "01-jam-cleared-by-engine.scenario",
                     {}, 0, {}},
        ScenarioCase{"02-open-cover-with-jam", kExamples / "02-open-cover-with-jam.scenario", {},
                     0, {}},
        ScenarioCase{"02-open-cover-with-jam-no-scanner",
                     kExamples / "02-open-cover-with-jam.scenario", {"--scanner", "no"}, 0, {}},
        ScenarioCase{"03-engine-reported-error",
                     kExamples / "03-engine-reported-error.scenario", {}, 0, {}},
        ScenarioCase{"04-client-adds-and-removes-errors",
                     kExamples / "04-client-adds-and-removes-errors.scenario", {}, 0, {}},
        ScenarioCase{"05-machine-without-feeder",
                     kExamples / "05-machine-without-feeder.scenario", {}, 0, {}},
        ScenarioCase{"05-machine-without-feeder-traced",
                     kExamples / "05-machine-without-feeder.scenario", {"--trace-level", "2"}, 0,
                     {}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return "Example" + name;
    });

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, HostScenarioTest,
    ::testing::Values(
        ScenarioCase{"before-prepare", kScenarios / "before-prepare.scenario", {}, 0, {}},
        ScenarioCase{"implicit-shutdown", kScenarios / "implicit-shutdown.scenario", {}, 0, {}},
        ScenarioCase{"odd-records", kScenarios / "odd-records.scenario", {}, 0, {}},
        ScenarioCase{"hostile-text", kScenarios / "hostile-text.scenario",
                     {"--trace-level", "2"}, 0, {}},
        ScenarioCase{"rejected-lines",
                     kScenarios / "rejected-lines.scenario",
                     {},
                     2,
                     {rejected(2, "subscribe: no server is registered"),
                      rejected(4, "unknown command 'frobnicate'"),
                      rejected(5, "jam: field '65536' out of range"),
                      rejected(6, "jam: bad field 'twelve'"),
                      rejected(7, "cover: missing argument"),
                      rejected(8, "unterminated quoted text"),
                      rejected(9, "add-error: missing type=N"),
                      rejected(10, "phase: unknown phase 'bootModule'"),
                      rejected(11, "unsubscribe: no client 1"),
                      rejected(14, "config: bad scanner 'maybe'"),
                      rejected(15, "record: bad payload '123'"),
                      rejected(16, "engine-error: unexpected argument 'words'"),
                      rejected(17, "add-error: unknown key 'colour'"),
                      rejected(19, "subscribe: no server is registered")}},
        // A phase that is never confirmed ends the scenario; the host shuts
        // the module down as far as it can and fails.
        ScenarioCase{"stub-start",
                     kScenarios / "stub-start.scenario",
                     {"--module", RAXAS_HOST_STUB_MODULE, "--name", "RAXAS_HOST_STUB",
                      "--timeout-ms", "100"},
                     1,
                     {}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST(HostInputTest, ReadsTheScenarioFromStandardInput) {
  const std::filesystem::path scenario = kExamples / "01-jam-cleared-by-engine.scenario";
  const std::vector<std::string> expected =
      events(readFile(kExpected / "01-jam-cleared-by-engine.jsonl"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
    SCOPED_TRACE(args.empty() ? "no argument" : "-");
    const Outcome outcome = runHost(args, scenario);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(events(outcome.out), expected);
  }
}

TEST(HostInputTest, ServesAMegabyteOfTextWhole) {
  const std::string text(1 << 20, 'x');
  const std::filesystem::path scenario =
      std::filesystem::path(::testing::TempDir()) /
      ("raxas_host_megabyte_" + std::to_string(::getpid()) + ".scenario");
  {
    std::ofstream out(scenario, std::ios::binary);
    out << "start\nsubscribe\nengine-error 0 \"" << text << "\"\nshutdown\n";
  }
  const Outcome outcome = runHost({scenario.string()});
  std::filesystem::remove(scenario);

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  std::vector<std::string> messages;
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "diagnostics") messages.push_back(event["message"]);
    if (event["event"] == "onErrors") messages.push_back(event["errors"].at(0)["message"]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{text, text}));
}

// Command lines that end before any scenario line runs.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  const char* out;  // must appear on standard output
  const char* err;  // must appear on standard error
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class HostCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(HostCommandLineTest, ExitsWithItsCode) {
  const CommandLineCase& c = GetParam();
  const Outcome outcome = runHost(c.args);
  EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr(c.out));
  EXPECT_THAT(outcome.err, HasSubstr(c.err));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostCommandLineTest,
    ::testing::Values(
        CommandLineCase{"Version", {"--version"}, 0, "raxas-host 1.", ""},
        CommandLineCase{"Help", {"--help"}, 0, "--trace-level", ""},
        CommandLineCase{"ModuleMissing",
                        {"--module", "/nonexistent/libmodule.so", "-"},
                        1,
                        "",
                        "cannot load the module /nonexistent/libmodule.so"},
        CommandLineCase{"NameUnknown",
                        {"--name", "NO_SUCH_MODULE", "-"},
                        1,
                        "",
                        "knows no module named 'NO_SUCH_MODULE'"},
        CommandLineCase{"ScenarioMissing",
                        {"/nonexistent/x.scenario"},
                        1,
                        "",
                        "cannot open the scenario /nonexistent/x.scenario"},
        CommandLineCase{"BadAnswer", {"--adf", "maybe"}, 1, "", "--adf"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
