// SPDX-License-Identifier: Apache-2.0
#pragma once

// eSCL's ScannerStatus as bytes, made once for each version of what it
// shows: the served state's version, the jobs' version and, while jobs are
// kept, their ages in whole seconds. Every request in between is answered
// with the same bytes, so that polling clients cost a copy, not a document.
//
//   StatusCache cache(state, jobs);
//   std::shared_ptr<const std::string> xml = cache.get(Jobs::Clock::now());
//
// The bytes are exactly StatusXml(state.document(), jobs.list(now)) of a
// moment within the call: the versions are read first, so a change that
// comes while the document is made only makes the next call make it again.
//
// Thread affinity: get() may be called from any thread; one lock guards the
// kept document (the state and the jobs have their own). Lock order: the
// cache's lock is never held while the state's or the jobs' is taken.

#include <cstdint>
#include <memory>
#include <string>

#include "escl.h"
#include "served_state.h"
#include "thread_annotations.h"

namespace zelvo::lumet::raxas::host::serve {

class StatusCache {
 public:
  StatusCache(const ServedState& state, const Jobs& jobs);

  // The ScannerStatus document as of `now`.
  std::shared_ptr<const std::string> get(Jobs::Clock::time_point now) EXCLUDES(mutex_);

  // How often a document was made (for the tests and benchmarks).
  std::uint64_t made() const;

 private:
  struct Kept {
    std::uint64_t stateVersion = 0;
    std::uint64_t jobsVersion = 0;
    Jobs::Clock::time_point sameUntil;
    std::shared_ptr<const std::string> xml;
  };

  const ServedState& state_;
  const Jobs& jobs_;
  mutable tools::Mutex mutex_;
  Kept kept_ GUARDED_BY(mutex_);
  std::uint64_t made_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zelvo::lumet::raxas::host::serve
