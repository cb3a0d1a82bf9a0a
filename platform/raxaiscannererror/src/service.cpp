// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/raxaiscannererror/service.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "zelvo/iface/raxaiscannererror/error_client.h"
#include "zelvo/iface/raxaiscannererror/server.h"
#include "zelvo/iface/serial/serial_thread.h"

namespace zelvo::iface::raxaiscannererror {

// Keeps the one registered server and carries client requests to it. A request function wraps its
// work in a lambda, onServiceThread() picks the thread, and there errorServer() looks up the
// server and asks it for its IErrorServer. The registry's mutex covers the pointer and the two
// counters, but is not held while a server's operation runs. A server has to be registered before
// the first request, or that request raises NoServerError.
IErrorClient::~IErrorClient() = default;
IServer::~IServer() = default;

namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<IServer> server;
  std::size_t registrations = 0;
  std::size_t unregistrations = 0;
};

// Never destroyed: a module that withdraws its server while the process
// exits still finds it.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// The lookup returns its own shared_ptr, so the server stays alive during getErrorServer() even if
// another thread unregisters it meanwhile.
std::shared_ptr<raxai::IErrorServer> errorServer() {
  auto server = service::registeredServer();
  if (!server) throw service::NoServerError();
  return server->getErrorServer();
}

// Runs the requests on the service's one thread (or the caller's, see
// setRequestThread) and passes on what they raised.
constinit serial::SerialThread::CallRouter serviceThread;

}  // namespace

void IServer::RegisterServer(std::shared_ptr<IServer> server) {
  Registry& reg = registry();
  // Declared outside the locked block so that a replaced server is destroyed after the unlock; its
  // destructor could otherwise call back into the registry and block on the mutex this thread
  // holds.
  std::shared_ptr<IServer> previous;
  {
    std::lock_guard lock(reg.mutex);
    previous = std::exchange(reg.server, std::move(server));
    ++reg.registrations;
  }
}

void IServer::UnregisterServer() {
  Registry& reg = registry();
  std::shared_ptr<IServer> previous;  // released off the lock
  {
    std::lock_guard lock(reg.mutex);
    // Moving out leaves the pointer null, so later requests find no server. The call is counted
    // even when none was registered.
    previous = std::move(reg.server);
    ++reg.unregistrations;
  }
}

namespace service {

NoServerError::NoServerError()
    : std::runtime_error("no server is registered with the scanner-error service") {}

void setRequestThread(RequestThread where) {
  serviceThread.runOn(where == RequestThread::Calling ? serial::CallsRun::OnCallingThread
                                                      : serial::CallsRun::OnOwnThread);
}

std::shared_ptr<IServer> registeredServer() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.server;
}

std::size_t registrationCount() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.registrations;
}

std::size_t unregistrationCount() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.unregistrations;
}

void subscribe(std::shared_ptr<IErrorClient> client) {
  serviceThread.run([&] {
    const auto tag = reinterpret_cast<std::uintptr_t>(client.get());
    errorServer()->subscribe(tag, client);
  });
}

void unsubscribe(std::shared_ptr<IErrorClient> client) {
  serviceThread.run([&] {
    const auto tag = reinterpret_cast<std::uintptr_t>(client.get());
    errorServer()->unsubscribe(tag, 0, client);
  });
}

void addError(const raxai::Error& error) {
  serviceThread.run([&] { errorServer()->addError(error); });
}

void removeErrors(raxai::ErrorType type, const raxai::OptionalString& code) {
  serviceThread.run([&] { errorServer()->removeErrors(type, code); });
}

}  // namespace service
}  // namespace zelvo::iface::raxaiscannererror
