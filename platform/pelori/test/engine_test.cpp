// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zelvo/iface/pelori/pelori.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/pelori/simulator_testing.h"

namespace {

namespace pelori = zelvo::iface::pelori;
namespace sim = zelvo::iface::pelori::sim;

// An event client that hands each record to a function of the test.
class EventClient : public pelori::IEventClient {
 public:
  explicit EventClient(std::function<void()> onRecord) : onRecord_(std::move(onRecord)) {}
  // The message itself is dropped, so these tests see that a record arrived and on which thread,
  // never its bytes. Whatever the function throws leaves through here into the delivery.
  void onEvent(std::shared_ptr<pelori::IEventMessage>) override { onRecord_(); }

 private:
  std::function<void()> onRecord_;
};

// One counter serves all three callbacks: a test can tell how many were made, not which. It is
// atomic because callbacks normally run on the engine's thread.
class SessionClient : public pelori::ISessionClient {
 public:
  void onSessionEvent1(pelori::SessionStatus) override { ++calls; }
  void onSessionEvent2(pelori::SessionMode) override { ++calls; }
  void onSessionEvent3() override { ++calls; }
  std::atomic<int> calls{0};
};

class StartupClient : public pelori::IEngineStartupEventClient {
 public:
  void onStartupEvent1(bool) override { ++calls; }
  void onStartupEvent2(bool) override { ++calls; }
  void onStartupEvent3(bool) override { ++calls; }
  void onStartupEvent4(bool) override { ++calls; }
  void onStartupEvent5(bool) override { ++calls; }
  void onErrorOccurred(pelori::ErrorOrigin, const std::string&) override { ++calls; }
  void onStartupEvent7() override { ++calls; }
  void onStartupEvent8(bool) override { ++calls; }
  std::atomic<int> calls{0};
};

// A session of its own for each test, closed at the end.
struct OpenSession {
  // Needs a connectable engine that accepts sessions, since both results are used unchecked; a
  // test that changes those process-wide switches has to set them back.
  OpenSession() {
    session = pelori::IPelor::Connect()->openSession(client, "ENGINE_TEST");
    // The session keeps only a weak pointer to the registration, so start-up callbacks arrive just
    // as long as the member holds it.
    registration = session->registerEngineStartupClient(startup, "ENGINE_TEST");
  }
  ~OpenSession() {
    registration.reset();
    // Harmless for a session that a test has already ended: end() then finds it closed and counts
    // nothing.
    session->close();
  }
  std::shared_ptr<SessionClient> client = std::make_shared<SessionClient>();
  std::shared_ptr<StartupClient> startup = std::make_shared<StartupClient>();
  std::shared_ptr<pelori::ISession> session;
  std::shared_ptr<pelori::IStartupRegistration> registration;
};

constexpr int kEvent = 4711;

TEST(EngineTest, DeliveriesRunOnOneEngineThreadThatIsNotTheCallers) {
  OpenSession open;
  std::vector<std::thread::id> threads;
  open.session->subscribe(
      std::make_shared<EventClient>([&] { threads.push_back(std::this_thread::get_id()); }),
      kEvent);
  EXPECT_EQ(sim::deliverRecord(kEvent, {1, 2, 3, 4}), 1u);
  // Joined before the next delivery, so the unlocked vector is never written by two deliveries at
  // once. The empty payload still makes a callback.
  std::thread([] { sim::deliverRecord(kEvent, {}); }).join();
  EXPECT_EQ(sim::deliverRecord(kEvent, {5}), 1u);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
}

TEST(EngineTest, CallingModeDeliversOnTheCallersThread) {
  OpenSession open;
  std::thread::id seen;
  open.session->subscribe(std::make_shared<EventClient>([&] { seen = std::this_thread::get_id(); }),
                          kEvent);
  // The mode holds for the whole process, so it is put back before the check; later tests rely on
  // the engine's own thread.
  sim::setDeliveryThread(sim::DeliveryThread::Calling);
  sim::deliverRecord(kEvent, {});
  sim::setDeliveryThread(sim::DeliveryThread::Own);
  EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(EngineTest, WhatACallbackRaisesIsRaisedByTheDelivery) {
  OpenSession open;
  open.session->subscribe(
      std::make_shared<EventClient>([] { throw std::runtime_error("from the client"); }), kEvent);
  // The exception unwinds through the delivery's Leave guard, which counts the callback out again.
  // Without that, the close() at the end of the test would wait for ever.
  EXPECT_THROW(sim::deliverRecord(kEvent, {}), std::runtime_error);
  // The engine's thread goes on.
  EXPECT_EQ(sim::sessionEvent3(), 1u);
  EXPECT_EQ(open.client->calls.load(), 1);
}

// A host counts the callbacks under way from these two calls: the second
// must come even when the callback throws.
TEST(EngineTest, TheDeliveryObserverIsToldBeforeAndAfterEachCallbackAlsoWhenItThrows) {
  OpenSession open;
  std::mutex mutex;
  std::vector<std::string> told;
  const auto note = [&](std::string what) {
    const std::lock_guard lock(mutex);
    told.push_back(std::move(what));
  };
  std::atomic<bool> fail{false};
  open.session->subscribe(std::make_shared<EventClient>([&] {
                            note("callback");
                            if (fail) throw std::runtime_error("from the client");
                          }),
                          kEvent);
  sim::setDeliveryObserver([&](const sim::Delivery& delivery) {
    if (delivery.kind != sim::Delivery::Kind::Record || delivery.eventId != kEvent) return;
    note(delivery.returned ? "after " + std::to_string(delivery.payload.size())
                           : "before " + std::to_string(delivery.payload.size()));
  });
  EXPECT_EQ(sim::deliverRecord(kEvent, {1, 2}), 1u);
  fail = true;
  EXPECT_THROW(sim::deliverRecord(kEvent, {3}), std::runtime_error);
  sim::setDeliveryObserver({});
  const std::lock_guard lock(mutex);
  EXPECT_EQ(told, (std::vector<std::string>{"before 2", "callback", "after 2", "before 1",
                                            "callback", "after 1"}));
}

TEST(EngineTest, ADeliveryFromInsideACallbackRunsAtOnce) {
  OpenSession open;
  std::size_t inner = 0;
  // The inner call is made on the engine's thread while the outer delivery waits for it; if it
  // were queued behind the outer one, neither would finish.
  open.session->subscribe(std::make_shared<EventClient>([&] { inner = sim::sessionEvent3(); }),
                          kEvent);
  EXPECT_EQ(sim::deliverRecord(kEvent, {}), 1u);
  EXPECT_EQ(inner, 1u);
  EXPECT_EQ(open.client->calls.load(), 1);
}

TEST(EngineTest, EveryDeliveryReachesTheOpenSessionsClients) {
  OpenSession open;
  EXPECT_EQ(sim::sessionEvent1(pelori::SessionStatus{1}), 1u);
  EXPECT_EQ(sim::sessionEvent2(pelori::SessionMode{2}), 1u);
  EXPECT_EQ(sim::sessionEvent3(), 1u);
  EXPECT_EQ(open.client->calls.load(), 3);
  for (int number : {1, 2, 3, 4, 5, 8}) EXPECT_EQ(sim::startupEvent(number, true), 1u);
  EXPECT_EQ(sim::startupEvent7(), 1u);
  EXPECT_EQ(sim::errorOccurred(pelori::ErrorOrigin::Scanner, "x"), 1u);
  // Six callbacks with a value, plus startupEvent7() and errorOccurred(), make 8.
  EXPECT_EQ(open.startup->calls.load(), 8);
  // The number is checked only as a client is called, so this throws because a start-up client is
  // registered; with none it would return 0.
  EXPECT_THROW(sim::startupEvent(6, true), std::invalid_argument);
}

// Ends the session one way or the other.
using Ending = std::function<void(pelori::ISession&)>;
struct EndingCase {
  const char* name;
  Ending end;
};
// endSessions() ignores the session it is handed and ends all open ones, so the expected 1 also
// requires that no other test left a session open.
const std::vector<EndingCase> kEndings = {
    {"close", [](pelori::ISession& s) { s.close(); }},
    {"endSessions", [](pelori::ISession&) { EXPECT_EQ(sim::endSessions(), 1u); }},
};

TEST(EngineTest, AfterTheSessionEndsNoCallbackOfItIsRunningOrStarts) {
  // A record for two clients: the session ends while the first holds the
  // delivery; the second, already collected for it, is not called.
  for (const EndingCase& c : kEndings) {
    SCOPED_TRACE(c.name);
    OpenSession open;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> endReturned{false};
    std::atomic<bool> endedWhileRunning{false};
    open.session->subscribe(std::make_shared<EventClient>([&] {
                              entered.set_value();
                              released.wait();
                              if (endReturned.load()) endedWhileRunning = true;
                            }),
                            kEvent);
    int second = 0;
    open.session->subscribe(std::make_shared<EventClient>([&] { ++second; }), kEvent);
    // Runs on a thread of its own because deliverRecord() returns only after its callbacks, and
    // the first one blocks until this test releases it.
    auto delivery = std::async(std::launch::async, [] { return sim::deliverRecord(kEvent, {}); });
    // From here on both clients are collected and the first is counted as running, so the ending
    // must wait for it.
    entered.get_future().wait();

    // The ending waits for the callback, and lets it go on from there; an
    // ending that does not wait lets it go once it has returned.
    std::once_flag once;
    // Called from the wait observer and again after the ending; a second set_value() on the
    // promise would throw, hence the once_flag.
    auto letGo = [&] { std::call_once(once, [&] { release.set_value(); }); };
    sim::setCloseWaitObserver(letGo);
    c.end(*open.session);
    endReturned = true;
    letGo();
    // The observer refers to locals of this loop pass, so it is removed before they go.
    sim::setCloseWaitObserver({});

    // Two clients were collected, but the second is refused when its turn comes because the
    // session is no longer open, which leaves 1.
    EXPECT_EQ(delivery.get(), 1u);
    EXPECT_FALSE(endedWhileRunning.load());
    EXPECT_EQ(second, 0);
    EXPECT_EQ(sim::deliverRecord(kEvent, {}), 0u);
    EXPECT_EQ(sim::sessionEvent3(), 0u);
    EXPECT_EQ(sim::startupEvent7(), 0u);
  }
}

TEST(EngineTest, ASessionEndedFromInsideItsOwnCallbackDoesNotWaitForIt) {
  for (const EndingCase& c : kEndings) {
    SCOPED_TRACE(c.name);
    OpenSession open;
    int second = 0;
    // One callback of the session is running and that one is on this thread, so 1 > 1 is false and
    // end() does not wait. The delivery's target list keeps the client alive after the session
    // lets go of it.
    open.session->subscribe(std::make_shared<EventClient>([&] { c.end(*open.session); }), kEvent);
    open.session->subscribe(std::make_shared<EventClient>([&] { ++second; }), kEvent);
    EXPECT_EQ(sim::deliverRecord(kEvent, {}), 1u);
    EXPECT_EQ(second, 0);
    EXPECT_TRUE(sim::openSessions().empty());
  }
}

TEST(EngineTest, EndSessionsEndsEveryOpenSessionAsIfClosed) {
  // The count covers the whole process, so the test compares differences.
  const auto closedBefore = sim::sessionsClosed();
  OpenSession first;
  OpenSession second;
  EXPECT_EQ(sim::openSessions().size(), 2u);
  EXPECT_EQ(sim::endSessions(), 2u);
  EXPECT_TRUE(sim::openSessions().empty());
  EXPECT_EQ(sim::sessionsClosed(), closedBefore + 2);
  EXPECT_EQ(sim::sessionEvent3(), 0u);
  EXPECT_EQ(sim::endSessions(), 0u);
  // The clients' own close() afterwards changes nothing.
  first.session->close();
  // Only the call that finds the session open raises the count.
  EXPECT_EQ(sim::sessionsClosed(), closedBefore + 2);
}

TEST(EngineTest, AnEngineThatMisbehavesGivesEmptyPointers) {
  sim::setConnectable(false);
  EXPECT_EQ(pelori::IPelor::Connect(), nullptr);
  sim::setConnectable(true);
  auto engine = pelori::IPelor::Connect();
  ASSERT_NE(engine, nullptr);
  // Refusal is looked up in openSession(), so an engine connected earlier is affected too.
  sim::setSessionsRefused(true);
  EXPECT_EQ(engine->openSession(std::make_shared<SessionClient>(), "REFUSED"), nullptr);
  sim::setSessionsRefused(false);
  auto session = engine->openSession(std::make_shared<SessionClient>(), "ACCEPTED");
  ASSERT_NE(session, nullptr);
  session->close();
}

}  // namespace
