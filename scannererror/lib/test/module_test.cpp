// SPDX-License-Identifier: Apache-2.0
#include "module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "quast/sink.h"
#include "test_support.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/raxaiscannererror/service.h"
#include "zelvo/iface/systemconfig/control.h"

namespace zelvo::lumet::raxas::scannererror {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zelvo::iface::velm::Phase;
namespace service = zelvo::iface::raxaiscannererror::service;
namespace sim = zelvo::iface::pelori::sim;
namespace velm = zelvo::iface::velm;

// Limit for a single wait: a lost confirmation fails the test instead of hanging it.
constexpr std::chrono::seconds kTimeout{10};

// Records which thread confirmed which phase.
class ConfirmationLog {
 public:
  // The observer captures this, so the log must stay in place while it is installed, and it sees
  // just the confirmations given after this point.
  ConfirmationLog() {
    velm::SetConfirmationObserver([this](const std::string&, Phase phase) {
      std::lock_guard lock(mutex_);
      // The thread id is taken inside the observer, so it names the thread that gave the
      // confirmation and not the one that reads the log later.
      entries_.push_back({phase, std::this_thread::get_id()});
    });
  }
  // Takes the observer out again before the members it writes to are destroyed.
  ~ConfirmationLog() { velm::SetConfirmationObserver({}); }

  struct Entry {
    Phase phase;
    std::thread::id thread;
  };
  // Returns a copy made under the lock, so a caller can walk through it while further
  // confirmations arrive.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // Mutable because the const reader has to lock it as well.
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest() { zelvo::iface::systemconfig::control::reset(); }
  // Some tests have already destroyed the module; resetting an empty pointer then does nothing.
  ~ModuleTest() override { module.reset(); }

  // Calls the phase and waits for its confirmation.
  void phase(Phase p) {
    // Taken before the call, so a phase that ran earlier in the test needs a fresh confirmation
    // and an old one does not satisfy the wait.
    const auto seen = module->confirmations(p);
    velm::CallPhase(*module, p);
    // A failed ASSERT leaves this helper only; the calling test goes on to its next statement.
    ASSERT_TRUE(module->waitForConfirmation(p, seen, kTimeout)) << velm::ToString(p);
  }

  // Leaves out the recover phases and startupExternalModule, which the module does not implement
  // itself and which are covered by a test of their own.
  void start() {
    for (Phase p : {Phase::initModule, Phase::infraRegisterModule, Phase::registerModule,
                    Phase::connectModule, Phase::prepareModule, Phase::startModule}) {
      phase(p);
    }
  }

  void shutdown() {
    for (Phase p : {Phase::stopModule, Phase::infraStopModule, Phase::disconnectModule,
                    Phase::terminateModule}) {
      phase(p);
    }
  }

  void drain() { zelvo::iface::ao::drainNamed(test_support::kModuleName); }

  // Declared before the module, so it is there to capture whatever the module logs from its
  // construction to its destruction.
  quast::CapturingSink sink;
  std::unique_ptr<Module> module = std::make_unique<Module>();
};

TEST_F(ModuleTest, IsFoundByItsNameAndGoneWhenDestroyed) {
  EXPECT_EQ(velm::Module::GetModule(test_support::kModuleName), module.get());
  EXPECT_EQ(module->moduleName(), test_support::kModuleName);
  module.reset();
  EXPECT_EQ(velm::Module::GetModule(test_support::kModuleName), nullptr);
}

TEST_F(ModuleTest, PhaseReturnsBeforeItsWorkAndIsConfirmedFromTheActiveObject) {
  start();
  // A client that blocks inside its notification holds the active object.
  std::promise<void> gate;
  // Shared, because the client keeps its own copy of the future and waits on that.
  auto opened = gate.get_future().share();
  std::promise<std::thread::id> aoThread;
  struct Blocking : RecordingClient {
    std::shared_future<void> opened;
    std::promise<std::thread::id>* thread = nullptr;
    void onErrors(const std::vector<raxai::Error>& errors) override {
      // Works once: the pointer is cleared after the first notification, so later ones neither set
      // the promise again, which would throw, nor block.
      if (thread != nullptr) {
        thread->set_value(std::this_thread::get_id());
        thread = nullptr;
        opened.wait();
      }
      RecordingClient::onErrors(errors);
    }
  };
  auto client = std::make_shared<Blocking>();
  client->opened = opened;
  client->thread = &aoThread;
  service::subscribe(client);
  service::addError(makeError("100", raxai::ErrorType::Device));
  // Returns only when the worker is inside onErrors, so the active object is known to be busy when
  // stopModule is called below.
  const auto workerId = aoThread.get_future().get();

  // Created after the start phases, so their confirmations are not in it and the stop phase is its
  // single entry.
  ConfirmationLog log;
  module->stopModule();  // returns although the active object is busy
  // Still 0, because the work of the phase is queued behind the blocked notification.
  EXPECT_EQ(module->confirmations(Phase::stopModule), 0u);
  gate.set_value();
  ASSERT_TRUE(module->waitForConfirmation(Phase::stopModule, 0, kTimeout));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].thread, workerId);
  // Runs stopModule a second time; phase() waits for a confirmation beyond the one already
  // counted.
  shutdown();
}

