#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "zelvo/iface/pelori/pelori.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/reference.h"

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

// The engine's books, guarded by one lock; callbacks are made off it.
struct Engine {
  std::mutex mutex;
  std::vector<std::weak_ptr<Session>> sessions;
  std::size_t opened = 0;
  std::size_t closed = 0;
  std::function<void(const sim::SessionInfo&)> closeObserver;
};

Engine& engine() {
  static Engine* instance = new Engine;  // callbacks may outlive static destruction
  return *instance;
}

class Session final : public ISession {
 public:
  Session(std::shared_ptr<ISessionClient> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}

  void subscribe(std::shared_ptr<IEventClient> client, int eventId) override {
    std::lock_guard lock(engine().mutex);
    if (open_) subscriptions_.emplace_back(eventId, std::move(client));
  }

  void close() override {
    std::vector<std::pair<int, std::shared_ptr<IEventClient>>> subscriptions;
    std::shared_ptr<ISessionClient> client;
    std::function<void(const sim::SessionInfo&)> observer;
    sim::SessionInfo before;
    {
      std::lock_guard lock(engine().mutex);
      observer = engine().closeObserver;
      before = info();
    }
    if (observer) observer(before);
    {
      std::lock_guard lock(engine().mutex);
      if (!open_) return;
      open_ = false;
      ++engine().closed;
      subscriptions = std::move(subscriptions_);
      registrations_.clear();
      client = std::move(client_);
    }
    // The callback objects are released here, off the engine's lock.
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

 private:
  std::shared_ptr<ISessionClient> client_;
  const std::string name_;
  bool open_ = true;
  std::vector<std::pair<int, std::shared_ptr<IEventClient>>> subscriptions_;
  std::vector<std::weak_ptr<Registration>> registrations_;
};

class Pelor final : public IPelor {
 public:
  std::shared_ptr<ISession> openSession(std::shared_ptr<ISessionClient> client,
                                        const std::string& name) override {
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

std::atomic<sim::DeliveryThread> deliveryThread{sim::DeliveryThread::Own};

// Runs `deliver` on an engine thread of its own and passes on what it raised.
void onEngineThread(const std::function<void()>& deliver) {
  if (deliveryThread.load() == sim::DeliveryThread::Calling) {
    deliver();
    return;
  }
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      deliver();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

template <class Client, class Collect>
std::vector<std::shared_ptr<Client>> collect(Collect&& collectFrom) {
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(engine().mutex);
    sessions = openSessionsLocked();
    for (const auto& session : sessions) collectFrom(*session, clients);
  }
  return clients;
}

std::vector<std::shared_ptr<IEngineStartupEventClient>> startupTargets() {
  return collect<IEngineStartupEventClient>(
      [](const Session& s, auto& out) { s.startupClients(out); });
}

std::vector<std::shared_ptr<ISessionClient>> sessionTargets() {
  return collect<ISessionClient>([](const Session& s, auto& out) {
    if (auto client = s.client()) out.push_back(std::move(client));
  });
}

template <class Client>
std::size_t deliverTo(const std::vector<std::shared_ptr<Client>>& clients,
                      const std::function<void(Client&)>& call) {
  onEngineThread([&] {
    for (const auto& client : clients) call(*client);
  });
  return clients.size();
}

}  // namespace

std::shared_ptr<IPelor> IPelor::Connect() { return std::make_shared<Pelor>(); }

namespace sim {

void setDeliveryThread(DeliveryThread where) { deliveryThread.store(where); }

std::size_t deliverRecord(int eventId, const std::vector<std::uint8_t>& payload) {
  auto clients = collect<IEventClient>(
      [eventId](const Session& s, auto& out) { s.eventClients(eventId, out); });
  return deliverTo<IEventClient>(clients, [&](IEventClient& client) {
    client.onEvent(std::make_shared<RecordMessage>(eventId, payload));
  });
}

std::size_t errorOccurred(ErrorOrigin origin, const std::string& message) {
  return deliverTo<IEngineStartupEventClient>(
      startupTargets(),
      [&](IEngineStartupEventClient& c) { c.onErrorOccurred(origin, message); });
}

std::size_t startupEvent(int number, bool value) {
  return deliverTo<IEngineStartupEventClient>(
      startupTargets(), [&](IEngineStartupEventClient& c) {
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
      startupTargets(), [](IEngineStartupEventClient& c) { c.onStartupEvent7(); });
}

std::size_t sessionEvent1(SessionStatus value) {
  return deliverTo<ISessionClient>(sessionTargets(),
                                   [&](ISessionClient& c) { c.onSessionEvent1(value); });
}

std::size_t sessionEvent2(SessionMode value) {
  return deliverTo<ISessionClient>(sessionTargets(),
                                   [&](ISessionClient& c) { c.onSessionEvent2(value); });
}

std::size_t sessionEvent3() {
  return deliverTo<ISessionClient>(sessionTargets(),
                                   [](ISessionClient& c) { c.onSessionEvent3(); });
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
