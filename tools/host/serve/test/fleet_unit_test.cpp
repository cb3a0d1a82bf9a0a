// SPDX-License-Identifier: Apache-2.0
// The fleet's faces without sockets: the metrics text from served states,
// the request paths and counts, the Printer MIB's status objects and alert
// table, and the host facts these faces read from the served state.

#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.h"
#include "escl.h"
#include "event_log.h"
#include "metrics.h"
#include "printer_mib.h"
#include "scanner_error.h"
#include "served_facts.h"
#include "served_state.h"

namespace serve = zelvo::lumet::raxas::host::serve;
namespace mib = serve::mib;
using serve::Condition;
using serve::testing::StartedFacts;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using Clock = std::chrono::system_clock;

const serve::ServedError kEngineError{"2259992", "lamp failure", "/scanner", 2};
const serve::ServedError kFeederError{"2279993", "", "/scanner", 3};

template <typename Change>
serve::Facts with(serve::Facts facts, Change change) {
  change(facts);
  return facts;
}

serve::ServedState::Document documentOf(const serve::Facts& facts) {
  serve::ServedState state;
  state.setModuleFacts(facts);
  state.setJobs(1, facts.activeJobs, facts.jobsEnded);
  state.setAgentx(facts.agentx);
  if (facts.stopping) state.setStopping();
  return state.document();
}

// The samples of a metrics text: "name{labels}" -> value.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The served states of the issue's list of conditions.
struct Named {
  const char* name;
  serve::Facts facts;
};
std::vector<Named> everyCondition() {
  return {
      {"ready", StartedFacts()},
      {"a jam at two locations", StartedFacts({300802, 300803}, false, {kFeederError})},
      {"the cover open", StartedFacts({310801}, false, {kFeederError})},
      {"cover and jam", StartedFacts({310801, 300802}, false, {kFeederError})},
      {"the feeder alert", StartedFacts({300801}, true, {kFeederError})},
      {"a scanner error", StartedFacts({}, false, {kEngineError})},
      {"not started", with(StartedFacts(), [](serve::Facts& f) { f.started = false; })},
      {"configuration unreachable",
       with(StartedFacts(), [](serve::Facts& f) { f.configReachable = false; })},
      {"engine closed", with(StartedFacts({300802}, false, {kFeederError}),
                             [](serve::Facts& f) { f.engineSessionOpen = false; })},
      {"no feeder fitted", with(StartedFacts(), [](serve::Facts& f) { f.adfFitted = false; })},
      {"no scanner fitted",
       with(StartedFacts(), [](serve::Facts& f) { f.scannerFitted = false; })},
      {"a scan job", with(StartedFacts(), [](serve::Facts& f) { f.activeJobs = 1; })},
  };
}

TEST(Metrics, EachConditionIsOneGaugeAndEveryOtherIsZero) {
  for (const Named& c : everyCondition()) {
    SCOPED_TRACE(c.name);
    const serve::ServedState::Document doc = documentOf(c.facts);
    const auto got = samples(serve::MetricsText(doc, {}, "1.1.0"));
    for (const Condition condition : serve::kConditions) {
      const bool holds = std::any_of(doc.conditions.begin(), doc.conditions.end(),
                                     [&](const auto& s) { return s.held.condition == condition; });
      const std::string name = "raxas_feeder_condition{condition=\"" +
                               std::string(serve::ConditionLabel(condition)) + "\"}";
      EXPECT_EQ(got.at(name), holds ? "1" : "0") << name;
      const std::string since = "raxas_feeder_condition_since_seconds{condition=\"" +
                                std::string(serve::ConditionLabel(condition)) + "\"}";
      EXPECT_EQ(got.count(since), holds ? 1u : 0u) << since;
    }
  }
}

