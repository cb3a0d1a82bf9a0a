// SPDX-License-Identifier: Apache-2.0
// Runs the built raxas-host on scenarios and compares what it writes with
// expected files, event by event. Fatal reports are compared without their
// source file and line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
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

// How runHost starts the program: which executable, where its standard
// output goes (empty: a file that is read back), what the environment adds.
// Waits for `pid`, the leader of a process group of its own, for at most
// a minute: past that the group gets SIGTERM, then SIGKILL, and the test
// fails instead of hanging. The exit status, or 128 + the signal.
int waitLimited(pid_t pid, const std::string& what) {
  constexpr int kLimitMs = 60000;
  constexpr int kGraceMs = 3000;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto ends = [&](int ms) {
    if (pidfd < 0) return true;  // no pidfd: waitpid below waits
    pollfd watched{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watched, 1, ms)) < 0 && errno == EINTR) {
    }
    return ready > 0;
  };
  if (!ends(kLimitMs)) {
    ADD_FAILURE() << what << " still ran after " << kLimitMs << " ms: killed";
    ::killpg(pid, SIGTERM);
    if (!ends(kGraceMs)) ::killpg(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Spawn attributes that make the child the leader of a process group of
// its own, which the limit above ends whole.
struct OwnGroup {
  OwnGroup() {
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  ~OwnGroup() { posix_spawnattr_destroy(&attributes); }
  posix_spawnattr_t attributes;
};

struct Spawn {
  std::string exe = RAXAS_HOST_EXE;
  std::string out;
  std::vector<std::string> environment;
};

// Runs raxas-host with `args`, its standard input read from `input` (empty:
// /dev/null), and collects its exit code and both output streams.
Outcome runHost(const std::vector<std::string>& args, const std::filesystem::path& input = {},
                const Spawn& spawn = {}) {
  static int runs = 0;
  const std::filesystem::path dir = ::testing::TempDir();
  const std::string stem =
      "raxas_host_" + std::to_string(::getpid()) + "_" + std::to_string(++runs);
  const std::filesystem::path outPath =
      spawn.out.empty() ? dir / (stem + ".out") : std::filesystem::path(spawn.out);
  const std::filesystem::path errPath = dir / (stem + ".err");

  std::vector<std::string> argv = {spawn.exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& arg : argv) cargs.push_back(arg.data());
  cargs.push_back(nullptr);
  // The test's entries replace inherited ones of the same name (the loader
  // takes the last LD_ entry, getenv the first: neither may be left to it).
  std::vector<std::string> env(spawn.environment);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    const bool setHere = std::any_of(spawn.environment.begin(), spawn.environment.end(),
                                     [&](const std::string& s) { return s.starts_with(name); });
    if (!setHere) env.emplace_back(entry);
  }
  std::vector<char*> cenv;
  for (std::string& entry : env) cenv.push_back(entry.data());
  cenv.push_back(nullptr);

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
  const OwnGroup group;
  const int spawned =
      posix_spawn(&pid, cargs[0], &actions, &group.attributes, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << spawn.exe;
    return outcome;
  }
  outcome.exitCode = waitLimited(pid, spawn.exe);
  if (spawn.out.empty()) {
    outcome.out = readFile(outPath);
    std::filesystem::remove(outPath);
  }
  outcome.err = readFile(errPath);
  std::filesystem::remove(errPath);
  return outcome;
}

// A file of `text` in the test's temporary folder, removed with the object.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& text)
      : path_(std::filesystem::path(::testing::TempDir()) /
              ("raxas_host_" + std::to_string(::getpid()) + "_" + name)) {
    std::ofstream out(path_, std::ios::binary);
    out << text;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

std::string stubEngine(int line, const std::string& what) {
  return "stub-engine.scenario:" + std::to_string(line) + ": " + what;
}

const std::vector<std::string> kStubEngineMessages = {
    stubEngine(17, "jam: no engine subscription of the module receives the record"),
    stubEngine(19, "session-event: no open engine session takes the callback")};

std::vector<std::string> stub(const char* name) {
  return {"--module", RAXAS_HOST_STUB_MODULE, "--name", name};
}

INSTANTIATE_TEST_SUITE_P(
    Examples, HostScenarioTest,
    ::testing::Values(
        ScenarioCase{"01-jam-cleared-by-engine", kExamples / "01-jam-cleared-by-engine.scenario",
                     {}, 0, {}},
        ScenarioCase{"02-open-cover-with-jam", kExamples / "02-open-cover-with-jam.scenario", {},
                     0, {}},
        // Without a scanner the example's expectations, made for one, fail;
        // the events are written all the same.
        ScenarioCase{"02-open-cover-with-jam-no-scanner",
                     kExamples / "02-open-cover-with-jam.scenario",
                     {"--scanner", "no"},
                     3,
                     {"02-open-cover-with-jam.scenario:11: not met: expect onErrors client=1 "
                      "errors=[2279993/3]",
                      "raxas-host: 5 of 8 expect lines did not hold"}},
        ScenarioCase{"03-engine-reported-error",
                     kExamples / "03-engine-reported-error.scenario", {}, 0, {}},
        ScenarioCase{"04-client-adds-and-removes-errors",
                     kExamples / "04-client-adds-and-removes-errors.scenario", {}, 0, {}},
        ScenarioCase{"05-machine-without-feeder",
                     kExamples / "05-machine-without-feeder.scenario", {}, 0, {}},
        ScenarioCase{"05-machine-without-feeder-traced",
                     kExamples / "05-machine-without-feeder.scenario", {"--trace-level", "2"}, 0,
                     {}},
        ScenarioCase{"06-configuration-unreachable",
                     kExamples / "06-configuration-unreachable.scenario", {}, 0, {}},
        ScenarioCase{"07-engine-ends-the-session",
                     kExamples / "07-engine-ends-the-session.scenario",
                     {},
                     0,
                     {"07-engine-ends-the-session.scenario:13: jam: no engine subscription of "
                      "the module receives the record"}}),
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
        ScenarioCase{"shutdown-partly-run", kScenarios / "shutdown-partly-run.scenario", {}, 0, {}},
        ScenarioCase{"odd-records",
                     kScenarios / "odd-records.scenario",
                     {},
                     0,
                     {"odd-records.scenario:8: record: no engine subscription of the module "
                      "receives the record"}},
        ScenarioCase{"engine-close",
                     kScenarios / "engine-close.scenario",
                     {},
                     0,
                     {"engine-close.scenario:4: engine-close: no engine session is open to end",
                      "engine-close.scenario:8: session-event: no open engine session takes the "
                      "callback"}},
        ScenarioCase{"hostile-text", kScenarios / "hostile-text.scenario",
                     {"--trace-level", "2"}, 0, {}},
        ScenarioCase{"rejected-lines",
                     kScenarios / "rejected-lines.scenario",
                     {},
                     2,
                     {rejected(2, "subscribe: the module is not started: run start first"),
                      rejected(4, "unknown command 'frobnicate'"),
                      rejected(5, "jam: field '65536' out of range"),
                      rejected(6, "jam: bad field 'twelve'"),
                      rejected(7, "cover: missing argument"),
                      rejected(8, "unterminated quoted text"),
                      rejected(9, "add-error: missing type=N"),
                      rejected(10, "phase: unknown phase 'bootModule'"),
                      rejected(11, "unsubscribe: no client 1 (0 subscribed so far)"),
                      rejected(13, "unsubscribe: no client 3 (1 subscribed so far)"),
                      rejected(15, "config: bad scanner 'maybe'"),
                      rejected(16, "record: bad payload '123'"),
                      rejected(17, "engine-error: unexpected argument 'words'"),
                      rejected(18, "add-error: unknown key 'colour'"),
                      rejected(20, "subscribe: the module is not started: run start first")}},
        // A phase that is never confirmed ends the scenario; the host shuts
        // the module down as far as it can and fails.
        ScenarioCase{"stub-start",
                     kScenarios / "stub-start.scenario",
                     {"--module", RAXAS_HOST_STUB_MODULE, "--name", "RAXAS_HOST_STUB",
                      "--timeout-ms", "100"},
                     1,
                     {}},
        // The same with the module's active object blocked for ever: the
        // host finishes without waiting for it (a wait would never end).
        ScenarioCase{"stub-stuck",
                     kScenarios / "stub-start.scenario",
                     {"--module", RAXAS_HOST_STUB_MODULE, "--name", "RAXAS_HOST_STUB_STUCK",
                      "--timeout-ms", "100"},
                     1,
                     {},
                     "stub-start"},
        // Every session-event and startup-event number reaches its callback.
        ScenarioCase{"stub-engine", kScenarios / "stub-engine.scenario",
                     [] {
                       auto args = stub("RAXAS_HOST_STUB_ENGINE");
                       args.insert(args.end(), {"--trace-level", "1"});
                       return args;
                     }(),
                     0, kStubEngineMessages},
        // A module that keeps its engine session open stays loaded.
        ScenarioCase{"stub-clingy", kScenarios / "stub-engine.scenario",
                     [] {
                       auto args = stub("RAXAS_HOST_STUB_CLINGY");
                       args.insert(args.end(), {"--trace-level", "1"});
                       return args;
                     }(),
                     1,
                     {kStubEngineMessages[0],
                      "raxas-host: the module left an engine session open; it stays loaded"}},
        // A module that leaves an active-object worker running after it was
        // unloaded fails the run.
        ScenarioCase{"stub-leaky",
                     kScenarios / "stub-lifecycle.scenario",
                     stub("RAXAS_HOST_STUB_LEAKY"),
                     1,
                     {"raxas-host: the module left 1 active-object worker(s) running after it "
                      "was unloaded"},
                     "stub-lifecycle"}),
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

TEST(HostOutputTest, FailsWhenTheEventsCannotBeWritten) {
  Spawn spawn;
  spawn.out = "/dev/full";
  const Outcome outcome =
      runHost({(kExamples / "01-jam-cleared-by-engine.scenario").string()}, {}, spawn);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(outcome.err, HasSubstr("raxas-host: cannot write the events to standard output: "
                                     "No space left on device"));
}

// Messages that come by the hundred: the first 100 told, the rest counted.
struct CountedMessages {
  const char* name;
  std::string first;   // the scenario's first lines
  std::string before;  // then each of the 150 lines
  std::string after;   // then these, which run as always
  int exitCode;
  const char* told;  // in each told message, after "FILE:LINE: "
  int firstLine;
  const char* further;
  const char* total;
};

TEST(HostRejectionTest, TellsTheFirstHundredOfAKindAndCountsTheRest) {
  const std::vector<CountedMessages> cases = {
      {"rejected lines", "start\n", "frobnicate\n", "subscribe\njam 4\nshutdown\n", 2, "unknown command",
       2, "raxas-host: further rejected lines are counted, not told",
       "raxas-host: 150 lines were rejected in all; the first 100 were told"},
      // Records before the start find no engine session: told, not rejected.
      {"events that reach no one", "", "jam 4\n", "start\nsubscribe\njam 4\nshutdown\n", 0,
       "jam: ", 1, "raxas-host: further lines whose event reached no one are counted, not told",
       "raxas-host: 150 lines sent an event that reached no one; the first 100 were told"},
  };
  for (const CountedMessages& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.first;
    for (int i = 0; i < 150; ++i) text += c.before;
    text += c.after;
    const TempFile scenario("counted.scenario", text);
    const Outcome outcome = runHost({scenario.path().string()});

    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    std::vector<std::string> told;
    std::vector<std::string> all;  // every line of the error stream
    std::istringstream lines(outcome.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("counted.scenario:") != std::string::npos) told.push_back(line);
      all.push_back(line);
    }
    ASSERT_EQ(told.size(), 100u);
    // The notice comes once, right after the hundredth told line.
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string(c.further)), 1) << outcome.err;
    const auto hundredth = std::find(all.begin(), all.end(), told.back());
    ASSERT_NE(hundredth, all.end());
    ASSERT_NE(hundredth + 1, all.end());
    EXPECT_EQ(*(hundredth + 1), c.further) << outcome.err;
    EXPECT_THAT(told.front(),
                HasSubstr("counted.scenario:" + std::to_string(c.firstLine) + ": " + c.told));
    EXPECT_THAT(told.back(),
                HasSubstr("counted.scenario:" + std::to_string(c.firstLine + 99) + ": " + c.told));
    EXPECT_THAT(outcome.err, HasSubstr(c.further));
    EXPECT_THAT(outcome.err, HasSubstr(c.total));
    // The good lines after them still ran.
    EXPECT_THAT(outcome.out, HasSubstr(R"("codes":[300802])"));
  }
}

