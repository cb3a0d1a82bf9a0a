// SPDX-License-Identifier: Apache-2.0
#include "server.h"

#include <utility>

namespace zelvo::lumet::raxas::scannererror {

// Offers the scanner error state as a registered service and passes requests on to it. Client
// requests are posted to the active object, where the state must be used, so they return before
// they take effect. Registration runs directly in the caller and is tracked by a flag.
Server::Server(std::shared_ptr<ao::IActiveObject> activeObject, std::shared_ptr<IState> state)
    : activeObject(activeObject), inner(activeObject) {
  inner.get().state = std::move(state);
}

Server::~Server() = default;

void Server::registerServer() {
  std::shared_ptr<zelvo::iface::raxaiscannererror::IServer> self = shared_from_this();
  RegisterServer(std::move(self));
  inner.get().registered = true;
}

void Server::unregisterServer() {
  // Never registered, or withdrawn already: the registration the service
  // holds, if any, is another's.
  if (!inner.get().registered) return;
  UnregisterServer();
  inner.get().registered = false;
}

std::shared_ptr<raxai::IErrorServer> Server::getErrorServer() { return shared_from_this(); }

void Server::subscribe(std::uintptr_t /*first*/, std::shared_ptr<IErrorClient> client) {
  // The job holds its own reference to the server, which therefore outlives the request even if it
  // is released meanwhile.
  activeObject->post(
      [self = shared_from_this(), client] { self->inner.get().state->addClient(client); });
}

void Server::addError(const raxai::Error& error) {
  // The error is captured by copy, since the caller's reference may be gone when the job runs.
  activeObject->post(
      [self = shared_from_this(), error] { self->inner.get().state->addError(error); });
}

void Server::removeErrors(raxai::ErrorType type, const raxai::OptionalString& code) {
  activeObject->post([self = shared_from_this(), type, code] {
    self->inner.get().state->removeErrors(type, code);
  });
}

void Server::unsubscribe(std::uintptr_t /*first*/, std::uintptr_t /*second*/,
                         std::shared_ptr<IErrorClient> /*client*/) {}

}  // namespace zelvo::lumet::raxas::scannererror