TEST(Metrics, LocationCodesErrorTypesAndCountersComeFromTheDocument) {
  serve::Facts facts = StartedFacts({300801, 300806, 310801, 123456}, false,
                                    {kFeederError, kEngineError, {"77", "", "/x", 1},
                                     {"78", "", "/x", 1}, {"79", "", "/x", 9}});
  facts.activeJobs = 1;
  facts.jobsEnded = {3, 2, 1, 4};
  facts.fatalReports = 5;
  facts.agentx = serve::AgentxLink::Lost;
  const auto got = samples(serve::MetricsText(documentOf(facts), {}, "1.1.0"));
  const std::map<std::string, std::string> expected = {
      {R"(raxas_feeder_location_active{code="300801"})", "1"},
      {R"(raxas_feeder_location_active{code="300802"})", "0"},
      {R"(raxas_feeder_location_active{code="300806"})", "1"},
      {R"(raxas_feeder_location_active{code="310801"})", "1"},
      {R"(raxas_feeder_location_active{code="411111"})", "0"},
      {R"(raxas_feeder_location_active{code="other"})", "1"},
      {R"(raxas_errors_active{type="1"})", "2"},
      {R"(raxas_errors_active{type="2"})", "1"},
      {R"(raxas_errors_active{type="3"})", "1"},
      {R"(raxas_errors_active{type="other"})", "1"},
      {"raxas_scan_jobs_active", "1"},
      {"raxas_feeder_jams_total", "1"},
      {R"(raxas_feeder_faults_total{condition="cover_open"})", "1"},
      {R"(raxas_feeder_faults_total{condition="jam"})", "1"},
      {R"(raxas_feeder_faults_total{condition="alert"})", "0"},
      {"raxas_scanner_errors_total", "1"},
      {R"(raxas_scan_jobs_total{outcome="completed"})", "3"},
      {R"(raxas_scan_jobs_total{outcome="aborted"})", "2"},
      {R"(raxas_scan_jobs_total{outcome="canceled"})", "1"},
      {R"(raxas_scan_jobs_total{outcome="expired"})", "4"},
      {"raxas_module_fatal_reports_total", "5"},
      {R"(raxas_agentx_link{state="lost"})", "1"},
      {R"(raxas_agentx_link{state="connected"})", "0"},
      {R"(raxas_build_info{version="1.1.0"})", "1"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(got.at(name), value) << name;
}

// The counters count beginnings, not documents: a jam that goes on while
// its codes change is one jam; one that clears and comes back is two.
TEST(Metrics, AJamThatGoesOnIsCountedOnceAndOneThatComesBackTwice) {
  serve::ServedState state;
  state.setModuleFacts(StartedFacts({300802}, false, {kFeederError}));
  state.setModuleFacts(StartedFacts({300802, 300803}, false, {kFeederError}));
  auto got = samples(serve::MetricsText(state.document(), {}, "1"));
  EXPECT_EQ(got.at("raxas_feeder_jams_total"), "1");
  state.setModuleFacts(StartedFacts());
  state.setModuleFacts(StartedFacts({300804}, false, {kFeederError}));
  got = samples(serve::MetricsText(state.document(), {}, "1"));
  EXPECT_EQ(got.at("raxas_feeder_jams_total"), "2");
  EXPECT_EQ(got.at(R"(raxas_feeder_faults_total{condition="jam"})"), "2");
}

TEST(Metrics, NoOutsideTextReachesTheText) {
  const std::string hostile = "a\"b\\c\nraxas_evil 1\n{code=\"x\"}";
  const serve::Facts facts =
      StartedFacts({300802, 987654}, false,
                   {{"2259992", hostile, "/scanner", 2}, {hostile, hostile, hostile, 1}});
  const std::string text = serve::MetricsText(documentOf(facts), {}, "1.1.0");
  EXPECT_THAT(text, Not(HasSubstr("raxas_evil")));
  EXPECT_THAT(text, Not(HasSubstr("987654")));
  EXPECT_THAT(text, Not(HasSubstr("a\"b")));
  // Every line is a comment or a sample of a raxas_ family.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("# HELP raxas_") || line.starts_with("# TYPE raxas_") ||
                line.starts_with("raxas_"))
        << line;
  }
}

TEST(Metrics, TheKnownLocationCodesAreTheModulesTable) {
  std::vector<int> module = {zelvo::lumet::raxas::scannererror::kFeederAlertCode};
  for (const auto& row : zelvo::lumet::raxas::scannererror::jamTable) {
    if (std::find(module.begin(), module.end(), row.code) == module.end()) {
      module.push_back(row.code);
    }
  }
  module.push_back(serve::kCoverCode);
  module.push_back(serve::kUnknownJamCode);
  EXPECT_THAT(serve::KnownLocationCodes(), ElementsAreArray(module));
}

