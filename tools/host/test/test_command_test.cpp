// SPDX-License-Identifier: Apache-2.0
// raxas-host test run as a program on folders of scenarios written here:
// its lines, summary and exit codes, --fail-fast, --allow-empty, --update,
// and its reports read by the programs CI systems and people use (xmllint
// with a JUnit schema, prove for TAP). Also the expect lines of a plain
// replay. Every program started here has a time limit and dies with the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Starts the built raxas-host program as a child process and judges it by its exit status, its
// output and the files it leaves. run captures both streams in temporary files; host and test put
// the program and its subcommand in front of the arguments; onTerminal does the like over a
// pseudo-terminal, for behaviour that depends on one. The fixture gives each test a folder of its
// own, which the test fills from the scenario texts below. The assertions quote line numbers and
// counts from those texts, so a change to a text needs a change to the assertions as well.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Comes from the build as a macro. The JUnit schema and the examples are read from there, so the
// source tree has to be present when the tests run.
const fs::path kSource = RAXAS_SOURCE_DIR;

// What an ended program leaves. status is its exit code, or 128 plus the signal number when a
// signal ended it, so one killed by SIGKILL gives 137; it stays -1 when nothing could be started.
// err stays empty after onTerminal, which does not capture standard error.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary mode, as the results are compared byte for byte. A file that cannot be opened
// reads as an empty text, and no failure is told here.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes missing folders first, so a name such as sub/c-empty.scenario needs no step of its own.
// The stream is a temporary that is closed at the end of its statement, so the text is in the file
// before a program started next looks for it.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `argv` with standard output and error to files, `env` added to the
// environment (in place of inherited entries of the same names); killed
// after 120 s, and with the test.
Ran run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  // Together with the process id this keeps the file names of successive runs, and of test
  // programs running side by side, apart.
  static int runs = 0;
  const fs::path dir = ::testing::TempDir();
  const std::string stem = "raxas_test_cmd_" + std::to_string(getpid()) + "_" + std::to_string(++runs);
  // Files and not pipes: the program can write as much as it likes without blocking, although
  // nothing is read until it has ended.
  const fs::path outPath = dir / (stem + ".out");
  const fs::path errPath = dir / (stem + ".err");
  std::vector<std::string> environment = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its equals sign, so a given CI=true replaces an inherited CI=1 but leaves
    // CI_JOB=7 alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& mine : env) replaced = replaced || mine.starts_with(name);
    if (!replaced) environment.push_back(entry);
  }
  // The pointers lead into the strings of argv and environment, which must therefore stay
  // unchanged until the exec. Both arrays are finished before the fork, so the child has no
  // strings left to build.
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that ends after the prctl call. One that ended before it
    // shows here, because the child then has another parent.
    if (getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Looks the program up along PATH, which xmllint and prove need, as they are named without a
    // folder.
    execvpe(args[0], args.data(), envp.data());
    // Reached when the exec failed, and seen by the caller as status 127. _exit leaves out the
    // exit handlers and the buffered output that the fork copied from the test program.
    _exit(127);
  }
  Ran ran;
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return ran;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  // waitpid with WNOHANG gives 0 while the child still runs, so the deadline can be looked at
  // between the calls.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Without WNOHANG this time: the killed child has to be reaped, and its status filled in for
      // the line that reads it below.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not end within 120 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = readFile(outPath);
  ran.err = readFile(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return ran;
}

// Runs the program without a subcommand in front, which is a plain replay.
Ran host(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), RAXAS_HOST_EXE);
  return run(std::move(args), env);
}

// Adds the subcommand, then host adds the program before it: the argument DIR becomes raxas-host,
// test, DIR.
Ran test(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), "test");
  return host(std::move(args), env);
}

// Both expect lines name what jam 0x0004 brings about, so a file with this text passes.
constexpr const char* kPasses = R"(start
subscribe
jam 0x0004
expect onErrors client=1 errors=[2279993/3]
expect onErrorLocations client=1 codes=[300802]
shutdown
)";

