// SPDX-License-Identifier: Apache-2.0
#pragma once

// The one state that `raxas-host serve` shows on every face (eSCL, GET
// /api/state and its events, the status page, the fleet's metrics and SNMP):
// what the runner observed of the module and the stand-ins (its hook is the
// only writer of those facts), the host's own facts (the scan jobs in
// progress and how the finished ones ended, whether the host is stopping,
// the SNMP subagent's link to its master agent); and what follows from them: every condition that holds,
// each since when, the headline condition and the scanner's eSCL status.
//
//   ServedState state;
//   runner.setObservedHook([&](const Observed& seen) { state.setModuleFacts(FactsOf(seen)); });
//   ServedState::Document doc = state.document();
//   doc.condition;       // the headline: Condition::FeederJam, say
//   doc.conditions;      // every condition that holds, in headline order
//
// The conditions, in the order of the headline (the first that holds is
// the headline; every one that holds is listed):
//
//   stopping            the host is stopping (its shutdown phases follow)
//   not-started         the module is not started (startModule not
//                       confirmed, or stopModule called since)
//   engine-closed       the module's engine session is closed: nothing of
//                       the engine reaches it, the feeder's state is unknown
//   config-unreachable  the system configuration cannot be read: the module
//                       takes nothing as fitted and drops feeder records,
//                       the feeder's state is unknown
//   not-fitted          the configuration says no scanner or no feeder
//   cover-open          the module serves the cover's code (310801)
//   feeder-jam          the module serves jam codes (300801 only while the
//                       last jam record that reached it had jam bit 0)
//   feeder-alert        the module serves 300801 for the feeder alert
//   scanner-error       the module serves an engine-reported scanner error
//                       (type 2), with the engine's text
//   scan-job            a scan job is in progress
//   ready               none of the above
//
// While the module is not started no other condition of the module holds.
// The feeder's state is "unknown" (never ready) while the engine session is
// closed or the configuration cannot be read; what the module still serves
// then is listed too.
//
// Thread affinity: every member may be called from any thread; one lock
// guards the data, taken after the event log's. The free functions touch
// only their arguments. The listener (setListener) is called with the lock
// held.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engineclient.h"  // the module's location codes
#include "thread_annotations.h"
#include "zelvo/iface/raxai/error.h"

namespace zelvo::lumet::raxas::host::serve {

// One error as a client is served it.
struct ServedError {
  std::string code;
  std::string message;
  std::string mri;
  int type = 0;
  bool operator==(const ServedError&) const = default;
};

// The error type of engine-reported scanner errors.
inline constexpr int kEngineErrorType =
    static_cast<int>(zelvo::iface::raxai::ErrorType::EngineScanner);

// One fatal report of the module.
struct ServedReport {
  std::chrono::system_clock::time_point time;
  std::string function;
  std::string message;
  bool operator==(const ServedReport&) const = default;
};

enum class Condition {
  Stopping,
  NotStarted,
  EngineClosed,
  ConfigUnreachable,
  NotFitted,
  CoverOpen,
  FeederJam,
  FeederAlert,
  ScannerError,
  ScanJob,
  Ready,
};
inline constexpr std::size_t kConditionCount = 11;
// Every condition, in the order of the headline.
inline constexpr std::array<Condition, kConditionCount> kConditions = {
    Condition::Stopping,     Condition::NotStarted,  Condition::EngineClosed,
    Condition::ConfigUnreachable, Condition::NotFitted, Condition::CoverOpen,
    Condition::FeederJam,    Condition::FeederAlert, Condition::ScannerError,
    Condition::ScanJob,      Condition::Ready};
inline constexpr std::size_t IndexOf(Condition condition) {
  return static_cast<std::size_t>(condition);
}

// How the scan jobs that finished ended: given all their pages, aborted by
// a fault, cancelled by their client, or aborted because nobody asked for
// them (expired). Counted since the host started.
struct JobOutcomes {
  std::uint64_t completed = 0;
  std::uint64_t aborted = 0;
  std::uint64_t canceled = 0;
  std::uint64_t expired = 0;
  bool operator==(const JobOutcomes&) const = default;
};

// The link of the SNMP subagent (raxas-host serve --agentx) to its master
// agent: off (no --agentx), connecting (not tried yet), connected, absent
// (no socket at the path), refused (a socket, but no master agent took the
// session), lost (the master went away after it had the session).
enum class AgentxLink { Off, Connecting, Connected, Absent, Refused, Lost };
inline constexpr std::array<AgentxLink, 6> kAgentxLinks = {
    AgentxLink::Off,    AgentxLink::Connecting, AgentxLink::Connected,
    AgentxLink::Absent, AgentxLink::Refused,    AgentxLink::Lost};
// "off", "connecting", ... as GET /api/state and the metrics write them.
std::string_view AgentxLinkName(AgentxLink link);

// Everything the conditions are made from. All but the host's own facts
// (`stopping`, `activeJobs`, `jobsEnded`, `agentx`) come from what the
// runner observed.
struct Facts {
  bool stopping = false;
  bool started = false;
  bool engineSessionOpen = false;
  // The system configuration as the module knows it (or will read it).
  bool configReachable = true;
  bool configRead = false;  // read by the module since it connected
  bool scannerFitted = true;
  bool adfFitted = true;
  // How 300801, the code of both the alert and jam bit 0, is meant: by the
  // last alert and jam records that reached the module's state.
  bool alertOn = false;
  bool jamBit0 = false;
  bool paperLoaded = true;  // paper in the feeder (the `feeder` command)
  std::vector<ServedError> errors;  // what the module serves its clients
  std::vector<int> codes;
  std::vector<ServedReport> reports;  // its last fatal reports, newest last
  std::uint64_t fatalReports = 0;     // its fatal reports in all
  std::size_t activeJobs = 0;         // scan jobs in progress
  JobOutcomes jobsEnded;              // how the finished ones ended
  AgentxLink agentx = AgentxLink::Off;
  bool operator==(const Facts&) const = default;
};

// One condition that holds, with what it names.
struct Held {
  Condition condition = Condition::Ready;
  std::vector<int> codes;  // cover-open, feeder-jam, feeder-alert: their codes
  // scanner-error: the engine's texts, as valid UTF-8, each cut to
  // kHeldMessageBytes and "…" (the errors themselves keep them whole).
  std::vector<std::string> messages;
  bool operator==(const Held&) const = default;
};
inline constexpr std::size_t kHeldMessageBytes = 1024;

// The location codes with a meaning of their own, as the module defines them.
inline constexpr int kCoverCode = scannererror::kCoverCode;
inline constexpr int kAlertCode = scannererror::kFeederAlertCode;  // also jam bit 0
inline constexpr int kUnknownJamCode = scannererror::kUnknownJamCode;

// Every condition that holds, in the order of the headline; never empty.
std::vector<Held> ConditionsOf(const Facts& facts);
// "ready", "feeder-jam", ... as GET /api/state writes them.
std::string_view ConditionName(Condition condition);
// The condition in words, for people: "Paper is jammed in the feeder
// (300802, 300803)", "The engine reports a scanner error: TEXT".
std::string ConditionSummary(const Held& held, const Facts& facts);
// Whether the feeder's state is known: the engine session is open and the
// configuration can be read (or the module is not started at all).
bool FeederKnown(const Facts& facts);

// The scanner's state as eSCL's ScannerStatus gives it, from the headline
// condition: pwg:State and scan:AdfState (absent when there is no feeder to
// speak of, while its state is unknown, and while the scanner itself has
// stopped: a feeder said to be loaded beside a stopped scanner reads to some
// clients as "no documents"). A fault of the feeder leaves it Idle even while
// a platen job runs.
struct EsclStatus {
  std::string_view state;
  std::optional<std::string_view> adfState;
  bool operator==(const EsclStatus&) const = default;
};
EsclStatus EsclOf(const Facts& facts);
// Whether a feeder job may be started: no condition but a scan job holds.
bool FeederReady(const Facts& facts);
// Whether a platen job may be started: the feeder's faults do not stop the
// flatbed; stopping, a stopped module, an unknown or missing scanner, or an
// engine-reported scanner error do.
bool PlatenReady(const Facts& facts);

class ServedState {
 public:
  using Clock = std::chrono::system_clock;

