// SPDX-License-Identifier: Apache-2.0
#pragma once

// Control side of the engine stand-in, for hosts and tests: delivers engine
// messages and callbacks to the open sessions, and shows which sessions,
// subscriptions and registrations exist.
//
// Every delivery runs on the engine's one thread (never the caller's, never an
// active object's; see setDeliveryThread) and the call returns once every
// callback it made has returned; what a callback raises is raised by the
// call. Each returns how many callbacks it made: a session closed meanwhile
// gets none. A delivery made from inside a callback runs at once, on that
// thread.
//
// After ISession::close() (or endSessions()) returns, no callback of that
// session is running or starts; a close() made from inside one of the
// session's own callbacks waits for the others only.
//
// Thread affinity: every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/iface/pelori/pelori.h"

namespace zelvo::iface::pelori::sim {

// Where deliveries run: on the engine's thread (the default), or on the
// calling thread, for tests that need to know which thread made a callback.
enum class DeliveryThread { Own, Calling };
void setDeliveryThread(DeliveryThread where);

// A record message of exactly `payload` (any size) to every subscription of
// `eventId` in the open sessions.
std::size_t deliverRecord(int eventId, const std::vector<std::uint8_t>& payload);

// To the registered start-up clients of the open sessions.
std::size_t errorOccurred(ErrorOrigin origin, const std::string& message);
// Start-up callback `number` (1 to 5 or 8) with a value.
std::size_t startupEvent(int number, bool value);
std::size_t startupEvent7();

// To the session clients of the open sessions.
std::size_t sessionEvent1(SessionStatus value);
std::size_t sessionEvent2(SessionMode value);
std::size_t sessionEvent3();

// The engine ends every open session from its side, as if each had been
// closed: no further record or callback reaches their clients. Returns how
// many sessions it ended.
std::size_t endSessions();
// When false, IPelor::Connect() returns an empty pointer; when
// `sessionsRefused` is true, openSession() returns an empty pointer. For
// tests of a platform that misbehaves; both default to the working engine.
void setConnectable(bool connectable);
void setSessionsRefused(bool refused);

struct SessionInfo {
  std::string name;
  std::vector<int> subscriptions;          // event ids, in order of subscription
  std::vector<std::string> registrations;  // names of the held start-up registrations
};

// One callback that a delivery is about to make, for hosts that follow what
// reached a session: a record (its event id and payload, exactly as
// delivered) to one of the session's subscriptions, or a callback to the
// session's client or to one of its start-up clients.
struct Delivery {
  enum class Kind { Record, ErrorOccurred, StartupEvent, SessionEvent1, SessionEvent2, SessionEvent3 };
  Kind kind = Kind::Record;
  std::string session;  // the name the session was opened under
  int eventId = 0;                    // Record
  std::vector<std::uint8_t> payload;  // Record
  // False as the callback is about to be made, true once it has returned
  // (whatever the client did with it, such as posting it to its active
  // object, it has done).
  bool returned = false;
};
// Called on the delivering thread twice for each callback of a delivery,
// right before it and right after it returned, off the engine's lock; an
// empty function removes the observer. It must not deliver.
void setDeliveryObserver(std::function<void(const Delivery&)> observer);

// Called inside every close() with the session as it is at that moment, before
// the session lets go of anything; an empty function removes the observer.
void setCloseObserver(std::function<void(const SessionInfo&)> observer);

// The open sessions, in order of opening.
std::vector<SessionInfo> openSessions();
// Whether a session of that name is open: what openSessions() tells, without
// copying the sessions.
bool sessionOpen(std::string_view name);
// Sessions opened and closed so far.
std::size_t sessionsOpened();
std::size_t sessionsClosed();

}  // namespace zelvo::iface::pelori::sim
