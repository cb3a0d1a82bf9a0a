// SPDX-License-Identifier: Apache-2.0
#include "engineclient.h"

#include <memory>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <vector>

#include "quast/sink.h"
#include "raxas/test_support/engine_faults.h"
#include "test_support.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/simulator.h"

namespace zelvo::lumet::raxas::scannererror {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace sim = zelvo::iface::pelori::sim;

// Checks the engine client against a simulated engine, with a recording state in place of the real
// one. A test delivers records or events through the simulator, which queues jobs on the active
// object; calls() drains that queue and returns the recorded calls as text to compare. Several
// tests block the active object with a gate, so that a disconnect or reconnect is queued ahead of
// events from a session that is still open. The last tests cover failing connections and the
// decoding of jam bits.
std::string codesText(const std::vector<int>& codes) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < codes.size(); ++i) out << (i ? "," : "") << codes[i];
  out << ']';
  return out.str();
}

// Writes every call as a line of text, so that a case can say what it expects.
class RecordingState : public IState {
 public:
  void connect() override { calls.push_back("connect"); }
  void prepare() override { calls.push_back("prepare"); }
  void stop() override { calls.push_back("stop"); }
  void addClient(std::shared_ptr<IErrorClient>) override { calls.push_back("addClient"); }
  void addError(raxai::Error e) override {
    // The type is written as its number and the message in quotes, so an empty message still shows
    // up as ''.
    calls.push_back("addError " + e.getCode() + " " + e.getMri() + " " +
                    std::to_string(static_cast<int>(e.getType())) + " '" + e.getMessage() + "'");
  }
  void removeErrors(raxai::ErrorType, const raxai::OptionalString&) override {
    calls.push_back("removeErrors");
  }
  void setCoverLocations(const std::string& l, const std::vector<int>& c) override {
    calls.push_back("cover " + l + " " + codesText(c));
  }
  void setJamLocations(const std::string& l, const std::vector<int>& c) override {
    calls.push_back("jam " + l + " " + codesText(c));
  }
  void setAlert(bool active) override { calls.push_back(active ? "alert on" : "alert off"); }
  void reset() override { calls.push_back("reset"); }
  virtual ~RecordingState() = default;

  std::vector<std::string> calls;  // touched on the active object only
};

std::vector<std::uint8_t> word16(std::uint16_t value, std::uint8_t b2 = 0, std::uint8_t b3 = 0) {
  std::vector<std::uint8_t> bytes(4, 0);
  // The value lands in the first two bytes in host byte order, as the record's 16-bit field is
  // read; the other two bytes can carry noise that the handlers must ignore.
  std::memcpy(bytes.data(), &value, sizeof value);
  bytes[2] = b2;
  bytes[3] = b3;
  return bytes;
}

class EngineClientTest : public ::testing::Test {
 protected:
  EngineClientTest() {
    runOn(*ao, [this] { engine->connect(); });
  }
  ~EngineClientTest() override {
    // This needs a live engine, so a test that releases the client has to put another in its
    // place.
    runOn(*ao, [this] { engine->disconnect(); });
  }

  std::vector<std::string> calls() {
    // Jobs posted by the simulator must have run before the list is read.
    zelvo::iface::ao::drain(*ao);
    // The list is emptied as it is read, on the thread that writes it, so the next call returns
    // only what came after.
    return runOn(*ao, [this] { return std::exchange(state->calls, {}); });
  }

  // Declared first, the sink is there before the engine is built and is destroyed after the
  // members below.
  quast::CapturingSink sink;
  std::shared_ptr<zelvo::iface::ao::IActiveObject> ao = makeActiveObject();
  std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>();
  // Must follow the active object and the state, which its initialiser uses. It is built on the
  // active object because the constructor already touches the inner data.
  std::shared_ptr<EngineClient> engine =
      runOn(*ao, [this] { return std::make_shared<EngineClient>(ao, state); });
};

