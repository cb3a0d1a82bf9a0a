// SPDX-License-Identifier: Apache-2.0
#pragma once

// The eSCL side of raxas-host serve: the documents of a network MFP scanner
// with a flatbed (platen) and a simplex document feeder, the scan settings a
// client sends, and the table of scan jobs.
//
//   std::string caps = CapabilitiesXml(info);
//   std::string status = StatusXml(state.document(), jobs.list(now));
//   ScanSettingsResult s = ParseScanSettings(body);   // POST /eSCL/ScanJobs
//   std::optional<JobInfo> job = jobs.create(*s.settings, FaultCountsOf(state), now);
//   if (!job) ...;                                  // another job runs: 503
//
// The documents are written with the prefixes scan: and pwg: (clients that
// match element names as text find them); the scan settings are read by
// namespace, whatever prefixes the client chose.
//
// Thread affinity: the functions are pure; Jobs may be used from any thread
// (one lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image.h"
#include "served_state.h"
#include "thread_annotations.h"

namespace zelvo::lumet::raxas::host::serve {

inline constexpr std::string_view kEsclNamespace = "http://schemas.hp.com/imaging/escl/2011/05/03";
inline constexpr std::string_view kPwgNamespace = "http://www.pwg.org/schemas/2010/12/sm";

// What the capabilities advertise, in 1/300 inch: the platen takes A4 and
// letter (8.5 x 11.69 in at most), the feeder letter, A4 and legal
// (8.5 x 14 in at most); both from 1 x 1 in.
inline constexpr int kMinWidth = 300;
inline constexpr int kMinHeight = 300;
inline constexpr int kMaxWidth = 2550;
inline constexpr int kPlatenMaxHeight = 3508;
inline constexpr int kAdfMaxHeight = 4200;
// The resolutions, the same across and along the page.
inline constexpr int kResolutions[] = {75, 150, 200, 300, 600};
inline constexpr int kMaxResolution = 600;
// The scan settings of POST /eSCL/ScanJobs: a few kilobytes and a few
// levels deep in every real client.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
inline constexpr int kMaxSettingsDepth = 32;
inline constexpr int kMaxSettingsElements = 1000;

struct ScannerInfo {
  std::string uuid;          // the scanner's UUID, 8-4-4-4-12 hex digits
  std::string serial;        // its serial number
  std::string makeAndModel;  // pwg:MakeAndModel, the name clients show
  std::string adminUri;      // the status page, http://HOST:PORT/
};

// The identity of a scanner named `name`: the same name gives the same UUID
// and serial number, on every start.
std::string UuidFromName(std::string_view name);
std::string SerialFromName(std::string_view name);
// Whether `uuid` is 8-4-4-4-12 hex digits.
bool IsUuid(std::string_view uuid);

std::string CapabilitiesXml(const ScannerInfo& info);

// The state of a scan job as eSCL names it.
enum class JobState { Processing, Completed, Aborted, Canceled };
std::string_view JobStateName(JobState state);

struct JobInfo {
  std::string id;    // the job's part of its URL: 32 random hex digits
  std::string uuid;  // random, 8-4-4-4-12
  JobState state = JobState::Processing;
  std::string reason;  // pwg:JobStateReason: JobScanning, JobCompletedSuccessfully, ...
  int pagesDelivered = 0;
  int pagesLeft = 0;
  long long age = 0;  // seconds since the job was created
};

// ScannerStatus: pwg:State, scan:AdfState (a child of scan:ScannerStatus),
// the engine's error messages when it reports scanner errors, and the jobs,
// newest first.
std::string StatusXml(const ServedState::Document& state, const std::vector<JobInfo>& jobs);

// ScanImageInfo of a job: the pixel size of its pages.
std::string ScanImageInfoXml(const JobInfo& job, const PageSpec& page);

// What a client asks for in POST /eSCL/ScanJobs; the page in pixels.
struct ScanSettingsResult {
  // Why settings were refused, of which the Api makes the answer's status
  // (in one place: 400, 409).
  enum class Refusal {
    None,
    Malformed,    // no well-formed scan:ScanSettings document within the limits
    Unsupported,  // a document that asks for what the scanner cannot do
  };
  std::optional<PageSpec> settings;
  Refusal refusal = Refusal::None;
  std::string error;  // why the settings were refused, when they were
};
ScanSettingsResult ParseScanSettings(std::string_view xml);

// ServedState::faultCount() and platenFaultCount(): a job that began at
// one count of its input source and sees another was interrupted.
struct FaultCounts {
  std::uint64_t feeder = 0;
  std::uint64_t platen = 0;
  std::uint64_t of(InputSource source) const {
    return source == InputSource::Feeder ? feeder : platen;
  }
};
FaultCounts FaultCountsOf(const ServedState& state);

// The jobs of this server. One runs at a time, as on a scanner with one
// scan head: it is created when a client starts it, gives `pages` pages
// from the feeder (one from the platen), and is done (Completed) with its
// last page; a fault that comes while it runs aborts it, DELETE cancels it,
// and it is aborted when nobody asked for it for `expiry`. Finished jobs
// stay in the list for `expiry` more, at most kMaxFinishedJobs of them.
class Jobs {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxFinishedJobs = 16;
  Jobs(int pages, std::chrono::milliseconds expiry);

