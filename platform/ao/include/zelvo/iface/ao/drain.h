// SPDX-License-Identifier: Apache-2.0
#pragma once

// Synchronisation for tests and hosts: waiting until active objects have run
// everything posted to them.
//
// Thread affinity: call from any thread but a worker of the active objects
// waited for; on such a worker the calls return at once (waiting there could
// never end).

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelvo/iface/ao/active_object.h"

namespace zelvo::iface::ao {

// Returns once `object` has run every callable posted before the call.
void drain(IActiveObject& object);

// Drains every live active object of that name until all of them are idle:
// work that one posts to another while it is drained is waited for too.
void drainNamed(const std::string& name);

// The position, counted from 1 in the queue of the active object posted to,
// of the last callable that the calling thread posted; 0 before its first
// post. Callables run in the order of these positions.
std::uint64_t lastPostIndex();

// The number of active objects whose worker thread is still running.
std::size_t runningWorkers();

}  // namespace zelvo::iface::ao
