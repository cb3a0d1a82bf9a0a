// SPDX-License-Identifier: Apache-2.0
// SystemConfigClient against the system configuration stand-in: one reading
// per client, and what it answers and reports when the answers cannot be had.

#include "system_config_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "quast/sink.h"
#include "test_support.h"
#include "zelvo/iface/systemconfig/control.h"

namespace zelvo::lumet::raxas::scannererror {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace control = zelvo::iface::systemconfig::control;

class SystemConfigClientTest : public ::testing::Test {
 protected:
  SystemConfigClientTest() { control::reset(); }
  ~SystemConfigClientTest() override {
    testsupport::runOn(*activeObject, [this] { client.reset(); });
    control::reset();
  }

  // Both answers, asked on the active object.
  std::pair<bool, bool> ask() {
    return testsupport::runOn(*activeObject, [this] {
      if (!client) client = std::make_unique<SystemConfigClient>(activeObject);
      return std::make_pair(client->scannerPresent(), client->adfPresent());
    });
  }

  // A new client, as the state makes one at every connect.
  void reconnect() { testsupport::runOn(*activeObject, [this] { client.reset(); }); }

  std::shared_ptr<ao::IActiveObject> activeObject = testsupport::makeActiveObject();
  std::unique_ptr<SystemConfigClient> client;
  quast::CapturingSink sink;
};

TEST_F(SystemConfigClientTest, AsksTheServiceOnceAndKeepsTheAnswers) {
  control::setAnswers(true, false);
  EXPECT_EQ(ask(), std::make_pair(true, false));
  control::setAnswers(false, true);
  EXPECT_EQ(ask(), std::make_pair(true, false));
  EXPECT_EQ(control::connectionCount(), 1u);
  EXPECT_EQ(control::endReadCount(), 1u);
  EXPECT_EQ(control::lastSessionName(), test_support::kModuleName);

  reconnect();
  EXPECT_EQ(ask(), std::make_pair(false, true));
  EXPECT_EQ(control::connectionCount(), 2u);
}

struct Fault {
  const char* name;
  std::function<void(bool)> set;
  const char* report;
  std::size_t endReads;  // sessions ended during the fault: one a question, two a call of ask()
};

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class SystemConfigFaultTest : public SystemConfigClientTest,
                              public ::testing::WithParamInterface<Fault> {};

TEST_P(SystemConfigFaultTest, OutageIsReportedOnceAnsweredNotFittedAndAskedAgain) {
  const Fault& fault = GetParam();
  fault.set(true);
  for (int question = 0; question < 3; ++question) {
    EXPECT_EQ(ask(), std::make_pair(false, false));
  }
  EXPECT_THAT(sink.fatalMessages(), ElementsAre(std::string(fault.report) +
                                                ": scanner and ADF taken as not fitted"));
  EXPECT_EQ(control::endReadCount(), fault.endReads);

  fault.set(false);
  EXPECT_EQ(ask(), std::make_pair(true, true));
  EXPECT_EQ(sink.fatalMessages().size(), 1u);

  // An outage met by the next client is a new one.
  reconnect();
  fault.set(true);
  EXPECT_EQ(ask(), std::make_pair(false, false));
  EXPECT_EQ(ask(), std::make_pair(false, false));
  EXPECT_EQ(sink.fatalMessages().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SystemConfigFaultTest,
    ::testing::Values(
        Fault{"Unreachable", [](bool on) { control::setReachable(!on); },
              "System configuration service unavailable", 0},
        Fault{"SessionRefused", [](bool on) { control::setSessionRefused(on); },
              "System configuration session refused", 0},
        Fault{"NoScannerConfiguration",
              [](bool on) { control::setScannerConfigurationMissing(on); },
              "System configuration has no scanner configuration", 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo::lumet::raxas::scannererror
