// SPDX-License-Identifier: Apache-2.0
#include "state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "quast/sink.h"
#include "test_support.h"
#include "zelvo/iface/systemconfig/control.h"

namespace zelvo::lumet::raxas::scannererror {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace control = zelvo::iface::systemconfig::control;
using Type = raxai::ErrorType;

constexpr auto kEngine = Type::EngineScanner;
constexpr auto kFeeder = Type::FeederLocation;
// How the recording client writes the feeder's summarising error: code, type and message,
// separated by slashes, here with an empty message.
const std::string kSummary = "2279993/3/";

// Runs a real State on an active object. The work goes through run(), which returns when it is
// done, so the tests can read what the client was told directly afterwards, without a drain.
class StateTest : public ::testing::Test {
 protected:
  // The configuration answers are shared by all tests in the process, so each one starts from the
  // defaults, with scanner and feeder fitted.
  StateTest() { control::reset(); }
  ~StateTest() override {
    // Undoes what a test that reads traces has set, even if that test ended early.
    quast::setTraceLevel(0);
    control::reset();
  }

  template <class F>
  auto run(F work) {
    return runOn(*ao, std::move(work));
  }

  // Also used by tests that need a fresh state for each of their cases.
  std::shared_ptr<State> makeState() {
    return run([this] { return std::make_shared<State>(ao); });
  }

  // Connects the state, subscribes the client and prepares; forgets what the
  // client was told so far.
  void connectAndPrepare() {
    // The client is added before prepare, so it gets the first picture; the clear below removes
    // that, and a test sees only what its own steps caused.
    run([this] {
      state->connect();
      state->addClient(client);
      state->prepare();
    });
    client->calls.clear();
  }

  std::vector<std::string> traces() const {
    std::vector<std::string> texts;
    for (const auto& r : sink.records(quast::RecordKind::Trace)) texts.push_back(r.text);
    return texts;
  }

  // Declared first, so it captures from before the state is built until after it is destroyed.
  quast::CapturingSink sink;
  std::shared_ptr<zelvo::iface::ao::IActiveObject> ao = makeActiveObject();
  std::shared_ptr<State> state = makeState();
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
};

// Changes before prepare are collected and not reported. Error 200 is added and removed again, so
// the picture has error 100 and the jam's summary, sent as one error list and one location list
// and not as a replay of each change.
TEST_F(StateTest, NothingIsSentBeforePrepareWhichSendsTheWholePicture) {
  run([this] {
    state->connect();
    state->addClient(client);
    state->addError(makeError("100", Type::Device));
    state->addError(makeError("200", Type::Device));
    state->removeErrors(Type::Device, raxai::OptionalString("200"));
    state->setJamLocations("ADF", {300802});
  });
  EXPECT_THAT(client->calls, IsEmpty());

  run([this] { state->prepare(); });
  EXPECT_THAT(client->errorLists(), ElementsAre(ElementsAre("100/1/", kSummary)));
  EXPECT_THAT(client->locationLists(), ElementsAre(ElementsAre(300802)));
}

// Errors are equal when code, MRI and type agree; the message does not count. The second one is
// therefore dropped and "first" stays, yet each client is told once for each call.
TEST_F(StateTest, EqualErrorKeepsTheFirstRecordAndStillNotifiesEveryClient) {
  auto second = std::make_shared<RecordingClient>();
  run([&] {
    state->addClient(client);
    state->addClient(second);
    state->prepare();
  });
  client->calls.clear();
  second->calls.clear();

  run([this] {
    state->addError(makeError("100", Type::Device, "first"));
    state->addError(makeError("100", Type::Device, "second"));
  });
  for (const auto* c : {client.get(), second.get()}) {
    EXPECT_THAT(c->errorLists(),
                ElementsAre(ElementsAre("100/1/first"), ElementsAre("100/1/first")));
  }
}

TEST_F(StateTest, RecordsDifferingInCodeMriOrTypeAreKeptApart) {
  connectAndPrepare();
  run([this] {
    state->addError(makeError("100", Type::Device));
    // One code is the beginning of the other, so a comparison by prefix would take them for the
    // same error.
    state->addError(makeError("1000", Type::Device));
    state->addError(makeError("100", kEngine));
  });
  ASSERT_EQ(client->errorLists().size(), 3u);
  EXPECT_THAT(client->errorLists().back(), ElementsAre("100/1/", "1000/1/", "100/2/"));
  EXPECT_TRUE(sameError(makeError("a", kEngine, "x"), makeError("a", kEngine, "y")));
  EXPECT_FALSE(sameError(makeError("a", kEngine), makeError("a", kEngine, "", "/scanner2")));
  // The code is three characters long with a null in the middle; a comparison that stopped there
  // would see "a" on both sides.
  EXPECT_FALSE(sameError(makeError(std::string("a\0b", 3), kEngine), makeError("a", kEngine)));
}

// Three errors give one diagnostics record: the second is a duplicate of the first, and the third
// does not have the engine's type.
TEST_F(StateTest, EngineErrorGoesToDiagnosticsOnlyWhenFirstAdded) {
  connectAndPrepare();
  run([this] {
    state->addError(makeError("2259992", kEngine, "paper jam"));
    state->addError(makeError("2259992", kEngine, "again"));
    state->addError(makeError("300", Type::Device, "not an engine error"));
  });
  const auto records = sink.records(quast::RecordKind::Diagnostics);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].diagType, 2);
  EXPECT_EQ(records[0].diagCode, "2259992");
  EXPECT_EQ(records[0].diagMri, "/scanner");
  EXPECT_EQ(records[0].diagMessage, "paper jam");
}

