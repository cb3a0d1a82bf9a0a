// SPDX-License-Identifier: Apache-2.0
#pragma once

// Client side of the scanner-error service, for hosts and tests: finds the
// registered server and makes the requests that the service's clients make.
// Each request runs on the service's one thread (never the caller's, never an
// active object's), one at a time in the order made, and the call returns
// once the server's operation has returned; the server may still be working
// on it elsewhere. What the operation raises is raised by the call. A request
// made from inside an operation runs at once, on that thread.
//
// Thread affinity: every function may be called from any thread.

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "zelvo/iface/raxai/error.h"
#include "zelvo/iface/raxaiscannererror/error_client.h"
#include "zelvo/iface/raxaiscannererror/server.h"

namespace zelvo::iface::raxaiscannererror::service {

// Where requests run: on the service's thread (the default), or on the
// calling thread, for a host that makes its requests from one thread of its
// own (never an active object's) and waits for each anyway.
enum class RequestThread { Own, Calling };
void setRequestThread(RequestThread where);

// Raised by a request while no server is registered.
class NoServerError : public std::runtime_error {
 public:
  NoServerError();
};

// The registered server; empty when none is.
std::shared_ptr<IServer> registeredServer();

// How many times RegisterServer() and UnregisterServer() were called.
std::size_t registrationCount();
std::size_t unregistrationCount();

void subscribe(std::shared_ptr<IErrorClient> client);
void unsubscribe(std::shared_ptr<IErrorClient> client);
void addError(const raxai::Error& error);
void removeErrors(raxai::ErrorType type, const raxai::OptionalString& code);

}  // namespace zelvo::iface::raxaiscannererror::service
