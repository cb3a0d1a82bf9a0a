// SPDX-License-Identifier: Apache-2.0
// Unloading the built module while it is still busy or still started: what
// the host left undone must be undone before the library's code and data go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loaded_module.h"
#include "quast/sink.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/raxaiscannererror/service.h"
#include "zelvo/iface/systemconfig/control.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace zelvo::lumet::raxas::scannererror::testsupport;
namespace raxai = zelvo::iface::raxai;
namespace service = zelvo::iface::raxaiscannererror::service;
namespace sim = zelvo::iface::pelori::sim;

constexpr int kFeedJam = 864;

// Keeps the last location list it was told; the first error list it is told
// it holds for `hold`, so that work queues up behind it.
class Client : public zelvo::iface::raxaiscannererror::IErrorClient {
 public:
  explicit Client(std::chrono::milliseconds hold = {}) : hold_(hold) {}
  void onErrors(const std::vector<raxai::Error>&) override {
    if (!held_.exchange(true)) std::this_thread::sleep_for(hold_);
    std::lock_guard lock(mutex);
    ++errorCalls;
  }
  void onErrorLocations(const std::vector<int>& list) override {
    std::lock_guard lock(mutex);
    codes = list;
  }
  std::mutex mutex;
  std::vector<int> codes;
  int errorCalls = 0;

 private:
  const std::chrono::milliseconds hold_;
  std::atomic<bool> held_{false};
};