// The MRI is compared whole, so "/scanner/" with its trailing slash counts as foreign too. The
// message is a complaint and not a refusal: both errors appear in the list.
TEST_F(StateTest, ErrorWithForeignMriIsReportedAndStillAdded) {
  connectAndPrepare();
  run([this] {
    state->addError(makeError("100", Type::Device, "", "/printer"));
    state->addError(makeError("101", Type::Device, "", "/scanner/"));
  });
  EXPECT_THAT(sink.fatalMessages(),
              ElementsAre("Only scanner errors should be sent to the scanner error library",
                          "Only scanner errors should be sent to the scanner error library"));
  EXPECT_THAT(client->errorLists().back(), ElementsAre("100/1/", "101/1/"));
  const auto fatal = sink.records(quast::RecordKind::Fatal);
  EXPECT_EQ(fatal[0].component, "RAXAS");
  EXPECT_EQ(fatal[0].function, "zelvo::lumet::raxas::scannererror::State::addError");
  EXPECT_EQ(fatal[0].facility, 1);
  EXPECT_EQ(fatal[0].code, 11504);
}

TEST_F(StateTest, RemoveErrorsByTypeAndOptionalCode) {
  // Every case starts from a/1, c/1 and b/2; left is the list the client must be told afterwards.
  struct Case {
    const char* name;
    Type type;
    raxai::OptionalString code;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"type without code removes all of it", Type::Device, {}, {"b/2/"}},
      {"type with code removes only that code", Type::Device, raxai::OptionalString("a"),
       {"c/1/", "b/2/"}},
      {"code of another type removes nothing", kEngine, raxai::OptionalString("a"),
       {"a/1/", "c/1/", "b/2/"}},
      {"nothing to remove still notifies", kFeeder, {}, {"a/1/", "c/1/", "b/2/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state and client for each case, so that no removal shows up in the next one.
    state = makeState();
    client = std::make_shared<RecordingClient>();
    connectAndPrepare();
    run([&] {
      state->addError(makeError("a", Type::Device));
      state->addError(makeError("c", Type::Device));
      state->addError(makeError("b", kEngine));
    });
    // Forgets the three lists sent by the additions, so the match below also proves that a removal
    // sends exactly one list, even if nothing was removed.
    client->calls.clear();
    run([&] { state->removeErrors(c.type, c.code); });
    EXPECT_THAT(client->errorLists(), ElementsAre(c.left));
  }
}

// Adding a client does not send it the present picture; the next change brings it the whole list.
TEST_F(StateTest, ClientAddedAfterPrepareHearsNothingUntilTheNextChange) {
  run([this] { state->prepare(); });
  run([this] { state->addClient(client); });
  EXPECT_THAT(client->calls, IsEmpty());
  run([this] { state->addError(makeError("100", Type::Device)); });
  EXPECT_THAT(client->errorLists(), ElementsAre(ElementsAre("100/1/")));
}

// Stopping lets go of the clients and ignores location reports from then on, but errors are still
// kept: the one added after stop reaches the client of the next prepare.
TEST_F(StateTest, AfterStopNoClientIsToldAndLocationsAreDropped) {
  connectAndPrepare();
  run([this] {
    state->stop();
    state->addError(makeError("100", Type::Device));
    state->setCoverLocations("ADF", {310801});
    state->setAlert(true);
  });
  EXPECT_THAT(client->calls, IsEmpty());
  // A new client after a new connect sees that the locations were dropped.
  auto later = std::make_shared<RecordingClient>();
  run([&] {
    state->connect();
    state->addClient(later);
    state->prepare();
  });
  EXPECT_THAT(later->errorLists().front(), ElementsAre("100/1/"));
  // Prepare sends the location list even when it is empty.
  EXPECT_THAT(later->locationLists(), ElementsAre(IsEmpty()));
}

// ---- feeder locations -------------------------------------------------------

TEST_F(StateTest, JamWhileCoverOpenListsCoverFirstWithOneSummarisingError) {
  connectAndPrepare();
  run([this] { state->setCoverLocations("ADF", {310801}); });
  run([this] { state->setJamLocations("ADF", {300802, 300803}); });
  // The first report gives two calls, the summary error and then the locations. The second gives
  // one, because the summary is already in the list.
  ASSERT_EQ(client->calls.size(), 3u);
  EXPECT_TRUE(client->calls[0].isErrors);
  EXPECT_THAT(client->calls[0].errors, ElementsAre(kSummary));
  EXPECT_THAT(client->calls[1].codes, ElementsAre(310801));
  EXPECT_THAT(client->calls[2].codes, ElementsAre(310801, 300802, 300803));
}

TEST_F(StateTest, CodeReportedForCoverAndJamIsListedOnce) {
  connectAndPrepare();
  run([this] {
    state->setCoverLocations("ADF", {300802, 310801});
    state->setJamLocations("ADF", {300803, 300802});
  });
  // The cover's codes come first in their own order, then those of the jam that are not listed
  // yet: 300802 and 310801, then 300803, while the second 300802 is skipped.
  EXPECT_THAT(client->locationLists().back(), ElementsAre(300802, 310801, 300803));
}

// The reverse of the order when a condition appears: there the error is sent before the locations,
// here the empty location list goes out first and the error is removed after it.
TEST_F(StateTest, ClearingTheLastLocationSendsAnEmptyListThenRemovesTheSummary) {
  connectAndPrepare();
  run([this] { state->setJamLocations("ADF", {300801}); });
  client->calls.clear();
  run([this] { state->setJamLocations("ADF", {}); });
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_FALSE(client->calls[0].isErrors);
  EXPECT_THAT(client->calls[0].codes, IsEmpty());
  EXPECT_TRUE(client->calls[1].isErrors);
  EXPECT_THAT(client->calls[1].errors, IsEmpty());
}

// A report replaces the earlier one for the same condition, so 300801 is gone and not joined by
// 300804. The summary stays as it is, so no error list is sent.
TEST_F(StateTest, SecondNonEmptyReportSendsTheNewListWithoutASecondSummary) {
  connectAndPrepare();
  run([this] { state->setJamLocations("ADF", {300801}); });
  client->calls.clear();
  run([this] { state->setJamLocations("ADF", {300804}); });
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_THAT(client->calls[0].codes, ElementsAre(300804));
}

TEST_F(StateTest, AlertCountsOnlyWithScannerAndFeederFitted) {
  struct Case {
    bool scanner;
    bool adf;
    std::vector<int> codes;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {true, true, {300801}, {kSummary}},
      {true, false, {}, {}},
      {false, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.scanner) + "/" + testing::PrintToString(c.adf));
    // Set before the state connects, because a state keeps the answers it has read.
    control::setAnswers(c.scanner, c.adf);
    state = makeState();
    client = std::make_shared<RecordingClient>();
    connectAndPrepare();
    run([this] { state->setAlert(true); });
    // An alert sends a location list even when it does not count, so there is a last list to
    // compare in every case.
    EXPECT_EQ(client->locationLists().back(), c.codes);
    EXPECT_EQ(client->errorLists().empty() ? std::vector<std::string>{}
                                           : client->errorLists().back(),
              c.errors);
  }
}