  ServedState();

  // What the runner observed: every fact but the host's own, which the
  // state keeps as set below.
  void setModuleFacts(Facts facts);
  void setActiveJobs(std::size_t count);
  // The jobs in progress and how the finished ones ended, at once, as of
  // the jobs' `version`: a tally older than the one set is ignored (the
  // HTTP threads and the job sweep may set theirs in any order).
  void setJobs(std::uint64_t version, std::size_t active, JobOutcomes ended);
  // From the start of the host's stop on.
  void setStopping();
  // Set by the SNMP subagent as its link changes.
  void setAgentx(AgentxLink link);

  // Called after every change of version, with the state's lock held: it
  // must only note or wake (never call back into the state). Empty: none.
  void setListener(std::function<void()> listener);

  // One condition that holds, and since when.
  struct Since {
    Held held;
    Clock::time_point since;
    bool operator==(const Since&) const = default;
  };
  // What every face is made from, as of one version.
  struct Document {
    Facts facts;
    std::vector<Since> conditions;  // in headline order, never empty
    Condition condition = Condition::Ready;  // the headline
    EsclStatus escl;
    std::uint64_t version = 0;
    // How often each condition began to hold, by IndexOf.
    std::array<std::uint64_t, kConditionCount> began{};
  };
  Document document() const;
  // Grows with every change of what the document is made from; a setting
  // that changes nothing keeps it: one version, one document.
  std::uint64_t version() const;

  // Counts every change from FeederReady to not: a feeder job that began at
  // one count and sees another was interrupted by a fault.
  std::uint64_t faultCount() const;
  // Counts every change from PlatenReady to not: what interrupts a platen job.
  std::uint64_t platenFaultCount() const;

 private:
  // The event log names this lock in its lock order (it is taken after the
  // log's).
  friend class EventLog;

  // Recomputes what follows from facts_, counts a version and tells the
  // listener.
  void changed() REQUIRES(mutex_);

  mutable tools::Mutex mutex_;
  Facts facts_ GUARDED_BY(mutex_);
  std::vector<Since> conditions_ GUARDED_BY(mutex_);
  std::array<std::uint64_t, kConditionCount> began_ GUARDED_BY(mutex_){};
  std::uint64_t faults_ GUARDED_BY(mutex_) = 0;
  std::uint64_t platenFaults_ GUARDED_BY(mutex_) = 0;
  bool feederReady_ GUARDED_BY(mutex_) = false;
  bool platenReady_ GUARDED_BY(mutex_) = false;
  std::uint64_t version_ GUARDED_BY(mutex_) = 0;
  std::uint64_t jobsVersion_ GUARDED_BY(mutex_) = 0;  // of the jobs' tally last set
  std::function<void()> listener_ GUARDED_BY(mutex_);
};

}  // namespace zelvo::lumet::raxas::host::serve
