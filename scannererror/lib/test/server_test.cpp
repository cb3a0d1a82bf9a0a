// SPDX-License-Identifier: Apache-2.0
#include "server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "state.h"
#include "test_support.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/raxaiscannererror/service.h"

namespace zelvo::lumet::raxas::scannererror {
namespace {

using namespace testsupport;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::NiceMock;
namespace service = zelvo::iface::raxaiscannererror::service;

// Tests the Server against a mocked State. Server and state calls belong on the active object, so
// the fixture builds and unregisters the server there through runOn, while the tests call the
// request methods from other threads.
class ServerTest : public ::testing::Test {
 protected:
  ~ServerTest() override {
    // Unregistering a server that was never registered does nothing, so this suits every test.
    if (server) runOn(*ao, [this] { server->unregisterServer(); });
  }

  // Members are initialised in the order declared: the server needs the active object and the
  // state, so both must come first.
  std::shared_ptr<zelvo::iface::ao::IActiveObject> ao = makeActiveObject();
  std::shared_ptr<NiceMock<MockState>> state = std::make_shared<NiceMock<MockState>>();
  std::shared_ptr<Server> server =
      runOn(*ao, [this] { return std::make_shared<Server>(ao, state); });
};

TEST_F(ServerTest, RequestsFromOtherThreadsReachTheStateInPostingOrder) {
  auto client = std::make_shared<RecordingClient>();
  {
    // Makes the expectations of this block match only in the order written.
    InSequence order;
    // Has no action of its own, so gMock runs the ON_CALL default set further down.
    EXPECT_CALL(*state, addClient(std::shared_ptr<IErrorClient>(client)));
    EXPECT_CALL(*state, addError(_)).WillOnce([](raxai::Error e) {
      EXPECT_EQ(e.getCode(), "100");
      EXPECT_EQ(e.getMessage(), "hello");
    });
    EXPECT_CALL(*state, removeErrors(raxai::ErrorType::Device, _))
        .WillOnce([](raxai::ErrorType, const raxai::OptionalString& code) {
          EXPECT_TRUE(code.hasValue());
          EXPECT_EQ(code.getValue(), "100");
        });
  }
  // Starts as true, so the test also fails if the action that clears it never runs.
  bool sawStateOffThread = true;
  ON_CALL(*state, addClient(_)).WillByDefault([&](auto) {
    sawStateOffThread = !ao->isCurrentThread();
  });
  // A thread of its own, so that the requests come from neither the test's thread nor the active
  // object.
  std::thread service([&] {
    server->subscribe(0, client);
    server->addError(makeError("100", raxai::ErrorType::Device, "hello"));
    server->removeErrors(raxai::ErrorType::Device, raxai::OptionalString("100"));
  });
  service.join();
  // The join guarantees that all three requests are posted; the drain then waits until they have
  // run.
  zelvo::iface::ao::drain(*ao);
  EXPECT_FALSE(sawStateOffThread);
}

// Both calls must return pointers that share the server's own count, hence exactly two more
// owners; a separately counted pointer would destroy the server twice.
TEST_F(ServerTest, GetErrorServerSharesOwnershipOfTheSameObject) {
  const auto owners = server.use_count();
  auto first = server->getErrorServer();
  auto second = server->getErrorServer();
  // Compared as the base type, since a base class part may have another address than the whole
  // object.
  EXPECT_EQ(first.get(), static_cast<raxai::IErrorServer*>(server.get()));
  EXPECT_EQ(first, second);
  EXPECT_EQ(server.use_count(), owners + 2);
}

TEST_F(ServerTest, RegistrationHandsTheServiceTheSameServer) {
  runOn(*ao, [this] { server->registerServer(); });
  auto registered = service::registeredServer();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->getErrorServer().get(), static_cast<raxai::IErrorServer*>(server.get()));
  runOn(*ao, [this] { server->unregisterServer(); });
  EXPECT_FALSE(service::registeredServer());
  // With no server registered the service throws in the caller at once; the request is neither
  // queued nor dropped silently.
  EXPECT_THROW(service::addError(makeError("1", raxai::ErrorType::Device)), service::NoServerError);
}

// The service holds one registration: after a server withdrew its own, a
// second withdrawal (or one by a server never registered) must leave the
// registration of the server that came next.
TEST_F(ServerTest, ASecondUnregisterWithdrawsNothingOfAnotherServers) {
  auto next = runOn(*ao, [this] { return std::make_shared<Server>(ao, state); });
  auto never = runOn(*ao, [this] { return std::make_shared<Server>(ao, state); });
  const auto withdrawn = service::unregistrationCount();
  // All five calls run as one piece of work, so nothing else on the active object comes between
  // them.
  runOn(*ao, [&] {
    server->registerServer();
    server->unregisterServer();
    next->registerServer();
    server->unregisterServer();
    never->unregisterServer();
  });
  // Of the three withdrawals just the first counts: the second finds the server's own registration
  // already gone, and the third server never had one.
  EXPECT_EQ(service::unregistrationCount(), withdrawn + 1);
  auto registered = service::registeredServer();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->getErrorServer().get(), static_cast<raxai::IErrorServer*>(next.get()));
  // The fixture's destructor unregisters its own server only, so the test must withdraw this one.
  runOn(*ao, [&] { next->unregisterServer(); });
  EXPECT_FALSE(service::registeredServer());
}