TEST(RequestPaths, EveryTargetFallsIntoOneBoundedPath) {
  const std::vector<std::pair<const char*, serve::RequestPath>> cases = {
      {"/", serve::RequestPath::Page},
      {"/app.js", serve::RequestPath::Page},
      {"/api/state", serve::RequestPath::State},
      {"/api/state?x=1", serve::RequestPath::State},
      {"/api/events", serve::RequestPath::Events},
      {"/api/commands", serve::RequestPath::Commands},
      {"/metrics", serve::RequestPath::Metrics},
      {"/metrics?name[]=up", serve::RequestPath::Metrics},
      {"/eSCL/ScannerCapabilities", serve::RequestPath::Capabilities},
      {"/eSCL/ScannerStatus", serve::RequestPath::Status},
      {"/eSCL/ScanJobs", serve::RequestPath::ScanJobs},
      {"/eSCL/ScanJobs/0123abcd", serve::RequestPath::Job},
      {"/eSCL/ScanJobs/0123abcd/NextDocument", serve::RequestPath::NextDocument},
      {"/eSCL/ScanJobs/0123abcd/ScanImageInfo", serve::RequestPath::ScanImageInfo},
      {"/eSCL/ScanJobs/0123abcd/Other", serve::RequestPath::Other},
      {"/eSCL/icon.png", serve::RequestPath::Icon},
      {"/metricsx", serve::RequestPath::Other},
      {"/../etc/passwd", serve::RequestPath::Other},
      {"", serve::RequestPath::Other},
  };
  for (const auto& [target, path] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(serve::RequestPathOf(target), path);
  }
}

TEST(RequestPaths, CountsAreKeptByPathAndStatusOutOfRangeOnesAtTheEdge) {
  serve::RequestCounts counts;
  counts.count(serve::RequestPath::Metrics, 200);
  counts.count(serve::RequestPath::Metrics, 200);
  counts.count(serve::RequestPath::State, 403);
  counts.count(serve::RequestPath::Other, 404);
  counts.count(serve::RequestPath::Other, 7000);
  using Count = serve::RequestCounts::Count;
  EXPECT_THAT(counts.snapshot(),
              ElementsAre(Count{serve::RequestPath::State, 403, 1},
                          Count{serve::RequestPath::Metrics, 200, 2},
                          Count{serve::RequestPath::Other, 404, 1},
                          Count{serve::RequestPath::Other, 599, 1}));
  const auto got = samples(serve::MetricsText(documentOf(StartedFacts()), counts.snapshot(), "1"));
  EXPECT_EQ(got.at(R"(raxas_http_requests_total{path="/metrics",status="200"})"), "2");
  EXPECT_EQ(got.at(R"(raxas_http_requests_total{path="other",status="404"})"), "1");
}

// GET /metrics answers as the other read paths do: no token, the same
// origin rules, GET and HEAD only.
TEST(MetricsRoute, AnswersAsTheOtherReadPathsDo) {
  namespace http = boost::beast::http;
  serve::ServedState state;
  serve::EventLog log(state, "00", "token");
  serve::Jobs jobs(1, std::chrono::milliseconds(60000));
  serve::ApiConfig config;
  config.port = 8080;
  config.token = "sekrit-token";
  config.version = "9.9.9";
  serve::Api api(state, log, jobs, config, {});
  const auto ask = [&](http::verb verb, std::vector<std::pair<std::string, std::string>> fields) {
    serve::Request request{verb, "/metrics", 11};
    request.set(http::field::host, "127.0.0.1:8080");
    for (const auto& [name, value] : fields) request.set(name, value);
    return std::get<serve::Response>(api.handle(request));
  };
  const serve::Response plain = ask(http::verb::get, {});
  EXPECT_EQ(plain.result(), http::status::ok);
  EXPECT_EQ(plain[http::field::content_type], serve::kMetricsContentType);
  EXPECT_THAT(plain.body(), HasSubstr("raxas_build_info{version=\"9.9.9\"} 1"));
  const serve::Response head = ask(http::verb::head, {});
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_THAT(head.body(), IsEmpty());
  EXPECT_EQ(head[http::field::content_length], std::to_string(plain.body().size()));
  EXPECT_EQ(ask(http::verb::get, {{"Sec-Fetch-Site", "cross-site"}}).result(),
            http::status::forbidden);
  EXPECT_EQ(ask(http::verb::get, {{"Sec-Fetch-Site", "same-site"}}).result(),
            http::status::forbidden);
  EXPECT_EQ(ask(http::verb::get, {{"Origin", "http://evil.example"}}).result(),
            http::status::forbidden);
  EXPECT_EQ(ask(http::verb::get, {{"Sec-Fetch-Site", "same-origin"}}).result(),
            http::status::ok);
  const serve::Response post = ask(http::verb::post, {});
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
  EXPECT_EQ(post[http::field::allow], "GET, HEAD");
}

