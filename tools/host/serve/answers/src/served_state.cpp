// SPDX-License-Identifier: Apache-2.0
#include "served_state.h"

#include <algorithm>
#include <utility>

#include "text.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

bool has(const std::vector<int>& codes, int code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// 300801 is the alert's while the alert is on, jam bit 0's while the last
// jam record had it, and a jam's when neither tells (a code the module
// serves is never nothing).
bool alertCodeIsJam(const Facts& facts) { return facts.jamBit0 || !facts.alertOn; }

std::string codeList(const std::vector<int>& codes) {
  std::string out;
  for (const int code : codes) out += (out.empty() ? "" : ", ") + std::to_string(code);
  return out;
}

}  // namespace

bool FeederKnown(const Facts& facts) {
  return !facts.started || (facts.engineSessionOpen && facts.configReachable);
}

std::vector<Held> ConditionsOf(const Facts& facts) {
  std::vector<Held> held;
  const auto add = [&held](Condition condition, std::vector<int> codes = {},
                           std::vector<std::string> messages = {}) {
    held.push_back({condition, std::move(codes), std::move(messages)});
  };
  if (facts.stopping) add(Condition::Stopping);
  if (!facts.started) {
    // A module that is not started serves no one: nothing else of it holds.
    add(Condition::NotStarted);
  } else {
    if (!facts.engineSessionOpen) add(Condition::EngineClosed);
    if (!facts.configReachable) add(Condition::ConfigUnreachable);
    if (facts.configReachable && (!facts.scannerFitted || !facts.adfFitted)) {
      add(Condition::NotFitted);
    }
    std::vector<int> jam;
    for (const int code : facts.codes) {
      if (code == kCoverCode) continue;
      if (code == kAlertCode && !alertCodeIsJam(facts)) continue;
      jam.push_back(code);
    }
    if (has(facts.codes, kCoverCode)) add(Condition::CoverOpen, {kCoverCode});
    if (!jam.empty()) add(Condition::FeederJam, std::move(jam));
    if (facts.alertOn && has(facts.codes, kAlertCode)) add(Condition::FeederAlert, {kAlertCode});
    std::vector<std::string> messages;
    for (const ServedError& error : facts.errors) {
      if (error.type == kEngineErrorType) {
        messages.push_back(CutUtf8(ValidUtf8(error.message), kHeldMessageBytes));
      }
    }
    if (!messages.empty()) add(Condition::ScannerError, {}, std::move(messages));
  }
  if (facts.activeJobs != 0) add(Condition::ScanJob);
  if (held.empty()) add(Condition::Ready);
  return held;
}

std::string_view AgentxLinkName(AgentxLink link) {
  switch (link) {
    case AgentxLink::Off: return "off";
    case AgentxLink::Connecting: return "connecting";
    case AgentxLink::Connected: return "connected";
    case AgentxLink::Absent: return "absent";
    case AgentxLink::Refused: return "refused";
    case AgentxLink::Lost: return "lost";
  }
  return "off";
}

std::string_view ConditionName(Condition condition) {
  switch (condition) {
    case Condition::Stopping: return "stopping";
    case Condition::NotStarted: return "not-started";
    case Condition::EngineClosed: return "engine-closed";
    case Condition::ConfigUnreachable: return "config-unreachable";
    case Condition::NotFitted: return "not-fitted";
    case Condition::CoverOpen: return "cover-open";
    case Condition::FeederJam: return "feeder-jam";
    case Condition::FeederAlert: return "feeder-alert";
    case Condition::ScannerError: return "scanner-error";
    case Condition::ScanJob: return "scan-job";
    case Condition::Ready: return "ready";
  }
  return "ready";
}

std::string ConditionSummary(const Held& held, const Facts& facts) {
  switch (held.condition) {
    case Condition::Stopping: return "The host is stopping";
    case Condition::NotStarted: return "The module is not started";
    case Condition::EngineClosed:
      return "The engine session is closed: nothing of the engine reaches the module, the "
             "feeder's state is unknown";
    case Condition::ConfigUnreachable:
      return "The system configuration cannot be read: the module takes no feeder as fitted and "
             "drops feeder records, the feeder's state is unknown";
    case Condition::NotFitted:
      return !facts.scannerFitted ? "No scanner is fitted" : "No document feeder is fitted";
    case Condition::CoverOpen: return "The feeder cover is open";
    case Condition::FeederJam: return "Paper is jammed in the feeder (" + codeList(held.codes) + ")";
    case Condition::FeederAlert: return "The feeder reports an alert";
    case Condition::ScannerError: {
      std::string text = "The engine reports a scanner error";
      if (!held.messages.empty() && !held.messages.front().empty()) {
        text += ": " + held.messages.front();
      }
      if (held.messages.size() > 1) {
        text += " (and " + std::to_string(held.messages.size() - 1) + " more)";
      }
      return text;
    }
    case Condition::ScanJob: return "A scan job is in progress";
    case Condition::Ready: return "Ready";
  }
  return "Ready";
}

