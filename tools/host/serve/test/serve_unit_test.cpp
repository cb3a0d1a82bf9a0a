// The served state's condition and eSCL status, the escaping of outside
// text, the eSCL documents and scan settings, the jobs, and the request
// handling of the Api without sockets.

#include <png.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "escl.h"
#include "event_log.h"
#include "image.h"
#include "served_state.h"
#include "text.h"

namespace serve = zelvo::lumet::raxas::host::serve;
using serve::Condition;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

serve::Facts started(std::vector<int> codes, bool alertOn = false,
                     std::vector<serve::ServedError> errors = {}) {
  serve::Facts facts;
  facts.started = true;
  facts.codes = std::move(codes);
  facts.alertOn = alertOn;
  facts.errors = std::move(errors);
  return facts;
}

const serve::ServedError kEngineError{"E1", "lamp", "/scanner", 2};

struct ConditionCase {
  const char* name;
  serve::Facts facts;
  Condition condition;
  std::string_view state;
  std::optional<std::string_view> adfState;
};

TEST(ServedCondition, FirstOfTheOrderWinsAndMapsToEscl) {
  serve::Facts notStarted = started({serve::kCoverCode});
  notStarted.started = false;
  serve::Facts noAdf = started({300802});
  noAdf.adfFitted = false;
  serve::Facts noScanner = started({});
  noScanner.scannerFitted = false;
  const std::vector<ConditionCase> cases = {
      {"clear", started({}), Condition::Ready, "Idle", "ScannerAdfLoaded"},
      {"not started wins over cover", notStarted, Condition::NotStarted, "Down", std::nullopt},
      {"no feeder wins over jam", noAdf, Condition::NotFitted, "Stopped", std::nullopt},
      {"no scanner", noScanner, Condition::NotFitted, "Stopped", std::nullopt},
      {"cover", started({serve::kCoverCode}), Condition::CoverOpen, "Idle", "ScannerAdfDoorOpen"},
      {"cover wins over jam", started({serve::kCoverCode, 300802, 300803}), Condition::CoverOpen,
       "Idle", "ScannerAdfDoorOpen"},
      {"jam", started({300802}), Condition::FeederJam, "Idle", "ScannerAdfJam"},
      {"unknown place", started({serve::kUnknownJamCode}), Condition::FeederJam, "Idle",
       "ScannerAdfJam"},
      {"300801 without alert is jam bit 0", started({300801}), Condition::FeederJam, "Idle",
       "ScannerAdfJam"},
      {"300801 with the alert on", started({300801}, true), Condition::FeederAlert, "Idle",
       "ScannerAdfJam"},
      {"jam wins over alert", started({300801, 300805}, true), Condition::FeederJam, "Idle",
       "ScannerAdfJam"},
      {"engine error", started({}, false, {kEngineError}), Condition::ScannerError, "Stopped",
       "ScannerAdfLoaded"},
      {"alert wins over engine error", started({300801}, true, {kEngineError}),
       Condition::FeederAlert, "Idle", "ScannerAdfJam"},
      {"a type-1 error is no fault", started({}, false, {{"1", "", "/x", 1}}), Condition::Ready,
       "Idle", "ScannerAdfLoaded"},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Condition condition = serve::ConditionOf(c.facts);
    EXPECT_EQ(condition, c.condition);
    const serve::EsclStatus escl = serve::EsclOf(condition, false);
    EXPECT_EQ(escl.state, c.state);
    EXPECT_EQ(escl.adfState, c.adfState);
    EXPECT_EQ(serve::AcceptsJobs(condition), c.condition == Condition::Ready);
  }
}

TEST(ServedCondition, ProcessingOnlyWhileReadyAndNeverAdfProcessing) {
  EXPECT_EQ(serve::EsclOf(Condition::Ready, true), (serve::EsclStatus{"Processing", "ScannerAdfLoaded"}));
  EXPECT_EQ(serve::EsclOf(Condition::FeederJam, true), (serve::EsclStatus{"Idle", "ScannerAdfJam"}));
}

TEST(ServedState, CountsEachFaultThatEndsReady) {
  serve::ServedState state(true, true);
  state.setStarted(true);
  const auto before = state.faultCount();
  state.setCodes({300802});
  state.setCodes({300802, 300803});  // still a fault: not counted again
  EXPECT_EQ(state.faultCount(), before + 1);
  state.setCodes({});
  state.setStarted(false);
  EXPECT_EQ(state.faultCount(), before + 2);
}

TEST(Text, Utf8IsMadeValid) {
  EXPECT_EQ(serve::ValidUtf8("a\xC3\xA9z"), "a\xC3\xA9z");
  EXPECT_EQ(serve::ValidUtf8("\xFF"), "\xEF\xBF\xBD");
  EXPECT_EQ(serve::ValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
  EXPECT_EQ(serve::ValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(serve::ValidUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut
}

TEST(Text, XmlEscapesMarkupAndRefusedCharacters) {
  EXPECT_EQ(serve::XmlText("<a href=\"x\">&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(serve::XmlText(std::string("a\0b\x01\tc", 6)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\tc");
  EXPECT_EQ(serve::XmlText("\xEF\xBF\xBE"), "\xEF\xBF\xBD");  // U+FFFE
}

TEST(Text, CutKeepsWholeCharacters) {
  EXPECT_EQ(serve::CutUtf8("abc", 3), "abc");
  EXPECT_EQ(serve::CutUtf8("a\xC3\xA9z", 2), "a\xE2\x80\xA6");
}

}  // namespace
