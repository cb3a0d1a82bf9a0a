// SPDX-License-Identifier: Apache-2.0
#include "module.h"

#include <future>

#include "zelvo/iface/ao/drain.h"

#include "engineclient.h"
#include "log.h"
#include "platform_calls.h"
#include "scanner_error.h"
#include "server.h"
#include "state.h"

namespace zelvo::lumet::raxas::scannererror {

using platform_calls::CallTarget;

std::string moduleName() { return "RAXAS_SCANNERERROR"; }

namespace {

std::shared_ptr<ao::IActiveObject> makeActiveObject() {
  return zelvo::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject(
      scannererror::moduleName());
}

}  // namespace

Module::Module()
    // Qualified: inside the class, the base's moduleName() would be found.
    : zelvo::iface::velm::Module(scannererror::moduleName()),
      activeObject(makeActiveObject()),
      inner(activeObject) {}

Module::~Module() {
  // A host may unload (or exit) without the shutdown phases. What the
  // components hold in the platform (the engine session, the server's
  // registration) would then call into code that is about to go, and queued
  // work still touches the components: so they are let go on the active
  // object, after the work posted before; everything posted meanwhile is run;
  // and the active object goes last, from this thread, which waits for its
  // worker to end.
  if (activeObject->isCurrentThread()) {
    releaseComponents();
    return;
  }
  std::promise<void> released;
  activeObject->post([this, &released] {
    releaseComponents();
    released.set_value();
  });
  released.get_future().wait();
  // A platform thread may still hold one of the module's call targets (a
  // service request under way, a delivery's session), and the work it posted
  // holds the target until it has run: both are waited for. Past the bound
  // the wait is reported and goes on: returning would unmap code that the
  // held objects still run (their calls, their release), a crash at some
  // later, unrelated moment.
  const auto drainWork = [this] { zelvo::iface::ao::drain(*activeObject); };
  const auto deadline = CallTarget::Clock::now() + kPlatformReleaseBound;
  if (!CallTarget::AwaitNone(deadline, drainWork)) {
    RAXAS_FATAL("Unloaded while the platform still holds %zu of the module's objects",
                CallTarget::Alive());
    CallTarget::AwaitNone(CallTarget::Clock::time_point::max(), drainWork);
  }
}

void Module::releaseComponents() {
  auto& data = inner.get();
  if (data.engineClient) data.engineClient->disconnect();
  if (data.server) data.server->unregisterServer();
  if (data.state) data.state->stop();
  data.engineClient.reset();
  data.server.reset();
  data.state.reset();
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
