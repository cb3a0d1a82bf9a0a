// SPDX-License-Identifier: Apache-2.0
// The served state's condition and eSCL status, the escaping of outside
// text, the eSCL documents and scan settings, the jobs, and the request
// handling of the Api without sockets.

#include <png.h>

#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "escl.h"
#include "event_log.h"
#include "image.h"
#include "served_facts.h"
#include "served_state.h"
#include "text.h"

namespace serve = zelvo::lumet::raxas::host::serve;
using serve::Condition;
using serve::testing::StartedFacts;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

template <typename Change>
serve::Facts with(serve::Facts facts, Change change) {
  change(facts);
  return facts;
}

const serve::ServedError kEngineError{"2259992", "lamp", "/scanner", 2};
const serve::ServedError kFeederError{"2279993", "", "/scanner", 3};

struct ConditionCase {
  const char* name;
  serve::Facts facts;
  std::vector<serve::Held> held;  // in headline order
  std::string_view state;
  std::optional<std::string_view> adfState;
  bool feederReady;
  bool platenReady;
};

serve::Held held(Condition condition, std::vector<int> codes = {},
                 std::vector<std::string> messages = {}) {
  return {condition, std::move(codes), std::move(messages)};
}

TEST(ServedCondition, ObservedFactsGiveEveryConditionThatHoldsAndTheirEscl) {
  const auto stopped = [](serve::Facts& f) { f.started = false; };
  const auto closed = [](serve::Facts& f) { f.engineSessionOpen = false; };
  const auto unreachable = [](serve::Facts& f) {
    f.configReachable = f.scannerFitted = f.adfFitted = f.configRead = false;
  };
  const auto jamBit0 = [](serve::Facts& f) { f.jamBit0 = true; };
  const std::vector<ConditionCase> cases = {
      {"clear", StartedFacts({}), {held(Condition::Ready)}, "Idle", "ScannerAdfLoaded", true, true},
      {"not started: nothing else holds, not even a jam it served last",
       with(StartedFacts({300802}, false, {kFeederError, kEngineError}), stopped),
       {held(Condition::NotStarted)}, "Down", std::nullopt, false, false},
      {"stopping comes first, and stops the scanner",
       with(StartedFacts({300802}), [](serve::Facts& f) { f.stopping = true; }),
       {held(Condition::Stopping), held(Condition::FeederJam, {300802})}, "Stopped", std::nullopt,
       false, false},
      {"engine closed: the feeder is unknown, what the module still serves is listed",
       with(StartedFacts({300802}), closed),
       {held(Condition::EngineClosed), held(Condition::FeederJam, {300802})}, "Stopped",
       std::nullopt, false, false},
      {"configuration unreachable: unknown, never ready", with(StartedFacts({}), unreachable),
       {held(Condition::ConfigUnreachable)}, "Stopped", std::nullopt, false, false},
      {"no feeder: the platen is idle",
       with(StartedFacts({}), [](serve::Facts& f) { f.adfFitted = false; }),
       {held(Condition::NotFitted)}, "Idle", std::nullopt, false, true},
      {"no scanner", with(StartedFacts({}), [](serve::Facts& f) { f.scannerFitted = false; }),
       {held(Condition::NotFitted)}, "Stopped", std::nullopt, false, false},
      {"cover", StartedFacts({serve::kCoverCode}), {held(Condition::CoverOpen, {serve::kCoverCode})},
       "Idle", "ScannerAdfDoorOpen", false, true},
      {"cover and jam both hold", StartedFacts({serve::kCoverCode, 300802, 300803}),
       {held(Condition::CoverOpen, {serve::kCoverCode}),
        held(Condition::FeederJam, {300802, 300803})},
       "Idle", "ScannerAdfDoorOpen", false, true},
      {"a place the table does not name", StartedFacts({serve::kUnknownJamCode}),
       {held(Condition::FeederJam, {serve::kUnknownJamCode})}, "Idle", "ScannerAdfJam", false,
       true},
      {"300801 with jam bit 0", with(StartedFacts({300801}), jamBit0),
       {held(Condition::FeederJam, {300801})}, "Idle", "ScannerAdfJam", false, true},
      {"300801 with the alert on", StartedFacts({300801}, true),
       {held(Condition::FeederAlert, {300801})}, "Idle", "ScannerAdfJam", false, true},
      {"300801 for both the alert and jam bit 0", with(StartedFacts({300801, 300805}, true), jamBit0),
       {held(Condition::FeederJam, {300801, 300805}), held(Condition::FeederAlert, {300801})},
       "Idle", "ScannerAdfJam", false, true},
      {"the alert beside another jam", StartedFacts({300801, 300805}, true),
       {held(Condition::FeederJam, {300805}), held(Condition::FeederAlert, {300801})}, "Idle",
       "ScannerAdfJam", false, true},
      {"engine error: its text; no feeder state beside a stopped scanner",
       StartedFacts({}, false, {kEngineError}), {held(Condition::ScannerError, {}, {"lamp"})},
       "Stopped", std::nullopt, false, false},
      {"cover, jam and engine error together",
       StartedFacts({serve::kCoverCode, 300802}, false, {kFeederError, kEngineError}),
       {held(Condition::CoverOpen, {serve::kCoverCode}), held(Condition::FeederJam, {300802}),
        held(Condition::ScannerError, {}, {"lamp"})},
       "Idle", "ScannerAdfDoorOpen", false, false},
      {"a type-1 error is no fault", StartedFacts({}, false, {{"1", "", "/x", 1}}),
       {held(Condition::Ready)}, "Idle", "ScannerAdfLoaded", true, true},
      {"a scan job", with(StartedFacts({}), [](serve::Facts& f) { f.activeJobs = 1; }),
       {held(Condition::ScanJob)}, "Processing", "ScannerAdfLoaded", true, true},
      {"a platen job beside a jam",
       with(StartedFacts({300802}), [](serve::Facts& f) { f.activeJobs = 1; }),
       {held(Condition::FeederJam, {300802}), held(Condition::ScanJob)}, "Idle", "ScannerAdfJam",
       false, true},
      {"an empty feeder", with(StartedFacts({}), [](serve::Facts& f) { f.paperLoaded = false; }),
       {held(Condition::Ready)}, "Idle", "ScannerAdfEmpty", true, true},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve::ConditionsOf(c.facts), c.held);
    const serve::EsclStatus escl = serve::EsclOf(c.facts);
    EXPECT_EQ(escl.state, c.state);
    EXPECT_EQ(escl.adfState, c.adfState);
    EXPECT_EQ(serve::FeederReady(c.facts), c.feederReady);
    EXPECT_EQ(serve::PlatenReady(c.facts), c.platenReady);
  }
}