  // A new job; `faults` are the counts at its start. None while another
  // job runs.
  std::optional<JobInfo> create(const PageSpec& settings, FaultCounts faults,
                                Clock::time_point now);

  enum class Answer { Page, NoMorePages, Interrupted, Unknown };
  struct Next {
    Answer answer = Answer::Unknown;
    PageSpec settings;
    int page = 0;  // the number of the page given, from 1
    std::optional<JobState> ended;  // the job ended with this answer, so
  };
  // The next page of job `id`, or why there is none. A job whose fault
  // count is not the one of `faults` was interrupted: it is aborted. A
  // feeder job whose feeder is empty (`paperLoaded` false) has no more pages.
  Next next(std::string_view id, FaultCounts faults, bool paperLoaded, Clock::time_point now);
  // Whether job `id` exists and may give a page (without taking one).
  bool pending(std::string_view id, FaultCounts faults) const;
  // The job's information and settings, while it may be asked for.
  std::optional<std::pair<JobInfo, PageSpec>> find(std::string_view id, Clock::time_point now) const;
  // Cancels job `id` (when it runs) and forgets its URL; false when there
  // is none.
  bool remove(std::string_view id, Clock::time_point now);
  // Aborts the running job when nobody asked for it since `now - expiry`,
  // drops finished jobs older than that; the ids of the aborted jobs.
  std::vector<std::string> expire(Clock::time_point now);

  // Every job kept, newest first.
  std::vector<JobInfo> list(Clock::time_point now) const;
  // The same, with what tells that a later list is the same: the version
  // (grows with every change of the jobs) and the moment the next age in
  // seconds grows (the maximum when no job is kept).
  struct Listing {
    std::vector<JobInfo> jobs;
    std::uint64_t version = 0;
    Clock::time_point sameUntil = Clock::time_point::max();
  };
  Listing listing(Clock::time_point now) const;
  std::uint64_t version() const;
  std::size_t processing() const;
  // How the jobs that finished so far ended, each counted once.
  JobOutcomes outcomes() const;
  // The two above and the version they belong to, read at once: of two
  // tallies, the one with the higher version is the later.
  struct Tally {
    std::uint64_t version = 0;
    std::size_t processing = 0;
    JobOutcomes ended;
  };
  Tally tally() const;

 private:
  struct Job {
    JobInfo info;
    PageSpec settings;
    std::uint64_t faults = 0;  // the count of its source at its start
    Clock::time_point created;
    Clock::time_point touched;  // last asked for, or finished
    bool addressable = true;    // its URL answers
    bool interrupted = false;   // aborted by a fault: its pages fail (409)
  };
  // Ends a job that is processing, and counts how (`expired`: nobody asked
  // for it in time).
  void finish(Job& job, JobState state, std::string_view reason, Clock::time_point now,
              bool expired = false) REQUIRES(mutex_);
  Next nextLocked(std::string_view id, FaultCounts faults, bool paperLoaded, Clock::time_point now)
      REQUIRES(mutex_);
  Job* findJob(std::string_view id) REQUIRES(mutex_);
  const Job* findJob(std::string_view id) const REQUIRES(mutex_);
  void trim() REQUIRES(mutex_);  // drops the oldest finished jobs past kMaxFinishedJobs

  const int pages_;
  const std::chrono::milliseconds expiry_;
  mutable tools::Mutex mutex_;
  std::vector<Job> jobs_ GUARDED_BY(mutex_);  // newest first
  JobOutcomes ended_ GUARDED_BY(mutex_);
  // Counts the changes of jobs_ (under mutex_; read without it by version()).
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace zelvo::lumet::raxas::host::serve
