// SPDX-License-Identifier: Apache-2.0
#include "raxas_pelor.h"

namespace zelvo::lumet::raxas {

// ---- PelorSessionClient ---------------------------------------------------

PelorSessionClient::PelorSessionClient(std::shared_ptr<IActiveObject> activeObject)
    : activeObject(activeObject), inner(activeObject) {}

PelorSessionClient::~PelorSessionClient() = default;

void PelorSessionClient::onSessionEvent1(pelori::SessionStatus value) {
  auto self = shared_from_this();
  activeObject->post([self, value] {
    auto handler = self->inner.get().sessionHandler1;  // a handler may replace itself
    if (handler) handler(value);
  });
}

void PelorSessionClient::onSessionEvent2(pelori::SessionMode value) {
  auto self = shared_from_this();
  activeObject->post([self, value] {
    auto handler = self->inner.get().sessionHandler2;  // a handler may replace itself
    if (handler) handler(value);
  });
}

void PelorSessionClient::onSessionEvent3() {
  auto self = shared_from_this();
  activeObject->post([self] {
    auto handler = self->inner.get().sessionHandler3;  // a handler may replace itself
    if (handler) handler();
  });
}

// ---- PelorEngineStartupClient ---------------------------------------------

PelorEngineStartupClient::PelorEngineStartupClient(std::shared_ptr<IActiveObject> activeObject)
    : activeObject(activeObject), inner(activeObject) {}

PelorEngineStartupClient::~PelorEngineStartupClient() = default;

template <class Slot, class... Args>
void PelorEngineStartupClient::deliver(Slot slot, Args... args) {
  auto self = shared_from_this();
  activeObject->post([self, slot, args...] {
    // A copy, so that a handler replacing itself does not destroy the
    // function that is running.
    auto handler = self->inner.get().*slot;
    if (handler) handler(args...);
  });
}

void PelorEngineStartupClient::onStartupEvent1(bool value) {
  deliver(&InnerData::startupHandler1, value);
}
void PelorEngineStartupClient::onStartupEvent2(bool value) {
  deliver(&InnerData::startupHandler2, value);
}
void PelorEngineStartupClient::onStartupEvent3(bool value) {
  deliver(&InnerData::startupHandler3, value);
}
void PelorEngineStartupClient::onStartupEvent4(bool value) {
  deliver(&InnerData::startupHandler4, value);
}
void PelorEngineStartupClient::onStartupEvent5(bool value) {
  deliver(&InnerData::startupHandler5, value);
}
void PelorEngineStartupClient::onErrorOccurred(pelori::ErrorOrigin origin,
                                               const std::string& message) {
  // The text is copied into the posted callable.
  deliver(&InnerData::errorOccurredHandler, origin, std::string(message));
}
void PelorEngineStartupClient::onStartupEvent7() { deliver(&InnerData::startupHandler7); }
void PelorEngineStartupClient::onStartupEvent8(bool value) {
  deliver(&InnerData::startupHandler8, value);
}

// ---- PelorClient -----------------------------------------------------------

PelorClient::PelorClient(std::shared_ptr<IActiveObject> activeObject)
    : activeObject(activeObject), inner(activeObject) {}

PelorClient::~PelorClient() = default;

void PelorClient::velm_connect(const std::string& name) {
  if (!activeObject->isCurrentThread()) {
    RAXAS_FATAL("%s", "This call must be scheduled in ao thread");
  }
  auto& data = inner.get();
  auto sessionClient = std::make_shared<PelorSessionClient>(activeObject);
  auto engine = pelori::IPelor::Connect();
  if (!engine) {
    RAXAS_FATAL("%s", "No engine session: the engine interface is unavailable");
    return;
  }
  data.session = engine->openSession(sessionClient, name);
  if (!data.session) {
    RAXAS_FATAL("%s", "No engine session: the engine refused to open one");
    return;
  }
  data.sessionClient = std::move(sessionClient);
  data.startupClient = std::make_shared<PelorEngineStartupClient>(activeObject);
  data.startupRegistration = data.session->registerEngineStartupClient(data.startupClient, name);
}

bool PelorClient::isConnected() { return inner.get().session != nullptr; }

void PelorClient::velm_disconnect() {
  if (!activeObject->isCurrentThread()) {
    RAXAS_FATAL("%s", "This call must be scheduled in ao thread");
  }
  auto& data = inner.get();
  data.startupRegistration.reset();
  data.startupClient.reset();
  if (data.session) data.session->close();
  data.session.reset();
  data.sessionClient.reset();
}

void PelorClient::trigger(std::function<void(std::shared_ptr<Registration>)> action) {
  if (!activeObject->isCurrentThread()) {
    RAXAS_FATAL("%s", "This call must be scheduled in ao thread");
  }
  action(inner.get().startupRegistration);
}

PelorSessionClient* PelorClient::sessionClient() {
  auto* client = inner.get().sessionClient.get();
  if (client == nullptr) RAXAS_FATAL("%s", "No engine session: connect before setting handlers");
  return client;
}

PelorEngineStartupClient* PelorClient::startupClient() {
  auto* client = inner.get().startupClient.get();
  if (client == nullptr) RAXAS_FATAL("%s", "No engine session: connect before setting handlers");
  return client;
}

void PelorClient::setSessionHandler1(PelorSessionClient::ValueHandler1 handler) {
  if (auto* c = sessionClient()) setEventHandler(c->inner.get().sessionHandler1, std::move(handler));
}
void PelorClient::setSessionHandler2(PelorSessionClient::ValueHandler2 handler) {
  if (auto* c = sessionClient()) setEventHandler(c->inner.get().sessionHandler2, std::move(handler));
}
void PelorClient::setSessionHandler3(PelorSessionClient::Handler handler) {
  if (auto* c = sessionClient()) setEventHandler(c->inner.get().sessionHandler3, std::move(handler));
}
void PelorClient::setStartupHandler1(PelorEngineStartupClient::FlagHandler handler) {
  if (auto* c = startupClient()) setEventHandler(c->inner.get().startupHandler1, std::move(handler));
}
void PelorClient::setStartupHandler2(PelorEngineStartupClient::FlagHandler handler) {
  if (auto* c = startupClient()) setEventHandler(c->inner.get().startupHandler2, std::move(handler));
}
void PelorClient::setStartupHandler3(PelorEngineStartupClient::FlagHandler handler) {
  if (auto* c = startupClient()) setEventHandler(c->inner.get().startupHandler3, std::move(handler));
}
void PelorClient::setStartupHandler4(PelorEngineStartupClient::FlagHandler handler) {
  if (auto* c = startupClient()) setEventHandler(c->inner.get().startupHandler4, std::move(handler));
}
void PelorClient::setStartupHandler5(PelorEngineStartupClient::FlagHandler handler) {
  if (auto* c = startupClient()) setEventHandler(c->inner.get().startupHandler5, std::move(handler));
}
void PelorClient::setErrorOccurredHandler(PelorEngineStartupClient::ErrorHandler handler) {
  if (auto* c = startupClient()) {
    setEventHandler(c->inner.get().errorOccurredHandler, std::move(handler));
  }
}
void PelorClient::setStartupHandler7(PelorEngineStartupClient::Handler handler) {
  if (auto* c = startupClient()) setEventHandler(c->inner.get().startupHandler7, std::move(handler));
}
void PelorClient::setStartupHandler8(PelorEngineStartupClient::FlagHandler handler) {
  if (auto* c = startupClient()) setEventHandler(c->inner.get().startupHandler8, std::move(handler));
}

}  // namespace zelvo::lumet::raxas
