// SPDX-License-Identifier: Apache-2.0
#pragma once

// Server: the module's presence in the platform's scanner-error service. It
// forwards each request of the service's clients (subscribe, add an error,
// remove errors) to the scanner error state on the module's active object;
// the state tells the subscribed clients of every change.
//
// Thread affinity: the constructor, registerServer() and unregisterServer()
// run on the active object. The service calls getErrorServer(), subscribe(),
// addError(), removeErrors() and unsubscribe() from any thread; they touch
// nothing but the active-object pointer and the weak self-reference, and post.
//
// Lifetime: owned by a shared pointer from its creation on. Each posted
// request holds the server, and through it the state, until it has run. The
// service may hold it after its registration is withdrawn: it is a call target
// (platform_calls.h), which the module's unload waits for.

#include <cstdint>
#include <memory>

#include "active_object.h"
#include "platform_calls.h"
#include "scanner_error.h"
#include "zelvo/iface/raxai/error_server.h"
#include "zelvo/iface/raxaiscannererror/server.h"

namespace zelvo::lumet::raxas::scannererror {

class Server : public raxai::IErrorServer,
               public zelvo::iface::raxaiscannererror::IServer,
               public std::enable_shared_from_this<Server>,
               public platform_calls::CallTarget {
 public:
  Server(std::shared_ptr<ao::IActiveObject> activeObject, std::shared_ptr<IState> state);
  ~Server() override;

  // Registers with the service; throws std::bad_weak_ptr when not owned by a
  // shared pointer.
  void registerServer();
  // Withdraws this server's registration; nothing when it has none.
  void unregisterServer();

  std::shared_ptr<raxai::IErrorServer> getErrorServer() override;
  void subscribe(std::uintptr_t first, std::shared_ptr<IErrorClient> client) override;
  void addError(const raxai::Error& error) override;
  void removeErrors(raxai::ErrorType type, const raxai::OptionalString& code) override;
  // Changes nothing: the client stays registered until the state's stop().
  void unsubscribe(std::uintptr_t first, std::uintptr_t second,
                   std::shared_ptr<IErrorClient> client) override;

 private:
  struct InnerData {
    std::shared_ptr<IState> state;
    bool registered = false;
  };

  std::shared_ptr<ao::IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

}  // namespace zelvo::lumet::raxas::scannererror