// A server on the stack has no shared owner to share with, so both calls must throw instead of
// handing out a pointer that would outlive it.
TEST_F(ServerTest, RegistrationOfAServerNotOwnedBySharedPointerThrowsBadWeakPtr) {
  runOn(*ao, [this] {
    Server unowned(ao, state);
    EXPECT_THROW(unowned.registerServer(), std::bad_weak_ptr);
    EXPECT_THROW(unowned.getErrorServer(), std::bad_weak_ptr);
  });
}

// Through the real state: duplicates, unsubscribe and late requests.
class ServerWithStateTest : public ::testing::Test {
 protected:
  // A state sends nothing before prepare, so it is prepared before the server is registered and
  // requests can arrive.
  ServerWithStateTest() {
    runOn(*ao, [this] {
      state->prepare();
      server->registerServer();
    });
  }
  // The service's registration is not part of the fixture, so it would otherwise still be there
  // for the next test.
  ~ServerWithStateTest() override {
    runOn(*ao, [this] { server->unregisterServer(); });
  }

  std::shared_ptr<zelvo::iface::ao::IActiveObject> ao = makeActiveObject();
  std::shared_ptr<State> state = runOn(*ao, [this] { return std::make_shared<State>(ao); });
  std::shared_ptr<Server> server =
      runOn(*ao, [this] { return std::make_shared<Server>(ao, state); });
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
};

// One added error gives two equal lists, one for each subscription. Subscribing does not look for
// duplicates, and the unsubscribe in between removes neither.
TEST_F(ServerWithStateTest, ClientSubscribedTwiceIsToldTwiceAndUnsubscribeChangesNothing) {
  service::subscribe(client);
  service::subscribe(client);
  service::unsubscribe(client);
  service::addError(makeError("100", raxai::ErrorType::Device));
  zelvo::iface::ao::drain(*ao);
  EXPECT_THAT(client->errorLists(), ElementsAre(ElementsAre("100/1/"), ElementsAre("100/1/")));
}

TEST_F(ServerWithStateTest, RequestAfterUnregisteringStillReachesTheState) {
  service::subscribe(client);
  // Shares ownership of the server, so it stays usable after the service has let go of its
  // registration.
  auto held = service::registeredServer()->getErrorServer();
  runOn(*ao, [this] { server->unregisterServer(); });
  held->addError(makeError("100", raxai::ErrorType::Device));
  // An empty optional means no code filter: all errors of the type go, and the client is told an
  // empty list.
  held->removeErrors(raxai::ErrorType::Device, raxai::OptionalString());
  zelvo::iface::ao::drain(*ao);
  EXPECT_THAT(client->errorLists(), ElementsAre(ElementsAre("100/1/"), ElementsAre()));
}

}  // namespace
}  // namespace zelvo::lumet::raxas::scannererror
