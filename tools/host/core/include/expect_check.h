// SPDX-License-Identifier: Apache-2.0
#pragma once

// Checks the expect lines of a scenario (expect.h) against what the module
// did: it records the events that the commands cause, as the event writer
// receives them, and the lists each client was last told.
//
//   ExpectationChecker checker;
//   runner.setExpectations(&checker);   // before the first line
//   ... runner.runLine(...) ...          // an expect line is checked when reached
//   for (const auto& failure : checker.takeFailures()) tell(FormatFailure(source, failure, {}));
//
// The events an expect line is checked against are those caused by the
// commands since the previous expect line (or the start): its window. Event
// expectations in a row match events of the window in order, each after the
// one matched before; absence and `nothing` look at the whole window, and
// `nothing` leaves traces aside (they are the module's log, not what it
// tells; `expect no trace` looks at them). At
// most kWindowLimit events are kept in a window; an expectation of a window
// that held more fails and says so.
//
// A failure keeps what was expected, the events that came instead and, for
// --update, the lines that would have held.
//
// Thread affinity: events arrive on the module's and the platform's threads
// (one lock serialises them); commandLine() and check() are called on the
// thread that drives the runner, after the module's active object has run
// what the previous line caused.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "expect.h"
#include "quast/sink.h"
#include "thread_annotations.h"
#include "zelvo/iface/raxai/error.h"
#include "zelvo/iface/velm/module.h"

namespace zelvo::lumet::raxas::host {

class ExpectationChecker {
 public:
  static constexpr std::size_t kWindowLimit = 10'000;

  // The events, from any thread.
  void confirmed(iface::velm::Phase phase);
  void unconfirmed(iface::velm::Phase phase);
  void errors(int client, const std::vector<iface::raxai::Error>& errors);
  void errorLocations(int client, const std::vector<int>& codes);
  void record(const quast::Record& record);

  // Traces up to this level are recorded (0, the default: none), whatever
  // the logging library lets through; expect lines that test traces ask for
  // their level (Expectation::traceLevelNeeded).
  void setTraceLevel(int level);

  // A command of scenario line `line` is about to run.
  void commandLine(std::size_t line);

  // Checks the expectation of line `line`, with `clients` clients subscribed
  // so far; true when it holds. A failure is kept (takeFailures()).
  bool check(const expect::Expectation& expectation, std::size_t line, std::size_t clients);

  // One line of what a failure shows.
  struct Shown {
    enum class Sign { expected, came, note } sign;
    std::string text;
    std::size_t line = 0;  // the scenario line that caused the event (came)
  };
  struct Failure {
    std::size_t line = 0;      // the expect line's number
    std::string expectation;   // as written
    std::vector<Shown> shown;  // what was expected, what came instead, notes
    // What the line would read if it held (--update); none when no line
    // can be made (a client that does not exist).
    std::vector<std::string> update;
    bool updatable = false;
  };

  std::size_t checked() const;
  // The failures kept since the previous call, in the order of their lines.
  std::vector<Failure> takeFailures();

 private:
  void add(expect::Event event) EXCLUDES(mutex_);
  Failure failure(const expect::Expectation& expectation, std::size_t line) const;
  void came(Failure& failure, std::size_t from) const REQUIRES(mutex_);

  mutable tools::Mutex mutex_;
  std::vector<expect::Event> window_ GUARDED_BY(mutex_);  // the events since the last expect line
  bool overflowed_ GUARDED_BY(mutex_) = false;  // more than kWindowLimit came
  std::size_t cursor_ GUARDED_BY(mutex_) = 0;   // where the next event expectation looks from
  bool afterExpect_ GUARDED_BY(mutex_) = false;  // the previous line was an expect line
  std::size_t line_ GUARDED_BY(mutex_) = 0;      // the line whose command runs
  int traceLevel_ GUARDED_BY(mutex_) = 0;
  std::map<std::int64_t, std::vector<expect::ErrorValue>> lastErrors_ GUARDED_BY(mutex_);
  std::map<std::int64_t, std::vector<std::int64_t>> lastCodes_ GUARDED_BY(mutex_);
  std::size_t checked_ GUARDED_BY(mutex_) = 0;
  std::vector<Failure> failures_ GUARDED_BY(mutex_);
};

// How a failure is shown: `source:line: not met: expect ...` and the lines
// below it, "- " what was expected, "+ " what came instead; in colour (red
// and green) when `colour`; every line cut to `width` columns when it is
// not 0. Ends with a line break.
struct FailureStyle {
  bool colour = false;
  std::size_t width = 0;
  std::string indent;  // before every line
};
std::string FormatFailure(std::string_view source, const ExpectationChecker::Failure& failure,
                          const FailureStyle& style);

// The columns of the terminal on `fd`; 0 when it is none.
std::size_t TerminalWidth(int fd);

// Whether a terminal may be written in colour: NO_COLOR is not set (or
// empty) and TERM is not "dumb".
bool ColourWanted();

}  // namespace zelvo::lumet::raxas::host
