// SPDX-License-Identifier: Apache-2.0
#pragma once

// The eSCL side of raxas-host serve: the documents of a feeder-only (ADF
// simplex) network scanner, the scan settings a client sends, and the
// table of scan jobs.
//
//   std::string caps = CapabilitiesXml(info);
//   std::string status = StatusXml(state.document(), jobs.list());
//   ScanSettingsResult s = ParseScanSettings(body);   // POST /eSCL/ScanJobs
//   std::string id = jobs.create(*s.settings, state.faultCount(), now);
//
// The namespace prefixes scan: and pwg: are written literally: clients match
// element names as text.
//
// Thread affinity: the functions are pure; Jobs may be used from any thread
// (one lock).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image.h"
#include "served_state.h"

namespace zelvo::lumet::raxas::host::serve {

// What the capabilities advertise: a letter-sized feeder, in 1/300 inch.
inline constexpr int kMinWidth = 600;
inline constexpr int kMaxWidth = 2550;
inline constexpr int kMinHeight = 600;
inline constexpr int kMaxHeight = 3300;
inline constexpr int kResolution = 100;

struct ScannerInfo {
  std::string uuid;      // the scanner's UUID, 8-4-4-4-12 hex digits
  std::string adminUri;  // the status page, http://HOST:PORT/
};

std::string CapabilitiesXml(const ScannerInfo& info);

// The state of a scan job as eSCL names it.
enum class JobState { Processing, Completed, Aborted, Canceled };
std::string_view JobStateName(JobState state);

struct JobInfo {
  std::string id;
  std::string uuid;
  JobState state = JobState::Processing;
  int pagesDelivered = 0;
  int pagesLeft = 0;
};

// ScannerStatus: pwg:State, scan:AdfState (a child of scan:ScannerStatus),
// the engine's error messages when it reports scanner errors, and the jobs.
std::string StatusXml(const ServedState::Document& state, const std::vector<JobInfo>& jobs);

// What a client asks for in POST /eSCL/ScanJobs; the page in pixels.
struct ScanSettingsResult {
  std::optional<PageSpec> settings;
  std::string error;  // why the settings were refused, when they were
};
ScanSettingsResult ParseScanSettings(std::string_view xml);

// The jobs of this server: created when a client starts one, each gives
// `pages` pages, interrupted by a fault that comes while it runs, cancelled
// by DELETE, and removed when nobody asked for it for `expiry`.
class Jobs {
 public:
  using Clock = std::chrono::steady_clock;
  Jobs(int pages, std::chrono::milliseconds expiry);

  // A new job; `faults` is ServedState::faultCount() at its start.
  JobInfo create(const PageSpec& settings, std::uint64_t faults, Clock::time_point now);

  enum class Answer { Page, NoMorePages, Interrupted, Unknown };
  struct Next {
    Answer answer = Answer::Unknown;
    PageSpec settings;
    int page = 0;  // the number of the page given, from 1
  };
  // The next page of job `id`, or why there is none. A job whose fault
  // count is not `faults` was interrupted: it is aborted.
  Next next(std::string_view id, std::uint64_t faults, Clock::time_point now);
  // Whether job `id` exists and may give a page (without taking one).
  bool pending(std::string_view id, std::uint64_t faults) const;
  // Cancels and removes job `id`; false when there is none.
  bool remove(std::string_view id);
  // Removes the jobs nobody asked for since `now - expiry`; their ids.
  std::vector<std::string> expire(Clock::time_point now);

  std::vector<JobInfo> list() const;
  std::size_t processing() const;

 private:
  struct Job {
    JobInfo info;
    PageSpec settings;
    std::uint64_t faults = 0;
    Clock::time_point touched;
  };

  const int pages_;
  const std::chrono::milliseconds expiry_;
  mutable std::mutex mutex_;
  std::map<std::string, Job, std::less<>> jobs_;
  std::uint64_t nextId_ = 1;
};

}  // namespace zelvo::lumet::raxas::host::serve
