// SPDX-License-Identifier: Apache-2.0
#pragma once

// Module: the scanner-error module as the module host sees it. One object per
// loaded library, registered with the host framework under
// "RAXAS_SCANNERERROR". It owns the module's one active object and, from
// initModule to terminateModule, the state, the error server and the engine
// client, and hands them the phase events that concern them.
//
// Thread affinity: the host calls the phases on any thread; each overridden
// phase only posts its work to the active object and returns. The work runs
// there, touches the components, and confirms the phase as its last step.
// Phases other than initModule work on whichever components exist: before
// initModule and after terminateModule they change nothing and are confirmed.
//
// Lifetime: built while the library loads, destroyed when it unloads. The
// destructor lets the work already posted run, then lets go of whatever the
// shutdown phases did not (it closes the engine session and withdraws the
// server's registration) on the active object. It then waits until the
// platform holds none of the module's call targets any more
// (platform_calls.h: the server, the engine's subscription and callback
// objects), running what their calls posted meanwhile; past
// kPlatformReleaseBound it makes a fatal report and waits on: the library's
// code goes once the destructor returns, and what the platform still holds
// would run it. It returns once the active
// object's worker has ended. Run on the worker itself (the last reference let
// go there), it lets go of the components at once and the worker ends by
// itself after it returns.

#include <chrono>
#include <memory>
#include <string>

#include "active_object.h"
#include "scanner_error.h"
#include "zelvo/iface/velm/module.h"

namespace zelvo::lumet::raxas::scannererror {

class State;
class Server;
class EngineClient;

class Module : public zelvo::iface::velm::Module {
 public:
  // How long the unload waits for the platform to let go of the module's
  // call targets before it reports that it still waits.
  static constexpr std::chrono::seconds kPlatformReleaseBound{5};

  Module();
  ~Module() override;

  void initModule() override;
  void infraRegisterModule() override;
  void connectModule() override;
  void prepareModule() override;
  void stopModule() override;
  void disconnectModule() override;
  void terminateModule() override;

 private:
  struct InnerData {
    std::shared_ptr<State> state;
    std::shared_ptr<Server> server;
    std::shared_ptr<EngineClient> engineClient;
  };

  // On the active object: the components let go, as terminateModule does, and
  // what they hold in the platform first.
  void releaseComponents();

  std::shared_ptr<ao::IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

}  // namespace zelvo::lumet::raxas::scannererror
