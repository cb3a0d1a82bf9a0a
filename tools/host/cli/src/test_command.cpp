// SPDX-License-Identifier: Apache-2.0
#include "test_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "event_writer.h"
#include "expect_check.h"
#include "lines.h"
#include "module_options.h"
#include "quast/sink.h"
#include "runner.h"
#include "scenario.h"
#include "text.h"
#include "tool_support.h"
#include "zelvo/iface/systemconfig/control.h"

extern char** environ;

namespace zelvo::lumet::raxas::host {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kProgram = "raxas-host test";

// What the command line asks for.
struct TestSettings {
  std::vector<std::string> paths;
  ModuleSettings module;
  int jobs = 0;  // 0: the processors this process may run on
  bool failFast = false;
  bool allowEmpty = false;
  bool update = false;
  std::vector<std::string> reports;
  int fileTimeoutMs = 60'000;
  long workerOf = 0;  // the worker of this parent process (hidden)
};

void tell(const std::string& text) { tools::Tell(kProgram, text); }

// The processors in this process's affinity mask.
int processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// --- The worker: one scenario file, in this process, with a report for the
// parent as one JSON object on standard output.

json failureJson(const ExpectationChecker::Failure& failure) {
  json shown = json::array();
  for (const ExpectationChecker::Shown& line : failure.shown) {
    const char* sign = line.sign == ExpectationChecker::Shown::Sign::expected ? "-"
                       : line.sign == ExpectationChecker::Shown::Sign::came   ? "+"
                                                                              : " ";
    shown.push_back({{"sign", sign}, {"text", line.text}, {"line", line.line}});
  }
  return {{"line", failure.line},
          {"expectation", failure.expectation},
          {"shown", shown},
          {"update", failure.update},
          {"updatable", failure.updatable}};
}

ExpectationChecker::Failure failureFromJson(const json& j) {
  ExpectationChecker::Failure failure;
  failure.line = j.at("line").get<std::size_t>();
  failure.expectation = j.at("expectation").get<std::string>();
  for (const json& line : j.at("shown")) {
    const std::string sign = line.at("sign").get<std::string>();
    failure.shown.push_back({sign == "-"   ? ExpectationChecker::Shown::Sign::expected
                             : sign == "+" ? ExpectationChecker::Shown::Sign::came
                                           : ExpectationChecker::Shown::Sign::note,
                             line.at("text").get<std::string>(),
                             line.at("line").get<std::size_t>()});
  }
  failure.update = j.at("update").get<std::vector<std::string>>();
  failure.updatable = j.at("updatable").get<bool>();
  return failure;
}

void writeReport(const json& report) {
  const std::string text = report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int runWorker(const TestSettings& settings, const std::string& path) {
  // The worker ends with its parent, whatever becomes of the parent.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != static_cast<pid_t>(settings.workerOf)) return tools::kExitFailure;

  json report = {{"expectations", 0}, {"rejected", 0}, {"failures", json::array()}};
  const auto done = [&](int status) {
    report["exit"] = status;
    writeReport(report);
    return status;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    tell("cannot open the scenario " + path + ": " + std::strerror(errno));
    return done(tools::kExitFailure);
  }
  // Every line is parsed before anything runs: a scenario with a rejected
  // line runs nothing.
  std::vector<ParseResult> lines;
  std::size_t rejected = 0;
  std::size_t expectations = 0;
  int traceLevel = 0;  // the highest the expect lines test
  for (std::string line; std::getline(in, line);) {
    lines.push_back(ParseLine(tools::StripLineEnd(line)));
    if (const auto* error = std::get_if<ParseError>(&lines.back())) {
      if (++rejected <= Runner::kToldRejections) {
        tell(path + ":" + std::to_string(lines.size()) + ": " + error->message);
      }
    } else if (const auto* command = std::get_if<Command>(&lines.back())) {
      if (const auto* expectation = std::get_if<scenario::Expect>(command)) {
        ++expectations;
        traceLevel = std::max(traceLevel, expectation->expectation.traceLevelNeeded());
      }
    }
  }
  if (in.bad()) {
    tell("cannot read the scenario " + path + ": " + std::strerror(errno));
    return done(tools::kExitFailure);
  }
  report["expectations"] = expectations;
  report["rejected"] = rejected;
  if (rejected != 0) {
    tell(std::to_string(rejected) + " line(s) rejected; nothing was run");
    return done(tools::kExitRejected);
  }

  quast::setTraceLevel(traceLevel);
  iface::systemconfig::control::setAnswers(settings.module.scannerFitted(),
                                           settings.module.adfFitted());
  std::FILE* events = std::fopen("/dev/null", "w");
  if (events == nullptr) {
    tell(std::string("cannot open /dev/null: ") + std::strerror(errno));
    return done(tools::kExitFailure);
  }
  int status = tools::kExitFailure;
  bool keepLoaded = false;
  {
    EventWriter writer(events, stderr, settings.module.traceLevel);
    ExpectationChecker checker;
    checker.setTraceLevel(traceLevel);
    Runner runner(writer, settings.module.runnerOptions());
    runner.setExpectations(&checker);
    if (runner.load()) {
      std::size_t rejectedWhileRunning = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const Runner::LineResult result = runner.runParsed(path, i + 1, lines[i]);
        if (result.rejected) ++rejectedWhileRunning;
        if (result.stop || (result.expectationFailed && settings.failFast)) break;
      }
      status = runner.finish();
      keepLoaded = runner.mustExitWithoutUnloading();
      const auto failures = checker.takeFailures();
      for (const auto& failure : failures) report["failures"].push_back(failureJson(failure));
      report["rejected"] = rejectedWhileRunning;
      if (status == tools::kExitOk && !failures.empty()) status = tools::kExitExpectations;
    }
  }
  std::fclose(events);
  status = done(status);
  if (keepLoaded) {
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

// --- Finding the scenarios.

// The files to run, in the order of the paths named, each folder's in the
// order of their paths; nothing, with the reason told, when a path cannot
// be read or a folder holds no scenario.
std::optional<std::vector<std::string>> findScenarios(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  std::set<fs::path> seen;
  const auto add = [&](const fs::path& file) {
    std::error_code failed;
    const fs::path canonical = fs::weakly_canonical(file, failed);
    if (seen.insert(failed ? file : canonical).second) files.push_back(file.string());
  };
  for (const std::string& path : paths) {
    std::error_code failed;
    const fs::file_status status = fs::status(path, failed);
    if (failed || !fs::exists(status)) {
      tell("cannot find " + path + ": " +
           (failed ? failed.message() : std::string(std::strerror(ENOENT))));
      return std::nullopt;
    }
    if (!fs::is_directory(status)) {
      add(path);
      continue;
    }
    std::vector<fs::path> found;
    fs::recursive_directory_iterator walk(path, failed);
    for (; !failed && walk != fs::recursive_directory_iterator(); walk.increment(failed)) {
      std::error_code kind;
      if (walk->path().extension() == ".scenario" && walk->is_regular_file(kind)) {
        found.push_back(walk->path());
      }
    }
    if (failed) {
      tell("cannot read the folder " + path + ": " + failed.message());
      return std::nullopt;
    }
    if (found.empty()) {
      tell("no scenario (*.scenario) in " + path);
      return std::nullopt;
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& file : found) add(file);
  }
  return files;
}

// --- Running the children.

enum class Verdict { passed, failed, error, updated, notRun };

struct Outcome {
  std::string path;
  Verdict verdict = Verdict::notRun;
  int status = 0;        // the file's exit status by the scheme
  std::string why;       // for a file that did not pass
  double seconds = 0;
  std::string messages;  // the worker's standard error
  std::vector<ExpectationChecker::Failure> failures;
  std::size_t expectations = 0;
  std::string diff;  // --update's change
};

struct Child {
  std::size_t index = 0;  // in the list of files
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string outText;
  std::string errText;
  Clock::time_point started;
  Clock::time_point deadline;
  bool timedOut = false;
  std::optional<int> waitStatus;
};

std::string signalName(int signal) {
  const char* name = strsignal(signal);
  return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

class Pool {
 public:
  Pool(const TestSettings& settings, std::vector<std::string> workerArgs)
      : settings_(settings), workerArgs_(std::move(workerArgs)) {
    std::error_code failed;
    exe_ = fs::read_symlink("/proc/self/exe", failed).string();
    if (failed) exe_ = "/proc/self/exe";
  }

  // Starts the worker of file `index`; an outcome at once when it cannot.
  std::optional<Outcome> start(std::size_t index, const std::string& path) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return failedToStart(path);
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return failedToStart(path);
    }
    std::vector<std::string> args = {exe_, "test", "--worker", std::to_string(getpid())};
    args.insert(args.end(), workerArgs_.begin(), workerArgs_.end());
    args.push_back("--");
    args.push_back(path);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    Child child;
    const int spawned = posix_spawn(&child.pid, exe_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
      close(out[0]);
      close(err[0]);
      errno = spawned;
      return failedToStart(path);
    }
    child.index = index;
    child.out = out[0];
    child.err = err[0];
    child.started = Clock::now();
    child.deadline = child.started + std::chrono::milliseconds(settings_.fileTimeoutMs);
    children_.push_back(std::move(child));
    return std::nullopt;
  }

  bool idle() const { return children_.empty(); }
  std::size_t running() const { return children_.size(); }

  // Waits until a child has ended, and gives the outcomes of those that have.
  std::vector<std::pair<std::size_t, Outcome>> wait(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::size_t, Outcome>> ended;
    while (ended.empty() && !children_.empty()) {
      std::vector<pollfd> fds;
      std::vector<std::pair<Child*, int*>> owners;
      auto timeout = std::chrono::milliseconds(settings_.fileTimeoutMs);
      const Clock::time_point now = Clock::now();
      for (Child& child : children_) {
        for (int* fd : {&child.out, &child.err}) {
          if (*fd < 0) continue;
          fds.push_back({*fd, POLLIN, 0});
          owners.emplace_back(&child, fd);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(child.deadline - now);
        timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
        // Both streams closed: the child is ending; look again soon.
        if (child.out < 0 && child.err < 0) timeout = std::min(timeout, std::chrono::milliseconds(5));
      }
      const int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
      if (ready < 0 && errno != EINTR) break;
      for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto& [child, fd] = owners[i];
        char chunk[65536];
        const ssize_t got = read(*fd, chunk, sizeof chunk);
        if (got > 0) {
          (fd == &child->out ? child->outText : child->errText).append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(*fd);
          *fd = -1;
        }
      }
      const Clock::time_point after = Clock::now();
      for (auto it = children_.begin(); it != children_.end();) {
        Child& child = *it;
        if (!child.timedOut && after >= child.deadline) {
          kill(child.pid, SIGKILL);
          child.timedOut = true;
        }
        if (child.out < 0 && child.err < 0) {
          int status = 0;
          if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            ended.emplace_back(child.index, outcome(child, status, paths[child.index], after));
            it = children_.erase(it);
            continue;
          }
        }
        ++it;
      }
    }
    return ended;
  }

 private:
  Outcome failedToStart(const std::string& path) {
    Outcome outcome;
    outcome.path = path;
    outcome.verdict = Verdict::error;
    outcome.status = tools::kExitFailure;
    outcome.why = std::string("cannot start raxas-host: ") + std::strerror(errno);
    return outcome;
  }

  Outcome outcome(const Child& child, int waitStatus, const std::string& path,
                  Clock::time_point ended) const {
    Outcome outcome;
    outcome.path = path;
    outcome.seconds = std::chrono::duration<double>(ended - child.started).count();
    outcome.messages = child.errText;
    outcome.verdict = Verdict::error;
    outcome.status = tools::kExitFailure;
    if (child.timedOut) {
      outcome.why = "did not end within " + std::to_string(settings_.fileTimeoutMs) +
                    " ms (--file-timeout-ms); stopped";
      return outcome;
    }
    if (WIFSIGNALED(waitStatus)) {
      outcome.why = "raxas-host ended by " + signalName(WTERMSIG(waitStatus));
      return outcome;
    }
    const int exit = WEXITSTATUS(waitStatus);
    const json report = json::parse(child.outText, nullptr, false);
    if (report.is_discarded() || !report.is_object() || !report.contains("exit")) {
      outcome.why = "raxas-host ended with status " + std::to_string(exit) + " and no report";
      return outcome;
    }
    try {
      outcome.expectations = report.at("expectations").get<std::size_t>();
      for (const json& failure : report.at("failures")) {
        outcome.failures.push_back(failureFromJson(failure));
      }
      const std::size_t rejected = report.at("rejected").get<std::size_t>();
      outcome.status = exit;
      switch (exit) {
        case tools::kExitOk:
          if (outcome.expectations == 0 && !settings_.allowEmpty) {
            outcome.verdict = Verdict::failed;
            outcome.status = tools::kExitExpectations;
            outcome.why = "no expectations (expect lines); --allow-empty lets it pass";
          } else {
            outcome.verdict = Verdict::passed;
          }
          break;
        case tools::kExitExpectations:
          outcome.verdict = Verdict::failed;
          outcome.why = std::to_string(outcome.failures.size()) + " of " +
                        std::to_string(outcome.expectations) + " expectations not met";
          break;
        case tools::kExitRejected:
          outcome.verdict = Verdict::failed;
          outcome.why = std::to_string(rejected) + " line(s) rejected";
          break;
        default:
          outcome.why = "the scenario could not be run to its end (status " +
                        std::to_string(exit) + ")";
      }
    } catch (const json::exception&) {
      outcome.verdict = Verdict::error;
      outcome.status = tools::kExitFailure;
      outcome.why = "raxas-host's report could not be read";
    }
    return outcome;
  }

  const TestSettings& settings_;
  std::vector<std::string> workerArgs_;
  std::string exe_;
  std::vector<Child> children_;
};

// --- --update: the expect lines that did not hold, written anew.

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Rewrites the file of `outcome` with the update of each failure that has
// one; keeps the diff in the outcome. False, with the reason, when the file
// could not be rewritten.
bool applyUpdate(Outcome& outcome, bool colour, std::string& why) {
  std::ifstream in(outcome.path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) {
    why = "cannot read " + outcome.path + " to update it";
    return false;
  }
  const std::string original = text.str();
  const bool finalBreak = !original.empty() && original.back() == '\n';
  std::vector<std::string> lines = splitLines(original);
  std::vector<const ExpectationChecker::Failure*> updates;
  for (const auto& failure : outcome.failures) {
    if (failure.updatable && failure.line >= 1 && failure.line <= lines.size()) {
      updates.push_back(&failure);
    }
  }
  if (updates.empty()) return true;
  std::sort(updates.begin(), updates.end(),
            [](const auto* a, const auto* b) { return a->line < b->line; });
  const char* red = colour ? "\x1b[31m" : "";
  const char* green = colour ? "\x1b[32m" : "";
  const char* cyan = colour ? "\x1b[36m" : "";
  const char* reset = colour ? "\x1b[0m" : "";
  std::string diff = "--- " + outcome.path + "\n+++ " + outcome.path + "\n";
  std::vector<std::string> updated;
  std::size_t next = 0;  // the next original line to copy
  long shift = 0;
  for (const auto* failure : updates) {
    const std::size_t index = failure->line - 1;
    if (index < next) continue;
    updated.insert(updated.end(), lines.begin() + static_cast<std::ptrdiff_t>(next),
                   lines.begin() + static_cast<std::ptrdiff_t>(index));
    const std::string& old = lines[index];
    const std::size_t indent = old.find_first_not_of(" \t");
    const std::string lead = old.substr(0, indent == std::string::npos ? 0 : indent);
    const std::size_t comment = expect::CommentStart(old);
    const std::string tail = comment < old.size() ? "  " + old.substr(comment) : "";
    std::vector<std::string> replacement;
    for (const std::string& line : failure->update) replacement.push_back(lead + line + tail);
    const long newStart = static_cast<long>(failure->line) + shift;
    diff += std::string(cyan) + "@@ -" + std::to_string(failure->line) + ",1 +" +
            std::to_string(replacement.empty() ? newStart - 1 : newStart) + "," +
            std::to_string(replacement.size()) + " @@" + reset + "\n";
    diff += std::string(red) + "-" + old + reset + "\n";
    for (const std::string& line : replacement) diff += std::string(green) + "+" + line + reset + "\n";
    shift += static_cast<long>(replacement.size()) - 1;
    updated.insert(updated.end(), replacement.begin(), replacement.end());
    next = index + 1;
  }
  updated.insert(updated.end(), lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end());

  std::string written;
  for (std::size_t i = 0; i < updated.size(); ++i) {
    written += updated[i];
    if (i + 1 < updated.size() || finalBreak) written += '\n';
  }
  // Written beside the file and renamed over it: the file is never half
  // written.
  const std::string temporary = outcome.path + ".raxas-update";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << written;
    out.close();
    if (!out) {
      why = "cannot write " + temporary + ": " + std::strerror(errno);
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code failed;
  fs::permissions(temporary, fs::status(outcome.path, failed).permissions(), failed);
  fs::rename(temporary, outcome.path, failed);
  if (failed) {
    why = "cannot replace " + outcome.path + ": " + failed.message();
    fs::remove(temporary, failed);
    return false;
  }
  outcome.diff = diff;
  return true;
}

// --- What is written: the lines for people, TAP, JUnit XML.

std::string milliseconds(double seconds) {
  return std::to_string(static_cast<long long>(seconds * 1000 + 0.5)) + " ms";
}

// Texts of a failed file: each failure, then the worker's messages.
std::string details(const Outcome& outcome, const FailureStyle& style) {
  std::string text;
  for (const auto& failure : outcome.failures) text += FormatFailure(outcome.path, failure, style);
  std::istringstream messages(outcome.messages);
  for (std::string line; std::getline(messages, line);) text += style.indent + line + "\n";
  return text;
}

// Control characters other than the line break, as XML and YAML cannot
// take them, become U+FFFD.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) {
      out += "\xef\xbf\xbd";
    } else {
      out += c;
    }
  }
  return serve::ValidUtf8(out);
}

