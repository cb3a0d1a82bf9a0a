// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zelvo/iface/pelori/pelori.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/pelori/simulator_testing.h"
#include "zelvo/iface/reference.h"
#include "zelvo/iface/serial/serial_thread.h"

namespace zelvo::iface {

IReference::~IReference() = default;

namespace pelori {

IEventMessage::~IEventMessage() = default;
IStartupRegistration::~IStartupRegistration() = default;
ISession::~ISession() = default;
IPelor::~IPelor() = default;

std::string ToString(const ErrorOrigin& origin) {
  switch (origin) {
    case ErrorOrigin::Scanner: return "Scanner";
    case ErrorOrigin::Printer: return "Printer";
    case ErrorOrigin::Finisher: return "Finisher";
    case ErrorOrigin::Controller: return "Controller";
  }
  return "ErrorOrigin(" + std::to_string(static_cast<int>(origin)) + ")";
}

namespace {

class RecordMessage final : public IEventMessage {
 public:
  RecordMessage(int eventId, std::vector<std::uint8_t> bytes)
      : eventId_(eventId), bytes_(std::move(bytes)) {}

  int getEventId() override { return eventId_; }

  void getPayload(std::vector<std::uint32_t>& words, int& size) override {
    words.assign((bytes_.size() + 3) / 4, 0);
    if (!bytes_.empty()) std::memcpy(words.data(), bytes_.data(), bytes_.size());
    size = static_cast<int>(bytes_.size());
  }

 private:
  int eventId_;
  std::vector<std::uint8_t> bytes_;
};

class Registration final : public IStartupRegistration {
 public:
  Registration(std::shared_ptr<IEngineStartupEventClient> client, std::string name)
      : client(std::move(client)), name(std::move(name)) {}
  const std::shared_ptr<IEngineStartupEventClient> client;
  const std::string name;
};

class Session;

// The engine's books, guarded by one lock. Callbacks are made off the lock;
// `idle` is signalled whenever a callback of some session has returned.
struct Engine {
  std::mutex mutex;
  std::condition_variable idle;
  std::vector<std::weak_ptr<Session>> sessions;
  std::size_t opened = 0;
  std::size_t closed = 0;
  std::function<void(const sim::SessionInfo&)> closeObserver;
  std::function<void()> closeWaitObserver;
  std::function<void(const sim::Delivery&)> deliveryObserver;
};

Engine& engine() {
  static Engine* instance = new Engine;  // callbacks may outlive static destruction
  return *instance;
}

// The callbacks running on this thread, innermost first, each a frame on the
// delivering stack: a session closed from inside its own callback does not
// wait for that one. Trivially destructible, so that no thread registers a
// destructor for it (which takes the dynamic loader's lock: a close() made
// on another thread while a library unloads would wait for that for ever).
struct CallbackFrame {
  const Session* session;
  const CallbackFrame* outer;
};
thread_local const CallbackFrame* callbacksHere = nullptr;

std::size_t callbacksHereOf(const Session* session) {
  std::size_t count = 0;
  for (const CallbackFrame* frame = callbacksHere; frame != nullptr; frame = frame->outer) {
    if (frame->session == session) ++count;
  }
  return count;
}

std::atomic<bool> connectable{true};
std::atomic<bool> sessionsRefused{false};

class Session final : public ISession {
 public:
  Session(std::shared_ptr<ISessionClient> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}

  void subscribe(std::shared_ptr<IEventClient> client, int eventId) override {
    std::lock_guard lock(engine().mutex);
    if (open_) subscriptions_.emplace_back(eventId, std::move(client));
  }

  void close() override {
    std::function<void(const sim::SessionInfo&)> observer;
    sim::SessionInfo before;
    {
      std::lock_guard lock(engine().mutex);
      observer = engine().closeObserver;
      before = info();
    }
    if (observer) observer(before);
    std::unique_lock lock(engine().mutex);
    end(lock);
  }

  // Ends the session (once) and waits until none of its callbacks runs on
  // another thread; then lets go of its callback objects, off the lock.
  // True when this call ended it (it was open).
  bool end(std::unique_lock<std::mutex>& lock) {
    std::vector<std::pair<int, std::shared_ptr<IEventClient>>> subscriptions;
    std::vector<std::weak_ptr<Registration>> registrations;
    std::shared_ptr<ISessionClient> client;
    const bool ending = open_;
    if (open_) {
      open_ = false;
      ++engine().closed;
      subscriptions = std::move(subscriptions_);
      registrations = std::move(registrations_);
      client = std::move(client_);
    }
    const std::size_t here = callbacksHereOf(this);
    if (running_ > here) {
      if (auto waitObserver = engine().closeWaitObserver) {
        lock.unlock();
        waitObserver();
        lock.lock();
      }
      engine().idle.wait(lock, [&] { return running_ == here; });
    }
    lock.unlock();
    // The callback objects are released here, off the engine's lock.
    return ending;
  }

