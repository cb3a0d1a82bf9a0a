#include "module.h"

#include <future>

#include "engineclient.h"
#include "log.h"
#include "scanner_error.h"
#include "server.h"
#include "state.h"

namespace zelvo::lumet::raxas::scannererror {

std::string moduleName() { return "RAXAS_SCANNERERROR"; }

namespace {

std::shared_ptr<ao::IActiveObject> makeActiveObject() {
  return zelvo::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject(scannererror::moduleName());
}

}  // namespace

Module::Module()
    // Qualified: inside the class, the base's moduleName() would be found.
    : zelvo::iface::velm::Module(scannererror::moduleName()),
      activeObject(makeActiveObject()),
      inner(activeObject) {}

Module::~Module() {
  // Phase work still queued refers to this object: let it run before the
  // members go.
  if (activeObject && !activeObject->isCurrentThread()) {
    std::promise<void> drained;
    activeObject->post([&drained] { drained.set_value(); });
    drained.get_future().wait();
  }
}

void Module::initModule() {
  activeObject->post([this] {
    RAXAS_TRACE(1, "%s", "initModule");
    auto& data = inner.get();
    data.state = std::make_shared<State>(activeObject);
    data.server = std::make_shared<Server>(activeObject, data.state);
    data.engineClient = std::make_shared<EngineClient>(activeObject, data.state);
    confirmInitModule();
  });
}

void Module::infraRegisterModule() {
  activeObject->post([this] {
    RAXAS_TRACE(1, "%s", "infraRegisterModule");
    auto& data = inner.get();
    if (data.server) data.server->registerServer();
    confirmInfraRegisterModule();
  });
}

void Module::connectModule() {
  activeObject->post([this] {
    RAXAS_TRACE(1, "%s", "connectModule");
    auto& data = inner.get();
    if (data.state) data.state->connect();
    if (data.engineClient) data.engineClient->connect();
    confirmConnectModule();
  });
}

void Module::prepareModule() {
  activeObject->post([this] {
    RAXAS_TRACE(1, "%s", "prepareModule");
    auto& data = inner.get();
    if (data.state) data.state->prepare();
    confirmPrepareModule();
  });
}

void Module::stopModule() {
  activeObject->post([this] {
    RAXAS_TRACE(1, "%s", "stopModule");
    auto& data = inner.get();
    if (data.state) data.state->stop();
    confirmStopModule();
  });
}

void Module::disconnectModule() {
  activeObject->post([this] {
    RAXAS_TRACE(1, "%s", "disconnectModule");
    auto& data = inner.get();
    if (data.engineClient) data.engineClient->disconnect();
    confirmDisconnectModule();
  });
}

void Module::terminateModule() {
  activeObject->post([this] {
    RAXAS_TRACE(1, "%s", "terminateModule");
    auto& data = inner.get();
    data.engineClient.reset();
    if (data.server) data.server->unregisterServer();
    data.server.reset();
    data.state.reset();
    confirmTerminateModule();
  });
}

}  // namespace zelvo::lumet::raxas::scannererror
