// SPDX-License-Identifier: Apache-2.0
#include "printer_mib.h"

#include <algorithm>
#include <utility>

#include "text.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

const ServedState::Since* find(const ServedState::Document& doc, Condition condition) {
  for (const ServedState::Since& since : doc.conditions) {
    if (since.held.condition == condition) return &since;
  }
  return nullptr;
}

void setBit(std::array<std::uint8_t, 2>& octets, int bit) {
  octets[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
}

// A row that a fault of `doc` calls for, with its key.
struct Wanted {
  std::string key;
  AlertRow row;
  std::chrono::system_clock::time_point since;
};

std::vector<Wanted> wantedRows(const ServedState::Document& doc, int deviceIndex) {
  std::vector<Wanted> wanted;
  if (const auto* cover = find(doc, Condition::CoverOpen)) {
    AlertRow row;
    row.training = mib::kTrainingUntrained;
    row.group = mib::kGroupCover;
    row.groupIndex = mib::kFeederCoverIndex;
    row.location = kCoverCode;
    row.code = mib::kCodeCoverOpen;
    row.description = "The document feeder's cover is open";
    wanted.push_back({"cover", std::move(row), cover->since});
  }
  if (const auto* jam = find(doc, Condition::FeederJam)) {
    for (const int code : jam->held.codes) {
      AlertRow row;
      row.training = mib::kTrainingUntrained;
      row.group = mib::kGroupMediaPath;
      row.location = code;
      row.code = mib::kCodeJam;
      row.description = "Paper is jammed in the document feeder at " + std::to_string(code);
      wanted.push_back({"jam " + std::to_string(code), std::move(row), jam->since});
    }
  }
  if (const auto* alert = find(doc, Condition::FeederAlert)) {
    AlertRow row;
    // The engine's alert record says no more than that it is on.
    row.training = mib::kTrainingUnknown;
    row.group = mib::kGroupMediaPath;
    row.location = kAlertCode;
    row.code = mib::kCodeOther;
    row.description = "The document feeder reports an alert";
    wanted.push_back({"alert", std::move(row), alert->since});
  }
  if (const auto* error = find(doc, Condition::ScannerError)) {
    std::size_t errors = 0;
    for (const std::string& message : error->held.messages) {
      AlertRow row;
      row.severity = mib::kSeverityCritical;
      row.training = mib::kTrainingFieldService;
      row.group = mib::kGroupHostResourcesDevice;
      row.groupIndex = deviceIndex;
      row.code = mib::kCodeOther;
      // Cut with room for the mark of the cut.
      row.description = message.empty() ? std::string("The engine reports a scanner error")
                                        : CutUtf8(message, mib::kMaxDescription - 3);
      // Two errors with one text are one fault; the rows of a device are
      // bounded whatever the clients add.
      const std::string key = "error " + message;
      const bool seen = std::any_of(wanted.begin(), wanted.end(),
                                    [&key](const Wanted& w) { return w.key == key; });
      if (seen) continue;
      if (++errors > mib::kMaxErrorRows) break;
      wanted.push_back({key, std::move(row), error->since});
    }
  }
  return wanted;
}

}  // namespace

PrinterView PrinterViewOf(const ServedState::Document& doc) {
  const Facts& facts = doc.facts;
  PrinterView view;
  bool down = false;
  bool warning = false;
  bool offline = false;
  for (const ServedState::Since& since : doc.conditions) {
    switch (since.held.condition) {
      case Condition::Stopping:
        // Moving off line: a warning while the shutdown phases run.
        offline = warning = true;
        break;
      case Condition::NotStarted:
      case Condition::EngineClosed:
      case Condition::ConfigUnreachable: offline = down = true; break;
      case Condition::NotFitted:
        // Without a feeder the platen scans on; without a scanner nothing does.
        if (!facts.scannerFitted) offline = down = true;
        break;
      case Condition::CoverOpen:
        setBit(view.errorState, mib::kDoorOpenBit);
        warning = true;
        break;
      case Condition::FeederJam:
        setBit(view.errorState, mib::kJammedBit);
        warning = true;
        break;
      case Condition::FeederAlert:
        setBit(view.errorState, mib::kServiceRequestedBit);
        warning = true;
        break;
      case Condition::ScannerError:
        setBit(view.errorState, mib::kServiceRequestedBit);
        down = true;
        break;
      case Condition::ScanJob:
      case Condition::Ready: break;
    }
  }
  if (offline) setBit(view.errorState, mib::kOfflineBit);
  if (down) {
    view.deviceStatus = mib::kDeviceDown;
    view.printerStatus = mib::kPrinterOther;
  } else {
    view.deviceStatus = warning ? mib::kDeviceWarning : mib::kDeviceRunning;
    view.printerStatus = facts.activeJobs != 0 ? mib::kPrinterPrinting : mib::kPrinterIdle;
  }
  // The cover's state is known only while the module reads the feeder's
  // records: it runs, its engine session is open, and a feeder is fitted.
  const bool coverKnown = facts.started && facts.engineSessionOpen && facts.configReachable &&
                          facts.scannerFitted && facts.adfFitted;
  view.coverStatus = !coverKnown                        ? mib::kCoverOther
                     : find(doc, Condition::CoverOpen) ? mib::kCoverOpen
                                                        : mib::kCoverClosed;
  return view;
}

AlertTable::AlertTable(int deviceIndex) : deviceIndex_(deviceIndex) {}

AlertTable::Change AlertTable::update(const ServedState::Document& doc,
                                      std::chrono::system_clock::time_point now) {
  Change change;
  std::vector<Wanted> wanted = wantedRows(doc, deviceIndex_);
  std::vector<AlertRow> rows;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool stays = std::any_of(wanted.begin(), wanted.end(),
                                   [&](const Wanted& w) { return w.key == keys_[i]; });
    if (stays) {
      rows.push_back(std::move(rows_[i]));
      keys.push_back(std::move(keys_[i]));
    } else {
      change.removed.push_back(rows_[i].index);
    }
  }
  const bool first = lastUpdate_ == std::chrono::system_clock::time_point{};
  for (Wanted& w : wanted) {
    if (std::find(keys.begin(), keys.end(), w.key) != keys.end()) continue;
    AlertRow row = std::move(w.row);
    row.index = ++lastIndex_;
    // A row that comes with its condition takes the condition's start; one
    // that joins a condition already under way (another jam code), the
    // moment it was seen.
    row.time = first || w.since > lastUpdate_ ? w.since : now;
    ++allEvents_;
    if (row.critical()) ++criticalEvents_;
    change.added.push_back(row);
    rows.push_back(std::move(row));
    keys.push_back(std::move(w.key));
  }
  rows_ = std::move(rows);
  keys_ = std::move(keys);
  lastUpdate_ = now;
  return change;
}

}  // namespace zelvo::lumet::raxas::host::serve