TEST(ServedCondition, AnEnginesLongTextIsCutInTheConditionNotInTheErrors) {
  const serve::Facts facts = StartedFacts({}, false, {{"2259992", std::string(5000, 'x'), "/scanner", 2}});
  const std::vector<serve::Held> held = serve::ConditionsOf(facts);
  ASSERT_EQ(held.size(), 1u);
  ASSERT_EQ(held[0].messages.size(), 1u);
  EXPECT_LE(held[0].messages[0].size(), serve::kHeldMessageBytes + 3);  // and "…"
  EXPECT_EQ(held[0].messages[0].rfind(std::string(100, 'x'), 0), 0u);
  EXPECT_LT(serve::ConditionSummary(held[0], facts).size(), serve::kHeldMessageBytes + 64);
  EXPECT_EQ(facts.errors[0].message.size(), 5000u);
}

TEST(ServedState, EachConditionKeepsItsStartWhileItHolds) {
  serve::ServedState state;
  state.setModuleFacts(StartedFacts({300802}));
  const serve::ServedState::Document jam = state.document();
  ASSERT_EQ(jam.condition, Condition::FeederJam);
  state.setModuleFacts(StartedFacts({serve::kCoverCode, 300802, 300803}));
  const serve::ServedState::Document both = state.document();
  ASSERT_EQ(both.conditions.size(), 2u);
  EXPECT_EQ(both.condition, Condition::CoverOpen);
  // The jam goes on (at more places): its start stays.
  EXPECT_EQ(both.conditions[1].held.codes, (std::vector<int>{300802, 300803}));
  EXPECT_EQ(both.conditions[1].since, jam.conditions[0].since);
  EXPECT_GE(both.conditions[0].since, jam.conditions[0].since);
  EXPECT_EQ(both.began[serve::IndexOf(Condition::FeederJam)], 1u);
  state.setModuleFacts(StartedFacts({}));
  state.setModuleFacts(StartedFacts({300802}));
  EXPECT_EQ(state.document().began[serve::IndexOf(Condition::FeederJam)], 2u);
}

