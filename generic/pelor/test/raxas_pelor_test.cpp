#include "raxas_pelor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "quast/sink.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/simulator.h"

namespace {

using zelvo::lumet::raxas::PelorClient;
using zelvo::lumet::raxas::ProcessPelorMessage;
using zelvo::lumet::raxas::setEventHandler;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace pelori = zelvo::iface::pelori;
namespace sim = zelvo::iface::pelori::sim;

struct Record {
  std::uint8_t bytes[4];
};

// A message holding `bytes` whose reported size may differ from its length.
class FakeMessage : public pelori::IEventMessage {
 public:
  FakeMessage(std::vector<std::uint32_t> words, int size) : words_(std::move(words)), size_(size) {}
  int getEventId() override { return 1; }
  void getPayload(std::vector<std::uint32_t>& words, int& size) override {
    words = words_;
    size = size_;
  }

 private:
  std::vector<std::uint32_t> words_;
  int size_;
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

template <class F>
auto runOn(zelvo::iface::ao::IActiveObject& ao, F work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  ao.post([&task] { task(); });
  return result.get();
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

  std::shared_ptr<zelvo::iface::ao::IActiveObject> ao =
      zelvo::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject("PELOR_TEST");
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