  std::shared_ptr<IStartupRegistration> registerEngineStartupClient(
      std::shared_ptr<IEngineStartupEventClient> client, const std::string& name) override {
    auto registration = std::make_shared<Registration>(std::move(client), name);
    std::lock_guard lock(engine().mutex);
    if (open_) registrations_.push_back(registration);
    return registration;
  }

  // The following are called with the engine's lock held.
  bool isOpen() const { return open_; }
  const std::string& name() const { return name_; }
  std::shared_ptr<ISessionClient> client() const { return client_; }

  void eventClients(int eventId, std::vector<std::shared_ptr<IEventClient>>& out) const {
    for (const auto& [id, client] : subscriptions_) {
      if (id == eventId) out.push_back(client);
    }
  }

  void startupClients(std::vector<std::shared_ptr<IEngineStartupEventClient>>& out) const {
    for (const auto& weak : registrations_) {
      if (auto registration = weak.lock()) out.push_back(registration->client);
    }
  }

  sim::SessionInfo info() const {
    sim::SessionInfo result{name_, {}, {}};
    for (const auto& entry : subscriptions_) result.subscriptions.push_back(entry.first);
    for (const auto& weak : registrations_) {
      if (auto registration = weak.lock()) result.registrations.push_back(registration->name);
    }
    return result;
  }

  // Counts a callback in, if the session is still open; called with the lock held.
  bool enter() {
    if (!open_) return false;
    ++running_;
    return true;
  }
  void leave() { --running_; }