TEST_F(EngineClientTest, ConnectOpensOneSessionWithThreeSubscriptionsAndARegistration) {
  const auto sessions = sim::openSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, test_support::kModuleName);
  EXPECT_THAT(sessions[0].subscriptions, ElementsAre(848, 864, 880));
  EXPECT_THAT(sessions[0].registrations, ElementsAre(test_support::kModuleName));
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST_F(EngineClientTest, FeederRecordsBecomeStateCalls) {
  struct Case {
    int eventId;
    std::vector<std::uint8_t> payload;
    std::string call;
  };
  // The cover cases show that bit 0x02 of the first byte alone decides: 0xFD sets the other seven
  // bits and gives an empty list. The jam cases cover no bits, known bits, unknown bits and a mix;
  // 0x00DD sets the six known ones. For the alert, 0x0100 has a zero low byte and still means on,
  // so the full 16 bits count, while noise in the last two bytes does not.
  const std::vector<Case> cases = {
      {848, {0x02, 0, 0, 0}, "cover ADF [310801]"},
      {848, {0xFD, 0xFF, 0xFF, 0xFF}, "cover ADF []"},
      {848, {0x03, 0, 0, 0}, "cover ADF [310801]"},
      {848, {0x00, 0x02, 0x02, 0x02}, "cover ADF []"},
      {864, word16(0x0000), "jam ADF []"},
      {864, word16(0x0001), "jam ADF [300801]"},
      {864, word16(0x00DD), "jam ADF [300801,300802,300803,300804,300805,300806]"},
      {864, word16(0x0085), "jam ADF [300801,300802,300806]"},
      {864, word16(0x0002), "jam ADF [411111]"},
      {864, word16(0x0020), "jam ADF [411111]"},
      {864, word16(0x8000), "jam ADF [411111]"},
      {864, word16(0x0122), "jam ADF [411111]"},
      {864, word16(0x0024), "jam ADF [300802]"},
      {864, word16(0x0000, 0xFF, 0xFF), "jam ADF []"},
      {880, word16(0x0000), "alert off"},
      {880, word16(0x0100), "alert on"},
      {880, word16(0x0000, 0xFF, 0xFF), "alert off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(sim::deliverRecord(c.eventId, c.payload), 1u);
    // One record must lead to exactly one call; calls() has emptied the list, so cases do not mix.
    EXPECT_THAT(calls(), ElementsAre(c.call));
  }
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST_F(EngineClientTest, EveryCoverRecordSendsItsCompleteListEvenWhenEmpty) {
  sim::deliverRecord(848, {0x00, 0, 0, 0});
  // The second, identical record must be passed on too: the engine client compares nothing with
  // the previous one.
  sim::deliverRecord(848, {0x00, 0, 0, 0});
  EXPECT_THAT(calls(), ElementsAre("cover ADF []", "cover ADF []"));
}

TEST_F(EngineClientTest, ShortOrLongRecordIsReportedAndStillHandled) {
  sim::deliverRecord(848, {});
  // The missing byte counts as zero: 0x01 alone reads as bit 0, hence 300801. The empty cover
  // record above likewise reads as no bits set.
  sim::deliverRecord(864, {0x01});
  // The first two bytes give 0x0100, which is not zero and so means on; the three extra bytes have
  // no effect.
  sim::deliverRecord(880, {0x00, 0x01, 0xAA, 0xBB, 0xCC});
  EXPECT_THAT(calls(), ElementsAre("cover ADF []", "jam ADF [300801]", "alert on"));
  EXPECT_THAT(sink.fatalMessages(), ElementsAre("Invalid size", "Invalid size", "Invalid size"));
}

TEST_F(EngineClientTest, OnlyScannerOriginErrorsBecomeErrorRecords) {
  // The handler traces at level 2, so the traces checked below need this level.
  quast::setTraceLevel(2);
  sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Printer, "ignored");
  // The cast makes an origin that is neither Printer nor Scanner, to show that the filter accepts
  // the scanner and nothing else.
  sim::errorOccurred(static_cast<zelvo::iface::pelori::ErrorOrigin>(7), "ignored too");
  sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, "");
  // The format characters must come out unchanged, which shows that the message is passed to the
  // trace as an argument and not as its format.
  sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, "lamp %s %n failure");
  EXPECT_THAT(calls(), ElementsAre("addError 2259992 /scanner 2 ''",
                                   "addError 2259992 /scanner 2 'lamp %s %n failure'"));
  const auto traces = sink.records(quast::RecordKind::Trace);
  // The level is put back before the assertion, which would leave the test on failure and let
  // level 2 leak into later ones.
  quast::setTraceLevel(0);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].text, "errorOccurred Scanner ");
  EXPECT_EQ(traces[1].text, "errorOccurred Scanner lamp %s %n failure");
  EXPECT_EQ(traces[1].function,
            "zelvo::lumet::raxas::scannererror::EngineClient::onPelorEvent_onErrorOccurred");
}

