// SPDX-License-Identifier: Apache-2.0
#include "quast/quast.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quast/sink.h"

namespace {

using ::testing::ElementsAre;

// Checks the logging library through its public functions, reading back what arrived at the sink.
// The fixture's CapturingSink installs itself before a test body runs and hands the sink back on
// destruction, so logged records land in memory instead of on standard error. The trace level and
// the sink are shared by the whole process, which is why both are put back after a test.
class QuastTest : public ::testing::Test {
 protected:
  void TearDown() override { quast::setTraceLevel(0); }
  quast::CapturingSink sink;
};

TEST_F(QuastTest, TraceLevelGatesTraces) {
  quast::setTraceLevel(1);
  EXPECT_NE(trace_enabled(1), 0);
  EXPECT_EQ(trace_enabled(2), 0);
  // Level 0 is refused although 0 <= 1, because trace_enabled() also demands a level above zero.
  EXPECT_EQ(trace_enabled(0), 0);
  quast::setTraceLevel(0);
  EXPECT_EQ(trace_enabled(1), 0);
}

TEST_F(QuastTest, TraceRecordKeepsItsFieldsAndLevel) {
  quast::setTraceLevel(2);
  // This question also supplies the level 2 checked below: quast_trc_log() takes no level and
  // records the one last asked for on this thread.
  ASSERT_NE(trace_enabled(2), 0);
  const std::string text = quast_trc_msg("%s: %d", "ADF", 7);
  quast_trc_log("file.cpp", 12, "ns::Cls::fn", "RAXAS", text.c_str(), "%s: %d", "ADF", 7);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, quast::RecordKind::Trace);
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[0].text, "ADF: 7");
  EXPECT_EQ(records[0].function, "ns::Cls::fn");
  EXPECT_EQ(records[0].file, "file.cpp");
  EXPECT_EQ(records[0].line, 12);
  EXPECT_EQ(records[0].component, "RAXAS");
}

TEST_F(QuastTest, FatalReportTextIsDataNotFormat) {
  const char* hostile = "%s %n %x";
  quast_sds_log("f.cpp", 3, "fn", "RAXAS", quast_sds_fatal(1, 11504, "%s", hostile));
  const auto records = sink.records(quast::RecordKind::Fatal);
  ASSERT_EQ(records.size(), 1u);
  // The text went in as the argument of "%s", so its own conversions come out unchanged.
  EXPECT_EQ(records[0].text, hostile);
  EXPECT_EQ(records[0].facility, 1);
  EXPECT_EQ(records[0].code, 11504);
}

TEST_F(QuastTest, DiagnosticsRecordKeepsFourFields) {
  const SDSengErrorRecord diag{2, "2259992", "/scanner", "paper jam"};
  EXPECT_EQ(SDSengError(&diag), 0);
  const auto records = sink.records(quast::RecordKind::Diagnostics);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].diagType, 2);
  EXPECT_EQ(records[0].diagCode, "2259992");
  EXPECT_EQ(records[0].diagMri, "/scanner");
  EXPECT_EQ(records[0].diagMessage, "paper jam");
}

TEST_F(QuastTest, NullReportIsIgnored) {
  quast_sds_log("f.cpp", 1, "fn", "RAXAS", nullptr);
  EXPECT_TRUE(sink.records().empty());
}

TEST(QuastSinkTest, CapturingSinkRestoresThePreviousSink) {
  quast::CapturingSink outer;
  {
    quast::CapturingSink inner;
    quast_sds_log("f", 1, "fn", "C", quast_sds_fatal(1, 11504, "%s", "inner"));
    EXPECT_THAT(inner.fatalMessages(), ElementsAre("inner"));
  }
  quast_sds_log("f", 1, "fn", "C", quast_sds_fatal(1, 11504, "%s", "outer"));
  // Exactly one element shows that outer received nothing while inner was installed.
  EXPECT_THAT(outer.fatalMessages(), ElementsAre("outer"));
}

}  // namespace