// Command lines that end before any scenario line runs.
struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string out;  // must appear on standard output
  std::string err;  // must appear on standard error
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
        CommandLineCase{"HelpTellsTheExitCodes", {"--help"}, 0,
                        "the command line is wrong", ""},
        CommandLineCase{"ModuleMissing",
                        {"--module", "/nonexistent/libmodule.so", "-"},
                        1,
                        "",
                        "raxas-host: cannot load the module /nonexistent/libmodule.so"},
        CommandLineCase{"NameUnknown",
                        {"--name", "NO_SUCH_MODULE", "-"},
                        1,
                        "",
                        "knows no module named 'NO_SUCH_MODULE'"},
        CommandLineCase{"ScenarioMissing",
                        {"/nonexistent/x.scenario"},
                        1,
                        "",
                        "raxas-host: cannot open the scenario /nonexistent/x.scenario: No such "
                        "file or directory"},
        CommandLineCase{"ScenarioIsAFolder",
                        {kScenarios.string()},
                        1,
                        "",
                        "raxas-host: cannot read the scenario " + kScenarios.string() +
                            ": Is a directory"},
        CommandLineCase{"BadAnswer", {"--adf", "maybe"}, 64, "", "raxas-host: --adf"},
        CommandLineCase{"UnknownOption", {"--colour"}, 64, "",
                        "Run raxas-host --help for the options."},
        CommandLineCase{"TraceLevelBelowZero",
                        {"--trace-level", "-1"},
                        64,
                        "",
                        "raxas-host: --trace-level: '-1' is out of range (a whole number from 0 "
                        "to 1000 is wanted)"},
        CommandLineCase{"TraceLevelNotANumber",
                        {"--trace-level", "abc"},
                        64,
                        "",
                        "raxas-host: --trace-level: 'abc' is not a number"},
        CommandLineCase{"TimeoutZero",
                        {"--timeout-ms", "0"},
                        64,
                        "",
                        "raxas-host: --timeout-ms: '0' is out of range (a whole number from 1 to "
                        "3600000 is wanted)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Which of raxas-host's standard streams is a terminal; the other is a pipe.
enum class Terminal { Input, Output };

void PrintTo(Terminal terminal, std::ostream* os) {
  *os << (terminal == Terminal::Input ? "Input" : "Output");
}

// raxas-host run with a terminal for its standard input (as a person typing
// commands runs it) or for its standard output (as a person watching a
// piped scenario does), and a pipe for the other.
class HostTerminalTest : public ::testing::TestWithParam<Terminal> {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const bool terminalIn = GetParam() == Terminal::Input;
    errPath_ = std::filesystem::path(::testing::TempDir()) /
               ("raxas_host_terminal_" + std::to_string(::getpid()) + ".err");

    std::string exe = RAXAS_HOST_EXE;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (terminalIn) {
      posix_spawn_file_actions_addopen(&actions, 0, ptsname(master_), O_RDWR | O_NOCTTY, 0);
      posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
      posix_spawn_file_actions_addopen(&actions, 1, ptsname(master_), O_RDWR | O_NOCTTY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    posix_spawn_file_actions_addclose(&actions, master_);
    const OwnGroup group;
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, &group.attributes, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (terminalIn) {
      close(ends[1]);
      input_ = master_;
      output_ = ends[0];
    } else {
      close(ends[0]);
      input_ = ends[1];
      output_ = master_;
    }
  }

  void TearDown() override {
    if (input_ != master_ && input_ >= 0) close(input_);
    if (output_ != master_) close(output_);
    close(master_);
    std::filesystem::remove(errPath_);
  }

  void type(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void endInput() {
    if (input_ == master_) {
      type("\x04");  // Ctrl-D
    } else {
      close(input_);
      input_ = -1;
    }
  }

  // Reads standard output until it holds `text` (or ends).
  bool readUntil(const std::string& text) {
    char chunk[4096];
    while (out_.find(text) == std::string::npos) {
      // Output that never comes fails the test within a minute.
      pollfd readable{output_, POLLIN, 0};
      if (::poll(&readable, 1, 60000) <= 0) return false;
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) return false;
      out_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  int wait() { return waitLimited(pid_, "raxas-host on a terminal"); }

  int master_ = -1;
  int input_ = -1;
  int output_ = -1;
  pid_t pid_ = 0;
  std::filesystem::path errPath_;
  std::string out_;
};

TEST_P(HostTerminalTest, WritesEachCommandsEventsAtOnce) {
  type("start\n");
  // The events of a command arrive while the host waits for the next one.
  ASSERT_TRUE(readUntil(R"("phase":"startModule")"));
  type("shutdown\n");
  ASSERT_TRUE(readUntil(R"("phase":"terminateModule")"));
  endInput();
  EXPECT_EQ(wait(), 0) << readFile(errPath_);
  const std::string hint =
      "raxas-host: reading scenario commands from the terminal, one a line; end with Ctrl-D";
  // Only a person typing is told that the host waits for commands.
  if (GetParam() == Terminal::Input) {
    EXPECT_THAT(readFile(errPath_), HasSubstr(hint));
  } else {
    EXPECT_THAT(readFile(errPath_), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, HostTerminalTest,
                         ::testing::Values(Terminal::Input, Terminal::Output),
                         [](const auto& info) {
                           return std::string(info.param == Terminal::Input ? "Input" : "Output");
                         });

// raxas-host copied into the layout of an install, with the module where
// the install puts it, or beside the executable as in the build tree.
class HostInstalledLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = std::filesystem::path(::testing::TempDir()) /
              ("raxas_host_prefix_" + std::to_string(::getpid()));
    std::filesystem::create_directories(prefix_ / "bin");
    spawn_.exe = (prefix_ / "bin/raxas-host").string();
    std::filesystem::copy_file(RAXAS_HOST_EXE, spawn_.exe);
    // The platform's libraries stay in the build tree.
    spawn_.environment.push_back(
        "LD_LIBRARY_PATH=" + std::filesystem::path(RAXAS_HOST_EXE).parent_path().string());
  }
  void TearDown() override { std::filesystem::remove_all(prefix_); }

  void placeModule(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(RAXAS_MODULE_FILE, folder / kModuleFile);
  }

  Outcome runExample() {
    return runHost({(kExamples / "01-jam-cleared-by-engine.scenario").string()}, {}, spawn_);
  }

  static constexpr const char* kModuleFile = "libraxas_scannererror.so";
  std::filesystem::path prefix_;
  Spawn spawn_;
};

TEST_F(HostInstalledLayoutTest, LoadsTheModuleBesideTheExecutableFirst) {
  placeModule(prefix_ / "bin");
#ifdef RAXAS_HOST_MODULE_DIR
  // A file there that is no module would fail the run if it were taken.
  const std::filesystem::path installed = prefix_ / "bin" / RAXAS_HOST_MODULE_DIR;
  std::filesystem::create_directories(installed);
  std::ofstream(installed / kModuleFile) << "not a module";
#endif
  const Outcome outcome = runExample();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(events(outcome.out), events(readFile(kExpected / "01-jam-cleared-by-engine.jsonl")));
}

#ifdef RAXAS_HOST_MODULE_DIR
TEST_F(HostInstalledLayoutTest, LoadsTheModuleFromTheInstallsModuleFolder) {
  placeModule(prefix_ / "bin" / RAXAS_HOST_MODULE_DIR);
  const Outcome outcome = runExample();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(events(outcome.out), events(readFile(kExpected / "01-jam-cleared-by-engine.jsonl")));
}
#else
TEST_F(HostInstalledLayoutTest, LooksOnlyBesideTheExecutableWithoutAnInstallFolder) {
  placeModule(prefix_ / "lib");
  const Outcome outcome = runExample();
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(outcome.err, HasSubstr("cannot load the module " +
                                     (prefix_ / "bin" / kModuleFile).string()));
}
#endif

}  // namespace
