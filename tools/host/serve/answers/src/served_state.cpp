// SPDX-License-Identifier: Apache-2.0
#include "served_state.h"

#include <algorithm>

namespace zelvo::lumet::raxas::host::serve {

namespace {

bool has(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Every served code but the cover's is a place in the feeder where paper
// is stuck, except 300801 while the engine's alert is on.
bool hasJam(const Facts& facts) {
  return std::any_of(facts.codes.begin(), facts.codes.end(), [&](int code) {
    if (code == kCoverCode) return false;
    if (code == kAlertCode) return !facts.alertOn;
    return true;
  });
}

std::string codeList(const std::vector<int>& codes, bool withAlert, bool alertOn) {
  std::string out;
  for (const int code : codes) {
    if (code == kCoverCode) continue;
    if (code == kAlertCode && alertOn && !withAlert) continue;
    out += (out.empty() ? "" : ", ") + std::to_string(code);
  }
  return out;
}

}  // namespace

Condition ConditionOf(const Facts& facts) {
  if (!facts.started) return Condition::NotStarted;
  if (!facts.scannerFitted || !facts.adfFitted) return Condition::NotFitted;
  if (has(facts.codes, kCoverCode)) return Condition::CoverOpen;
  if (hasJam(facts)) return Condition::FeederJam;
  if (facts.alertOn && has(facts.codes, kAlertCode)) return Condition::FeederAlert;
  const bool engineError = std::any_of(facts.errors.begin(), facts.errors.end(),
                                       [](const ServedError& e) { return e.type == 2; });
  if (engineError) return Condition::ScannerError;
  return Condition::Ready;
}

std::string_view ConditionName(Condition condition) {
  switch (condition) {
    case Condition::NotStarted: return "not-started";
    case Condition::NotFitted: return "not-fitted";
    case Condition::CoverOpen: return "cover-open";
    case Condition::FeederJam: return "feeder-jam";
    case Condition::FeederAlert: return "feeder-alert";
    case Condition::ScannerError: return "scanner-error";
    case Condition::Ready: return "ready";
  }
  return "ready";
}

std::string ConditionSummary(Condition condition, const Facts& facts) {
  switch (condition) {
    case Condition::NotStarted: return "The module is not started";
    case Condition::NotFitted:
      return !facts.scannerFitted ? "No scanner is fitted" : "No document feeder is fitted";
    case Condition::CoverOpen: return "The feeder cover is open";
    case Condition::FeederJam:
      return "Paper is jammed in the feeder (" + codeList(facts.codes, false, facts.alertOn) + ")";
    case Condition::FeederAlert: return "The feeder reports an alert";
    case Condition::ScannerError: return "The engine reports a scanner error";
    case Condition::Ready: return "Ready";
  }
  return "Ready";
}

bool PlatenReady(const Facts& facts) {
  return facts.started && facts.scannerFitted &&
         std::none_of(facts.errors.begin(), facts.errors.end(),
                      [](const ServedError& e) { return e.type == 2; });
}

EsclStatus EsclOf(Condition condition, bool jobActive, bool paperLoaded, bool platenReady) {
  switch (condition) {
    case Condition::NotStarted: return {"Down", std::nullopt};
    case Condition::NotFitted:
      if (platenReady) return {jobActive ? "Processing" : "Idle", std::nullopt};
      return {"Stopped", std::nullopt};
    case Condition::CoverOpen: return {"Idle", "ScannerAdfDoorOpen"};
    case Condition::FeederJam:
    case Condition::FeederAlert: return {"Idle", "ScannerAdfJam"};
    case Condition::ScannerError: return {"Stopped", std::nullopt};
    case Condition::Ready: break;
  }
  // Never ScannerAdfProcessing: clients read it as an empty feeder.
  return {jobActive ? "Processing" : "Idle", paperLoaded ? "ScannerAdfLoaded" : "ScannerAdfEmpty"};
}

ServedState::ServedState(bool scannerFitted, bool adfFitted) {
  facts_.scannerFitted = scannerFitted;
  facts_.adfFitted = adfFitted;
  condition_ = ConditionOf(facts_);
  platenReady_ = PlatenReady(facts_);
}

void ServedState::changed() {
  ++version_;
  const Condition now = ConditionOf(facts_);
  if (condition_ == Condition::Ready && now != Condition::Ready) ++faults_;
  condition_ = now;
  const bool platen = PlatenReady(facts_);
  if (platenReady_ && !platen) ++platenFaults_;
  platenReady_ = platen;
}

template <typename T>
void ServedState::set(T Facts::*field, T value) {
  std::lock_guard lock(mutex_);
  // A setting that changes nothing keeps the version: the event log makes
  // no state document for it.
  if (facts_.*field == value) return;
  facts_.*field = std::move(value);
  changed();
}

void ServedState::setErrors(std::vector<ServedError> errors) {
  set(&Facts::errors, std::move(errors));
}
void ServedState::setCodes(std::vector<int> codes) { set(&Facts::codes, std::move(codes)); }
void ServedState::setStarted(bool started) { set(&Facts::started, started); }
void ServedState::setScannerFitted(bool fitted) { set(&Facts::scannerFitted, fitted); }
void ServedState::setAdfFitted(bool fitted) { set(&Facts::adfFitted, fitted); }
void ServedState::setAlertOn(bool on) { set(&Facts::alertOn, on); }
void ServedState::setPaperLoaded(bool loaded) { set(&Facts::paperLoaded, loaded); }

void ServedState::setActiveJobs(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (activeJobs_ == count) return;
  activeJobs_ = count;
  ++version_;
}

Facts ServedState::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

Condition ServedState::condition() const {
  std::lock_guard lock(mutex_);
  return condition_;
}

bool ServedState::jobActive() const {
  std::lock_guard lock(mutex_);
  return activeJobs_ != 0;
}

std::uint64_t ServedState::faultCount() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::uint64_t ServedState::platenFaultCount() const {
  std::lock_guard lock(mutex_);
  return platenFaults_;
}

ServedState::Document ServedState::document() const {
  std::lock_guard lock(mutex_);
  return {facts_, condition_, EsclOf(condition_, activeJobs_ != 0, facts_.paperLoaded, platenReady_), version_};
}

std::uint64_t ServedState::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

}  // namespace zelvo::lumet::raxas::host::serve