TEST(UnloadTest, WorkQueuedWhenTheModuleUnloadsStillFindsTheJamTableAndTheModuleName) {
  // The module's destructor lets queued work run; a feeder jam among it looks
  // its bits up in the jam table. The client holds the first notification so
  // that the unload starts with the two jams still queued (the hold only
  // widens that window; what the test expects does not depend on it).
  zelvo::iface::systemconfig::control::reset();
  quast::CapturingSink sink;
  auto client = std::make_shared<Client>(std::chrono::milliseconds(300));
  {
    LoadedModule library;
    IModule* module = library.find(kModuleName);
    ASSERT_NE(module, nullptr);
    drive(*module, {Phase::initModule, Phase::infraRegisterModule, Phase::connectModule,
                    Phase::prepareModule});
    // The first jam also reads the configuration, under the module's name,
    // while the library unloads.
    service::subscribe(client);
    EXPECT_EQ(sim::deliverRecord(kFeedJam, {0x04, 0, 0, 0}), 1u);
    EXPECT_EQ(sim::deliverRecord(kFeedJam, {0x84, 0, 0, 0}), 1u);
  }
  std::lock_guard lock(client->mutex);
  EXPECT_THAT(client->codes, ElementsAre(300802, 300806));
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST(UnloadTest, UnloadingAStartedModuleClosesItsSessionAndWithdrawsItsServer) {
  // Never stopped: the session and the registration still point into the
  // library; the unload must end both and leave no worker behind.
  zelvo::iface::systemconfig::control::reset();
  quast::CapturingSink sink;
  const auto workers = zelvo::iface::ao::runningWorkers();
  const auto closed = sim::sessionsClosed();
  auto client = std::make_shared<Client>();
  {
    LoadedModule library;
    IModule* module = library.find(kModuleName);
    ASSERT_NE(module, nullptr);
    drive(*module, kStart);
    service::subscribe(client);
    sim::deliverRecord(kFeedJam, {0x01, 0, 0, 0});
    raxai::Error own;
    own.setCode("1234");
    own.setMri("/scanner");
    own.setType(raxai::ErrorType::Device);
    service::addError(own);
    sim::deliverRecord(kFeedJam, {0x04, 0, 0, 0});
    ASSERT_EQ(sim::openSessions().size(), 1u);
  }
  EXPECT_THAT(sim::openSessions(), IsEmpty());
  EXPECT_EQ(sim::sessionsClosed(), closed + 1);
  EXPECT_FALSE(service::registeredServer());
  EXPECT_THROW(service::addError(raxai::Error()), service::NoServerError);
  EXPECT_EQ(sim::deliverRecord(kFeedJam, {0x00, 0, 0, 0}), 0u);
  EXPECT_EQ(zelvo::iface::ao::runningWorkers(), workers);
  {
    std::lock_guard lock(client->mutex);
    EXPECT_THAT(client->codes, ElementsAre(300802));  // the work queued before the unload ran
  }
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST(UnloadTest, UnloadingRightAfterAPhaseCallRunsItsWorkAndConfirmsIt) {
  quast::CapturingSink sink;
  std::vector<Phase> confirmed;
  std::mutex mutex;
  zelvo::iface::velm::SetConfirmationObserver([&](const std::string& name, Phase phase) {
    std::lock_guard lock(mutex);
    if (name == kModuleName) confirmed.push_back(phase);
  });
  {
    LoadedModule library;
    IModule* module = library.find(kModuleName);
    ASSERT_NE(module, nullptr);
    module->initModule();
    module->infraRegisterModule();
    module->connectModule();
  }
  zelvo::iface::velm::SetConfirmationObserver({});
  EXPECT_THAT(confirmed,
              ElementsAre(Phase::initModule, Phase::infraRegisterModule, Phase::connectModule));
  EXPECT_THAT(sim::openSessions(), IsEmpty());
  EXPECT_FALSE(service::registeredServer());
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

using IServer = zelvo::iface::raxaiscannererror::IServer;

// Starts the module of `library`, takes its server as the service does
// (`held`), and unloads the library on a thread of its own, which sets
// `unloaded` once the unload returned. Returns that thread; none (and a
// failure) when the module or its server is missing.
std::thread unloadWhileHeld(std::unique_ptr<LoadedModule>& library,
                            std::shared_ptr<IServer>& held, std::atomic<bool>& unloaded) {
  IModule* module = library->find(kModuleName);
  if (module == nullptr) {
    ADD_FAILURE() << "no module " << kModuleName;
    return {};
  }
  drive(*module, kStart);
  held = service::registeredServer();
  if (!held) {
    ADD_FAILURE() << "no server registered";
    return {};
  }
  return std::thread([&library, &unloaded] {
    library.reset();
    unloaded = true;
  });
}

// The service's call on the server it still holds, after the unload
// withdrew the registration, and then its release.
void callLateAndLetGo(std::shared_ptr<IServer>& held) {
  raxai::Error late;
  late.setCode("1234");
  late.setMri("/scanner");
  late.setType(raxai::ErrorType::Device);
  held->getErrorServer()->addError(late);
  held.reset();
}

TEST(UnloadTest, UnloadingWaitsWhileTheServiceStillHoldsTheServer) {
  // The service took the server before the unload withdrew its
  // registration, and calls it afterwards: the library must still be mapped
  // then, so dlclose returns only once the service has let go.
  zelvo::iface::systemconfig::control::reset();
  quast::CapturingSink sink;
  auto library = std::make_unique<LoadedModule>();
  std::shared_ptr<IServer> held;
  std::atomic<bool> unloaded{false};
  std::thread unloading = unloadWhileHeld(library, held, unloaded);
  ASSERT_TRUE(unloading.joinable());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (service::registeredServer() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(service::registeredServer());
  EXPECT_FALSE(unloaded.load());
  callLateAndLetGo(held);
  unloading.join();
  EXPECT_TRUE(unloaded.load());
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST(UnloadTest, AnUnloadPastItsBoundReportsItAndWaitsOnForThePlatform) {
  // The service holds the server past the bound: the unload reports it and
  // still waits, so that the service's late call and its release run code
  // that is still mapped; the library goes once the service let go.
  zelvo::iface::systemconfig::control::reset();
  quast::CapturingSink sink;
  auto library = std::make_unique<LoadedModule>();
  std::shared_ptr<IServer> held;
  std::atomic<bool> unloaded{false};
  std::thread unloading = unloadWhileHeld(library, held, unloaded);
  ASSERT_TRUE(unloading.joinable());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sink.fatalMessages().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(sink.fatalMessages(),
              ElementsAre("Unloaded while the platform still holds 1 of the module's objects"));
  EXPECT_FALSE(unloaded.load());
  callLateAndLetGo(held);
  unloading.join();
  EXPECT_TRUE(unloaded.load());
}

// The process ends with the module loaded and started and phase work still
// queued: the module's destructor runs at exit, and the logging library's
// statics (made after the module, so gone before it in the old order) must
// still be there for the trace of that work. The sink's state is held on the
// heap, so a sink already destroyed would be a use after free.
void exitWithTheModuleStarted() {
  zelvo::iface::systemconfig::control::reset();
  static LoadedModule* library = new LoadedModule;  // never unloaded: the process ends first
  IModule* module = library->find(kModuleName);
  if (module == nullptr) std::_Exit(3);
  struct Prefix {
    char text[64] = "sink:";
  };
  quast::setSink([prefix = Prefix{}](const quast::Record& record) {
    std::fprintf(stderr, "%s %s %s\n", prefix.text, record.function.c_str(), record.text.c_str());
  });
  drive(*module, kStart);
  auto client = std::make_shared<Client>();
  service::subscribe(client);
  sim::deliverRecord(kFeedJam, {0x04, 0, 0, 0});
  drainModule();
  quast::setTraceLevel(1);
  module->stopModule();  // not waited for
  std::exit(0);
}

TEST(UnloadDeathTest, ExitingWithTheModuleStartedEndsNormallyAndRunsItsLastWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithTheModuleStarted(), ::testing::ExitedWithCode(0),
              "sink: zelvo::lumet::raxas::scannererror::Module::stopModule stopModule");
}

}  // namespace
