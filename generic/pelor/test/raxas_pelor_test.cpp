#include "raxas_pelor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "quast/sink.h"
#include "zelvo/iface/ao/drain.h"

namespace {

using zelvo::lumet::raxas::setEventHandler;

TEST(SetEventHandlerTest, SecondHandlerIsReportedAndReplacesTheFirst) {
  quast::CapturingSink sink;
  std::function<void()> slot;
  int called = 0;
  setEventHandler(slot, std::function<void()>([&] { called = 1; }));
  EXPECT_TRUE(sink.fatalMessages().empty());
  setEventHandler(slot, std::function<void()>([&] { called = 2; }));
  EXPECT_THAT(sink.fatalMessages(), ::testing::ElementsAre("Already subscribed"));
  slot();
  EXPECT_EQ(called, 2);
}

}  // namespace
