// SPDX-License-Identifier: Apache-2.0
#pragma once

// The engine interface: a session opened under a module name, subscriptions
// to engine records by event id, the session's callbacks and the engine
// start-up callbacks.
//
//   auto session = IPelor::Connect()->openSession(sessionClient, "NAME");
//   session->subscribe(eventClient, 864);
//   auto registration = session->registerEngineStartupClient(startupClient, "NAME");
//   ...
//   session->close();
//
// Thread affinity: the operations may be called from any thread. The engine
// calls back IEventClient::onEvent and the callbacks of ISessionClient and
// IEngineStartupEventClient on a thread of its own. A callback that waits for
// the thread that closes its session never returns: close() waits for it.
//
// Lifetime: a session holds its subscriptions until close(); a start-up
// client is called while its registration is held and its session is open.
// IPelor::Connect() and openSession() may give an empty pointer (an engine
// interface that is not there, a session refused).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelvo/iface/reference.h"

namespace zelvo::iface::pelori {

// Where an engine error comes from.
enum class ErrorOrigin : int {
  Scanner = 0,
  Printer = 1,
  Finisher = 2,
  Controller = 3,
};

// "Scanner", "Printer", ...; "ErrorOrigin(N)" for other values.
std::string ToString(const ErrorOrigin& origin);

// The values of the first two session callbacks.
enum class SessionStatus : std::uint32_t {};
enum class SessionMode : std::uint32_t {};

class IEventMessage {
 public:
  virtual ~IEventMessage();
  virtual int getEventId() = 0;
  // Fills `words` with the record, from its first word on (the last word
  // zero-padded), and `size` with the record's size in bytes.
  virtual void getPayload(std::vector<std::uint32_t>& words, int& size) = 0;
};

class IEventClient : public IReference {
 public:
  virtual void onEvent(std::shared_ptr<IEventMessage> message) = 0;
};

class ISessionClient : public IReference {
 public:
  virtual void onSessionEvent1(SessionStatus value) = 0;
  virtual void onSessionEvent2(SessionMode value) = 0;
  virtual void onSessionEvent3() = 0;
};

class IEngineStartupEventClient : public IReference {
 public:
  virtual void onStartupEvent1(bool value) = 0;
  virtual void onStartupEvent2(bool value) = 0;
  virtual void onStartupEvent3(bool value) = 0;
  virtual void onStartupEvent4(bool value) = 0;
  virtual void onStartupEvent5(bool value) = 0;
  virtual void onErrorOccurred(ErrorOrigin origin, const std::string& message) = 0;
  virtual void onStartupEvent7() = 0;
  virtual void onStartupEvent8(bool value) = 0;
};

// Keeps a start-up client registered while it is held.
class IStartupRegistration {
 public:
  virtual ~IStartupRegistration();
};

class ISession {
 public:
  virtual ~ISession();
  virtual void subscribe(std::shared_ptr<IEventClient> client, int eventId) = 0;
  // Ends the session's subscriptions and callbacks. Returns once none of its
  // callbacks runs on another thread; none starts afterwards. Called from
  // inside one of the session's own callbacks, it does not wait for that one.
  virtual void close() = 0;
  virtual std::shared_ptr<IStartupRegistration> registerEngineStartupClient(
      std::shared_ptr<IEngineStartupEventClient> client, const std::string& name) = 0;
};

class IPelor {
 public:
  virtual ~IPelor();
  static std::shared_ptr<IPelor> Connect();
  virtual std::shared_ptr<ISession> openSession(std::shared_ptr<ISessionClient> client,
                                                const std::string& name) = 0;
};

}  // namespace zelvo::iface::pelori
