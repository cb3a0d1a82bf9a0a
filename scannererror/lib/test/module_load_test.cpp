// SPDX-License-Identifier: Apache-2.0
// Loads the built module as the host does: by file, through its one exported
// entry point, driving every phase through the host framework.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "quast/sink.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/raxaiscannererror/service.h"
#include "zelvo/iface/systemconfig/control.h"
#include "zelvo/iface/velm/module.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace zelvo::lumet::raxas::scannererror::testsupport;
namespace raxai = zelvo::iface::raxai;
namespace service = zelvo::iface::raxaiscannererror::service;
namespace sim = zelvo::iface::pelori::sim;

// Records the last lists it was told and how often; called on the module's
// thread, read after a drain.
class Client : public zelvo::iface::raxaiscannererror::IErrorClient {
 public:
  // Each list replaces the one before, so a test sees the latest state and not a history. An error
  // is kept as code, colon and message, so one without a message reads "1234:".
  void onErrors(const std::vector<raxai::Error>& list) override {
    std::lock_guard lock(mutex);
    errors.clear();
    for (const auto& e : list) errors.push_back(e.getCode() + ":" + e.getMessage());
    ++errorCalls;
  }
  void onErrorLocations(const std::vector<int>& list) override {
    std::lock_guard lock(mutex);
    codes = list;
    ++locationCalls;
  }
  // Guards all the fields below; the tests lock it themselves when they read them.
  std::mutex mutex;
  std::vector<std::string> errors;
  std::vector<int> codes;
  int errorCalls = 0;
  int locationCalls = 0;
};

TEST(ModuleLoadTest, TracksTheScannerFromLoadToUnload) {
  zelvo::iface::systemconfig::control::reset();
  quast::CapturingSink sink;
  const auto workers = zelvo::iface::ao::runningWorkers();
  {
    LoadedModule library;
    EXPECT_EQ(library.find("NO_SUCH_MODULE"), nullptr);
    IModule* module = library.find(kModuleName);
    ASSERT_NE(module, nullptr);
    drive(*module, kStart);

    auto client = std::make_shared<Client>();
    service::subscribe(client);
    sim::deliverRecord(848, {0x02, 0, 0, 0});                   // cover open
    sim::deliverRecord(864, {0x85, 0x00, 0, 0});                // jam bits 0, 2, 7
    sim::deliverRecord(880, {0x01, 0x00, 0, 0});                // alert
    sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, "lamp");
    raxai::Error own;
    own.setCode("1234");
    own.setMri("/scanner");
    own.setType(raxai::ErrorType::Device);
    service::addError(own);
    drainModule();
    {
      std::lock_guard lock(client->mutex);
      EXPECT_THAT(client->errors, ElementsAre("2279993:", "2259992:lamp", "1234:"));
      EXPECT_THAT(client->codes, ElementsAre(300801, 310801, 300802, 300806));
    }

    sim::sessionEvent3();  // the engine clears the feeder conditions
    service::removeErrors(raxai::ErrorType::Device, raxai::OptionalString("1234"));
    drainModule();
    {
      std::lock_guard lock(client->mutex);
      EXPECT_THAT(client->errors, ElementsAre("2259992:lamp"));
      EXPECT_THAT(client->codes, IsEmpty());
    }
    drive(*module, kShutdown);
    EXPECT_THAT(sim::openSessions(), IsEmpty());
    EXPECT_FALSE(service::registeredServer());
  }
  EXPECT_EQ(zelvo::iface::velm::Module::GetModule(kModuleName), nullptr);
  EXPECT_EQ(zelvo::iface::ao::runningWorkers(), workers);
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

TEST(ModuleLoadTest, HundredCyclesOfLoadingDrivingAndUnloadingLeaveNothingBehind) {
  quast::CapturingSink sink;
  const auto workers = zelvo::iface::ao::runningWorkers();
  for (int cycle = 0; cycle < 100; ++cycle) {
    LoadedModule library;
    IModule* module = library.find(kModuleName);
    ASSERT_NE(module, nullptr);
    drive(*module, kStart);
    auto client = std::make_shared<Client>();
    service::subscribe(client);
    sim::deliverRecord(864, {0x04, 0, 0, 0});
    sim::errorOccurred(zelvo::iface::pelori::ErrorOrigin::Scanner, "cycle");
    drainModule();
    drive(*module, kShutdown);
    {
      std::lock_guard lock(client->mutex);
      ASSERT_THAT(client->errors, ElementsAre("2279993:", "2259992:cycle"));
    }
  }
  EXPECT_EQ(zelvo::iface::ao::runningWorkers(), workers);
  EXPECT_THAT(sink.fatalMessages(), IsEmpty());
}

// ---- the module's file ----------------------------------------------------

std::string run(const std::string& command) {
  // The deleter is pclose, which closes the stream and waits for the command to end. It is not
  // called for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  // A pipe that could not be opened gives the same empty string as a command without output, so
  // callers check for text before they rely on it.
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
  return output;
}

// Picks one whitespace-separated field from each line, counting from 0; lines with too few fields
// are skipped. For "0000 T name", column 2 gives "name".
std::vector<std::string> words(const std::string& text, std::size_t column) {
  std::vector<std::string> result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > column) result.push_back(f[column]);
  }
  return result;
}

// For defined symbols nm prints address, type and name, so column 2 is the name. One more exported
// symbol would add an element and fail the match.
TEST(ModuleBinaryTest, ExportsExactlyGetVelmModule) {
  const std::string out = run(std::string("nm -D --defined-only ") + RAXAS_MODULE_PATH);
  ASSERT_FALSE(out.empty());
  EXPECT_THAT(words(out, 2), ElementsAre("GetVelmModule"));
}

TEST(ModuleBinaryTest, IsHardened) {
  const std::string path = RAXAS_MODULE_PATH;
  const std::string headers = run("readelf -W -l " + path);
  EXPECT_THAT(headers, HasSubstr("GNU_RELRO"));
  std::string stack;
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("GNU_STACK") != std::string::npos) stack = line;
  }
  // Without this check a missing GNU_STACK header would leave the string empty, and the test for
  // the absence of "RWE" would pass on nothing.
  ASSERT_FALSE(stack.empty());
  EXPECT_THAT(stack, Not(HasSubstr("RWE")));  // non-executable stack

  const std::string dynamic = run("readelf -W -d " + path);
  // With BIND_NOW the loader resolves all symbols at load, which lets it make the relocated tables
  // read-only afterwards.
  EXPECT_THAT(dynamic, HasSubstr("BIND_NOW"));
  EXPECT_THAT(dynamic, HasSubstr("RUNPATH"));
  // The stack protector's failure handler shows up as an import when code in the module was
  // compiled with the protector.
  EXPECT_THAT(run("nm -D --undefined-only " + path), HasSubstr("__stack_chk_fail"));
}

}  // namespace