// Reset removes by type, so a client's own type 3 error goes as well and only the Device error
// stays. Clients are told the errors first and then the empty location list.
TEST_F(StateTest, ResetClearsConditionsAndRemovesEveryType3Error) {
  connectAndPrepare();
  run([this] {
    state->addError(makeError("555", kFeeder));  // a client's own type-3 error
    state->setAlert(true);
    state->setJamLocations("ADF", {300802});
    state->addError(makeError("100", Type::Device));
  });
  client->calls.clear();
  run([this] { state->reset(); });
  ASSERT_EQ(client->calls.size(), 2u);
  EXPECT_THAT(client->calls[0].errors, ElementsAre("100/1/"));
  EXPECT_FALSE(client->calls[1].isErrors);
  EXPECT_THAT(client->calls[1].codes, IsEmpty());
  // The conditions are gone: a later report starts from nothing.
  run([this] { state->setCoverLocations("ADF", {310801}); });
  // Neither the alert's 300801 nor the jam's 300802 comes back with the new cover report.
  EXPECT_THAT(client->locationLists().back(), ElementsAre(310801));
}

// The summary is added only if there is no type 3 error yet, so with 555 in the list the code
// 2279993 never appears.
TEST_F(StateTest, ClientsOwnType3ErrorStandsInForTheSummary) {
  connectAndPrepare();
  run([this] {
    state->addError(makeError("555", kFeeder));
    state->setJamLocations("ADF", {300802});
  });
  EXPECT_THAT(client->errorLists().back(), ElementsAre("555/3/"));
}