class Reporter {
 public:
  Reporter(bool tap, std::FILE* tapFile, std::size_t files)
      : tap_(tap), tapFile_(tapFile), colour_(!tap && isatty(STDOUT_FILENO) != 0 && ColourWanted()),
        width_(tap ? 0 : TerminalWidth(STDOUT_FILENO)) {
    if (tapFile_ != nullptr) std::fprintf(tapFile_, "TAP version 13\n1..%zu\n", files);
  }

  bool colour() const { return colour_; }

  void write(std::size_t number, const Outcome& outcome) {
    if (tapFile_ != nullptr) writeTap(number, outcome);
    if (tap_) return;
    const char* green = colour_ ? "\x1b[32m" : "";
    const char* red = colour_ ? "\x1b[31m" : "";
    const char* yellow = colour_ ? "\x1b[33m" : "";
    const char* reset = colour_ ? "\x1b[0m" : "";
    const std::string time = " (" + milliseconds(outcome.seconds) + ")";
    switch (outcome.verdict) {
      case Verdict::passed:
        std::printf("%sok%s   %s%s\n", green, reset, outcome.path.c_str(), time.c_str());
        break;
      case Verdict::updated:
        std::printf("%supdated%s %s%s\n%s", yellow, reset, outcome.path.c_str(), time.c_str(),
                    outcome.diff.c_str());
        break;
      case Verdict::notRun:
        std::printf("%sskip%s %s: not run (--fail-fast)\n", yellow, reset, outcome.path.c_str());
        break;
      case Verdict::failed:
      case Verdict::error: {
        std::printf("%sFAIL%s %s%s: %s\n", red, reset, outcome.path.c_str(), time.c_str(),
                    outcome.why.c_str());
        FailureStyle style;
        style.colour = colour_;
        style.width = width_;
        style.indent = "    ";
        std::fputs(details(outcome, style).c_str(), stdout);
        if (!outcome.diff.empty()) std::fputs(outcome.diff.c_str(), stdout);
      }
    }
    std::fflush(stdout);
  }