 private:
  std::shared_ptr<ISessionClient> client_;
  const std::string name_;
  bool open_ = true;
  std::size_t running_ = 0;  // callbacks of this session running now, on any thread
  std::vector<std::pair<int, std::shared_ptr<IEventClient>>> subscriptions_;
  std::vector<std::weak_ptr<Registration>> registrations_;
};

class Pelor final : public IPelor {
 public:
  std::shared_ptr<ISession> openSession(std::shared_ptr<ISessionClient> client,
                                        const std::string& name) override {
    if (sessionsRefused.load()) return nullptr;
    auto session = std::make_shared<Session>(std::move(client), name);
    Engine& e = engine();
    std::lock_guard lock(e.mutex);
    std::erase_if(e.sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    e.sessions.push_back(session);
    ++e.opened;
    return session;
  }
};

// Strong references to the open sessions; taken under the engine's lock.
std::vector<std::shared_ptr<Session>> openSessionsLocked() {
  std::vector<std::shared_ptr<Session>> result;
  for (const auto& weak : engine().sessions) {
    if (auto session = weak.lock(); session && session->isOpen()) result.push_back(session);
  }
  return result;
}

// Runs the deliveries on the engine's thread (or the caller's, see
// setDeliveryThread) and passes on what they raised.
constinit serial::SerialThread::CallRouter engineThread;

template <class Client>
struct Target {
  std::shared_ptr<Session> session;
  std::shared_ptr<Client> client;
};

template <class Client, class Collect>
std::vector<Target<Client>> collect(Collect&& collectFrom) {
  std::vector<Target<Client>> targets;
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(engine().mutex);
    sessions = openSessionsLocked();
    for (const auto& session : sessions) {
      clients.clear();
      collectFrom(*session, clients);
      for (auto& client : clients) targets.push_back({session, std::move(client)});
    }
  }
  return targets;
}

std::vector<Target<IEngineStartupEventClient>> startupTargets() {
  return collect<IEngineStartupEventClient>(
      [](const Session& s, auto& out) { s.startupClients(out); });
}

std::vector<Target<ISessionClient>> sessionTargets() {
  return collect<ISessionClient>([](const Session& s, auto& out) {
    if (auto client = s.client()) out.push_back(std::move(client));
  });
}

// Makes each callback whose session is still open when its turn comes,
// counted in and out of the session, so that close() can wait for it; the
// delivery observer is told of each, as `what` with the session's name.
template <class Client>
std::size_t deliverTo(const std::vector<Target<Client>>& targets, sim::Delivery what,
                      const std::function<void(Client&)>& call) {
  std::size_t made = 0;
  engineThread.run([&] {
    Engine& e = engine();
    for (const auto& target : targets) {
      std::function<void(const sim::Delivery&)> observer;
      {
        std::lock_guard lock(e.mutex);
        if (!target.session->enter()) continue;
        observer = e.deliveryObserver;
        if (observer) what.session = target.session->name();
      }
      const CallbackFrame frame{target.session.get(), callbacksHere};
      callbacksHere = &frame;
      struct Leave {
        Session& session;
        const CallbackFrame& frame;
        ~Leave() {
          callbacksHere = frame.outer;
          {
            std::lock_guard lock(engine().mutex);
            session.leave();
          }
          engine().idle.notify_all();
        }
      } leave{*target.session, frame};
      ++made;
      // The observer hears of the callback's end even when it throws.
      const auto returned = [&] {
        if (!observer) return;
        what.returned = true;
        observer(what);
        what.returned = false;
      };
      if (observer) observer(what);
      try {
        call(*target.client);
      } catch (...) {
        returned();
        throw;
      }
      returned();
    }
  });
  return made;
}

}  // namespace

std::shared_ptr<IPelor> IPelor::Connect() {
  if (!connectable.load()) return nullptr;
  return std::make_shared<Pelor>();
}

namespace sim {

void setDeliveryThread(DeliveryThread where) {
  engineThread.runOn(where == DeliveryThread::Calling ? serial::CallsRun::OnCallingThread
                                                      : serial::CallsRun::OnOwnThread);
}

std::size_t deliverRecord(int eventId, const std::vector<std::uint8_t>& payload) {
  auto clients = collect<IEventClient>(
      [eventId](const Session& s, auto& out) { s.eventClients(eventId, out); });
  sim::Delivery what;
  what.kind = sim::Delivery::Kind::Record;
  what.eventId = eventId;
  what.payload = payload;
  return deliverTo<IEventClient>(clients, std::move(what), [&](IEventClient& client) {
    client.onEvent(std::make_shared<RecordMessage>(eventId, payload));
  });
}

std::size_t errorOccurred(ErrorOrigin origin, const std::string& message) {
  return deliverTo<IEngineStartupEventClient>(
      startupTargets(), {sim::Delivery::Kind::ErrorOccurred, {}, 0, {}},
      [&](IEngineStartupEventClient& c) { c.onErrorOccurred(origin, message); });
}

std::size_t startupEvent(int number, bool value) {
  return deliverTo<IEngineStartupEventClient>(
      startupTargets(), {sim::Delivery::Kind::StartupEvent, {}, 0, {}}, [&](IEngineStartupEventClient& c) {
        switch (number) {
          case 1: c.onStartupEvent1(value); break;
          case 2: c.onStartupEvent2(value); break;
          case 3: c.onStartupEvent3(value); break;
          case 4: c.onStartupEvent4(value); break;
          case 5: c.onStartupEvent5(value); break;
          case 8: c.onStartupEvent8(value); break;
          default: throw std::invalid_argument("no start-up callback " + std::to_string(number) +
                                               " with a value");
        }
      });
}

std::size_t startupEvent7() {
  return deliverTo<IEngineStartupEventClient>(
      startupTargets(), {sim::Delivery::Kind::StartupEvent, {}, 0, {}},
      [](IEngineStartupEventClient& c) { c.onStartupEvent7(); });
}

std::size_t sessionEvent1(SessionStatus value) {
  return deliverTo<ISessionClient>(sessionTargets(), {sim::Delivery::Kind::SessionEvent1, {}, 0, {}},
                                   [&](ISessionClient& c) { c.onSessionEvent1(value); });
}

std::size_t sessionEvent2(SessionMode value) {
  return deliverTo<ISessionClient>(sessionTargets(), {sim::Delivery::Kind::SessionEvent2, {}, 0, {}},
                                   [&](ISessionClient& c) { c.onSessionEvent2(value); });
}

std::size_t sessionEvent3() {
  return deliverTo<ISessionClient>(sessionTargets(), {sim::Delivery::Kind::SessionEvent3, {}, 0, {}},
                                   [](ISessionClient& c) { c.onSessionEvent3(); });
}

std::size_t endSessions() {
  std::vector<std::shared_ptr<Session>> sessions;  // released off the lock
  std::unique_lock lock(engine().mutex);
  sessions = openSessionsLocked();
  // One closed by its client meanwhile (the lock is let go between) is not
  // counted.
  std::size_t ended = 0;
  for (const auto& session : sessions) {
    if (session->end(lock)) ++ended;
    lock.lock();
  }
  return ended;
}

void setConnectable(bool value) { connectable.store(value); }
void setSessionsRefused(bool refused) { sessionsRefused.store(refused); }

void setCloseWaitObserver(std::function<void()> observer) {
  std::lock_guard lock(engine().mutex);
  engine().closeWaitObserver = std::move(observer);
}

void setDeliveryObserver(std::function<void(const Delivery&)> observer) {
  std::lock_guard lock(engine().mutex);
  engine().deliveryObserver = std::move(observer);
}

void setCloseObserver(std::function<void(const SessionInfo&)> observer) {
  std::lock_guard lock(engine().mutex);
  engine().closeObserver = std::move(observer);
}

std::vector<SessionInfo> openSessions() {
  std::vector<std::shared_ptr<Session>> sessions;  // released off the lock
  std::vector<SessionInfo> result;
  std::lock_guard lock(engine().mutex);
  sessions = openSessionsLocked();
  for (const auto& session : sessions) result.push_back(session->info());
  return result;
}

bool sessionOpen(std::string_view name) {
  std::vector<std::shared_ptr<Session>> sessions;  // released off the lock
  std::lock_guard lock(engine().mutex);
  sessions = openSessionsLocked();
  return std::any_of(sessions.begin(), sessions.end(),
                     [name](const auto& session) { return session->name() == name; });
}

std::size_t sessionsOpened() {
  std::lock_guard lock(engine().mutex);
  return engine().opened;
}

std::size_t sessionsClosed() {
  std::lock_guard lock(engine().mutex);
  return engine().closed;
}

}  // namespace sim
}  // namespace pelori
}  // namespace zelvo::iface
