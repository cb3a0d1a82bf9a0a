// SPDX-License-Identifier: Apache-2.0
#pragma once

// The served state as the Host Resources MIB (RFC 2790) and the Printer MIB
// (RFC 3805) give a device: the values that the SNMP subagent publishes for
// the scanner's device row, and its alert table.
//
//   AlertTable alerts(deviceIndex);
//   PrinterView view = PrinterViewOf(doc);          // hrDeviceStatus, hrPrinterStatus, ...
//   AlertTable::Change change = alerts.update(doc, now);
//   for (const AlertRow& row : change.added) ...;   // register its cells; a trap when critical
//   for (int index : change.removed) ...;           // unregister its cells
//
// The device's status follows RFC 3805's table of the three status objects
// (its section "Host Resources MIB printer status"): idle is running/idle;
// a job in progress running/printing; a fault that leaves the device going
// on (a warning) warning/idle or printing; a critical fault, and a device
// that is off line, down/other. hrPrinterDetectedErrorState has doorOpen
// for the open cover, jammed for a jam, serviceRequested for the feeder
// alert and an engine-reported scanner error, offline while the module does
// not run or cannot tell the scanner's state.
//
// One alert row for each fault: the open cover (group cover, code
// coverOpen, location 310801), a jam at each of its location codes (group
// mediaPath, code jam, location = the code), the feeder alert (group
// mediaPath, code other, location 300801) and each engine-reported scanner
// error (group hostResourcesMIBDeviceTable at the device's index, code
// other, the engine's text as the description; at most kMaxErrorRows). A row stays, with its
// index and time, while its fault holds, and goes when it clears; indexes
// only increase. Severity, by what "critical" means in RFC 3805 (the device
// cannot go on): a scanner error stops the scanner, platen and feeder, so
// it is critical; the feeder's faults stop the feeder's jobs only, while the
// platen scans and the engine prints on, so they are warnings, of the kind
// that is removed when its condition clears (warningBinaryChangeEvent).
//
// Thread affinity: PrinterViewOf is pure; an AlertTable is a plain value,
// used on one thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "served_state.h"

namespace zelvo::lumet::raxas::host::serve {

namespace mib {

// hrDeviceStatus.
inline constexpr int kDeviceRunning = 2;
inline constexpr int kDeviceWarning = 3;
inline constexpr int kDeviceDown = 5;
// hrPrinterStatus.
inline constexpr int kPrinterOther = 1;
inline constexpr int kPrinterIdle = 3;
inline constexpr int kPrinterPrinting = 4;
// hrPrinterDetectedErrorState's bits; bit 0 is the most significant bit of
// the first octet.
inline constexpr int kDoorOpenBit = 4;
inline constexpr int kJammedBit = 5;
inline constexpr int kOfflineBit = 6;
inline constexpr int kServiceRequestedBit = 7;
// PrtCoverStatusTC.
inline constexpr int kCoverOther = 1;
inline constexpr int kCoverOpen = 3;
inline constexpr int kCoverClosed = 4;
// PrtAlertSeverityLevelTC.
inline constexpr int kSeverityCritical = 3;
inline constexpr int kSeverityWarningBinaryChange = 5;
// PrtAlertTrainingLevelTC.
inline constexpr int kTrainingUnknown = 2;
inline constexpr int kTrainingUntrained = 3;
inline constexpr int kTrainingFieldService = 5;
// PrtAlertGroupTC.
inline constexpr int kGroupHostResourcesDevice = 4;
inline constexpr int kGroupCover = 6;
inline constexpr int kGroupMediaPath = 13;
// PrtAlertCodeTC.
inline constexpr int kCodeOther = 1;
inline constexpr int kCodeCoverOpen = 3;
inline constexpr int kCodeJam = 8;
// prtCoverIndex of the feeder's cover, the device's only one.
inline constexpr int kFeederCoverIndex = 1;
// PrtLocalizedDescriptionTC is at most 255 octets.
inline constexpr std::size_t kMaxDescription = 255;
// Scanner errors of type 2 with texts of their own, each a row: at most
// these many (the module keeps one that the engine reports; clients may add
// more), so that a device has at most 26 rows.
inline constexpr std::size_t kMaxErrorRows = 16;

}  // namespace mib

// The device's status objects.
struct PrinterView {
  int deviceStatus = mib::kDeviceRunning;
  int printerStatus = mib::kPrinterIdle;
  std::array<std::uint8_t, 2> errorState{};  // hrPrinterDetectedErrorState's two octets
  int coverStatus = mib::kCoverClosed;        // prtCoverStatus of the feeder's cover
  bool operator==(const PrinterView&) const = default;
};
PrinterView PrinterViewOf(const ServedState::Document& doc);

// One row of prtAlertTable (its columns 1 to 9).
struct AlertRow {
  int index = 0;
  int severity = mib::kSeverityWarningBinaryChange;
  int training = mib::kTrainingUntrained;
  int group = mib::kGroupMediaPath;
  int groupIndex = -1;
  int location = -1;
  int code = mib::kCodeOther;
  std::string description;  // valid UTF-8, at most mib::kMaxDescription bytes
  std::chrono::system_clock::time_point time;  // when the fault began
  bool critical() const { return severity == mib::kSeverityCritical; }
  bool operator==(const AlertRow&) const = default;
};

class AlertTable {
 public:
  // `deviceIndex`: the device's hrDeviceIndex, the group index of the rows
  // of group hostResourcesMIBDeviceTable.
  explicit AlertTable(int deviceIndex);

  struct Change {
    std::vector<AlertRow> added;  // in index order
    std::vector<int> removed;     // their indexes
  };
  // Brings the rows to the faults of `doc`. A row's time is the start of its
  // condition, or `now` for a jam code that joined a jam already under way.
  Change update(const ServedState::Document& doc, std::chrono::system_clock::time_point now);

  const std::vector<AlertRow>& rows() const { return rows_; }  // in index order
  // prtAlertCriticalEvents and prtAlertAllEvents: the rows entered so far.
  std::uint32_t criticalEvents() const { return criticalEvents_; }
  std::uint32_t allEvents() const { return allEvents_; }

 private:
  const int deviceIndex_;
  std::vector<AlertRow> rows_;
  // Which fault each row of rows_ is: "cover", "jam 300802", "alert", "error TEXT".
  std::vector<std::string> keys_;
  int lastIndex_ = 0;
  std::chrono::system_clock::time_point lastUpdate_{};  // none before the first update
  std::uint32_t criticalEvents_ = 0;
  std::uint32_t allEvents_ = 0;
};

}  // namespace zelvo::lumet::raxas::host::serve