constexpr const char* kFails = R"(start
subscribe
jam 0x0004
expect onErrorLocations client=1 codes=[300803]   # where the paper is
jam 0
expect codes client=1 []
expect nothing
shutdown
)";

constexpr const char* kRejected = R"(start
subscribe
jma 4
expect nothing
)";

// Runs to its end without trouble, but has no expect line, which fails a file unless --allow-empty
// is given.
constexpr const char* kEmpty = "start\nshutdown\n";

// A folder of scenarios in the test's temporary folder, removed with it.
class TestCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("raxas_test_cmd_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier program with the same process id may have left a folder of this name, and its
    // files would be run too.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the path spelt the way the host prints it when it is given the folder, so that
  // assertions can look for it.
  std::string file(const std::string& name, const std::string& text) {
    writeFile(dir_ / name, text);
    return (dir_ / name).string();
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// With three files at once the order of ending is open, so the order of the output has to come
// from the host itself. The unmet expectations of one file and the missing ones of another both
// count as status 3, and so the run gives 3.
TEST_F(TestCommandTest, RunsEveryScenarioOfAFolderInPathOrderAndSumsUp) {
  file("a-passes.scenario", kPasses);
  file("b-fails.scenario", kFails);
  file("sub/c-empty.scenario", kEmpty);
  file("notes.txt", "not a scenario\n");
  const Ran ran = test({"-j", "3", dir_.string()});
  EXPECT_EQ(ran.status, 3) << ran.out << ran.err;
  EXPECT_THAT(ran.out, StartsWith("ok   " + path("a-passes.scenario") + " ("));
  EXPECT_THAT(ran.out,
              HasSubstr("\nFAIL " + path("b-fails.scenario") + " ("));
  EXPECT_THAT(ran.out, HasSubstr("ms): 2 of 3 expectations not met\n"
                                 "    " + path("b-fails.scenario") +
                                 ":4: not met: expect onErrorLocations client=1 codes=[300803]\n"
                                 "      - onErrorLocations client=1 codes=[300803]\n"));
  EXPECT_THAT(ran.out, HasSubstr("      + onErrorLocations client=1 codes=[300802]   (line 3)\n"));
  EXPECT_THAT(ran.out, HasSubstr(":7: not met: expect nothing\n"));
  EXPECT_THAT(ran.out, HasSubstr("\nFAIL " + path("sub/c-empty.scenario") + " ("));
  EXPECT_THAT(ran.out, HasSubstr("ms): no expectations (expect lines); --allow-empty lets it pass"));
  EXPECT_THAT(ran.out, HasSubstr("\n1 passed, 2 failed ("));
  EXPECT_THAT(ran.out, Not(HasSubstr("notes.txt")));
  EXPECT_THAT(ran.out, Not(HasSubstr("\x1b[")));  // no colour off a terminal
  // In path order, whichever ended first.
  EXPECT_LT(ran.out.find("a-passes"), ran.out.find("b-fails"));
  EXPECT_LT(ran.out.find("b-fails"), ran.out.find("c-empty"));

  // Names a folder and a file together. The file without expect lines now passes, which leaves no
  // failure and status 0.
  const Ran allowed = test({"--allow-empty", path("sub"), path("a-passes.scenario")});
  EXPECT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  EXPECT_THAT(allowed.out, HasSubstr("\n2 passed, 0 failed ("));
}

// One command line and what it must give. Each name in files is written as a file of its own with
// the extension .scenario: passes and fails get the text of that name, and another name gets the
// rejected one.
struct ExitCase {
  const char* name;
  std::vector<std::string> files;  // of the folder: name=text pairs given below
  std::vector<std::string> args;   // "DIR" is the folder
  int status;
  std::string said;  // on standard output or error
};

// Several cases mix kinds of failure to show which status wins: a rejected file beside a failing
// one gives 2 and not 3, and an unconfirmed phase beside a failing one gives 1.
TEST_F(TestCommandTest, ExitsByTheSchemeTheFirstOfOneTwoThree) {
  // This module never confirms prepareModule, which lets two different limits be tested. With a
  // phase limit of 100 ms the worker gives up by itself and reports status 1. With 100000 ms for
  // the phase and 300 ms for the file, the file's limit comes first and the parent stops the
  // worker.
  const std::string stuck = std::string("--module=") + RAXAS_HOST_STUB_MODULE;
  const std::vector<ExitCase> cases = {
      {"all pass", {"passes"}, {"DIR"}, 0, "1 passed, 0 failed"},
      {"expectations", {"passes", "fails"}, {"DIR"}, 3, "1 passed, 1 failed"},
      {"rejected before anything runs", {"rejected", "fails"}, {"DIR"}, 2,
       ":3: unknown command 'jma'; did you mean 'jam'?"},
      {"a phase unconfirmed",
       {"passes", "fails"},
       {stuck, "--name", "RAXAS_HOST_STUB_STUCK", "--timeout-ms", "100", "DIR"},
       1,
       "the scenario could not be run to its end (status 1)"},
      {"the time limit",
       {"passes"},
       {stuck, "--name", "RAXAS_HOST_STUB_STUCK", "--timeout-ms", "100000", "--file-timeout-ms",
        "300", "DIR"},
       1,
       "did not end within 300 ms (--file-timeout-ms); stopped"},
      {"a path that is not there", {"passes"}, {"DIR", "DIR/none.scenario"}, 1,
       "raxas-host test: cannot find DIR/none.scenario: No such file or directory"},
      {"a folder without scenarios", {}, {"DIR"}, 1,
       "raxas-host test: no scenario (*.scenario) in DIR"},
      {"a report that cannot be written", {"passes"}, {"--report", "junit=/nonexistent/r.xml", "DIR"},
       1, "raxas-host test: cannot write the report /nonexistent/r.xml: No such file or directory"},
      {"an unknown report", {"passes"}, {"--report", "html=x", "DIR"}, 64,
       "--report: unknown report 'html=x' (junit=FILE, tap or tap=FILE)"},
      {"no path", {}, {}, 64, "PATH is required"},
      {"no jobs", {"passes"}, {"-j", "0", "DIR"}, 64, "--jobs: '0' is out of range"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's folder, so what the case before left must go, or it would be
    // run again here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const std::string& name : c.files) {
      file(name + ".scenario", name == "passes"   ? kPasses
                               : name == "fails"  ? kFails
                                                  : kRejected);
    }
    std::vector<std::string> args;
    std::string said = c.said;
    for (std::string arg : c.args) {
      // What follows DIR is kept: DIR/none.scenario becomes the folder's path with /none.scenario
      // behind it.
      if (arg.starts_with("DIR")) arg = dir_.string() + arg.substr(3);
      args.push_back(arg);
    }
    // One replacement is enough, as no text in the table names DIR twice.
    if (const auto at = said.find("DIR"); at != std::string::npos) said.replace(at, 3, dir_.string());
    const Ran ran = test(args);
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    // Both streams are searched: the summary goes to standard output, messages go to standard
    // error.
    EXPECT_THAT(ran.out + ran.err, HasSubstr(said));
  }
}

TEST_F(TestCommandTest, FailFastStopsAFileAtItsFirstFailureAndStartsNoFurtherFile) {
  file("a-fails.scenario", kFails);
  file("b-passes.scenario", kPasses);
  // A single job is needed here. With two, the second file could be running already when the first
  // fails, and would then not be skipped.
  const Ran ran = test({"--fail-fast", "-j", "1", dir_.string()});
  EXPECT_EQ(ran.status, 3) << ran.out << ran.err;
  // The file stopped at its first failure: its later one is not reached.
  EXPECT_THAT(ran.out, HasSubstr("1 of 3 expectations not met"));
  // The three in the line before counts the expect lines found while parsing, which happens before
  // the run, so those never reached are included.
  EXPECT_THAT(ran.out, Not(HasSubstr(":7: not met: expect nothing")));
  EXPECT_THAT(ran.out, HasSubstr("skip " + path("b-passes.scenario") + ": not run (--fail-fast)"));
  EXPECT_THAT(ran.out, HasSubstr("0 passed, 1 failed, 1 not run"));
}

// Of the four files one passes, two have unmet expectations and one is rejected. The rejected one
// decides the exit status, 2 before 3, and in the report it counts as a failure and not as an
// error.
TEST_F(TestCommandTest, TheJUnitReportIsValidJUnitXml) {
  file("a-passes.scenario", kPasses);
  file("b-fails.scenario", kFails);
  file("c-rejected.scenario", kRejected);
  // A file name with markup and a byte XML cannot take, and a message with
  // markup.
  file("d<&>\x01.scenario", "start\nengine-error 0 \"bell \x07 & <b>\"\nexpect nothing\n");
  const std::string report = path("junit.xml");
  const Ran ran = test({"--report", "junit=" + report, dir_.string()});
  EXPECT_EQ(ran.status, 2) << ran.out << ran.err;
  // xmllint checks the report against the schema and writes its verdict to standard error; --noout
  // keeps it from printing the document.
  const Ran lint = run({"xmllint", "--noout", "--schema",
                        (kSource / "tools/host/test/junit.xsd").string(), report});
  EXPECT_EQ(lint.status, 0) << lint.err << readFile(report);
  EXPECT_THAT(lint.err, HasSubstr("validates"));
  const std::string xml = readFile(report);
  EXPECT_THAT(xml, HasSubstr("<testsuites name=\"raxas-host test\" tests=\"4\" failures=\"3\" "
                             "errors=\"0\" skipped=\"0\""));
  EXPECT_THAT(xml, HasSubstr("<testcase name=\"a-passes.scenario\" classname=\"" + dir_.string() +
                             "\" file=\"" + path("a-passes.scenario") + "\" time=\""));
  EXPECT_THAT(xml, HasSubstr("<failure message=\"2 of 3 expectations not met\" type=\"expectations\">"));
  EXPECT_THAT(xml, HasSubstr("<failure message=\"1 line(s) rejected\" type=\"rejected\">"));
  // The byte 0x01 has become U+FFFD, whose UTF-8 form is EF BF BD, and the markup characters have
  // become entities.
  EXPECT_THAT(xml, HasSubstr("name=\"d&lt;&amp;&gt;\xef\xbf\xbd.scenario\""));
  // The bell byte arrives here spelt out as a backslash, x07, and so needs no replacement
  // character.
  EXPECT_THAT(xml, HasSubstr("message=&quot;bell \\x07 &amp; &lt;b&gt;&quot;"));
}

TEST_F(TestCommandTest, TheTapReportIsReadByProve) {
  file("a-passes.scenario", kPasses);
  file("b-fails.scenario", kFails);
  // Without a file name the TAP takes the place of the usual lines, so standard output as a whole
  // must be valid TAP.
  const Ran ran = test({"--report", "tap", dir_.string()});
  EXPECT_EQ(ran.status, 3) << ran.err;
  EXPECT_THAT(ran.out, StartsWith("TAP version 13\n1..2\nok 1 - " + path("a-passes.scenario")));
  EXPECT_THAT(ran.out, HasSubstr("\nnot ok 2 - " + path("b-fails.scenario")));
  const std::string report = path("report.tap");
  writeFile(report, ran.out);
  // With --exec cat, prove runs cat on the report and reads what it prints as the output of a test
  // program.
  const Ran prove = run({"prove", "--exec", "cat", report});
  EXPECT_NE(prove.status, 0);
  EXPECT_THAT(prove.out, HasSubstr("Failed 1/2 subtests"));
  // prove tells of a parse error when, for one, the plan does not match the number of results.
  EXPECT_THAT(prove.out, Not(HasSubstr("Parse errors")));

  // With the failing file gone the second round can pass, this time with the TAP written to a
  // file.
  fs::remove(path("b-fails.scenario"));
  const Ran passing = test({"--report", "tap=" + report, dir_.string()});
  EXPECT_EQ(passing.status, 0) << passing.err;
  // The lines for people still go to standard output.
  EXPECT_THAT(passing.out, HasSubstr("1 passed, 0 failed"));
  const Ran proved = run({"prove", "--exec", "cat", report});
  EXPECT_EQ(proved.status, 0) << proved.out;
  EXPECT_THAT(proved.out, HasSubstr("All tests successful."));
}

TEST_F(TestCommandTest, UpdateRewritesTheLinesThatDidNotHoldAndShowsTheDiff) {
  const std::string scenario = file("fails.scenario", kFails);
  // CI is set in both calls, so the outcome does not depend on where the tests themselves run. An
  // empty value, as below, counts as not being in CI.
  const Ran refused = test({"--update", scenario}, {"CI=true"});
  EXPECT_EQ(refused.status, 64);
  EXPECT_THAT(refused.err, HasSubstr("--update is for a person to review, not for CI"));
  EXPECT_EQ(readFile(scenario), kFails);

  const Ran updated = test({"--update", scenario}, {"CI="});
  EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_THAT(updated.out, HasSubstr("updated " + scenario + " ("));
  EXPECT_THAT(updated.out,
              HasSubstr("--- " + scenario + "\n+++ " + scenario + "\n@@ -4,1 +4,1 @@\n"
                        "-expect onErrorLocations client=1 codes=[300803]   # where the paper is\n"
                        "+expect onErrorLocations client=1 codes=[300802]  # where the paper is\n"
                        "@@ -7,1 +7,2 @@\n-expect nothing\n"
                        "+expect onErrorLocations client=1 codes=[]\n"
                        "+expect onErrors client=1 errors=[]\n"));
  EXPECT_THAT(updated.out, HasSubstr("0 passed, 0 failed, 1 updated"));
  EXPECT_THAT(readFile(scenario),
              HasSubstr("jam 0x0004\nexpect onErrorLocations client=1 codes=[300802]  # where the "
                        "paper is\njam 0\nexpect codes client=1 []\n"
                        "expect onErrorLocations client=1 codes=[]\n"
                        "expect onErrors client=1 errors=[]\nshutdown\n"));
  // What was written holds.
  const Ran again = test({scenario});
  EXPECT_EQ(again.status, 0) << again.out;
}

// raxas-host test with its standard output on a terminal of `columns`
// columns; what it wrote there, and its exit status.
Ran onTerminal(const std::vector<std::string>& args, unsigned short columns,
               const std::vector<std::string>& env = {}) {
  Ran ran;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The other side of a new pseudo-terminal cannot be opened until it has been granted and
  // unlocked.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no terminal";
    return ran;
  }
  // The size is set before the child starts, so the width is right the first time the child asks
  // for it.
  winsize size{};
  size.ws_row = 50;
  size.ws_col = columns;
  ioctl(master, TIOCSWINSZ, &size);
  const std::string slave = ptsname(master);
  std::vector<std::string> argv = {RAXAS_HOST_EXE, "test"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& arg : argv) cargs.push_back(arg.data());
  cargs.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // putenv keeps the pointer and does not copy, which is enough here: the strings live until the
    // exec. As this is the child, the test's own environment stays as it was.
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    // Opened in the child alone. The parent holds no descriptor for this side, so its read can see
    // the end once the child has closed it. Standard error is not redirected.
    const int terminal = open(slave.c_str(), O_RDWR | O_NOCTTY);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(terminal, 1);
    close(master);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool ended = false;
  bool closed = false;  // the terminal's other end is closed (read gives EIO)
  // The output is read while the child runs, since a terminal holds little and a child with more
  // to write would block. The loop ends when the child has been reaped and nothing is left to
  // read.
  while (std::chrono::steady_clock::now() < deadline && !(ended && closed)) {
    pollfd fd{master, POLLIN, 0};
    const int ready = poll(&fd, 1, 20);
    if (ready > 0) {
      char chunk[4096];
      const ssize_t got = read(master, chunk, sizeof chunk);
      if (got > 0) {
        ran.out.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      closed = true;
    }
    // Not asked again once the child has been reaped: a further call would find no such child.
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    // Ended with nothing left to read.
    if (ended && ready == 0) closed = true;
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "raxas-host test did not end within 120 s";
  }
  close(master);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

TEST_F(TestCommandTest, OnATerminalItIsInColourAndFitsTheWidth) {
  file("a-passes.scenario", kPasses);
  file("b-fails.scenario", kFails);
  const Ran ran = onTerminal({dir_.string()}, 60);
  EXPECT_EQ(ran.status, 3) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("\x1b[32mok\x1b[0m"));
  EXPECT_THAT(ran.out, HasSubstr("\x1b[31mFAIL\x1b[0m"));
  EXPECT_THAT(ran.out, HasSubstr("\x1b[31m  - onErrorLocations client=1 codes=[300803]"));
  // Every line of a failure is cut to the terminal's 60 columns.
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    // The four blanks mark the detail lines of a failure. The lines that name a file are not cut
    // and may be longer.
    if (!line.starts_with("    ")) continue;
    std::string shown;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        // Jumps to the m that ends a colour sequence, since such a sequence takes up no column.
        i = line.find('m', i);
        if (i == std::string::npos) break;
        continue;
      }
      // The terminal turns each line break into a carriage return and a line break, and the former
      // takes up no column either.
      if (line[i] != '\r') shown += line[i];
    }
    EXPECT_LE(shown.size(), 60u) << shown;
  }
  // Shows that some line really was cut; without it the width check could pass on short lines
  // alone.
  EXPECT_THAT(ran.out, HasSubstr("..."));
  // NO_COLOR asks for none.
  const Ran plain = onTerminal({dir_.string()}, 60, {"NO_COLOR=1"});
  EXPECT_EQ(plain.status, 3);
  EXPECT_THAT(plain.out, Not(HasSubstr("\x1b[")));
}