// The feeder check applies to the "ADF" source alone: its jam is dropped while "TRAY" gets
// through. The codes are traced before the check, so a dropped report still shows in the trace.
TEST_F(StateTest, OtherLocationIsStoredWithoutFeederButAdfIsNot) {
  control::setAdfInstalled(false);
  quast::setTraceLevel(2);
  connectAndPrepare();
  run([this] {
    state->setJamLocations("ADF", {300802});
    state->setJamLocations("TRAY", {42});
  });
  EXPECT_THAT(client->locationLists(), ElementsAre(ElementsAre(42)));
  EXPECT_THAT(traces(), ElementsAre("ADF: 300802 ", "No ADF present. Ignoring locations.",
                                    "TRAY: 42 "));
}

// Without a scanner the source makes no difference: both reports are traced, dropped and not
// passed on, and no summary error appears.
TEST_F(StateTest, LocationsWithoutScannerAreTracedAndDropped) {
  control::setScannerInstalled(false);
  connectAndPrepare();
  quast::setTraceLevel(2);
  run([this] {
    state->setCoverLocations("ADF", {310801});
    state->setJamLocations("TRAY", {42});
  });
  EXPECT_THAT(client->calls, IsEmpty());
  EXPECT_THAT(traces(), ElementsAre("ADF: 310801 ", "No scanner present. Ignoring locations.",
                                    "TRAY: 42 ", "No scanner present. Ignoring locations."));
}

// Each code is followed by a blank, the last one too, so an empty report leaves just "ADF: ".
TEST_F(StateTest, LocationTraceEndsInABlank) {
  quast::setTraceLevel(2);
  connectAndPrepare();
  run([this] {
    state->setJamLocations("ADF", {300802, 300803});
    state->setJamLocations("ADF", {});
  });
  const auto records = sink.records(quast::RecordKind::Trace);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "ADF: 300802 300803 ");
  EXPECT_EQ(records[1].text, "ADF: ");
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[0].component, "RAXAS");
  EXPECT_EQ(records[0].function,
            "zelvo::lumet::raxas::scannererror::State::updateErrorLocations");
}

// Without connect the state does not ask for the configuration at all, as the connection count of
// 0 shows. The cover report is dropped without a word, while the alert still sends a location
// list, which is empty.
TEST_F(StateTest, BeforeConnectLocationsAreDroppedAndTheAlertStaysOff) {
  run([this] {
    state->addClient(client);
    state->prepare();
  });
  client->calls.clear();
  run([this] {
    state->setCoverLocations("ADF", {310801});
    state->setAlert(true);
  });
  EXPECT_THAT(client->locationLists(), ElementsAre(IsEmpty()));
  EXPECT_THAT(client->errorLists(), IsEmpty());
  EXPECT_EQ(control::connectionCount(), 0u);
}

// A failed query counts as no answer and is not remembered: the report is dropped with one
// message, and the next report asks again without a new connect.
TEST_F(StateTest, UnreachableConfigurationIsReportedAndAskedAgainLater) {
  control::setReachable(false);
  connectAndPrepare();
  run([this] { state->setCoverLocations("ADF", {310801}); });
  EXPECT_THAT(client->calls, IsEmpty());
  ASSERT_EQ(sink.fatalMessages().size(), 1u);

  control::setReachable(true);
  run([this] { state->setCoverLocations("ADF", {310801}); });
  EXPECT_THAT(client->locationLists(), ElementsAre(ElementsAre(310801)));
  EXPECT_EQ(control::connectionCount(), 1u);
}

TEST_F(StateTest, ConfigurationIsReadOncePerConnect) {
  connectAndPrepare();
  run([this] {
    state->setCoverLocations("ADF", {310801});
    state->setJamLocations("ADF", {300802});
    state->setAlert(true);
  });
  EXPECT_EQ(control::connectionCount(), 1u);
  EXPECT_EQ(control::lastSessionName(), test_support::kModuleName);
  EXPECT_EQ(control::endReadCount(), 1u);

  // The answers changed meanwhile are seen only by the next client.
  control::setAdfInstalled(false);
  run([this] { state->setCoverLocations("ADF", {}); });
  EXPECT_THAT(client->locationLists().back(), ElementsAre(300801, 300802));
  run([this] {
    state->stop();
    state->connect();
    state->addClient(client);
    state->setCoverLocations("ADF", {310801});
  });
  EXPECT_EQ(control::connectionCount(), 2u);
  EXPECT_THAT(client->locationLists().back(), ElementsAre(300801, 300802));
}

}  // namespace
}  // namespace zelvo::lumet::raxas::scannererror