TEST_F(EngineClientTest, ThirdSessionCallbackResetsTheStateAndTheOthersAreIgnored) {
  sim::sessionEvent1(zelvo::iface::pelori::SessionStatus{1});
  sim::sessionEvent2(zelvo::iface::pelori::SessionMode{2});
  sim::startupEvent(1, true);
  sim::startupEvent7();
  sim::sessionEvent3();
  EXPECT_THAT(calls(), ElementsAre("reset"));
}

TEST_F(EngineClientTest, NothingReachesTheStateAfterDisconnect) {
  // The fixture's destructor disconnects a second time, which finds no connection and does
  // nothing.
  runOn(*ao, [this] { engine->disconnect(); });
  EXPECT_THAT(sim::openSessions(), IsEmpty());
  // Zero means that no open session took the record, so there is not even a job to drop.
  EXPECT_EQ(sim::deliverRecord(848, {0x02, 0, 0, 0}), 0u);
  EXPECT_EQ(sim::sessionEvent3(), 0u);
  EXPECT_EQ(sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, "late"), 0u);
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(EngineClientTest, EventAlreadyOnItsWayWhenDisconnectRunsIsDropped) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  ao->post([opened] { opened.wait(); });         // holds the active object
  ao->post([this] { engine->disconnect(); });    // queued first
  sim::deliverRecord(864, word16(0x0001));       // session still open: queued behind it
  sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, "late");
  sim::sessionEvent3();
  // When the gate opens, the disconnect runs first; the three jobs behind it then find no current
  // connection.
  gate.set_value();
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(EngineClientTest, ConnectAfterDisconnectConnectsAgain) {
  runOn(*ao, [this] {
    engine->disconnect();
    engine->connect();
  });
  ASSERT_EQ(sim::openSessions().size(), 1u);
  sim::deliverRecord(880, word16(1));
  EXPECT_THAT(calls(), ElementsAre("alert on"));
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST_F(EngineClientTest, JobRunningAfterTheClientHasGoneDoesNothing) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  ao->post([opened] { opened.wait(); });
  // A weak pointer is used so that the test itself does not keep the client alive.
  std::weak_ptr<EngineClient> weak = engine;
  ao->post([this] { engine.reset(); });  // queued first
  sim::deliverRecord(880, word16(1));     // the session is still open
  gate.set_value();
  EXPECT_THAT(calls(), IsEmpty());
  // Shows that neither the queued job nor the handlers in the session hold a strong reference to
  // the client.
  EXPECT_TRUE(weak.expired());
  // The fixture's destructor calls disconnect() on this pointer, so an empty one must not be left
  // behind.
  engine = runOn(*ao, [this] {
    auto fresh = std::make_shared<EngineClient>(ao, state);
    fresh->connect();
    return fresh;
  });
}

TEST_F(EngineClientTest, AJobOfAnEarlierSessionDoesNotReachTheStateAfterAReconnect) {
  // The old session's record is queued behind a disconnect and a connect:
  // when it runs, the client is alive and connected, but through another
  // session.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  ao->post([opened] { opened.wait(); });
  // Both steps are in one job, so the old session's events run when the new connection is already
  // in place and only the comparison of connections can reject them.
  ao->post([this] {
    engine->disconnect();
    engine->connect();
  });
  // The gate is still closed, so the reconnect has not run and this goes to the old session.
  EXPECT_EQ(sim::deliverRecord(864, word16(0x0001)), 1u);  // the old session, still open
  EXPECT_EQ(sim::sessionEvent3(), 1u);
  EXPECT_EQ(sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, "old"), 1u);
  gate.set_value();
  EXPECT_THAT(calls(), IsEmpty());
  // The new session's records do reach it.
  EXPECT_EQ(sim::deliverRecord(864, word16(0x0001)), 1u);
  EXPECT_THAT(calls(), ElementsAre("jam ADF [300801]"));
}

