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
#include <functional>
#include <string>

#include "zelvo/iface/ao/active_object.h"

namespace zelvo::iface::ao {

// Returns once `object` has run every callable posted before the call.
void drain(IActiveObject& object);

// Drains every live active object of that name until all of them are idle:
// work that one posts to another while it is drained is waited for too.
void drainNamed(const std::string& name);

// Calls `observer` on the worker of each active object named `name` every
// time that worker has run everything posted to it so far, before
// drainNamed() learns that it has (so a drainNamed() that returns has seen
// the observer's call for the work it waited for; drain(), whose sentinel
// is a callable, may return before it). One observer at a time: a
// later call replaces it, an empty one removes it. Setting waits for a call
// under way, so that after it the old observer is never called; never set
// it from within the observer. An exception from the observer is reported
// as fatal, as one from a posted callable is.
void setIdleObserver(const std::string& name, std::function<void()> observer);

// Within the idle observer: whether its active object has been posted
// something that it has not run yet (the observer is told again once that
// has run). False anywhere else.
bool postedSinceIdle();

// Within the idle observer: how many callables its active object had run,
// the last of them at this position (lastPostIndex()). 0 anywhere else.
std::uint64_t ranWhenIdle();

// The position, counted from 1 in the queue of the active object posted to,
// of the last callable that the calling thread posted; 0 before its first
// post. Callables run in the order of these positions.
std::uint64_t lastPostIndex();

// The number of active objects whose worker thread is still running.
std::size_t runningWorkers();

}  // namespace zelvo::iface::ao
