// SPDX-License-Identifier: Apache-2.0
#pragma once

// PelorClient: a generic client of the engine interface. It opens an engine
// session under a module name, registers a session client and an engine
// start-up client with it, subscribes to engine records by event id, and
// carries every engine callback over to the module's active object before it
// calls the handler that its owner set. Engine threads never run a handler.
//
//   auto client = std::make_shared<PelorClient>(activeObject);   // on the AO
//   client->velm_connect("NAME");
//   client->subscribe<YS_FEEDJAM>(864, [](YS_FEEDJAM* r) { ... });
//   client->setSessionHandler3([] { ... });
//   ...
//   client->velm_disconnect();
//
// Thread affinity: every operation runs on the active object's thread;
// velm_connect, velm_disconnect and trigger make the fatal report "This call
// must be scheduled in ao thread" elsewhere and carry on. The callback objects
// and the subscription objects are called on engine threads and only post.
//
// Lifetime: the session holds the subscription objects until it closes; each
// posted callable holds its object until it has run. Those objects are call
// targets (platform_calls.h). The owner disconnects before it destroys a client.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "active_object.h"
#include "log.h"
#include "platform_calls.h"
#include "zelvo/iface/pelori/pelori.h"

namespace zelvo::lumet::raxas {

namespace pelori = zelvo::iface::pelori;
using pelori::IEventMessage;
using zelvo::iface::ao::IActiveObject;

// Stores `handler` in `slot`. A slot that already held a handler is reported
// fatally ("Already subscribed"); the new handler replaces the old one in
// either case.
template <class F>
void setEventHandler(F& slot, F handler) {
  if (slot) RAXAS_FATAL("%s", "Already subscribed");
  std::swap(slot, handler);
}

// The record that a payload of `size` bytes in `words` (as
// IEventMessage::getPayload gives it) stands for: as many of its bytes as a
// T holds, zeros after them; nothing is read beyond the payload. Copied
// out of the words, so that a short payload reads zeros rather than past
// its end and the record is a properly typed T.
template <class T>
T RecordOf(const std::vector<std::uint32_t>& words, int size) {
  static_assert(std::is_trivially_copyable_v<T>, "engine records are plain bytes");
  T record{};
  const std::size_t available = std::min<std::size_t>(
      {static_cast<std::size_t>(std::max(size, 0)), words.size() * sizeof(std::uint32_t),
       sizeof(T)});
  if (available > 0) std::memcpy(&record, words.data(), available);
  return record;
}

// Hands the record of `message` to `handler` as a T*. A payload of any size
// but 4 bytes is reported fatally ("Invalid size") and still handed on: the
// handler sees a T filled with as many of the payload's bytes as it holds,
// zeros after them, and nothing is read beyond the payload. An empty handler
// throws std::bad_function_call.
template <class T>
void ProcessPelorMessage(std::shared_ptr<IEventMessage> message, std::function<void(T*)> handler) {
  std::vector<std::uint32_t> words;
  int size = 0;
  message->getPayload(words, size);
  if (size != 4) RAXAS_FATAL("%s", "Invalid size");
  T record = RecordOf<T>(words, size);
  handler(&record);
}

// The subscription object of one engine record type: posts every message to
// the active object, where ProcessPelorMessage hands it to the handler.
template <class T>
class PelorEvent : public pelori::IEventClient,
                   public std::enable_shared_from_this<PelorEvent<T>>,
                   public platform_calls::CallTarget {
 public:
  PelorEvent(std::shared_ptr<IActiveObject> activeObject, std::function<void(T*)> handler)
      : activeObject(std::move(activeObject)), handler(std::move(handler)) {}

  // On an engine thread.
  void onEvent(std::shared_ptr<IEventMessage> message) override {
    auto self = this->shared_from_this();
    activeObject->post([self, message] { ProcessPelorMessage<T>(message, self->handler); });
  }

 private:
  std::shared_ptr<IActiveObject> activeObject;
  std::function<void(T*)> handler;
};

class PelorClient;

// The engine session's callbacks, carried over to the active object.
class PelorSessionClient : public pelori::ISessionClient,
                           public std::enable_shared_from_this<PelorSessionClient>,
                           public platform_calls::CallTarget {
 public:
  using ValueHandler1 = std::function<void(pelori::SessionStatus)>;
  using ValueHandler2 = std::function<void(pelori::SessionMode)>;
  using Handler = std::function<void()>;

  explicit PelorSessionClient(std::shared_ptr<IActiveObject> activeObject);
  ~PelorSessionClient() override;

  void onSessionEvent1(pelori::SessionStatus value) override;
  void onSessionEvent2(pelori::SessionMode value) override;
  void onSessionEvent3() override;

 private:
  friend class PelorClient;
  struct InnerData {
    ValueHandler2 sessionHandler2;
    ValueHandler1 sessionHandler1;
    Handler sessionHandler3;
  };

  std::shared_ptr<IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

// The engine's start-up callbacks, carried over to the active object.
class PelorEngineStartupClient : public pelori::IEngineStartupEventClient,
                                 public std::enable_shared_from_this<PelorEngineStartupClient>,
                                 public platform_calls::CallTarget {
 public:
  using FlagHandler = std::function<void(bool)>;
  using Handler = std::function<void()>;
  using ErrorHandler = std::function<void(pelori::ErrorOrigin, const std::string&)>;

  explicit PelorEngineStartupClient(std::shared_ptr<IActiveObject> activeObject);
  ~PelorEngineStartupClient() override;

  void onStartupEvent1(bool value) override;
  void onStartupEvent2(bool value) override;
  void onStartupEvent3(bool value) override;
  void onStartupEvent4(bool value) override;
  void onStartupEvent5(bool value) override;
  void onErrorOccurred(pelori::ErrorOrigin origin, const std::string& message) override;
  void onStartupEvent7() override;
  void onStartupEvent8(bool value) override;

 private:
  friend class PelorClient;
  struct InnerData {
    FlagHandler startupHandler1;
    ErrorHandler errorOccurredHandler;
    Handler startupHandler7;
    FlagHandler startupHandler8;
    FlagHandler startupHandler5;
    FlagHandler startupHandler4;
    FlagHandler startupHandler3;
    FlagHandler startupHandler2;
  };

  // Posts a call of the handler that `slot` selects, with `args`.
  template <class Slot, class... Args>
  void deliver(Slot slot, Args... args);

  std::shared_ptr<IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

class PelorClient : public std::enable_shared_from_this<PelorClient> {
 public:
  using Registration = pelori::IStartupRegistration;

  explicit PelorClient(std::shared_ptr<IActiveObject> activeObject);
  virtual ~PelorClient();

  // Opens the engine session under `name` and registers the start-up client.
  // An engine interface that gives no engine or no session is reported
  // fatally ("No engine session: ...") and leaves the client unconnected.
  void velm_connect(const std::string& name);
  // True from a velm_connect that opened a session until velm_disconnect.
  bool isConnected();
  // Releases the registration and the start-up client, closes the session,
  // and releases the session client, in this order.
  void velm_disconnect();

  // Subscribes `handler` to the engine record of `eventId`. Each call makes
  // one subscription.
  template <class T>
  void subscribe(int eventId, std::function<void(T*)> handler);

  void setSessionHandler1(PelorSessionClient::ValueHandler1 handler);
  void setSessionHandler2(PelorSessionClient::ValueHandler2 handler);
  void setSessionHandler3(PelorSessionClient::Handler handler);
  void setStartupHandler1(PelorEngineStartupClient::FlagHandler handler);
  void setStartupHandler2(PelorEngineStartupClient::FlagHandler handler);
  void setStartupHandler3(PelorEngineStartupClient::FlagHandler handler);
  void setStartupHandler4(PelorEngineStartupClient::FlagHandler handler);
  void setStartupHandler5(PelorEngineStartupClient::FlagHandler handler);
  void setErrorOccurredHandler(PelorEngineStartupClient::ErrorHandler handler);
  void setStartupHandler7(PelorEngineStartupClient::Handler handler);
  void setStartupHandler8(PelorEngineStartupClient::FlagHandler handler);

  // Calls `action` at once with the start-up registration (empty when not
  // connected). An empty action throws std::bad_function_call.
  void trigger(std::function<void(std::shared_ptr<Registration>)> action);

 private:
  struct InnerData {
    std::shared_ptr<pelori::ISession> session;
    std::shared_ptr<Registration> startupRegistration;
    std::shared_ptr<PelorSessionClient> sessionClient;
    std::shared_ptr<PelorEngineStartupClient> startupClient;
  };

  // The callback objects, or null with a fatal report when not connected.
  PelorSessionClient* sessionClient();
  PelorEngineStartupClient* startupClient();

  std::shared_ptr<IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

template <class T>
void PelorClient::subscribe(int eventId, std::function<void(T*)> handler) {
  auto& data = inner.get();
  if (!data.session) {
    RAXAS_FATAL("%s", "No engine session: connect before subscribing");
    return;
  }
  auto event = std::make_shared<PelorEvent<T>>(activeObject, std::move(handler));
  data.session->subscribe(event, eventId);
}

}  // namespace zelvo::lumet::raxas
