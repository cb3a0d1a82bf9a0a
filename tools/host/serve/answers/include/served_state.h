// SPDX-License-Identifier: Apache-2.0
#pragma once

// What `raxas-host serve` shows of the module: the lists that the host's own
// service client (the bridge, client 0) was last served, whether the module
// is started, whether a scanner and a feeder are fitted, and the scan jobs in
// progress; and what follows from them: one condition, the scanner's eSCL
// status, the state document of GET /api/state.
//
//   ServedState state(true, true);
//   state.setErrors({...});                      // from the bridge client
//   state.setCodes({300802});
//   Condition c = state.condition();              // Condition::FeederJam
//
// The condition, when several hold, is the first of: not-started,
// not-fitted, cover-open, feeder-jam, feeder-alert, scanner-error, ready.
// 300801 is both the feeder alert's code and jam bit 0's: it is the alert
// when the engine's last alert record was non-zero, a jam otherwise.
//
// Thread affinity: every member may be called from any thread; one lock
// guards the data. The pure functions below touch only their arguments.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::lumet::raxas::host::serve {

// One error as a client is served it.
struct ServedError {
  std::string code;
  std::string message;
  std::string mri;
  int type = 0;
  bool operator==(const ServedError&) const = default;
};

enum class Condition {
  NotStarted,
  NotFitted,
  CoverOpen,
  FeederJam,
  FeederAlert,
  ScannerError,
  Ready,
};

// Everything the condition is made from.
struct Facts {
  bool started = false;
  bool scannerFitted = true;
  bool adfFitted = true;
  bool alertOn = false;  // the engine's last alert record was non-zero
  bool paperLoaded = true;  // paper in the feeder (the `feeder loaded|empty` command)
  std::vector<ServedError> errors;
  std::vector<int> codes;
  bool operator==(const Facts&) const = default;
};

// The location codes with a meaning of their own.
inline constexpr int kCoverCode = 310801;
inline constexpr int kAlertCode = 300801;  // also jam bit 0
inline constexpr int kUnknownJamCode = 411111;

Condition ConditionOf(const Facts& facts);
// "ready", "feeder-jam", ... as GET /api/state writes them.
std::string_view ConditionName(Condition condition);
// The condition in words, for people.
std::string ConditionSummary(Condition condition, const Facts& facts);

// The scanner's state as eSCL's ScannerStatus gives it: pwg:State and
// scan:AdfState (absent when there is no feeder to speak of, and while the
// scanner itself has stopped: a feeder said to be loaded beside a stopped
// scanner reads to some clients as "no documents").
struct EsclStatus {
  std::string_view state;
  std::optional<std::string_view> adfState;
  bool operator==(const EsclStatus&) const = default;
};
// `platenReady`: PlatenReady() of the facts; a scanner without a feeder is
// idle for its platen.
EsclStatus EsclOf(Condition condition, bool jobActive, bool paperLoaded = true,
                  bool platenReady = false);
// Whether a feeder job may be started: only when the scanner is ready.
inline bool AcceptsJobs(Condition condition) { return condition == Condition::Ready; }
// Whether a platen job may be started: the feeder's faults do not stop the
// flatbed; a stopped module, a missing scanner or an engine-reported
// scanner error do.
bool PlatenReady(const Facts& facts);

class ServedState {
 public:
  ServedState(bool scannerFitted, bool adfFitted);

  void setErrors(std::vector<ServedError> errors);
  void setCodes(std::vector<int> codes);
  void setStarted(bool started);
  void setScannerFitted(bool fitted);
  void setAdfFitted(bool fitted);
  void setAlertOn(bool on);
  void setActiveJobs(std::size_t count);
  void setPaperLoaded(bool loaded);

  Facts facts() const;
  Condition condition() const;
  bool jobActive() const;
  // Counts every change from ready to anything else: a scan job that began
  // at one count and sees another was interrupted by a fault.
  std::uint64_t faultCount() const;
  // Counts every change from PlatenReady to not: what interrupts a platen job.
  std::uint64_t platenFaultCount() const;

  // The state document of GET /api/state (without the server's own fields,
  // which the caller adds): condition, summary, started, fitted, errors,
  // codes, escl; and the version it is.
  struct Document {
    Facts facts;
    Condition condition;
    EsclStatus escl;
    std::uint64_t version = 0;
  };
  Document document() const;
  // Grows with every change of what the document is made from; a setting
  // that changes nothing keeps it: one version, one document.
  std::uint64_t version() const;

 private:
  // Sets one fact, and counts a change when it is another value.
  template <typename T>
  void set(T Facts::*field, T value);
  void changed();  // with mutex_ held

  mutable std::mutex mutex_;
  Facts facts_;
  std::size_t activeJobs_ = 0;
  Condition condition_;
  std::uint64_t faults_ = 0;
  std::uint64_t platenFaults_ = 0;
  bool platenReady_ = false;
  std::uint64_t version_ = 0;
};

}  // namespace zelvo::lumet::raxas::host::serve
