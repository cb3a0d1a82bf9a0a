// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/raxaiscannererror/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zelvo/iface/raxai/error_server.h"
#include "zelvo/iface/raxaiscannererror/server.h"

namespace {

namespace raxai = zelvo::iface::raxai;
namespace rse = zelvo::iface::raxaiscannererror;
namespace service = rse::service;

// An error server that notes the thread of every request; addError with code
// "throw" raises, with code "nested" makes a request of its own.
class ErrorServer : public raxai::IErrorServer {
 public:
  void subscribe(std::uintptr_t, std::shared_ptr<rse::IErrorClient>) override { note(); }
  void addError(const raxai::Error& error) override {
    note();
    // note() has already run, so a request that raises still leaves its entry in `threads`.
    if (error.getCode() == "throw") throw std::runtime_error("from the server");
    // Goes back through the service to this same object, so one addError with this code leaves two
    // entries, the outer one first.
    if (error.getCode() == "nested") service::removeErrors(raxai::ErrorType{1}, {});
  }
  void removeErrors(raxai::ErrorType, const raxai::OptionalString&) override { note(); }
  void unsubscribe(std::uintptr_t, std::uintptr_t, std::shared_ptr<rse::IErrorClient>) override {
    note();
  }
  void note() { threads.push_back(std::this_thread::get_id()); }
  // Has no lock: the tests make their requests one after another and read this only after those
  // have returned.
  std::vector<std::thread::id> threads;
};

class Server : public rse::IServer {
 public:
  std::shared_ptr<raxai::IErrorServer> getErrorServer() override { return errorServer; }
  static void Register(std::shared_ptr<IServer> server) { RegisterServer(std::move(server)); }
  static void Unregister() { UnregisterServer(); }
  // Kept by its concrete type so that a test can still read `threads` after Unregister().
  std::shared_ptr<ErrorServer> errorServer = std::make_shared<ErrorServer>();
};

// Callbacks are empty because ErrorServer ignores the client it is given and never calls it.
class Client : public rse::IErrorClient {
 public:
  void onErrors(const std::vector<raxai::Error>&) override {}
  void onErrorLocations(const std::vector<int>&) override {}
};

raxai::Error error(const char* code) {
  raxai::Error e;
  e.setCode(code);
  return e;
}

TEST(ServiceTest, RequestsRunOnOneServiceThreadThatIsNotTheCallers) {
  auto server = std::make_shared<Server>();
  Server::Register(server);
  auto client = std::make_shared<Client>();
  service::subscribe(client);
  // A second calling thread, joined at once so that the requests stay in sequence; its request
  // must land on the same thread as the others.
  std::thread([] { service::addError(error("1")); }).join();
  service::removeErrors(raxai::ErrorType{1}, {});
  service::unsubscribe(client);
  Server::Unregister();
  const auto& threads = server->errorServer->threads;
  // One entry each for subscribe, addError, removeErrors and unsubscribe. Asserted, since
  // threads[0] is read next.
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  for (const auto& id : threads) EXPECT_EQ(id, threads[0]);
}

TEST(ServiceTest, WhatTheServerRaisesIsRaisedByTheRequest) {
  auto server = std::make_shared<Server>();
  Server::Register(server);
  EXPECT_THROW(service::addError(error("throw")), std::runtime_error);
  service::addError(error("goes on"));
  // "throw" and "goes on": the first was noted before it raised, and the second shows that
  // requests still get through afterwards.
  EXPECT_EQ(server->errorServer->threads.size(), 2u);
  Server::Unregister();
  EXPECT_THROW(service::addError(error("none")), service::NoServerError);
}

TEST(ServiceTest, ARequestFromInsideAnOperationRunsAtOnce) {
  auto server = std::make_shared<Server>();
  Server::Register(server);
  // If the inner request waited for the outer one to end, neither could finish, so a break here
  // shows as a hang rather than a failed check.
  service::addError(error("nested"));
  Server::Unregister();
  const auto& threads = server->errorServer->threads;
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[1], threads[0]);
}

TEST(ServiceTest, RequestsRunOnTheCallingThreadWhenAsked) {
  auto server = std::make_shared<Server>();
  Server::Register(server);
  service::setRequestThread(service::RequestThread::Calling);
  service::addError(error("1"));
  // Besides setting up the second request, this leaves Own in force for tests that run later in
  // the same process.
  service::setRequestThread(service::RequestThread::Own);
  service::addError(error("2"));
  Server::Unregister();
  const auto& threads = server->errorServer->threads;
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[1], std::this_thread::get_id());
}

}  // namespace
