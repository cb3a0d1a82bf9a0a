// SPDX-License-Identifier: Apache-2.0
#include "status_cache.h"

#include <utility>

namespace zelvo::lumet::raxas::host::serve {

StatusCache::StatusCache(const ServedState& state, const Jobs& jobs) : state_(state), jobs_(jobs) {}

std::shared_ptr<const std::string> StatusCache::get(Jobs::Clock::time_point now) {
  const std::uint64_t stateVersion = state_.version();
  const std::uint64_t jobsVersion = jobs_.version();
  {
    tools::MutexLock lock(mutex_);
    if (kept_.xml && kept_.stateVersion == stateVersion && kept_.jobsVersion == jobsVersion &&
        now < kept_.sameUntil) {
      return kept_.xml;
    }
  }
  // Made outside the lock from what the document and the listing say of
  // their own versions: a change since the versions above were read is
  // shown now and kept under the versions it belongs to.
  const ServedState::Document document = state_.document();
  Jobs::Listing listing = jobs_.listing(now);
  auto xml = std::make_shared<const std::string>(StatusXml(document, listing.jobs));
  tools::MutexLock lock(mutex_);
  ++made_;
  // A hit needs both versions equal to those the bytes were made from, so
  // whichever maker stores last, the bytes kept are right for their key.
  kept_ = {document.version, listing.version, listing.sameUntil, xml};
  return xml;
}

std::uint64_t StatusCache::made() const {
  tools::MutexLock lock(mutex_);
  return made_;
}

}  // namespace zelvo::lumet::raxas::host::serve