struct ViewCase {
  const char* name;
  serve::Facts facts;
  int deviceStatus;
  int printerStatus;
  std::array<std::uint8_t, 2> errorState;
  int coverStatus;
};

TEST(PrinterMib, TheStatusObjectsFollowTheConditions) {
  const auto stopping = [](serve::Facts& f) { f.stopping = true; };
  const std::vector<ViewCase> cases = {
      {"ready", StartedFacts(), 2, 3, {0x00, 0x00}, 4},
      {"a scan job", with(StartedFacts(), [](serve::Facts& f) { f.activeJobs = 1; }), 2, 4,
       {0x00, 0x00}, 4},
      {"a jam at two locations", StartedFacts({300802, 300803}, false, {kFeederError}), 3, 3,
       {0x04, 0x00}, 4},
      {"a jam while a platen job runs",
       with(StartedFacts({300802}, false, {kFeederError}), [](serve::Facts& f) { f.activeJobs = 1; }),
       3, 4, {0x04, 0x00}, 4},
      {"the cover open", StartedFacts({310801}, false, {kFeederError}), 3, 3, {0x08, 0x00}, 3},
      {"cover and jam", StartedFacts({310801, 300802}, false, {kFeederError}), 3, 3,
       {0x0C, 0x00}, 3},
      {"the feeder alert", StartedFacts({300801}, true, {kFeederError}), 3, 3, {0x01, 0x00}, 4},
      {"a scanner error", StartedFacts({}, false, {kEngineError}), 5, 1, {0x01, 0x00}, 4},
      {"not started", with(StartedFacts(), [](serve::Facts& f) { f.started = false; }), 5, 1,
       {0x02, 0x00}, 1},
      {"configuration unreachable",
       with(StartedFacts(), [](serve::Facts& f) { f.configReachable = false; }), 5, 1,
       {0x02, 0x00}, 1},
      {"engine closed with a jam served",
       with(StartedFacts({300802}, false, {kFeederError}),
            [](serve::Facts& f) { f.engineSessionOpen = false; }),
       5, 1, {0x06, 0x00}, 1},
      {"no feeder fitted: the platen scans on",
       with(StartedFacts(), [](serve::Facts& f) { f.adfFitted = false; }), 2, 3, {0x00, 0x00}, 1},
      {"no scanner fitted", with(StartedFacts(), [](serve::Facts& f) { f.scannerFitted = false; }),
       5, 1, {0x02, 0x00}, 1},
      {"stopping: moving off line", with(StartedFacts(), stopping), 3, 3, {0x02, 0x00}, 4},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const serve::PrinterView view = serve::PrinterViewOf(documentOf(c.facts));
    EXPECT_EQ(view.deviceStatus, c.deviceStatus);
    EXPECT_EQ(view.printerStatus, c.printerStatus);
    EXPECT_EQ(view.errorState, c.errorState);
    EXPECT_EQ(view.coverStatus, c.coverStatus);
  }
}

struct RowShape {
  int severity;
  int group;
  int groupIndex;
  int location;
  int code;
  bool operator==(const RowShape&) const = default;
};
std::vector<RowShape> shapes(const std::vector<serve::AlertRow>& rows) {
  std::vector<RowShape> out;
  for (const auto& r : rows) out.push_back({r.severity, r.group, r.groupIndex, r.location, r.code});
  return out;
}
std::vector<int> indexes(const std::vector<serve::AlertRow>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r.index);
  return out;
}

