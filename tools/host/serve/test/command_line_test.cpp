// SPDX-License-Identifier: Apache-2.0
// The command lines of the built tools as a user meets them: a mistyped
// subcommand or option answered with the name meant, --version and --help in
// both of raxas-host's modes, the reasons a server cannot start, and every
// --help within 80 columns.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;  // a part of standard output
  std::string err;  // a part of standard error
};

TEST(CommandLine, NearMissesAreAnsweredWithTheNameMeant) {
  const Case cases[] = {
      {"subcommand", {RAXAS_HOST_EXE, "serv"}, 1, "",
       "raxas-host: cannot open the scenario serv: No such file or directory; did you mean "
       "raxas-host serve?\n"},
      {"serve option", {RAXAS_HOST_EXE, "serve", "--lisen", "127.0.0.1:0"}, 64, "",
       "raxas-host: --lisen is not an option; did you mean --listen?\n"
       "Run raxas-host serve --help for the options.\n"},
      {"option with its value", {RAXAS_HOST_EXE, "--trace-levl=2"}, 64, "",
       "raxas-host: --trace-levl is not an option; did you mean --trace-level?\n"},
      {"nothing near", {RAXAS_HOST_EXE, "--colour"}, 64, "",
       "raxas-host: --colour is not an option\nRun raxas-host --help"},
      {"classifier", {BOOTROM_CLASSIFY_EXE, "--formats", "text"}, 64, "",
       "bootrom-classify: --formats is not an option; did you mean --format?\n"},
      // A path is a path: no subcommand is suggested for it.
      {"a path", {RAXAS_HOST_EXE, "./serv"}, 1, "",
       "raxas-host: cannot open the scenario ./serv: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const serve_test::Ran ran = serve_test::Run(c.args);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_THAT(ran.err, StartsWith(c.err));
    EXPECT_EQ(ran.out, c.out);
  }
}

TEST(CommandLine, VersionTellsTheCommitTheLicenceAndWhereToReportBugs) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{RAXAS_HOST_EXE, "--version"},
        std::vector<std::string>{RAXAS_HOST_EXE, "serve", "--version"},
        std::vector<std::string>{BOOTROM_CLASSIFY_EXE, "--version"}}) {
    SCOPED_TRACE(args.back() + " of " + args.front());
    const serve_test::Ran ran = serve_test::Run(args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err, "");
    const std::string program = args.front().substr(args.front().rfind('/') + 1);
    EXPECT_THAT(ran.out, StartsWith(program + " 1."));
    EXPECT_THAT(ran.out, testing::ContainsRegex("\nBuilt from commit ([0-9a-f]{12}(\\+changes)?|unknown)\\.\n"));
    EXPECT_THAT(ran.out, HasSubstr("Apache License, Version 2.0"));
    EXPECT_THAT(ran.out, testing::ContainsRegex("Report bugs to <[^@ ]+@[^@ ]+>\\."));
  }
}

// Every line of every --help fits in 80 columns, unless it is one word too
// long to break (a path of the build tree); the values' kinds and defaults
// are in words, not in the parser's annotations.
TEST(CommandLine, HelpFitsIn80ColumnsInPlainWords) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{RAXAS_HOST_EXE, "--help"},
        std::vector<std::string>{RAXAS_HOST_EXE, "serve", "--help"},
        std::vector<std::string>{BOOTROM_CLASSIFY_EXE, "--help"}}) {
    SCOPED_TRACE(args[1] + " of " + args.front());
    const serve_test::Ran ran = serve_test::Run(args);
    EXPECT_EQ(ran.status, 0);
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
      const bool oneWord = line.find_first_not_of(' ') == line.find_last_of(' ') + 1;
      if (!oneWord) {
        EXPECT_LE(line.size(), 80U) << line;
      }
    }
    EXPECT_THAT(ran.out, AllOf(Not(HasSubstr("INT:")), Not(HasSubstr("TEXT:")), Not(HasSubstr(" in [")),
                               Not(HasSubstr("TEXT=")), HasSubstr("Exit status:")));
  }
  const serve_test::Ran serve = serve_test::Run({RAXAS_HOST_EXE, "serve", "--help"});
  EXPECT_THAT(serve.out, HasSubstr("  --listen HOST:PORT          HOST:PORT to listen on"));
  EXPECT_THAT(serve.out, HasSubstr("Threads serving HTTP (a whole number from 1 to 64;\n"));
  EXPECT_THAT(serve.out, HasSubstr("  --scanner yes|no "));
}

