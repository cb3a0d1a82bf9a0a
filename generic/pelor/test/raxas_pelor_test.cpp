// SPDX-License-Identifier: Apache-2.0
#include "raxas_pelor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "quast/sink.h"
#include "raxas/test_support/active_object.h"
#include "raxas/test_support/engine_faults.h"
#include "raxas/test_support/engine_message.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/simulator.h"

namespace {

using zelvo::lumet::raxas::PelorClient;
using zelvo::lumet::raxas::ProcessPelorMessage;
using zelvo::lumet::raxas::setEventHandler;
using zelvo::lumet::raxas::test_support::FakeMessage;
using zelvo::lumet::raxas::test_support::makeActiveObject;
using zelvo::lumet::raxas::test_support::runOn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace pelori = zelvo::iface::pelori;
namespace sim = zelvo::iface::pelori::sim;

struct Record {
  std::uint8_t bytes[4];
};

std::uint32_t word(std::array<std::uint8_t, 4> bytes) {
  std::uint32_t w;
  std::memcpy(&w, bytes.data(), 4);
  return w;
}

TEST(ProcessPelorMessageTest, HandlerSeesThePayloadBytesAndOnlySize4GoesUnreported) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> words;
    int size;
    std::array<std::uint8_t, 4> seen;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"exactly 4", {word({1, 2, 3, 4})}, 4, {1, 2, 3, 4}, false},
      {"larger", {word({1, 2, 3, 4}), word({5, 6, 7, 8})}, 8, {1, 2, 3, 4}, true},
      {"2 bytes", {word({9, 8, 0, 0})}, 2, {9, 8, 0, 0}, true},
      {"2 bytes with garbage after", {word({9, 8, 7, 6})}, 2, {9, 8, 0, 0}, true},
      {"empty", {}, 0, {0, 0, 0, 0}, true},
      {"size claims more than the words hold", {}, 4, {0, 0, 0, 0}, false},
      {"negative size", {word({1, 1, 1, 1})}, -1, {0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quast::CapturingSink sink;
    std::array<std::uint8_t, 4> seen{};
    int calls = 0;
    ProcessPelorMessage<Record>(std::make_shared<FakeMessage>(c.words, c.size), [&](Record* r) {
      std::memcpy(seen.data(), r->bytes, 4);
      ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(sink.fatalMessages(),
              c.reported ? std::vector<std::string>{"Invalid size"} : std::vector<std::string>{});
  }
}

TEST(ProcessPelorMessageTest, EmptyHandlerThrowsBadFunctionCall) {
  EXPECT_THROW(ProcessPelorMessage<Record>(std::make_shared<FakeMessage>(
                                               std::vector<std::uint32_t>{0}, 4),
                                           {}),
               std::bad_function_call);
}

TEST(SetEventHandlerTest, SecondHandlerIsReportedAndReplacesTheFirst) {
  quast::CapturingSink sink;
  std::function<void()> slot;
  int called = 0;
  setEventHandler(slot, std::function<void()>([&] { called = 1; }));
  EXPECT_TRUE(sink.fatalMessages().empty());
  setEventHandler(slot, std::function<void()>([&] { called = 2; }));
  EXPECT_THAT(sink.fatalMessages(), ElementsAre("Already subscribed"));
  slot();
  EXPECT_EQ(called, 2);
}

class PelorClientTest : public ::testing::Test {
 protected:
  template <class F>
  auto run(F work) {
    return runOn(*ao, std::move(work));
  }

  ~PelorClientTest() override {
    run([this] { client->velm_disconnect(); });
  }

  std::shared_ptr<zelvo::iface::ao::IActiveObject> ao = makeActiveObject("PELOR_TEST");
  std::shared_ptr<PelorClient> client =
      runOn(*ao, [this] { return std::make_shared<PelorClient>(ao); });
};

TEST_F(PelorClientTest, CallbacksReachTheirHandlersOnTheActiveObject) {
  std::vector<std::string> seen;  // touched on the active object only
  run([&] {
    client->velm_connect("TEST");
    client->subscribe<Record>(17, [&](Record* r) {
      seen.push_back("record " + std::to_string(r->bytes[0]) + (ao->isCurrentThread() ? "" : "!"));
    });
    client->setSessionHandler1([&](pelori::SessionStatus v) {
      seen.push_back("session1 " + std::to_string(static_cast<std::uint32_t>(v)));
    });
    client->setErrorOccurredHandler([&](pelori::ErrorOrigin o, const std::string& m) {
      seen.push_back("error " + pelori::ToString(o) + " " + m);
    });
    client->setStartupHandler8([&](bool v) { seen.push_back(v ? "startup8 yes" : "startup8 no"); });
  });
  sim::deliverRecord(17, {5, 0, 0, 0});
  sim::sessionEvent1(pelori::SessionStatus{9});
  sim::errorOccurred(pelori::ErrorOrigin::Printer, "toner");
  sim::startupEvent(8, false);
  zelvo::iface::ao::drain(*ao);
  EXPECT_THAT(run([&] { return seen; }),
              ElementsAre("record 5", "session1 9", "error Printer toner", "startup8 no"));
}

TEST_F(PelorClientTest, CallbackWithoutHandlerIsIgnored) {
  quast::CapturingSink sink;
  run([&] { client->velm_connect("TEST"); });
  EXPECT_EQ(sim::sessionEvent2(pelori::SessionMode{1}), 1u);
  EXPECT_EQ(sim::startupEvent7(), 1u);
  EXPECT_EQ(sim::errorOccurred(pelori::ErrorOrigin::Scanner, "x"), 1u);
  zelvo::iface::ao::drain(*ao);
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST_F(PelorClientTest, SubscribingTwiceMakesTwoSubscriptions) {
  run([&] {
    client->velm_connect("TEST");
    client->subscribe<Record>(17, [](Record*) {});
    client->subscribe<Record>(17, [](Record*) {});
  });
  ASSERT_EQ(sim::openSessions().size(), 1u);
  EXPECT_THAT(sim::openSessions()[0].subscriptions, ElementsAre(17, 17));
}

TEST_F(PelorClientTest, ConnectOffTheActiveObjectIsReportedAndStillPerformed) {
  quast::CapturingSink sink;
  client->velm_connect("TEST");
  EXPECT_THAT(sink.fatalMessages(), ElementsAre("This call must be scheduled in ao thread",
                                                "Illegal access: active object thread required"));
  EXPECT_EQ(sink.records(quast::RecordKind::Fatal)[0].function,
            "zelvo::lumet::raxas::PelorClient::velm_connect");
  ASSERT_EQ(sim::openSessions().size(), 1u);
  EXPECT_EQ(sim::openSessions()[0].name, "TEST");
}

TEST_F(PelorClientTest, DisconnectReleasesTheRegistrationBeforeClosingTheSession) {
  run([&] { client->velm_connect("TEST"); });
  std::weak_ptr<pelori::IStartupRegistration> registration;
  run([&] {
    client->trigger([&](std::shared_ptr<pelori::IStartupRegistration> r) { registration = r; });
  });
  ASSERT_FALSE(registration.expired());
  std::vector<std::string> atClose;
  sim::setCloseObserver([&](const sim::SessionInfo& s) { atClose = s.registrations; });
  const auto closedBefore = sim::sessionsClosed();
  run([&] { client->velm_disconnect(); });
  sim::setCloseObserver({});
  EXPECT_EQ(sim::sessionsClosed(), closedBefore + 1);
  EXPECT_THAT(atClose, IsEmpty());
  EXPECT_TRUE(registration.expired());
  EXPECT_THAT(sim::openSessions(), IsEmpty());
  run([&] {
    client->trigger([](std::shared_ptr<pelori::IStartupRegistration> r) { EXPECT_FALSE(r); });
  });
}

TEST_F(PelorClientTest, TriggerWithAnEmptyActionThrows) {
  run([&] {
    EXPECT_THROW(client->trigger({}), std::bad_function_call);
  });
}

TEST_F(PelorClientTest, SettersAndSubscribeBeforeConnectAreReportedAndIgnored) {
  quast::CapturingSink sink;
  run([&] {
    client->setSessionHandler3([] {});
    client->subscribe<Record>(17, [](Record*) {});
  });
  EXPECT_EQ(sink.fatalMessages().size(), 2u);
  EXPECT_THAT(sim::openSessions(), IsEmpty());
}

}  // namespace

namespace {

TEST_F(PelorClientTest, EveryCallbackReachesItsOwnHandlerWithItsValue) {
  // Each handler writes its own name and the value it got; each flag callback
  // is delivered with both values, so a handler that got another's call, or
  // a value lost on the way, shows.
  std::vector<std::string> seen;  // touched on the active object only
  auto flag = [&](const char* name) {
    return [&seen, name](bool v) { seen.push_back(std::string(name) + (v ? " yes" : " no")); };
  };
  run([&] {
    client->velm_connect("TEST");
    client->setSessionHandler1([&](pelori::SessionStatus v) {
      seen.push_back("session1 " + std::to_string(static_cast<std::uint32_t>(v)));
    });
    client->setSessionHandler2([&](pelori::SessionMode v) {
      seen.push_back("session2 " + std::to_string(static_cast<std::uint32_t>(v)));
    });
    client->setSessionHandler3([&] { seen.push_back("session3"); });
    client->setStartupHandler1(flag("startup1"));
    client->setStartupHandler2(flag("startup2"));
    client->setStartupHandler3(flag("startup3"));
    client->setStartupHandler4(flag("startup4"));
    client->setStartupHandler5(flag("startup5"));
    client->setErrorOccurredHandler([&](pelori::ErrorOrigin o, const std::string& m) {
      seen.push_back("error " + pelori::ToString(o) + " " + m);
    });
    client->setStartupHandler7([&] { seen.push_back("startup7"); });
    client->setStartupHandler8(flag("startup8"));
  });
  struct Case {
    std::function<std::size_t()> deliver;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {[] { return sim::sessionEvent1(pelori::SessionStatus{11}); }, {"session1 11"}},
      {[] { return sim::sessionEvent2(pelori::SessionMode{22}); }, {"session2 22"}},
      {[] { return sim::sessionEvent3(); }, {"session3"}},
      {[] { return sim::startupEvent(1, true) + sim::startupEvent(1, false); },
       {"startup1 yes", "startup1 no"}},
      {[] { return sim::startupEvent(2, true) + sim::startupEvent(2, false); },
       {"startup2 yes", "startup2 no"}},
      {[] { return sim::startupEvent(3, false) + sim::startupEvent(3, true); },
       {"startup3 no", "startup3 yes"}},
      {[] { return sim::startupEvent(4, true) + sim::startupEvent(4, false); },
       {"startup4 yes", "startup4 no"}},
      {[] { return sim::startupEvent(5, false) + sim::startupEvent(5, true); },
       {"startup5 no", "startup5 yes"}},
      {[] { return sim::errorOccurred(pelori::ErrorOrigin::Finisher, "stapler"); },
       {"error Finisher stapler"}},
      {[] { return sim::startupEvent7(); }, {"startup7"}},
      {[] { return sim::startupEvent(8, true) + sim::startupEvent(8, false); },
       {"startup8 yes", "startup8 no"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.front());
    EXPECT_EQ(c.deliver(), c.expected.size());
    zelvo::iface::ao::drain(*ao);
    EXPECT_EQ(run([&] { return std::exchange(seen, {}); }), c.expected);
  }
}

// Before the first connect and after the session was closed alike: the
// client holds no session to set a handler on.
TEST_F(PelorClientTest, EverySetterWithoutASessionIsReportedAsNoEngineSession) {
  quast::CapturingSink sink;
  const std::vector<std::function<void()>> setters = {
      [&] { client->setSessionHandler1([](pelori::SessionStatus) {}); },
      [&] { client->setSessionHandler2([](pelori::SessionMode) {}); },
      [&] { client->setSessionHandler3([] {}); },
      [&] { client->setStartupHandler1([](bool) {}); },
      [&] { client->setStartupHandler2([](bool) {}); },
      [&] { client->setStartupHandler3([](bool) {}); },
      [&] { client->setStartupHandler4([](bool) {}); },
      [&] { client->setStartupHandler5([](bool) {}); },
      [&] { client->setErrorOccurredHandler([](pelori::ErrorOrigin, const std::string&) {}); },
      [&] { client->setStartupHandler7([] {}); },
      [&] { client->setStartupHandler8([](bool) {}); },
  };
  for (const char* moment : {"before connect", "after disconnect"}) {
    SCOPED_TRACE(moment);
    if (std::string(moment) == "after disconnect") {
      run([&] {
        client->velm_connect("TEST");
        client->velm_disconnect();
      });
      ASSERT_THAT(sim::openSessions(), IsEmpty());
    }
    for (std::size_t i = 0; i < setters.size(); ++i) {
      SCOPED_TRACE("setter " + std::to_string(i));
      sink.clear();
      run(setters[i]);
      EXPECT_THAT(sink.fatalMessages(),
                  ElementsAre("No engine session: connect before setting handlers"));
    }
    sink.clear();
    run([&] { client->subscribe<Record>(17, [](Record*) {}); });
    EXPECT_THAT(sink.fatalMessages(), ElementsAre("No engine session: connect before subscribing"));
  }
}

TEST_F(PelorClientTest, TriggerOffTheActiveObjectIsReportedAndStillPerformed) {
  run([&] { client->velm_connect("TEST"); });
  quast::CapturingSink sink;
  bool performed = false;
  client->trigger([&](std::shared_ptr<pelori::IStartupRegistration> r) { performed = r != nullptr; });
  const auto fatal = sink.records(quast::RecordKind::Fatal);
  ASSERT_FALSE(fatal.empty());
  EXPECT_EQ(fatal[0].text, "This call must be scheduled in ao thread");
  EXPECT_EQ(fatal[0].function, "zelvo::lumet::raxas::PelorClient::trigger");
  EXPECT_TRUE(performed);  // (the active object's data then reports its own access)
}

TEST_F(PelorClientTest, DisconnectOffTheActiveObjectIsReportedAndStillPerformed) {
  run([&] { client->velm_connect("TEST"); });
  ASSERT_EQ(sim::openSessions().size(), 1u);
  quast::CapturingSink sink;
  client->velm_disconnect();
  const auto fatal = sink.records(quast::RecordKind::Fatal);
  ASSERT_FALSE(fatal.empty());
  EXPECT_EQ(fatal[0].text, "This call must be scheduled in ao thread");
  EXPECT_EQ(fatal[0].function, "zelvo::lumet::raxas::PelorClient::velm_disconnect");
  EXPECT_THAT(sim::openSessions(), IsEmpty());
}

using zelvo::lumet::raxas::test_support::kMisbehaviours;
using zelvo::lumet::raxas::test_support::Misbehaviour;

TEST_F(PelorClientTest, AnEngineWithoutSessionIsReportedAndLeavesTheClientUnconnected) {
  for (const Misbehaviour& m : kMisbehaviours) {
    SCOPED_TRACE(m.name);
    quast::CapturingSink sink;
    const auto opened = sim::sessionsOpened();
    m.set(true);
    run([&] { client->velm_connect("TEST"); });
    m.set(false);
    EXPECT_THAT(sink.fatalMessages(), ElementsAre(m.report));
    EXPECT_FALSE(run([&] { return client->isConnected(); }));
    EXPECT_EQ(sim::sessionsOpened(), opened);
    run([&] {
      client->trigger([](std::shared_ptr<pelori::IStartupRegistration> r) { EXPECT_FALSE(r); });
      client->velm_disconnect();
    });
    // A working engine afterwards connects as usual.
    run([&] { client->velm_connect("TEST"); });
    EXPECT_TRUE(run([&] { return client->isConnected(); }));
    run([&] { client->velm_disconnect(); });
    EXPECT_FALSE(run([&] { return client->isConnected(); }));
    EXPECT_THAT(sink.fatalMessages(), ElementsAre(m.report));
  }
}

}  // namespace