// Whether a job is the current session's must not depend on where the
// sessions' clients were allocated: reconnecting again and again, with
// blocks of memory taken and given back in between, places the new client
// now after the old one, now before it; the old session's job is dropped
// every time.
TEST_F(EngineClientTest, AJobOfAnEarlierSessionIsDroppedWhereverTheSessionsWereAllocated) {
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<char[]>> spacers;
    for (const std::size_t size : {32u, 64u, 96u, 128u, 192u, 256u, 384u, 512u, 768u, 1024u}) {
      // Each round takes zero to three blocks of every size; round 7, for example, takes three of
      // each of the ten sizes, 30 in all.
      for (int i = 0; i < round % 4; ++i) spacers.emplace_back(new char[size]);
    }
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    ao->post([opened] { opened.wait(); });
    const bool freeFirst = round % 2 == 1;  // holes before the new client, or none
    // Capturing the blocks by reference works because calls() drains the queue before the round
    // ends. Odd rounds free them between disconnect and connect; even rounds keep them until the
    // round is over.
    ao->post([this, &spacers, freeFirst] {
      engine->disconnect();
      if (freeFirst) spacers.clear();
      engine->connect();
    });
    EXPECT_EQ(sim::deliverRecord(864, word16(0x0001)), 1u);  // the old session, still open
    gate.set_value();
    EXPECT_THAT(calls(), IsEmpty());
  }
  // The session left by the last round still works, so the empty results above don't come from a
  // dead connection.
  EXPECT_EQ(sim::deliverRecord(864, word16(0x0001)), 1u);
  EXPECT_THAT(calls(), ElementsAre("jam ADF [300801]"));
}

using test_support::kMisbehaviours;
using test_support::Misbehaviour;

TEST(EngineClientWithoutEngineTest, ConnectIsReportedOnceAndNothingReachesTheState) {
  for (const Misbehaviour& m : kMisbehaviours) {
    SCOPED_TRACE(m.name);
    // A sink for each case keeps the reports of earlier cases out of the exact comparison.
    quast::CapturingSink sink;
    auto ao = makeActiveObject();
    auto state = std::make_shared<RecordingState>();
    auto engine = runOn(*ao, [&] { return std::make_shared<EngineClient>(ao, state); });
    const auto opened = sim::sessionsOpened();
    // The fault is on during connect() alone, so what follows runs against a working engine.
    m.set(true);
    runOn(*ao, [&] { engine->connect(); });
    m.set(false);
    EXPECT_THAT(sink.fatalMessages(), ElementsAre(m.report));
    // An unchanged count shows that the failed connect opened no session, not even one that was
    // closed again.
    EXPECT_EQ(sim::sessionsOpened(), opened);
    EXPECT_EQ(sim::deliverRecord(864, word16(0x0001)), 0u);
    // Drops the connection object of the failed attempt, so the next connect() starts with a new
    // one.
    runOn(*ao, [&] { engine->disconnect(); });
    // A working engine afterwards connects as usual.
    runOn(*ao, [&] { engine->connect(); });
    EXPECT_EQ(sim::deliverRecord(880, word16(1)), 1u);
    zelvo::iface::ao::drain(*ao);
    EXPECT_THAT(runOn(*ao, [&] { return state->calls; }), ElementsAre("alert on"));
    runOn(*ao, [&] { engine->disconnect(); });
    // Still the one report: the successful connect and the disconnect have added none.
    EXPECT_THAT(sink.fatalMessages(), ElementsAre(m.report));
  }
}

TEST(JamCodesTest, UnknownLocationThrowsAndUnknownCodeCanBeTurnedOff) {
  // The inner handler checks the text and rethrows, so that the outer macro can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          jamCodes("TRAY", 1, true);
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "invalid map<K, T> key");
          throw;
        }
      },
      std::out_of_range);
  // Bit 1 has no row, so with the fallback off nothing is left to report.
  EXPECT_THAT(jamCodes("ADF", 0x0002, false), IsEmpty());
  EXPECT_THAT(jamCodes("ADF", 0x0000, true), IsEmpty());
  // With all 16 bits set the known codes are found, so the unknown ones add no 411111.
  EXPECT_THAT(jamCodes("ADF", 0xFFFF, true),
              ElementsAre(300801, 300802, 300803, 300804, 300805, 300806));
}

}  // namespace
}  // namespace zelvo::lumet::raxas::scannererror