// Each mode lists the exit codes it gives: serve has no code for rejected
// lines, and says that they leave the status 0.
TEST(CommandLine, EachModeListsItsOwnExitCodes) {
  const serve_test::Ran replay = serve_test::Run({RAXAS_HOST_EXE, "--help"});
  EXPECT_THAT(replay.out, HasSubstr("\n  2   one or more scenario lines were rejected"));
  const serve_test::Ran serve = serve_test::Run({RAXAS_HOST_EXE, "serve", "--help"});
  EXPECT_THAT(serve.out, Not(HasSubstr("\n  2 ")));
  EXPECT_THAT(serve.out, HasSubstr("confirmed;\n      also when lines of the scenario"));
}

// A socket listening on a free loopback port, for as long as it lives.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on a loopback port";
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CommandLine, AServerThatCannotStartSaysWhyInPlainWords) {
  const Listener taken;
  const std::string where = "127.0.0.1:" + std::to_string(taken.port());
  serve_test::Ran ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--listen", where});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "raxas-host: " + where +
                         " is already in use; pick another port or --listen 127.0.0.1:0\n");
  EXPECT_EQ(ran.out, "");

  // The scenario's reason, as the replay gives it.
  ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0", "nosuch.scenario"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "raxas-host: cannot open the scenario nosuch.scenario: No such file or directory\n");
  ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0", RAXAS_SOURCE_DIR "/examples"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "raxas-host: cannot read the scenario " RAXAS_SOURCE_DIR "/examples: Is a directory\n");
}

TEST(CommandLine, APrivilegedPortIsToldAsNeedingPrivileges) {
  // Without the right to bind it. As root: without that one capability (the
  // build tree need not be readable by another user), in a network of the
  // test's own where ports below 1024 are the system's whatever the machine
  // says.
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    args = {"unshare", "-n", "sh", "-c",
            "ip link set lo up && echo 1024 > /proc/sys/net/ipv4/ip_unprivileged_port_start && "
            "exec setpriv --inh-caps=-net_bind_service --bounding-set=-net_bind_service "
            "\"$0\" serve --listen 127.0.0.1:80",
            RAXAS_HOST_EXE};
  } else {
    args = {RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:80"};
  }
  const serve_test::Ran ran = serve_test::Run(args);
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.err, "raxas-host: binding port 80 needs privileges (ports below 1024 are the "
                     "system's): pick a port from 1024 on, or --listen 127.0.0.1:0 for a free one\n");
}

