// SPDX-License-Identifier: Apache-2.0
// The status page's words from the module's tables, and the plain page of
// GET /status.html: what it shows of each served state, its escaping, and
// how the Api answers it.

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.h"
#include "engineclient.h"
#include "event_log.h"
#include "scanner_error.h"
#include "served_facts.h"
#include "served_state.h"
#include "status_page.h"

namespace serve = zelvo::lumet::raxas::host::serve;
namespace module = zelvo::lumet::raxas::scannererror;
namespace http = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;
using serve::testing::StartedFacts;

namespace {

TEST(StatusPageWords, EveryCodeOfTheModulesTablesIsSaidWithWhatItNames) {
  for (const module::JamCode& row : module::jamTable) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(serve::DescribeCode(row.code),
              "jam, bit " + std::to_string(row.bit) + " (" + std::to_string(row.code) + ")");
  }
  EXPECT_EQ(serve::DescribeCode(module::kCoverCode), "feeder cover (310801)");
  EXPECT_EQ(serve::DescribeCode(module::kUnknownJamCode),
            "jam at a place the table does not name (411111)");
  EXPECT_EQ(serve::DescribeCode(module::kFeederAlertCode, serve::CodeAs::Alert),
            "feeder alert (300801)");
  EXPECT_EQ(serve::DescribeCode(module::kFeederAlertCode), "jam, bit 0 (300801)");
  EXPECT_EQ(serve::DescribeCode(42), "a code the module's tables do not name (42)");
}

TEST(StatusPageWords, EveryConditionHasATitleOfItsOwn) {
  std::vector<std::string> titles;
  for (const serve::Condition condition : serve::kConditions) {
    titles.emplace_back(serve::ConditionTitle(condition));
  }
  std::vector<std::string> sorted = titles;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(serve::ConditionTitle(serve::Condition::FeederJam), "Feeder jam");
}

std::string pageOf(const serve::Facts& facts) {
  serve::ServedState state;
  state.setModuleFacts(facts);
  return serve::StatusHtml(state.document());
}

const serve::ServedError kFeederError{"2279993", "", "/scanner", 3};

struct PageCase {
  const char* name;
  serve::Facts facts;
  std::vector<std::string> has;
  std::vector<std::string> hasNot;
};

TEST(StatusHtml, ShowsEveryConditionThatHoldsWithItsCodesAndTexts) {
  serve::Facts notStarted;
  serve::Facts closed = StartedFacts({300802}, false, {kFeederError});
  closed.engineSessionOpen = false;
  serve::Facts unreachable = StartedFacts();
  unreachable.configReachable = false;
  serve::Facts alertAndJam = StartedFacts({300801, 300802}, true, {kFeederError});
  alertAndJam.jamBit0 = true;
  const std::vector<PageCase> cases = {
      {"ready", StartedFacts(),
       {"<title>Ready · Scanner status</title>", "<h1 id=\"condition-title\">Ready</h1>",
        "<p>No active errors.</p>", "<p>No active location codes.</p>"},
       {"Also:", "reports-heading"}},
      {"not started", notStarted,
       {"data-condition=\"not-started\"", "<h1 id=\"condition-title\">Module not started</h1>"},
       {"held-codes"}},
      {"engine closed, the jam beneath",
       closed,
       {"<h1 id=\"condition-title\">Engine session closed</h1>", "Also:",
        "data-condition=\"feeder-jam\"><strong class=\"title\">Feeder jam</strong>",
        "<li data-code=\"300802\">jam, bit 2 (300802)</li>", "1 error: 1 feeder error."},
       {}},
      {"configuration unreachable", unreachable,
       {"<h1 id=\"condition-title\">System configuration unreachable</h1>"}, {"Ready"}},
      {"cover, jam and the engine's text",
       StartedFacts({310801, 300802}, false,
                    {kFeederError, {"2259992", "lamp failure", "/scanner", 2}}),
       {"<h1 id=\"condition-title\">Cover open</h1>", "feeder cover (310801)",
        "jam, bit 2 (300802)", "<p class=\"engine-text\">lamp failure</p>",
        "2 errors: 1 scanner error reported by the engine, 1 feeder error."},
       {}},
      {"300801 as both the jam's and the alert's", alertAndJam,
       {"<li data-code=\"300801\">jam, bit 0 (300801) and the feeder alert (300801)</li>",
        "data-condition=\"feeder-alert\""},
       {}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = pageOf(c.facts);
    EXPECT_THAT(html, ::testing::StartsWith("<!doctype html>\n<html lang=\"en\">"));
    for (const std::string& part : c.has) EXPECT_THAT(html, HasSubstr(part));
    for (const std::string& part : c.hasNot) EXPECT_THAT(html, Not(HasSubstr(part)));
  }
}

TEST(StatusHtml, OutsideTextIsTextAndManyErrorsAreCountedByType) {
  std::vector<serve::ServedError> errors = {
      {"2259992", "<script>alert(1)</script> & \"quoted\" \xff", "/scanner", 2}};
  for (int i = 0; i < 48; ++i) {
    errors.push_back({"<E" + std::to_string(i) + ">", "own", "/scanner/" + std::string(150, 'm'), 1});
  }
  errors.push_back(kFeederError);
  serve::Facts facts = StartedFacts({300802}, false, errors);
  facts.fatalReports = 3;
  facts.reports = {{std::chrono::system_clock::now(), "f<n>", "Invalid </p> size"}};
  const std::string html = pageOf(facts);
  EXPECT_THAT(html, Not(HasSubstr("<script>")));
  EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quoted&quot; \xef\xbf\xbd"));
  EXPECT_THAT(html, HasSubstr("&lt;E0&gt;"));
  EXPECT_THAT(html, HasSubstr("50 errors: 48 device errors, 1 scanner error reported by the engine, "
                              "1 feeder error."));
  EXPECT_THAT(html, HasSubstr("3 fatal reports in all"));
  EXPECT_THAT(html, HasSubstr("<code>f&lt;n&gt;</code>: Invalid &lt;/p&gt; size"));
}

TEST(StatusHtml, IsAnsweredWithTheSecurityHeadersForGetAndHead) {
  serve::ServedState state;
  state.setModuleFacts(StartedFacts({310801}));
  serve::EventLog log{state, "00ff00ff00ff00ff", "open"};
  serve::Jobs jobs{1, std::chrono::milliseconds(60000)};
  serve::ApiConfig config;
  config.port = 8080;
  serve::Api api(state, log, jobs, config, nullptr);
  const auto ask = [&](http::verb verb) {
    serve::Request request{verb, "/status.html", 11};
    request.set(http::field::host, "127.0.0.1:8080");
    request.prepare_payload();
    return std::get<serve::Response>(api.handle(request));
  };
  const serve::Response get = ask(http::verb::get);
  EXPECT_EQ(get.result(), http::status::ok);
  EXPECT_EQ(get[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get["Content-Security-Policy"], serve::kContentSecurityPolicy);
  EXPECT_EQ(get["X-Content-Type-Options"], "nosniff");
  EXPECT_THAT(get.body(), HasSubstr("<h1 id=\"condition-title\">Cover open</h1>"));
  const serve::Response head = ask(http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
  const serve::Response post = ask(http::verb::post);
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
  EXPECT_EQ(post[http::field::allow], "GET, HEAD");
}

}  // namespace