  void summary(const std::string& line) {
    if (tapFile_ != nullptr) std::fprintf(tapFile_, "# %s\n", line.c_str());
    if (!tap_) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  void writeTap(std::size_t number, const Outcome& outcome) {
    const bool ok = outcome.verdict == Verdict::passed || outcome.verdict == Verdict::updated ||
                    outcome.verdict == Verdict::notRun;
    std::string line = std::string(ok ? "ok " : "not ok ") + std::to_string(number) + " - " +
                       printable(outcome.path);
    // A # in the description would start a directive.
    std::replace(line.begin(), line.end(), '#', '_');
    if (outcome.verdict == Verdict::notRun) {
      line += " # SKIP not run (--fail-fast)";
    } else {
      line += " # time=" + milliseconds(outcome.seconds);
    }
    std::fprintf(tapFile_, "%s\n", line.c_str());
    if (!ok) {
      FailureStyle style;
      style.indent = "    ";
      std::fprintf(tapFile_, "  ---\n  message: %s\n  exitcode: %d\n",
                   json(printable(outcome.why)).dump().c_str(), outcome.status);
      const std::string text = details(outcome, style);
      if (!text.empty()) {
        std::fprintf(tapFile_, "  details: |\n%s", printable(text).c_str());
      }
      std::fprintf(tapFile_, "  ...\n");
    }
    std::fflush(tapFile_);
  }

  const bool tap_;  // TAP on standard output, in place of the lines
  std::FILE* tapFile_;
  const bool colour_;
  const std::size_t width_;
};

std::string xml(const std::string& text) { return serve::XmlText(printable(text)); }

// The JUnit XML report of the run.
std::string junitReport(const std::vector<Outcome>& outcomes, double seconds) {
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  for (const Outcome& outcome : outcomes) {
    failures += outcome.verdict == Verdict::failed ? 1 : 0;
    errors += outcome.verdict == Verdict::error ? 1 : 0;
    skipped += outcome.verdict == Verdict::notRun ? 1 : 0;
  }
  char timestamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char host[256] = "localhost";
  gethostname(host, sizeof host - 1);
  char time[32];
  std::snprintf(time, sizeof time, "%.3f", seconds);
  const std::string counts = " tests=\"" + std::to_string(outcomes.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + time + "\"";
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"raxas-host test\"" + counts + ">\n";
  out += "  <testsuite name=\"raxas-host test\"" + counts + " timestamp=\"" + timestamp +
         "\" hostname=\"" + xml(host) + "\">\n";
  for (const Outcome& outcome : outcomes) {
    const fs::path path(outcome.path);
    std::string folder = path.parent_path().string();
    char caseTime[32];
    std::snprintf(caseTime, sizeof caseTime, "%.3f", outcome.seconds);
    out += "    <testcase name=\"" + xml(path.filename().string()) + "\" classname=\"" +
           xml(folder.empty() ? "." : folder) + "\" file=\"" + xml(outcome.path) + "\" time=\"" +
           caseTime + "\"";
    FailureStyle style;
    const std::string text = details(outcome, style);
    switch (outcome.verdict) {
      case Verdict::passed:
        out += "/>\n";
        continue;
      case Verdict::updated:
        out += ">\n      <system-out>" + xml(outcome.diff) + "</system-out>\n";
        break;
      case Verdict::notRun:
        out += ">\n      <skipped message=\"not run (--fail-fast)\"/>\n";
        break;
      case Verdict::failed:
        out += ">\n      <failure message=\"" + xml(outcome.why) + "\" type=\"" +
               (outcome.status == tools::kExitRejected ? "rejected" : "expectations") + "\">" +
               xml(text) + "</failure>\n";
        break;
      case Verdict::error:
        out += ">\n      <error message=\"" + xml(outcome.why) + "\" type=\"run\">" + xml(text) +
               "</error>\n";
        break;
    }
    if (!outcome.messages.empty()) {
      out += "      <system-err>" + xml(outcome.messages) + "</system-err>\n";
    }
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

// The reports asked for, opened before anything runs.
struct Reports {
  std::FILE* junit = nullptr;
  std::string junitPath;
  std::FILE* tap = nullptr;  // stdout for --report tap
  std::string tapPath;
  bool tapOnStdout = false;
};

// Opens the reports; false, with the reason told, when one cannot be
// written (exit 1) or is not known (exit 64, in `usage`).
bool openReports(const std::vector<std::string>& asked, Reports& reports, bool& usage) {
  usage = false;
  for (const std::string& report : asked) {
    const std::size_t equals = report.find('=');
    const std::string kind = report.substr(0, equals);
    const std::string path = equals == std::string::npos ? "" : report.substr(equals + 1);
    if (kind == "junit" || kind == "tap") {
      if ((kind == "junit" ? reports.junitPath : reports.tapPath) != "" ||
          (kind == "tap" && reports.tapOnStdout)) {
        tell("--report " + kind + " given twice");
        usage = true;
        return false;
      }
    }
    if (kind == "junit") {
      if (path.empty()) {
        tell("--report junit needs a file: --report junit=FILE");
        usage = true;
        return false;
      }
      reports.junitPath = path;
      reports.junit = std::fopen(path.c_str(), "w");
      if (reports.junit == nullptr) {
        tell("cannot write the report " + path + ": " + std::strerror(errno));
        return false;
      }
    } else if (kind == "tap") {
      if (path.empty() || path == "-") {
        reports.tapOnStdout = true;
        reports.tap = stdout;
      } else {
        reports.tapPath = path;
        reports.tap = std::fopen(path.c_str(), "w");
        if (reports.tap == nullptr) {
          tell("cannot write the report " + path + ": " + std::strerror(errno));
          return false;
        }
      }
    } else {
      tell("--report: unknown report '" + report + "' (junit=FILE, tap or tap=FILE)");
      usage = true;
      return false;
    }
  }
  return true;
}

// Whether the environment says that this runs in CI.
bool inContinuousIntegration() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value = ci;
  return !value.empty() && value != "0" && value != "false";
}

int runTests(const TestSettings& settings, std::vector<std::string> workerArgs) {
  const Clock::time_point began = Clock::now();
  Reports reports;
  bool usage = false;
  if (!openReports(settings.reports, reports, usage)) {
    return usage ? tools::kExitUsage : tools::kExitFailure;
  }
  const auto files = findScenarios(settings.paths);
  if (!files) return tools::kExitFailure;

  const std::size_t jobs =
      static_cast<std::size_t>(settings.jobs > 0 ? settings.jobs : processorsAvailable());
  Reporter reporter(reports.tapOnStdout, reports.tap, files->size());
  Pool pool(settings, std::move(workerArgs));
  std::vector<std::optional<Outcome>> outcomes(files->size());
  std::size_t next = 0;
  std::size_t written = 0;
  bool stopStarting = false;
  bool updateFailed = false;

  const auto settle = [&](std::size_t index, Outcome outcome) {
    if (settings.update && outcome.verdict == Verdict::failed &&
        outcome.status == tools::kExitExpectations && !outcome.failures.empty()) {
      std::string why;
      if (!applyUpdate(outcome, reporter.colour(), why)) {
        tell(why);
        updateFailed = true;
      } else if (std::all_of(outcome.failures.begin(), outcome.failures.end(),
                             [](const auto& f) { return f.updatable; })) {
        outcome.verdict = Verdict::updated;
        outcome.status = tools::kExitOk;
      }
    }
    if (settings.failFast && outcome.verdict != Verdict::passed &&
        outcome.verdict != Verdict::updated) {
      stopStarting = true;
    }
    outcomes[index] = std::move(outcome);
    while (written < outcomes.size() && outcomes[written]) {
      reporter.write(written + 1, *outcomes[written]);
      ++written;
    }
  };

  while (next < files->size() || !pool.idle()) {
    while (!stopStarting && next < files->size() && pool.running() < jobs) {
      const std::size_t index = next++;
      if (auto failed = pool.start(index, (*files)[index])) settle(index, std::move(*failed));
    }
    if (stopStarting) {
      for (; next < files->size(); ++next) {
        Outcome skipped;
        skipped.path = (*files)[next];
        skipped.verdict = Verdict::notRun;
        outcomes[next] = std::move(skipped);
      }
    }
    for (auto& [index, outcome] : pool.wait(*files)) settle(index, std::move(outcome));
  }
  // What was left unwritten (after --fail-fast).
  while (written < outcomes.size() && outcomes[written]) {
    reporter.write(written + 1, *outcomes[written]);
    ++written;
  }

  std::size_t passed = 0, failed = 0, updated = 0, notRun = 0;
  int status = tools::kExitOk;
  const auto worst = [&](int file) {
    // 1 before 2 before 3.
    const auto rank = [](int code) {
      return code == tools::kExitFailure ? 3 : code == tools::kExitRejected ? 2
                                           : code == tools::kExitExpectations ? 1 : 0;
    };
    if (rank(file) > rank(status)) status = file;
  };
  std::vector<Outcome> all;
  for (auto& outcome : outcomes) {
    switch (outcome->verdict) {
      case Verdict::passed: ++passed; break;
      case Verdict::updated: ++updated; break;
      case Verdict::notRun: ++notRun; break;
      case Verdict::failed:
      case Verdict::error:
        ++failed;
        worst(outcome->status == tools::kExitOk ? tools::kExitFailure : outcome->status);
        break;
    }
    all.push_back(std::move(*outcome));
  }
  if (updateFailed) worst(tools::kExitFailure);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  std::string summary = std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
  if (updated != 0) summary += ", " + std::to_string(updated) + " updated";
  if (notRun != 0) summary += ", " + std::to_string(notRun) + " not run";
  reporter.summary(summary + " (" + time + ")");

  if (reports.junit != nullptr) {
    const std::string text = junitReport(all, seconds);
    const bool ok = std::fwrite(text.data(), 1, text.size(), reports.junit) == text.size();
    if (std::fclose(reports.junit) != 0 || !ok) {
      tell("cannot write the report " + reports.junitPath + ": " + std::strerror(errno));
      worst(tools::kExitFailure);
    }
  }
  if (reports.tap != nullptr && reports.tap != stdout) {
    if (std::fclose(reports.tap) != 0) {
      tell("cannot write the report " + reports.tapPath + ": " + std::strerror(errno));
      worst(tools::kExitFailure);
    }
  }
  if (!tools::OutputWritten(stdout)) {
    tell(std::string("cannot write to standard output: ") + std::strerror(errno));
    worst(tools::kExitFailure);
  }
  return status;
}

constexpr const char* kTestHelp = R"(Each file named, and every *.scenario under a folder named (recursively),
runs in a raxas-host process of its own, with a fresh load of the module. A
file passes when it has expect lines, all of them held, no line was rejected
and the module shut down cleanly; a file without expect lines fails unless
--allow-empty. Every line of a file is parsed before any runs: a file with a
rejected line runs nothing.

Standard output: a line a file in the order of the paths (ok, FAIL with what
did not hold, in colour on a terminal), then "N passed, N failed".
--report junit=FILE writes JUnit XML; --report tap writes TAP 13 on standard
output in place of those lines (tap=FILE to a file). --update rewrites each
expect line that did not hold from what happened, shows the change as a
diff, and is refused where the environment sets CI.

Exit status:
  0   every file passed (or was updated)
  1   a file could not be run to its end (phase unconfirmed, time limit,
      crash), a path could not be read, a folder held no scenario, or a
      report could not be written
  2   a file had rejected lines
  3   a file's expectations did not hold, or it had none
  64  the command line is wrong
When several hold, the first of 1, 2 and 3 in this list.)";

}  // namespace

int TestMain(int argc, char** argv) {
  CLI::App app{"Runs scenarios as tests: every expect line must hold. Many files at once, "
               "each in a fresh raxas-host process.",
               kProgram};
  TestSettings settings;
  app.footer(std::string("\n") + kTestHelp);
  app.add_option("PATH", settings.paths, "Scenario files, and folders searched for *.scenario")
      ->required();
  app.add_option("-j,--jobs", settings.jobs,
                 "Files run at once (default: the processors this process may use)")
      ->check(tools::WholeNumber(1, 4096));
  app.add_flag("--fail-fast", settings.failFast,
               "Stop a file at its first expectation not met, and start no file after a failure");
  app.add_flag("--allow-empty", settings.allowEmpty, "A file without expect lines passes");
  app.add_flag("--update", settings.update,
               "Rewrite the expect lines that did not hold from what happened, with a diff");
  app.add_option("--report", settings.reports, "junit=FILE, tap (standard output) or tap=FILE")
      ->type_name("KIND[=FILE]");
  app.add_option("--file-timeout-ms", settings.fileTimeoutMs,
                 "Stop a file that runs longer than this, in milliseconds")
      ->check(tools::WholeNumber(1, 86'400'000))
      ->capture_default_str();
  AddModuleOptions(app, settings.module);
  // The process that runs one file for its parent.
  app.add_option("--worker", settings.workerOf)->group("");
  if (const auto done = tools::ParseCommandLine(app, argc, argv, std::cout, std::cerr)) {
    return *done;
  }
  if (settings.workerOf != 0) {
    if (settings.paths.size() != 1) return tools::kExitUsage;
    return runWorker(settings, settings.paths.front());
  }
  if (settings.update && inContinuousIntegration()) {
    tell("--update is for a person to review, not for CI (the environment sets CI)");
    return tools::kExitUsage;
  }
  // The module's options go to each worker as they were given.
  std::vector<std::string> workerArgs = {
      "--module", settings.module.runner.modulePath,
      "--name", settings.module.runner.moduleName,
      "--trace-level", std::to_string(settings.module.traceLevel),
      "--scanner", settings.module.scanner,
      "--adf", settings.module.adf,
      "--timeout-ms", std::to_string(settings.module.timeoutMs)};
  if (settings.failFast) workerArgs.push_back("--fail-fast");
  return runTests(settings, std::move(workerArgs));
}

}  // namespace zelvo::lumet::raxas::host