// Each example's first line names its mode; each mode tells a user who
// gives it the other's: the replay refuses a served scenario (whose lines
// would all be rejected), serve warns of a replay's (whose start and
// shutdown run the phases again) and goes on.
TEST(CommandLine, EachModeTellsOfTheOthersExamples) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(RAXAS_SOURCE_DIR "/examples")) {
    if (entry.path().extension() != ".scenario" && entry.path().extension() != ".serve-scenario") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    std::ifstream file(entry.path());
    std::string first;
    std::getline(file, first);
    const bool served = entry.path().filename().string().rfind("serve-", 0) == 0;
    EXPECT_THAT(first, StartsWith(served ? "# raxas-host serve: " : "# raxas-host replay: "));
  }
  const std::string servedExample = RAXAS_SOURCE_DIR "/examples/serve-feeder-jam.serve-scenario";
  serve_test::Ran ran = serve_test::Run({RAXAS_HOST_EXE, servedExample});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "raxas-host: " + servedExample +
                         " is a scenario for raxas-host serve (its first line says so), which "
                         "runs the start-up phases itself; serve it with raxas-host serve " +
                         servedExample + "\n");
  EXPECT_THAT(ran.out, Not(HasSubstr("rejected")));

  const std::string replayExample = RAXAS_SOURCE_DIR "/examples/01-jam-cleared-by-engine.scenario";
  serve_test::Process serve({RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0", replayExample});
  serve.closeInput();
  ASSERT_THAT(serve.waitForLine([](const std::string&) { return true; }).second,
              HasSubstr("\"event\":\"listening\""));
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
  EXPECT_THAT(serve.errors(), StartsWith("raxas-host: warning: " + replayExample +
                                         " is a scenario for replaying (its first line says so)"));
}

// raxas-host serve --sane-config DIR: the folder it writes and the line it
// prints are all a user needs to scan from the server with the real
// scanimage and sane-airscan.
TEST(CommandLine, TheSaneConfigurationWrittenScansAPage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("raxas-sane-config-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  serve_test::Process serve({RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0", "--sane-config",
                             (dir / "sane config").string()});
  serve.closeInput();
  ASSERT_THAT(serve.waitForLine([](const std::string&) { return true; }).second,
              HasSubstr("\"event\":\"listening\""));
  // The line is told before the server reads commands: there by now, or on its way.
  std::string line;
  for (int i = 0; i < 1500 && line.empty(); ++i) {
    const std::string err = serve.errors();
    const std::size_t at = err.find("\n  SANE_CONFIG_DIR=");
    if (at != std::string::npos && err.find('\n', at + 1) != std::string::npos) {
      line = err.substr(at + 3, err.find('\n', at + 1) - at - 3);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_FALSE(line.empty()) << serve.errors();
  EXPECT_THAT(line, HasSubstr("'" + (dir / "sane config").string() + "' scanimage -d airscan:e0:raxas"));
  EXPECT_THAT(serve.errors(), HasSubstr("raxas-host: a SANE configuration for http://127.0.0.1:"));
  // As a user pastes it, in a folder of their own. (sane-airscan may miss
  // the pages of a job that ends before it looks: scanned again then.)
  serve_test::Ran scan;
  for (int attempt = 0; attempt < 3; ++attempt) {
    scan = serve_test::Run({"timeout", "60", "sh", "-c", "cd '" + dir.string() + "' && " + line});
    if (scan.status == 0) break;
  }
  EXPECT_EQ(scan.status, 0) << scan.err;
  std::ifstream page(dir / "page.png", std::ios::binary);
  std::string signature(8, '\0');
  page.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n");
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
  fs::remove_all(dir);
}

// On a terminal (script(1) gives the server one), serve tells on standard
// error where it listens, the eSCL root, how to stop and how to scan.
TEST(CommandLine, OnATerminalServeTellsHowToReachAndStopIt) {
  serve_test::Process serve({"timeout", "120", "script", "-qfec",
                             RAXAS_HOST_EXE " serve --listen 127.0.0.1:0", "/dev/null"});
  const std::string listening = serve.waitForText("\"event\":\"listening\"").second;
  const std::size_t at = listening.find("http://");
  ASSERT_NE(at, std::string::npos) << listening;
  const std::string url = listening.substr(at, listening.find('"', at) - at);
  const std::string told = serve.waitForText("Ctrl-C").second;
  EXPECT_THAT(told, HasSubstr("raxas-host: serving " + url + " (the status page); the eSCL scanner is " +
                              url + "eSCL/; Ctrl-C (or SIGTERM) stops"));
  EXPECT_THAT(serve.waitForText("--sane-config DIR").second, HasSubstr("discovery = disable"));
  EXPECT_THAT(serve.waitForText("SANE_CONFIG_DIR=DIR").second,
              HasSubstr("scanimage -d airscan:e0:raxas --source ADF --format=png -o page.png"));
  serve.signal(SIGTERM);
  serve.wait();
}

TEST(CommandLine, ASaneConfigurationThatCannotBeWrittenEndsTheServing) {
  const serve_test::Ran ran = serve_test::Run(
      {RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0", "--sane-config", "/proc/raxas/sane"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("raxas-host: cannot write the SANE configuration in /proc/raxas/sane: "));
}

}  // namespace
