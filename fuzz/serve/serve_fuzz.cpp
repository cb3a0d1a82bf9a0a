// SPDX-License-Identifier: Apache-2.0
// The request handling of raxas-host serve on arbitrary bytes: the bytes
// are read as a connection's requests (pipelined, as many as they hold)
// with the server's limits (its bounded read buffer, no trailer fields),
// and each request that parses is dispatched to
// the Api, whose outcomes are carried out as the server would, with a
// command batch parsed but run by no module, and every answer counted by
// its path and status (what GET /metrics then shows). The first byte picks
// the served state the requests meet.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api.h"
#include "escl.h"
#include "event_log.h"
#include "metrics.h"
#include "lines.h"
#include "scenario.h"
#include "served_state.h"

namespace serve = zelvo::lumet::raxas::host::serve;
namespace http = boost::beast::http;

namespace {

struct World {
  serve::ServedState state;
  serve::EventLog log{state, "0123456789abcdef", "token"};
  serve::Jobs jobs{2, std::chrono::milliseconds(60000)};
  serve::Api api{state, log, jobs,
                 [] {
                   serve::ApiConfig config;
                   config.port = 8080;
                   config.token = "fuzz-token-1234";
                   config.holdPages = false;
                   config.scanner.uuid = "00000000-0000-4000-8000-000000000000";
                   config.scanner.adminUri = "http://127.0.0.1:8080/";
                   return config;
                 }(),
                 [this](const std::string& line) { log.add(line); }};
};

void setState(serve::ServedState& state, std::uint8_t pick) {
  serve::Facts facts;
  facts.started = (pick & 1) != 0;
  facts.adfFitted = (pick & 2) == 0;
  facts.alertOn = (pick & 4) != 0;
  facts.engineSessionOpen = (pick & 0x40) == 0;
  facts.configReachable = (pick & 0x80) == 0;
  facts.configRead = true;
  switch ((pick >> 3) & 3) {
    case 0: break;
    case 1: facts.codes = {300802}; break;
    case 2: facts.codes = {310801}; break;
    case 3: facts.codes = {300801}; break;
  }
  if ((pick & 0x20) != 0) facts.errors = {{"2259992", "<&>\"'\xff", "/scanner", 2}};
  state.setModuleFacts(std::move(facts));
}

// A batch as the command queue would answer it, without a module.
serve::BatchResult parseOnly(const std::string& body) {
  serve::BatchResult result;
  std::size_t number = 0;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::string_view line = zelvo::lumet::tools::TakeLine(rest);
    ++number;
    const auto parsed = zelvo::lumet::raxas::host::ParseLine(line);
    if (const auto* error = std::get_if<zelvo::lumet::raxas::host::ParseError>(&parsed)) {
      result.rejected.emplace_back(number, error->message);
    }
  }
  return result;
}

// Job ids are random, so no input could name one: "newest" in a job's URL
// stands for the newest job's id. A page of more than 4 megapixels (a
// legal page at 600 dpi is 43) is not made: its time is the image
// libraries', measured by the benchmarks, and would only slow the search.
bool reachableJob(World& world, serve::Request& request) {
  std::string target(request.target());
  constexpr std::string_view kNewest = "/eSCL/ScanJobs/newest";
  if (target.starts_with(kNewest)) {
    const auto jobs = world.jobs.list(serve::Jobs::Clock::now());
    if (jobs.empty()) return false;
    target.replace(0, kNewest.size(), "/eSCL/ScanJobs/" + jobs.front().id);
    request.target(target);
  }
  constexpr std::string_view kJobs = "/eSCL/ScanJobs/";
  const auto next = target.find("/NextDocument");
  if (target.starts_with(kJobs) && next != std::string::npos) {
    const auto job = world.jobs.find(target.substr(kJobs.size(), next - kJobs.size()),
                                     serve::Jobs::Clock::now());
    if (job && static_cast<long long>(job->second.width) * job->second.height > 4'000'000) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  setState(world.state, data[0]);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  constexpr std::size_t kHeaderLimit = 16 * 1024;
  boost::beast::flat_buffer window(kHeaderLimit + serve::kReadSlack);
  for (int requests = 0; requests < 8 && (!bytes.empty() || window.size() != 0); ++requests) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(4 * 1024 * 1024);
    // The header alone first, as the server parses: its fields are counted
    // before any of the body (a trailer would add fields), then the body.
    parser.eager(false);
    std::optional<std::size_t> headerFields;
    // As the server reads: into a buffer of bounded size, parsed as it fills.
    while (!parser.is_done()) {
      const std::size_t room = std::min(bytes.size(), window.max_size() - window.size());
      std::memcpy(window.prepare(room).data(), bytes.data(), room);
      window.commit(room);
      bytes.remove_prefix(room);
      boost::system::error_code failed;
      const std::size_t used = parser.put(window.data(), failed);
      window.consume(used);
      if (!headerFields && parser.is_header_done()) {
        const auto& head = parser.get();
        headerFields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
        parser.eager(true);
        continue;  // the body that came with the header is parsed next
      }
      if (parser.is_done()) break;
      const bool more = failed == http::error::need_more || (!failed && used == 0);
      // The server answers 400, 413 or 431 and closes, or waits for bytes
      // that never come.
      if (!more || bytes.empty() || window.size() == window.max_size()) return 0;
    }
    const auto& head = parser.get();
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) != headerFields) {
      return 0;  // a trailer: refused with 400
    }
    serve::Request request = parser.release();
    if (!reachableJob(world, request)) continue;
    serve::Outcome outcome = world.api.handle(request);
    const serve::RequestPath path = serve::RequestPathOf(request.target());
    if (auto* response = std::get_if<serve::Response>(&outcome)) {
      world.api.requests().count(path, response->result_int());
    } else if (auto* run = std::get_if<serve::RunCommands>(&outcome)) {
      world.api.requests().count(
          path, world.api.commandsAnswer(parseOnly(run->body), run->reply).result_int());
    } else if (auto* events = std::get_if<serve::StartEvents>(&outcome)) {
      world.api.requests().count(path, 200);
      std::size_t frames = 0;
      const auto subscription =
          world.log.subscribe(events->after, [&frames](const std::string&) { ++frames; });
      for (std::uint64_t next = subscription.replayFrom; next <= subscription.replayTo;) {
        next = world.log.replay(next, subscription.replayTo, 4096).next;
      }
      world.log.refreshState();
      world.log.unsubscribe(subscription.handle);
    } else if (auto* hold = std::get_if<serve::HoldPage>(&outcome)) {
      world.api.requests().count(path, world.api.nextPage(hold->job, hold->reply).result_int());
    }
  }
  world.api.expireJobs(serve::Jobs::Clock::now() + std::chrono::hours(1));
  return 0;
}
