// SPDX-License-Identifier: Apache-2.0
#pragma once

// The status page's words, and the page itself in plain HTML for a browser
// without JavaScript (GET /status.html).
//
//   ConditionTitle(Condition::FeederJam)      // "Feeder jam"
//   DescribeCode(300802)                      // "jam, bit 2 (300802)"
//   DescribeCode(kAlertCode, CodeAs::Alert)   // "feeder alert (300801)"
//   std::string html = StatusHtml(state.document());
//
// The words of the location codes come from the module's own tables (its
// jam table, cover and unknown-jam codes); the live page's script gets the
// same words from a module generated at build time from this header, so
// both pages say the same.
//
// Thread affinity: none; pure functions.

#include <string>
#include <string_view>

#include "engineclient.h"
#include "served_state.h"

namespace zelvo::lumet::raxas::host::serve {

// The condition in a few words, for a headline.
constexpr std::string_view ConditionTitle(Condition condition) {
  switch (condition) {
    case Condition::Stopping: return "Host stopping";
    case Condition::NotStarted: return "Module not started";
    case Condition::EngineClosed: return "Engine session closed";
    case Condition::ConfigUnreachable: return "System configuration unreachable";
    case Condition::NotFitted: return "Scanner or feeder not fitted";
    case Condition::CoverOpen: return "Cover open";
    case Condition::FeederJam: return "Feeder jam";
    case Condition::FeederAlert: return "Feeder alert";
    case Condition::ScannerError: return "Scanner error reported by the engine";
    case Condition::ScanJob: return "Scan job in progress";
    case Condition::Ready: return "Ready";
  }
  return "Ready";
}

// How 300801 is meant where it is shown: the alert's code and jam bit 0's
// are the same number.
enum class CodeAs { Jam, Alert };

// What CodeWords says of a code that none of the module's tables names.
inline constexpr std::string_view kUnnamedCodeWords = "a code the module's tables do not name";

// What a location code names: "feeder cover", "jam, bit 2", "jam at a
// place the table does not name", "feeder alert" (300801 as the alert), or
// "a code the module's tables do not name".
inline std::string CodeWords(int code, CodeAs as = CodeAs::Jam) {
  if (code == scannererror::kFeederAlertCode && as == CodeAs::Alert) return "feeder alert";
  if (code == scannererror::kCoverCode) return "feeder cover";
  if (code == scannererror::kUnknownJamCode) return "jam at a place the table does not name";
  std::string bits;
  int count = 0;
  for (const scannererror::JamCode& row : scannererror::jamTable) {
    if (row.code != code) continue;
    bits += (count++ == 0 ? "" : " and ") + std::to_string(row.bit);
  }
  if (count != 0) return (count == 1 ? "jam, bit " : "jam, bits ") + bits;
  return std::string(kUnnamedCodeWords);
}

// "jam, bit 2 (300802)".
inline std::string DescribeCode(int code, CodeAs as = CodeAs::Jam) {
  return CodeWords(code, as) + " (" + std::to_string(code) + ")";
}

// What kind of error an error type is: "device error" (1), "scanner error
// reported by the engine" (2), "feeder error" (3, the one that sums up the
// location codes), "error of type N" for any other.
inline std::string ErrorTypeWords(int type) {
  using zelvo::iface::raxai::ErrorType;
  switch (static_cast<ErrorType>(type)) {
    case ErrorType::Device: return "device error";
    case ErrorType::EngineScanner: return "scanner error reported by the engine";
    case ErrorType::FeederLocation: return "feeder error";
    case ErrorType::Unknown: break;
  }
  return "error of type " + std::to_string(type);
}

// The page of GET /status.html: every condition that holds with its start
// and its codes or texts, the errors (counted by type, then listed), the
// location codes, the module's fatal reports, and a link that renews it
// (it does not renew itself: a page that reloads on its own is one that a
// screen reader's user cannot read to the end). Every outside text is
// escaped.
std::string StatusHtml(const ServedState::Document& document);

}  // namespace zelvo::lumet::raxas::host::serve