// A plain replay tells unmet expect lines on standard error and keeps standard output for the
// events.
TEST(HostExpectTest, AReplayTellsEachFailureAndExitsWithThree) {
  const fs::path scenario = fs::path(::testing::TempDir()) /
                            ("raxas_replay_expect_" + std::to_string(getpid()) + ".scenario");
  writeFile(scenario, kFails);
  const Ran ran = host({scenario.string()});
  EXPECT_EQ(ran.status, 3);
  EXPECT_THAT(ran.err, HasSubstr("raxas-host: " + scenario.string() +
                                 ":4: not met: expect onErrorLocations client=1 codes=[300803]\n"
                                 "  - onErrorLocations client=1 codes=[300803]\n"));
  EXPECT_THAT(ran.err, HasSubstr(":7: not met: expect nothing\n"));
  EXPECT_THAT(ran.err, HasSubstr("raxas-host: 2 of 3 expect lines did not hold\n"));
  // The events are written as without the expect lines.
  EXPECT_THAT(ran.out, HasSubstr(R"({"event":"confirmed","phase":"terminateModule"})"));

  const Ran fast = host({"--fail-fast", scenario.string()});
  EXPECT_EQ(fast.status, 3);
  EXPECT_THAT(fast.err, Not(HasSubstr("expect nothing")));
  // The replay counts the expect lines it reached, so stopping at the first gives 1 of 1, where
  // the test subcommand says 1 of 3 for the same text.
  EXPECT_THAT(fast.err, HasSubstr("raxas-host: 1 of 1 expect lines did not hold\n"));
  // The module is shut down all the same.
  EXPECT_THAT(fast.out, HasSubstr(R"({"event":"confirmed","phase":"terminateModule"})"));

  // A malformed expect line: nothing runs.
  writeFile(scenario, "start\nexpect onErorrs\n");
  const Ran malformed = host({scenario.string()});
  EXPECT_EQ(malformed.status, 2);
  EXPECT_EQ(malformed.out, "");
  EXPECT_THAT(malformed.err, HasSubstr(":2: expect: unknown event 'onErorrs'; did you mean "
                                       "'onErrors'?"));
  EXPECT_THAT(malformed.err, HasSubstr("1 malformed expect line(s); nothing was run"));
  // There is no fixture here to clear up. The EXPECT checks do not leave the function, so this
  // line is reached even after one has failed.
  fs::remove(scenario);
}

// The number is that of the scenarios under examples and has to change when one is added or
// removed.
TEST(HostExpectTest, TheExamplesHoldWhatTheySay) {
  const Ran ran = test({(kSource / "examples").string()});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("7 passed, 0 failed"));
}

}  // namespace