TEST(ServedState, CountsEachFaultThatEndsReady) {
  serve::ServedState state;
  state.setModuleFacts(StartedFacts({}));
  const auto before = state.faultCount();
  state.setModuleFacts(StartedFacts({300802}));
  state.setModuleFacts(StartedFacts({300802, 300803}));  // still a fault: not counted again
  EXPECT_EQ(state.faultCount(), before + 1);
  state.setModuleFacts(StartedFacts({}));
  state.setModuleFacts(with(StartedFacts({}), [](serve::Facts& f) { f.started = false; }));
  EXPECT_EQ(state.faultCount(), before + 2);
  state.setModuleFacts(StartedFacts({}));
  state.setStopping();
  EXPECT_EQ(state.faultCount(), before + 3);
}

TEST(ServedState, OnlyFactsThatChangeSomethingMakeANewVersion) {
  serve::ServedState state;
  state.setModuleFacts(StartedFacts({300802}));
  state.setActiveJobs(1);
  const auto version = state.version();
  // What every command line and every job answer set again, unchanged;
  // the module's facts do not carry the state's own.
  state.setModuleFacts(StartedFacts({300802}));
  state.setActiveJobs(1);
  EXPECT_EQ(state.version(), version);
  EXPECT_EQ(state.document().version, version);
  EXPECT_EQ(state.document().facts.activeJobs, 1u);
  state.setModuleFacts(StartedFacts({300802, 300803}));
  EXPECT_GT(state.version(), version);
  const auto codes = state.version();
  state.setActiveJobs(0);
  EXPECT_GT(state.version(), codes);
}