// Four phases are posted and the module is destroyed at once. All four must still be confirmed, in
// the order posted, which shows that the destructor lets the queue run empty before it takes the
// components down.
TEST_F(ModuleTest, DestroyingTheModuleRunsThePhaseWorkAlreadyPostedFirst) {
  ConfirmationLog log;
  module->initModule();
  module->infraRegisterModule();
  module->connectModule();
  module->prepareModule();
  // The log outlives the module here, so confirmations given during destruction are recorded too.
  module.reset();  // at once, without waiting
  std::vector<Phase> confirmed;
  for (const auto& entry : log.entries()) confirmed.push_back(entry.phase);
  EXPECT_THAT(confirmed, ElementsAre(Phase::initModule, Phase::infraRegisterModule,
                                     Phase::connectModule, Phase::prepareModule));
  // What the shutdown phases did not undo, the destructor did.
  EXPECT_THAT(sim::openSessions(), IsEmpty());
  EXPECT_FALSE(service::registeredServer());
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

// Waits, at most kTimeout, until the module's destructor has let go of its
// components: its server is no longer registered.
bool awaitServerWithdrawn() {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (service::registeredServer()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(ModuleTest, DestroyingTheModuleWaitsUntilTheServiceLetsGoOfTheServer) {
  // The service found the server before the module went, and makes its
  // request after the registration was withdrawn: the server's code and the
  // active object it posts to must still be there.
  start();
  auto client = std::make_shared<RecordingClient>();
  service::subscribe(client);
  drain();
  std::shared_ptr<zelvo::iface::raxaiscannererror::IServer> held = service::registeredServer();
  ASSERT_TRUE(held);
  std::atomic<bool> destroyed{false};
  std::thread unloading([&] {
    module.reset();
    destroyed = true;
  });
  ASSERT_TRUE(awaitServerWithdrawn());
  EXPECT_FALSE(destroyed.load());  // the service still holds the server
  held->getErrorServer()->addError(makeError("1234", raxai::ErrorType::Device));
  held.reset();
  unloading.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST_F(ModuleTest, DestroyingTheModuleWhileThePlatformKeepsTheServerReportsItAndWaitsOn) {
  // A platform that does not let go: after the bound the wait is told
  // (fatally, in the module's way) and goes on until the platform lets go.
  start();
  std::shared_ptr<zelvo::iface::raxaiscannererror::IServer> kept = service::registeredServer();
  ASSERT_TRUE(kept);
  std::atomic<bool> destroyed{false};
  std::thread unloading([&] {
    module.reset();
    destroyed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sink.fatalMessages().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(sink.fatalMessages(),
              ElementsAre("Unloaded while the platform still holds 1 of the module's objects"));
  const auto fatal = sink.records(quast::RecordKind::Fatal);
  EXPECT_EQ(fatal.size(), 1u);
  if (!fatal.empty()) {  // no ASSERT here: the unloading thread is still to be joined
    EXPECT_EQ(fatal[0].function, "zelvo::lumet::raxas::scannererror::Module::~Module");
    EXPECT_EQ(fatal[0].component, "RAXAS");
  }
  EXPECT_FALSE(destroyed.load());
  kept.reset();
  unloading.join();
  EXPECT_TRUE(destroyed.load());
}

// The count is compared directly after the call, without a wait: these phases have no work to
// post, so their confirmation must already be there, given on the calling thread.
TEST_F(ModuleTest, PhasesLeftToTheBaseAreConfirmedAtOnceOnTheCallersThread) {
  ConfirmationLog log;
  for (Phase p : {Phase::registerModule, Phase::recoverInternalModule,
                  Phase::recoverSynchronizeModule, Phase::recoverCleanupModule,
                  Phase::startupExternalModule, Phase::startModule, Phase::infraStopModule}) {
    SCOPED_TRACE(velm::ToString(p));
    const auto seen = module->confirmations(p);
    velm::CallPhase(*module, p);
    // Exactly one more, so a phase confirmed twice fails as well.
    EXPECT_EQ(module->confirmations(p), seen + 1);
    EXPECT_EQ(log.entries().back().thread, std::this_thread::get_id());
  }
  EXPECT_THAT(sink.records(), IsEmpty());
}

// The first pass runs before any initModule. It ends with initModule and terminateModule, so the
// second pass meets a module whose components have come and gone. In both, each phase must be
// confirmed without touching the service or the engine.
TEST_F(ModuleTest, PhasesWithoutComponentsAreConfirmedAndChangeNothing) {
  for (const char* when : {"before initModule", "after terminateModule"}) {
    SCOPED_TRACE(when);
    // The counters are read anew in each pass, so what the end of the first pass did does not
    // count in the second.
    const auto registrations = service::registrationCount();
    const auto unregistrations = service::unregistrationCount();
    const auto sessions = sim::sessionsOpened();
    for (Phase p : {Phase::infraRegisterModule, Phase::connectModule, Phase::prepareModule,
                    Phase::stopModule, Phase::disconnectModule, Phase::terminateModule}) {
      phase(p);
    }
    EXPECT_EQ(service::registrationCount(), registrations);
    EXPECT_EQ(service::unregistrationCount(), unregistrations);
    EXPECT_EQ(sim::sessionsOpened(), sessions);
    phase(Phase::initModule);
    phase(Phase::terminateModule);
  }
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

// Terminating after initModule alone must not call the service. The full run afterwards is the
// counter-check: one registration leads to exactly one withdrawal, although both disconnectModule
// and terminateModule run.
TEST_F(ModuleTest, TerminateWithoutRegisteringWithdrawsNoRegistration) {
  // The service's registration, if any, is then another's.
  phase(Phase::initModule);
  const auto unregistrations = service::unregistrationCount();
  phase(Phase::terminateModule);
  EXPECT_EQ(service::unregistrationCount(), unregistrations);
  start();
  shutdown();
  EXPECT_EQ(service::unregistrationCount(), unregistrations + 1);
}

TEST_F(ModuleTest, PhaseWorkIsTracedAtLevel1UnderItsName) {
  quast::setTraceLevel(1);
  start();
  shutdown();
  // The level outlives this test, so it is set back before the checks.
  quast::setTraceLevel(0);
  std::vector<std::string> names;
  for (const auto& r : sink.records(quast::RecordKind::Trace)) {
    EXPECT_EQ(r.level, 1);
    EXPECT_EQ(r.component, "RAXAS");
    // The text is the bare method name, so the qualified function name can be built from it; for
    // "initModule" it ends in "Module::initModule".
    EXPECT_EQ(r.function, "zelvo::lumet::raxas::scannererror::Module::" + r.text);
    names.push_back(r.text);
  }
  // Of the ten phases driven, registerModule, startModule and infraStopModule are absent: the base
  // confirms them and they leave no trace.
  EXPECT_THAT(names, ElementsAre("initModule", "infraRegisterModule", "connectModule",
                                 "prepareModule", "stopModule", "disconnectModule",
                                 "terminateModule"));
}

// Entries read code/type/message. The cover and jam records give one type 3 error with an empty
// message and the two location codes, cover first; the lamp error has type 2 and the client's own
// has type 1.
TEST_F(ModuleTest, TracksEngineAndServiceTrafficFromStartToShutdown) {
  start();
  auto client = std::make_shared<RecordingClient>();
  service::subscribe(client);
  sim::deliverRecord(848, {0x02, 0, 0, 0});
  sim::deliverRecord(864, {0x04, 0, 0, 0});
  sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, "lamp");
  service::addError(makeError("777", raxai::ErrorType::Device, "own"));
  drain();
  EXPECT_THAT(client->errorLists().back(),
              ElementsAre("2279993/3/", "2259992/2/lamp", "777/1/own"));
  EXPECT_THAT(client->locationLists().back(), ElementsAre(310801, 300802));

  // Clears the cover and jam conditions together with the error that sums them up; the other two
  // errors are not affected.
  sim::sessionEvent3();
  drain();
  EXPECT_THAT(client->errorLists().back(), ElementsAre("2259992/2/lamp", "777/1/own"));
  EXPECT_THAT(client->locationLists().back(), IsEmpty());
  shutdown();
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST_F(ModuleTest, TerminateReleasesEngineClientServerAndState) {
  start();
  auto client = std::make_shared<RecordingClient>();
  service::subscribe(client);
  // The subscription is only posted, so it must have reached the state before the test gives up
  // its own reference below.
  drain();
  std::weak_ptr<RecordingClient> weakClient = client;
  // From here on the module's state is what keeps the client alive, so the weak pointer tells
  // whether that state still exists.
  client.reset();
  const auto unregistrations = service::unregistrationCount();
  phase(Phase::terminateModule);  // without stop and disconnect
  EXPECT_EQ(service::unregistrationCount(), unregistrations + 1);
  EXPECT_FALSE(service::registeredServer());
  EXPECT_TRUE(weakClient.expired());  // the state that held it is gone
  EXPECT_THAT(sim::openSessions(), IsEmpty());
}

// A second initModule without a terminate in between must drop the first state, and with it its
// clients and errors. The weak pointer shows that the old client was released, and the new list
// that "old" was not carried over.
TEST_F(ModuleTest, SecondInitModuleReplacesTheComponents) {
  start();
  auto first = std::make_shared<RecordingClient>();
  service::subscribe(first);
  service::addError(makeError("old", raxai::ErrorType::Device));
  drain();
  std::weak_ptr<RecordingClient> weakFirst = first;
  first.reset();

  phase(Phase::initModule);
  phase(Phase::infraRegisterModule);
  phase(Phase::connectModule);
  // The new state needs its own prepare, since a state sends nothing before it.
  phase(Phase::prepareModule);
  EXPECT_TRUE(weakFirst.expired());
  auto second = std::make_shared<RecordingClient>();
  service::subscribe(second);
  service::addError(makeError("new", raxai::ErrorType::Device));
  drain();
  // A single list: the second client subscribed after prepare, so it first hears of the error
  // added next.
  EXPECT_THAT(second->errorLists(), ElementsAre(ElementsAre("new/1/")));
  shutdown();
}

// Clients are told in the order they subscribed, so the throwing one in front keeps the other from
// being reached. Each failure is logged and the active object goes on with the next request.
TEST_F(ModuleTest, ThrowingClientDoesNotStopLaterWork) {
  start();
  struct Throwing : RecordingClient {
    void onErrors(const std::vector<raxai::Error>&) override { throw std::runtime_error("client"); }
  };
  auto bad = std::make_shared<Throwing>();
  auto good = std::make_shared<RecordingClient>();
  service::subscribe(bad);
  service::subscribe(good);
  service::addError(makeError("100", raxai::ErrorType::Device));
  service::addError(makeError("200", raxai::ErrorType::Device));
  sim::deliverRecord(864, {0x01, 0, 0, 0});
  drain();
  // The throwing client cut each notification short, but every request ran.
  EXPECT_THAT(good->errorLists(), IsEmpty());
  // One message for each of the three requests: two added errors and one jam record.
  EXPECT_EQ(sink.fatalMessages().size(), 3u);
  shutdown();
}

// Random phases mixed with service and engine traffic; each phase must be confirmed whatever came
// before it.
TEST_F(ModuleTest, PhasesInAnyOrderAreAllConfirmed) {
  // The fixed seed gives the same sequence on every run, so the step number in a failure's trace
  // can be reproduced.
  std::mt19937 random(7);
  auto client = std::make_shared<RecordingClient>();
  for (int i = 0; i < 300; ++i) {
    // The remainder keeps the value between 0 and kPhaseCount - 1, so it is a phase of the
    // enumeration.
    const auto p = static_cast<Phase>(random() % velm::kPhaseCount);
    SCOPED_TRACE(std::to_string(i) + ": " + velm::ToString(p));
    phase(p);
    // Without a registered server the service's calls throw, and whether one is registered depends
    // on the phases drawn so far.
    if (service::registeredServer()) {
      service::subscribe(client);
      // Just five different codes, so most additions meet an error that may already be in the
      // list.
      service::addError(makeError(std::to_string(i % 5), raxai::ErrorType::Device));
    }
    sim::deliverRecord(864, {static_cast<std::uint8_t>(random()), 0, 0, 0});
    sim::sessionEvent3();
  }
  shutdown();
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

// The text holds printf conversions, bytes that are not valid UTF-8 and 1,048,576 further
// characters. It must come through trace, diagnostics and client list byte for byte, so it may be
// neither used as a format nor cut to a buffer's size.
TEST_F(ModuleTest, HostileEngineTextIsTracedReportedAndServedVerbatim) {
  quast::setTraceLevel(2);
  start();
  auto client = std::make_shared<RecordingClient>();
  service::subscribe(client);
  const std::string megabyte(1 << 20, 'x');
  const std::string hostile = "%s %n %x \xff\xfe " + megabyte;
  sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, hostile);
  drain();
  quast::setTraceLevel(0);
  ASSERT_FALSE(client->errorLists().empty());
  EXPECT_EQ(client->errorLists().back(), std::vector<std::string>{"2259992/2/" + hostile});
  // Searched for rather than compared by position, because at this level the phases leave traces
  // as well.
  bool traced = false;
  for (const auto& r : sink.records(quast::RecordKind::Trace)) {
    traced = traced || r.text == "errorOccurred Scanner " + hostile;
  }
  EXPECT_TRUE(traced);
  const auto diagnostics = sink.records(quast::RecordKind::Diagnostics);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].diagMessage, hostile);
  shutdown();
}

}  // namespace
}  // namespace zelvo::lumet::raxas::scannererror