TEST(PrinterMib, OneAlertRowForEachFaultWithItsSeverity) {
  const RowShape cover{5, 6, 1, 310801, 3};
  const RowShape jam2{5, 13, -1, 300802, 8};
  const RowShape jam3{5, 13, -1, 300803, 8};
  const RowShape alert{5, 13, -1, 300801, 1};
  const RowShape error{3, 4, 7, -1, 1};
  const std::vector<std::pair<Named, std::vector<RowShape>>> cases = {
      {{"ready", StartedFacts()}, {}},
      {{"a jam at two locations", StartedFacts({300802, 300803}, false, {kFeederError})},
       {jam2, jam3}},
      {{"cover open", StartedFacts({310801}, false, {kFeederError})}, {cover}},
      {{"cover and jam", StartedFacts({310801, 300802}, false, {kFeederError})}, {cover, jam2}},
      {{"alert", StartedFacts({300801}, true, {kFeederError})}, {alert}},
      {{"scanner error", StartedFacts({}, false, {kEngineError})}, {error}},
      {{"alert and jam bit 0 both", with(StartedFacts({300801}, true, {kFeederError}),
                                          [](serve::Facts& f) { f.jamBit0 = true; })},
       {{5, 13, -1, 300801, 8}, alert}},
      {{"not started", with(StartedFacts({300802}, false, {kFeederError}),
                            [](serve::Facts& f) { f.started = false; })},
       {}},
  };
  for (const auto& [c, expected] : cases) {
    SCOPED_TRACE(c.name);
    serve::AlertTable table(7);
    const auto change = table.update(documentOf(c.facts), Clock::now());
    EXPECT_THAT(shapes(table.rows()), ElementsAreArray(expected));
    EXPECT_EQ(shapes(change.added), shapes(table.rows()));
    EXPECT_EQ(table.allEvents(), expected.size());
    EXPECT_EQ(table.criticalEvents(),
              std::count_if(expected.begin(), expected.end(),
                            [](const RowShape& r) { return r.severity == 3; }));
  }
}

TEST(PrinterMib, RowsKeepTheirIndexWhileTheyHoldAndIndexesOnlyIncrease) {
  serve::ServedState state;
  serve::AlertTable table(1);
  const auto step = [&](serve::Facts facts) {
    state.setModuleFacts(std::move(facts));
    return table.update(state.document(), Clock::now());
  };
  auto change = step(StartedFacts({300802}, false, {kFeederError}));
  EXPECT_THAT(indexes(change.added), ElementsAre(1));
  const Clock::time_point jamTime = table.rows().front().time;
  // Another code joins the jam: a row of its own; the first keeps its index and time.
  change = step(StartedFacts({300802, 300803}, false, {kFeederError}));
  EXPECT_THAT(indexes(change.added), ElementsAre(2));
  EXPECT_THAT(change.removed, IsEmpty());
  EXPECT_EQ(table.rows().front().time, jamTime);
  EXPECT_GE(table.rows().back().time, jamTime);
  // The first code clears: its row goes.
  change = step(StartedFacts({300803}, false, {kFeederError}));
  EXPECT_THAT(change.removed, ElementsAre(1));
  EXPECT_THAT(indexes(table.rows()), ElementsAre(2));
  // All clear, then the same jam again: a new index.
  change = step(StartedFacts());
  EXPECT_THAT(change.removed, ElementsAre(2));
  EXPECT_THAT(table.rows(), IsEmpty());
  change = step(StartedFacts({300802}, false, {kFeederError}));
  EXPECT_THAT(indexes(change.added), ElementsAre(3));
  EXPECT_EQ(table.allEvents(), 3u);
  // Nothing changed: nothing added or removed.
  change = table.update(state.document(), Clock::now());
  EXPECT_THAT(change.added, IsEmpty());
  EXPECT_THAT(change.removed, IsEmpty());
}

TEST(PrinterMib, AScannerErrorsDescriptionIsTheEnginesTextCutToTheMibsSize) {
  const std::string longText(300, 'x');
  const std::string utf8 = std::string(252, 'y') + "\xC3\xA9\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lamp failure", "lamp failure"},
      {"", "The engine reports a scanner error"},
      {longText, std::string(252, 'x') + "\xE2\x80\xA6"},
      {utf8, std::string(252, 'y') + "\xE2\x80\xA6"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [message, description] : cases) {
    SCOPED_TRACE(message.substr(0, 20));
    serve::AlertTable table(1);
    table.update(documentOf(StartedFacts({}, false, {{"2259992", message, "/scanner", 2}})),
                 Clock::now());
    ASSERT_EQ(table.rows().size(), 1u);
    EXPECT_EQ(table.rows()[0].description, description);
    EXPECT_LE(table.rows()[0].description.size(), mib::kMaxDescription);
  }
}

