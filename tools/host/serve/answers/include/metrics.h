// SPDX-License-Identifier: Apache-2.0
#pragma once

// GET /metrics: the served state in Prometheus's text exposition format
// (version 0.0.4), with the counts of the HTTP requests the server answered.
//
//   RequestCounts requests;
//   requests.count(RequestPathOf(request.target()), 200);   // as each answer is written
//   std::string text = MetricsText(state.document(), requests.snapshot(), "1.1.0");
//
// Every metric is made from the one served state (served_state.h) and the
// server's own request counts; nothing is looked up elsewhere. Every label
// takes its values from a bounded set: the conditions, the known location
// codes and "other", the error types 1 to 3 and "other", the scan jobs'
// outcomes, the AgentX link's states, the paths of RequestPath and the
// statuses 100 to 599. No text of the module, the engine or a client goes
// into a label.
//
// Thread affinity: RequestCounts may be used from any thread (atomic
// counters, no lock); the functions touch only their arguments.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "served_state.h"

namespace zelvo::lumet::raxas::host::serve {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The paths the request counts are kept by: each of the server's routes,
// the status page's files together, and everything else as "other".
enum class RequestPath {
  Page,
  State,
  Events,
  Commands,
  Metrics,
  Capabilities,
  Status,
  ScanJobs,
  Job,
  NextDocument,
  ScanImageInfo,
  Icon,
  Other,
};
inline constexpr std::size_t kRequestPathCount = 13;
// The path of a request's target (a query left out).
RequestPath RequestPathOf(std::string_view target);
// "/api/state", "/eSCL/ScanJobs/ID/NextDocument", "page", "other", ...
std::string_view RequestPathLabel(RequestPath path);

// The answers given, by path and status.
class RequestCounts {
 public:
  // A status outside 100 to 599 is counted as 599.
  void count(RequestPath path, unsigned status);

  struct Count {
    RequestPath path = RequestPath::Other;
    unsigned status = 0;
    std::uint64_t answers = 0;
    bool operator==(const Count&) const = default;
  };
  // Every path and status counted at least once, in path order, then by status.
  std::vector<Count> snapshot() const;

 private:
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kStatuses = 500;
  std::array<std::array<std::atomic<std::uint64_t>, kStatuses>, kRequestPathCount> counts_{};
};

// "ready", "jam", "cover_open", ... : the condition label of the metrics.
std::string_view ConditionLabel(Condition condition);

// The location codes that have a label of their own in
// raxas_feeder_location_active, in order; any other is "other".
const std::vector<int>& KnownLocationCodes();

// The text of GET /metrics.
std::string MetricsText(const ServedState::Document& doc,
                        const std::vector<RequestCounts::Count>& requests,
                        std::string_view version);

}  // namespace zelvo::lumet::raxas::host::serve
