// SPDX-License-Identifier: Apache-2.0
#pragma once

// A hook of the engine stand-in for its own tests: lets a test see that a
// close() waits for a callback of its session that still runs elsewhere.
//
// Thread affinity: may be set from any thread; the observer is called on the
// closing thread, off the engine's lock, right before close() (or
// endSessions()) starts waiting. An empty function removes it.

#include <functional>

namespace zelvo::iface::pelori::sim {

void setCloseWaitObserver(std::function<void()> observer);

}  // namespace zelvo::iface::pelori::sim