TEST(PrinterMib, TheScannerErrorRowsAreBoundedWhateverTheClientsAdd) {
  std::vector<serve::ServedError> errors;
  for (int i = 0; i < 100; ++i) errors.push_back({std::to_string(i), "text " + std::to_string(i), "/scanner", 2});
  errors.push_back({"x", "text 0", "/scanner", 2});
  serve::AlertTable table(1);
  table.update(documentOf(StartedFacts({}, false, errors)), Clock::now());
  ASSERT_EQ(table.rows().size(), mib::kMaxErrorRows);
  EXPECT_EQ(table.rows().front().description, "text 0");
  EXPECT_EQ(table.rows().back().description, "text 15");
}

TEST(ServedHostFacts, JobsAndTheAgentxLinkStayAcrossTheModulesFactsAndAreToldOnce) {
  serve::ServedState state;
  int told = 0;
  state.setListener([&told] { ++told; });
  state.setJobs(7, 1, {2, 0, 1, 0});
  state.setAgentx(serve::AgentxLink::Connected);
  EXPECT_EQ(told, 2);
  // A tally older than the one set (another thread's, set late) is ignored.
  state.setJobs(6, 0, {1, 0, 1, 0});
  EXPECT_EQ(told, 2);
  state.setModuleFacts(StartedFacts({300802}, false, {kFeederError}));
  EXPECT_EQ(told, 3);
  // Nothing new: no version, no call.
  state.setAgentx(serve::AgentxLink::Connected);
  state.setJobs(8, 1, {2, 0, 1, 0});
  state.setModuleFacts(StartedFacts({300802}, false, {kFeederError}));
  EXPECT_EQ(told, 3);
  const serve::Facts facts = state.document().facts;
  EXPECT_EQ(facts.activeJobs, 1u);
  EXPECT_EQ(facts.jobsEnded, (serve::JobOutcomes{2, 0, 1, 0}));
  EXPECT_EQ(facts.agentx, serve::AgentxLink::Connected);
  state.setListener({});
  state.setAgentx(serve::AgentxLink::Lost);
  EXPECT_EQ(told, 3);
  serve::EventLog log(state, "00", "open");
  EXPECT_THAT(log.stateJson(), HasSubstr(R"("agentx":"lost")"));
}

TEST(ServedHostFacts, EveryJobIsCountedOnceByHowItEnded) {
  serve::ServedState state;
  state.setModuleFacts(StartedFacts());
  serve::Jobs jobs(1, std::chrono::milliseconds(1000));
  const auto now = serve::Jobs::Clock::now();
  serve::PageSpec platen;
  platen.source = serve::InputSource::Platen;
  // Completed: its one page taken.
  auto job = jobs.create(platen, serve::FaultCountsOf(state), now);
  ASSERT_TRUE(job);
  EXPECT_EQ(jobs.next(job->id, serve::FaultCountsOf(state), true, now).answer,
            serve::Jobs::Answer::Page);
  // Deleting a finished job cancels nothing.
  EXPECT_TRUE(jobs.remove(job->id, now));
  // Canceled while it ran.
  job = jobs.create(platen, serve::FaultCountsOf(state), now);
  ASSERT_TRUE(job);
  EXPECT_TRUE(jobs.remove(job->id, now));
  // Expired: nobody asked for it.
  job = jobs.create(platen, serve::FaultCountsOf(state), now);
  ASSERT_TRUE(job);
  EXPECT_THAT(jobs.expire(now + std::chrono::seconds(2)), ElementsAre(job->id));
  // Aborted: a fault came while it ran.
  job = jobs.create(platen, serve::FaultCountsOf(state), now);
  ASSERT_TRUE(job);
  state.setModuleFacts(StartedFacts({}, false, {kEngineError}));
  EXPECT_EQ(jobs.next(job->id, serve::FaultCountsOf(state), true, now).answer,
            serve::Jobs::Answer::Interrupted);
  jobs.expire(now + std::chrono::hours(1));
  EXPECT_EQ(jobs.outcomes(), (serve::JobOutcomes{1, 1, 1, 1}));
}

}  // namespace