namespace {

bool hasScannerError(const Facts& facts) {
  return std::any_of(facts.errors.begin(), facts.errors.end(),
                     [](const ServedError& e) { return e.type == kEngineErrorType; });
}

}  // namespace

bool PlatenReady(const Facts& facts) {
  return !facts.stopping && facts.started && FeederKnown(facts) && facts.scannerFitted &&
         !hasScannerError(facts);
}

bool FeederReady(const Facts& facts) {
  const std::vector<Held> held = ConditionsOf(facts);
  return std::all_of(held.begin(), held.end(), [](const Held& h) {
    return h.condition == Condition::Ready || h.condition == Condition::ScanJob;
  });
}

EsclStatus EsclOf(const Facts& facts) {
  const std::string_view working = facts.activeJobs != 0 ? "Processing" : "Idle";
  switch (ConditionsOf(facts).front().condition) {
    case Condition::Stopping:
    case Condition::EngineClosed:
    case Condition::ConfigUnreachable:
    case Condition::ScannerError: return {"Stopped", std::nullopt};
    case Condition::NotStarted: return {"Down", std::nullopt};
    case Condition::NotFitted:
      // Without a feeder the platen scans on; the feeder is not spoken of.
      return {PlatenReady(facts) ? working : "Stopped", std::nullopt};
    // A platen job beside a feeder fault leaves the scanner idle to the
    // feeder's clients.
    case Condition::CoverOpen: return {"Idle", "ScannerAdfDoorOpen"};
    case Condition::FeederJam:
    case Condition::FeederAlert: return {"Idle", "ScannerAdfJam"};
    case Condition::ScanJob:
    case Condition::Ready: break;
  }
  // Never ScannerAdfProcessing: clients read it as an empty feeder.
  return {working, facts.paperLoaded ? "ScannerAdfLoaded" : "ScannerAdfEmpty"};
}

ServedState::ServedState() { changed(); }

void ServedState::changed() {
  ++version_;
  const auto now = Clock::now();
  std::vector<Since> next;
  for (Held& held : ConditionsOf(facts_)) {
    const auto before =
        std::find_if(conditions_.begin(), conditions_.end(),
                     [&](const Since& s) { return s.held.condition == held.condition; });
    if (before == conditions_.end()) {
      ++began_[IndexOf(held.condition)];
      next.push_back({std::move(held), now});
    } else {
      // A condition that goes on keeps its start, whatever it names now.
      next.push_back({std::move(held), before->since});
    }
  }
  conditions_ = std::move(next);
  const bool feeder = FeederReady(facts_);
  if (feederReady_ && !feeder) ++faults_;
  feederReady_ = feeder;
  const bool platen = PlatenReady(facts_);
  if (platenReady_ && !platen) ++platenFaults_;
  platenReady_ = platen;
  if (listener_) listener_();
}

void ServedState::setModuleFacts(Facts facts) {
  tools::MutexLock lock(mutex_);
  facts.stopping = facts_.stopping;
  facts.activeJobs = facts_.activeJobs;
  facts.jobsEnded = facts_.jobsEnded;
  facts.agentx = facts_.agentx;
  // Facts that change nothing keep the version: the event log makes no
  // state document for them.
  if (facts == facts_) return;
  facts_ = std::move(facts);
  changed();
}

void ServedState::setActiveJobs(std::size_t count) {
  tools::MutexLock lock(mutex_);
  if (facts_.activeJobs == count) return;
  facts_.activeJobs = count;
  changed();
}

void ServedState::setJobs(std::uint64_t version, std::size_t active, JobOutcomes ended) {
  tools::MutexLock lock(mutex_);
  if (version < jobsVersion_) return;
  jobsVersion_ = version;
  if (facts_.activeJobs == active && facts_.jobsEnded == ended) return;
  facts_.activeJobs = active;
  facts_.jobsEnded = ended;
  changed();
}

void ServedState::setAgentx(AgentxLink link) {
  tools::MutexLock lock(mutex_);
  if (facts_.agentx == link) return;
  facts_.agentx = link;
  changed();
}

void ServedState::setListener(std::function<void()> listener) {
  tools::MutexLock lock(mutex_);
  listener_ = std::move(listener);
}

void ServedState::setStopping() {
  tools::MutexLock lock(mutex_);
  if (facts_.stopping) return;
  facts_.stopping = true;
  changed();
}

ServedState::Document ServedState::document() const {
  tools::MutexLock lock(mutex_);
  Document doc;
  doc.facts = facts_;
  doc.conditions = conditions_;
  doc.condition = conditions_.front().held.condition;
  doc.escl = EsclOf(facts_);
  doc.version = version_;
  doc.began = began_;
  return doc;
}

std::uint64_t ServedState::version() const {
  tools::MutexLock lock(mutex_);
  return version_;
}

std::uint64_t ServedState::faultCount() const {
  tools::MutexLock lock(mutex_);
  return faults_;
}

std::uint64_t ServedState::platenFaultCount() const {
  tools::MutexLock lock(mutex_);
  return platenFaults_;
}

}  // namespace zelvo::lumet::raxas::host::serve