// A byte that starts no valid sequence is replaced alone, and decoding goes on at the next byte.
// One bad sequence of three bytes can therefore give three U+FFFD, each three bytes long.
TEST(Text, Utf8IsMadeValid) {
  EXPECT_EQ(serve::ValidUtf8("a\xC3\xA9z"), "a\xC3\xA9z");
  EXPECT_EQ(serve::ValidUtf8("\xFF"), "\xEF\xBF\xBD");
  // 0xC0 announces two bytes, and the pair decodes to 0x2F. That is below 0x80, the smallest value
  // two bytes may carry, so it is refused; 0xAF alone is a continuation byte and is replaced too.
  EXPECT_EQ(serve::ValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
  // The three bytes decode to 0xD800: 0x0D, then 0x360, then 0xD800. After the lead byte is
  // replaced, 0xA0 and 0x80 cannot start a character either.
  EXPECT_EQ(serve::ValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(serve::ValidUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // cut
}

TEST(Text, XmlEscapesMarkupAndRefusedCharacters) {
  // The input is walked once and the entities go straight to the output, so the ampersand of an
  // entity is not escaped again.
  EXPECT_EQ(serve::XmlText("<a href=\"x\">&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  // The length of 6 is needed because the text holds a NUL, at which a plain literal would end.
  // The expected literal is split before "b", since "\xBDb" would be read as one longer hex
  // escape.
  EXPECT_EQ(serve::XmlText(std::string("a\0b\x01\tc", 6)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\tc");
  // These bytes are valid UTF-8 and ValidUtf8 would keep them; it is the XML rule that replaces
  // them.
  EXPECT_EQ(serve::XmlText("\xEF\xBF\xBE"), "\xEF\xBF\xBD");  // U+FFFE
}

TEST(Text, CutKeepsWholeCharacters) {
  // A text exactly as long as the limit is returned whole, without the ellipsis.
  EXPECT_EQ(serve::CutUtf8("abc", 3), "abc");
  // Index 2 holds 0xA9, a continuation byte, so the cut moves back to 1 and "a" remains. The limit
  // counts the kept text; the three bytes of the ellipsis come on top.
  EXPECT_EQ(serve::CutUtf8("a\xC3\xA9z", 2), "a\xE2\x80\xA6");
}

}  // namespace

namespace {

namespace http = boost::beast::http;

// An HTTP/1.1 request whose connection stays open.
constexpr serve::Reply kKeptAlive{.version = 11, .keepAlive = true};

struct ApiWorld {
  explicit ApiWorld(bool loopback = true, unsigned short port = 8080) {
    serve::ApiConfig config;
    config.port = port;
    if (!loopback) config.hosts = {"localhost", "127.0.0.1", "[::1]", "scanner.lan", "10.0.0.2"};
    config.token = loopback ? "" : "t0ken-t0ken";
    config.scanner.uuid = "00000000-0000-4000-8000-000000000000";
    api = std::make_unique<serve::Api>(state, log, jobs, config,
                                       [this](const std::string& line) { log.add(line); });
    state.setModuleFacts(StartedFacts());
  }
  serve::Outcome handle(http::verb verb, std::string target, std::string host,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = "") {
    serve::Request request{verb, target, 11};
    if (!host.empty()) request.set(http::field::host, host);
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    request.prepare_payload();
    return api->handle(request);
  }
  int status(const serve::Outcome& outcome) {
    const auto* response = std::get_if<serve::Response>(&outcome);
    return response ? static_cast<int>(response->result_int()) : -1;
  }
  serve::ServedState state;
  serve::EventLog log{state, "00ff00ff00ff00ff", "open"};
  serve::Jobs jobs{1, std::chrono::milliseconds(60000)};
  std::unique_ptr<serve::Api> api;
};

TEST(Api, HostMustNameThisServer) {
  ApiWorld world;
  // The name is compared without regard to case, but the port must be written just as configured:
  // "008080" is refused. A missing port is refused on 8080, and so is "scanner.lan", which this
  // world does not list.
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1:8080", 200}, {"localhost:8080", 200}, {"LOCALHOST:8080", 200},
      {"[::1]:8080", 200},     {"127.0.0.1", 403},      {"127.0.0.1:80", 403},
      {"evil:8080", 403},      {"127.0.0.1:8080x", 403}, {"", 403},
      {"a.127.0.0.1:8080", 403}, {"127.0.0.1:", 403},   {"[::1]8080", 403},
      {"[::1", 403},           {"127.0.0.1:008080", 403}, {"scanner.lan:8080", 403}};
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(world.status(world.handle(http::verb::get, "/api/state", host)), status);
  }
  // Another address: only the allowed names (DNS rebinding gives another).
  ApiWorld open(false);
  // The request passes without an Authorization header although this world has a token, so reading
  // the state does not ask for one.
  EXPECT_EQ(open.status(open.handle(http::verb::get, "/api/state", "scanner.lan:8080")), 200);
  EXPECT_EQ(open.status(open.handle(http::verb::get, "/api/state", "Scanner.LAN:8080")), 200);
  EXPECT_EQ(open.status(open.handle(http::verb::get, "/api/state", "scanner.lan:9")), 403);
  EXPECT_EQ(open.status(open.handle(http::verb::get, "/api/state", "rebound.example:8080")), 403);
  // On port 80 a Host without a port means port 80, as clients send it.
  ApiWorld web(true, 80);
  EXPECT_EQ(web.status(web.handle(http::verb::get, "/api/state", "localhost")), 200);
  // The colons inside the brackets belong to the address and must not be taken for the start of a
  // port.
  EXPECT_EQ(web.status(web.handle(http::verb::get, "/api/state", "[::1]")), 200);
  EXPECT_EQ(web.status(web.handle(http::verb::get, "/api/state", "localhost:80")), 200);
  EXPECT_EQ(web.status(web.handle(http::verb::get, "/api/state", "evil")), 403);
}

TEST(Api, PagesOfOtherSitesReadAndChangeNothing) {
  ApiWorld world;
  const std::string host = "127.0.0.1:8080";
  struct Case {
    const char* name;
    http::verb verb;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Both same-site and cross-site are refused, since a page on another port of the same host
  // counts as same-site. A request with neither header passes, as scan clients send none. The
  // first case gives 403 though this world has no job, so the refusal does not depend on one
  // existing.
  const std::vector<Case> cases = {
      {"another port's page loads a scan page", http::verb::get, "/eSCL/ScanJobs/1/NextDocument",
       {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"a cross-site read of the state", http::verb::get, "/api/state",
       {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a foreign origin reads the status", http::verb::get, "/eSCL/ScannerStatus",
       {{"Origin", "http://127.0.0.1:9999"}}, 403},
      {"the events from another origin", http::verb::get, "/api/events",
       {{"Origin", "http://evil.example"}}, 403},
      {"the page's own fetch", http::verb::get, "/api/state", {{"Sec-Fetch-Site", "same-origin"}},
       200},
      {"typed in the address bar", http::verb::get, "/api/state", {{"Sec-Fetch-Site", "none"}},
       200},
      {"the own origin", http::verb::get, "/eSCL/ScannerStatus",
       {{"Origin", "http://127.0.0.1:8080"}}, 200},
      {"a scan client sends neither", http::verb::get, "/eSCL/ScannerStatus", {}, 200},
      {"the page itself may be linked from anywhere", http::verb::get, "/",
       {{"Sec-Fetch-Site", "cross-site"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(world.status(world.handle(c.verb, c.target, host, c.headers)), c.status);
  }
  // Nor may another site start a stream or a batch.
  EXPECT_EQ(world.status(world.handle(http::verb::post, "/api/commands", host,
                                      {{"Content-Type", "text/x-raxas-scenario"},
                                       {"Sec-Fetch-Site", "same-site"}},
                                      "jam 4\n")),
            403);
}

// Some requests cannot be answered with one response. For these the Api returns another
// alternative of Outcome and leaves the streaming or the running to its caller.
TEST(Api, OutcomesForTheRequestsThatNeedMore) {
  ApiWorld world;
  const std::string host = "127.0.0.1:8080";
  auto events = world.handle(http::verb::get, "/api/events", host, {{"Last-Event-ID", "12"}});
  ASSERT_TRUE(std::holds_alternative<serve::StartEvents>(events));
  EXPECT_EQ(std::get<serve::StartEvents>(events).after, 12u);
  // An id that is not a number is an error, not a reason to replay from the beginning.
  EXPECT_EQ(world.status(world.handle(http::verb::get, "/api/events", host, {{"Last-Event-ID", "x1"}})), 400);
  // The media type matches in any letter case and with a parameter after it.
  auto run = world.handle(http::verb::post, "/api/commands", host,
                          {{"Content-Type", "Text/X-Raxas-Scenario; charset=utf-8"}}, "jam 4\n");
  ASSERT_TRUE(std::holds_alternative<serve::RunCommands>(run));
  EXPECT_EQ(std::get<serve::RunCommands>(run).body, "jam 4\n");
}

TEST(Api, TokenOnOtherAddresses) {
  ApiWorld world(false);
  // This host is on the allowed list, so the 401 answers below come from the token and not from
  // the Host check.
  const std::string host = "10.0.0.2:8080";
  const auto post = [&](std::string authorization) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/x-raxas-scenario"}};
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return world.handle(http::verb::post, "/api/commands", host, headers, "");
  };
  EXPECT_EQ(world.status(post("")), 401);
  // One character too few and, next, one too many: the whole token has to match, not a prefix in
  // either direction.
  EXPECT_EQ(world.status(post("Bearer t0ken-t0ke")), 401);
  EXPECT_EQ(world.status(post("Bearer t0ken-t0ken-")), 401);
  // The scheme name may be in lower case; the token itself is given exactly.
  EXPECT_TRUE(std::holds_alternative<serve::RunCommands>(post("bearer t0ken-t0ken")));
  EXPECT_THAT(world.log.stateJson(), HasSubstr(R"("commands":"open")"));
}

TEST(Api, CommandsAnswerEscapesTheReasons) {
  ApiWorld world;
  serve::BatchResult result;
  result.events = {R"({"event":"x"})"};
  result.rejected = {{3, "bad \xff <line>"}};
  const serve::Response response = world.api->commandsAnswer(result, kKeptAlive);
  EXPECT_EQ(response.result_int(), 400u);
  const auto json = nlohmann::json::parse(response.body());
  EXPECT_EQ(json["rejected"][0]["line"], 3);
  EXPECT_EQ(json["rejected"][0]["reason"], "bad \xEF\xBF\xBD <line>");
  EXPECT_EQ(json["events"][0]["event"], "x");
}

TEST(Api, CommandsAnswerSaysWhatItLeftOutAndWhereAStopCame) {
  ApiWorld world;
  serve::BatchResult result;
  result.events = {R"({"event":"x"})"};
  result.omittedEvents = 41;
  result.rejected = {{2, "no such command"}};
  result.omittedRejected = 7;
  result.stoppedAt = 9;
  const serve::Response response = world.api->commandsAnswer(result, kKeptAlive);
  EXPECT_EQ(response.result_int(), 503u);
  EXPECT_FALSE(response.keep_alive());
  const auto json = nlohmann::json::parse(response.body());
  EXPECT_EQ(json["stopped"]["line"], 9);
  EXPECT_THAT(json["stopped"]["reason"].get<std::string>(), HasSubstr("did not run"));
  EXPECT_EQ(json["rejected"][0]["line"], 2);
  EXPECT_EQ(json["omittedRejected"], 7);
  EXPECT_EQ(json["events"].size(), 1u);
  EXPECT_EQ(json["omittedEvents"], 41);
  // A whole batch says nothing of omissions.
  const auto whole = nlohmann::json::parse(
      world.api->commandsAnswer(serve::BatchResult{}, kKeptAlive).body());
  EXPECT_EQ(whole, nlohmann::json::parse(R"({"events":[]})"));
}

TEST(EventLog, KeepsTheLastThousandAndReplaysAfterAnId) {
  serve::ServedState state;
  serve::EventLog log(state, "abc", "open");
  for (int i = 1; i <= 1005; ++i) log.add(R"({"event":"n","i":)" + std::to_string(i) + "}");
  // What a subscriber takes, chunk by chunk, of the retained events.
  const auto replayed = [&](const serve::EventLog::Subscription& subscription, std::size_t chunk) {
    std::string all;
    for (std::uint64_t next = subscription.replayFrom; next <= subscription.replayTo;) {
      const serve::EventLog::Chunk got = log.replay(next, subscription.replayTo, chunk);
      EXPECT_GT(got.next, next);
      EXPECT_LE(got.frames.size(), std::max<std::size_t>(chunk, 200));
      all += got.frames;
      next = got.next;
    }
    return all;
  };
  const auto all = log.subscribe(std::nullopt, [](const std::string&) {});
  EXPECT_EQ(all.initial.rfind("event: state\n", 0), 0u);
  EXPECT_EQ(all.initial.find("id: "), std::string::npos);  // no event copied at once
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(chunk);
    const std::string frames = replayed(all, chunk);
    EXPECT_THAT(frames, Not(HasSubstr("id: 5\n")));
    EXPECT_EQ(frames.rfind("id: 6\n", 0), 0u);
    EXPECT_THAT(frames, HasSubstr("id: 1005\n"));
    EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 1000 * 3);
  }
  std::vector<std::string> frames;
  const auto later = log.subscribe(1003, [&](const std::string& given) {
    serve::testing::AppendFrames(given, frames);
  });
  EXPECT_EQ(later.initial.rfind("event: state\n", 0), 0u);
  EXPECT_EQ(replayed(later, 100).rfind("id: 1004\n", 0), 0u);
  EXPECT_THAT(replayed(later, 100), HasSubstr("id: 1005\n"));
  // Events that left the log while a subscriber was behind are skipped.
  const serve::EventLog::Chunk gone = log.replay(2, 3, 1 << 20);
  EXPECT_EQ(gone.frames, "");
  EXPECT_EQ(gone.next, 4u);
  // A change of the state follows its event.
  state.setModuleFacts(StartedFacts());
  log.add(R"({"event":"confirmed","phase":"startModule"})");
  log.flush();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].rfind("id: 1006\n", 0), 0u);
  EXPECT_THAT(frames[1], HasSubstr(R"("condition":"ready")"));
  EXPECT_THAT(frames[1], HasSubstr(R"("lastEventId":1006})"));
  log.add(R"({"event":"other"})");
  log.flush();
  EXPECT_EQ(frames.size(), 3u);  // no state change, no state event
  log.unsubscribe(later.handle);
  log.unsubscribe(all.handle);
}

// A sink that holds the log's fan-out in its first call until opened, and
// keeps every frame it was given.
class GatedSink {
 public:
  void operator()(const std::string& given) {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    serve::testing::AppendFrames(given, frames_);
  }
  // Whether the fan-out came into the sink within a minute.
  bool waitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // After the log's flush().
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> frames_;
};

// The ids of event frames, in order.
std::vector<std::uint64_t> idsOf(const std::vector<std::string>& frames) {
  std::vector<std::uint64_t> ids;
  for (const std::string& frame : frames) {
    if (frame.rfind("id: ", 0) == 0) ids.push_back(std::stoull(frame.substr(4)));
  }
  return ids;
}
std::vector<std::uint64_t> idsFrom(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

TEST(EventLog, AddersGoOnWhileASinkHoldsTheFanOutUntilItsQueueIsFull) {
  serve::ServedState state;
  serve::EventLog log(state, "abc", "open");
  auto gate = std::make_shared<GatedSink>();
  const auto held = log.subscribe(std::nullopt, [gate](const std::string& given) { (*gate)(given); });
  log.add(R"({"event":"first"})");
  ASSERT_TRUE(gate->waitEntered());
  // The fan-out is held: as many frames as its queue takes are added
  // without waiting for it.
  auto queued = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < serve::EventLog::kOutgoingFrames; ++i) log.add(R"({"event":"n"})");
  });
  const bool added = queued.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  EXPECT_TRUE(added) << "an adder waited for a sink";
  // One more waits for room.
  auto over = std::async(std::launch::async, [&] { log.add(R"({"event":"over"})"); });
  EXPECT_EQ(over.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the queue took more than its bound";
  gate->open();
  ASSERT_EQ(over.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  if (!added) queued.wait();
  log.flush();
  const std::uint64_t last = serve::EventLog::kOutgoingFrames + 2;
  EXPECT_EQ(idsOf(gate->frames()), idsFrom(1, last));
  EXPECT_EQ(log.lastEventId(), last);
  log.unsubscribe(held.handle);
}

TEST(EventLog, ASinkThatJoinsWhileFramesWaitGetsEachEventOnceByReplayOrLive) {
  serve::ServedState state;
  serve::EventLog log(state, "abc", "open");
  auto gate = std::make_shared<GatedSink>();
  const auto held = log.subscribe(std::nullopt, [gate](const std::string& given) { (*gate)(given); });
  log.add(R"({"event":"n"})");
  ASSERT_TRUE(gate->waitEntered());
  for (int i = 0; i < 4; ++i) log.add(R"({"event":"n"})");  // 2 to 5 wait for the fan-out
  std::vector<std::string> late;
  const auto joined = log.subscribe(std::nullopt, [&late](const std::string& given) {
    serve::testing::AppendFrames(given, late);
  });
  EXPECT_EQ(joined.replayFrom, 1u);
  EXPECT_EQ(joined.replayTo, 5u);
  // A change of the state after it joined: its state event comes live.
  state.setModuleFacts(StartedFacts());
  log.add(R"({"event":"n"})");
  log.add(R"({"event":"n"})");
  gate->open();
  log.flush();
  EXPECT_EQ(idsOf(late), idsFrom(6, 7));
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[1].rfind("event: state\n", 0), 0u);
  EXPECT_THAT(late[1], HasSubstr(R"("condition":"ready")"));
  EXPECT_EQ(idsOf(gate->frames()), idsFrom(1, 7));
  // Once unsubscribed, a sink is given nothing more.
  log.unsubscribe(joined.handle);
  log.add(R"({"event":"n"})");
  log.flush();
  EXPECT_EQ(late.size(), 3u);
  log.unsubscribe(held.handle);
}

TEST(EventLog, AStreamThatOpensAfterChangesNoOneSawBeginsWithThemAndGetsNoStateTwice) {
  serve::ServedState state;
  serve::EventLog log(state, "abc", "open");
  // Events and a change of the state while no stream is open.
  log.add(R"({"event":"n"})");
  state.setModuleFacts(StartedFacts());
  log.add(R"({"event":"n"})");
  log.flush();
  std::vector<std::string> frames;
  const auto first = log.subscribe(std::nullopt, [&frames](const std::string& given) {
    serve::testing::AppendFrames(given, frames);
  });
  EXPECT_THAT(first.initial, HasSubstr(R"("condition":"ready")"));
  EXPECT_EQ(first.replayFrom, 1u);
  EXPECT_EQ(first.replayTo, 2u);
  // The state it began with is not sent again; the next change is.
  log.add(R"({"event":"n"})");
  log.refreshState();
  log.flush();
  EXPECT_EQ(idsOf(frames), idsFrom(3, 3));
  EXPECT_EQ(frames.size(), 1u);
  state.setModuleFacts(StartedFacts({300802}));
  log.refreshState();
  log.flush();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_THAT(frames[1], HasSubstr("300802"));
  // Once the last stream left, events are still kept for the next one.
  log.unsubscribe(first.handle);
  log.add(R"({"event":"n"})");
  state.setModuleFacts(StartedFacts());
  log.refreshState();
  log.flush();
  const auto next = log.subscribe(3, [](const std::string&) {});
  EXPECT_EQ(next.replayFrom, 4u);
  EXPECT_EQ(next.replayTo, 4u);
  EXPECT_THAT(next.initial, Not(HasSubstr("300802")));
  EXPECT_EQ(frames.size(), 2u);
  log.unsubscribe(next.handle);
}

TEST(Image, PngHasTheSizeAskedFor) {
  const std::string png = serve::MakePage({serve::ImageFormat::Png, serve::ColorMode::Grayscale8, 31, 17, 100}, 2);
  // The 8 bytes of the signature and the 25 of the IHDR chunk make 33; anything that short would
  // hold no image data.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The casts keep bytes of 0x80 and above from being sign-extended where char is signed.
  const auto be32 = [&](std::size_t i) {
    return (static_cast<unsigned char>(png[i]) << 24) | (static_cast<unsigned char>(png[i + 1]) << 16) |
           (static_cast<unsigned char>(png[i + 2]) << 8) | static_cast<unsigned char>(png[i + 3]);
  };
  // The width starts at 16: 8 bytes of signature, 4 of chunk length and 4 of chunk type. The
  // height follows at 20.
  EXPECT_EQ(be32(16), 31);
  EXPECT_EQ(be32(20), 17);
  // A width of zero is refused with an exception instead of giving an empty image.
  EXPECT_THROW(serve::MakePage({serve::ImageFormat::Jpeg, serve::ColorMode::RGB24, 0, 10, 100}, 1), std::runtime_error);
}

}  // namespace
