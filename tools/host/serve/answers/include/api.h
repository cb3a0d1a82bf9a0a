// SPDX-License-Identifier: Apache-2.0
#pragma once

// What raxas-host serve answers to one HTTP request, apart from the
// connection that carried it: the page's files, the state, the event stream,
// the commands, and the eSCL scanner. The server (http_server.h) reads the
// requests and carries out the outcomes that need more than one answer.
//
//   Outcome outcome = api.handle(request);
//   if (auto* response = std::get_if<Response>(&outcome)) write(*response);
//   if (auto* run = std::get_if<RunCommands>(&outcome)) queue(run->body, ...then commandsAnswer);
//   if (auto* stream = std::get_if<StartEvents>(&outcome)) stream from eventLog.subscribe(...);
//   if (auto* hold = std::get_if<HoldPage>(&outcome)) later write(api.nextPage(hold->job, ...));
//
// Every request is hostile input: the Host header must name this server
// (one of the allowed names, with the server's port, or without a port when
// the port is 80, the scheme's default), so that a name rebound to this
// machine reads nothing; nothing under /api/ or /eSCL/ answers a page of
// another site or origin (Sec-Fetch-Site other than same-origin or none, a
// foreign Origin), nor does any request that changes anything; commands
// need their content type and, when the server has a token, the token.
// Nothing but POST /api/commands changes the module's state.
//
// Thread affinity: handle() and the answers may be called from any thread;
// what they use (state, log, jobs) has its own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/http.hpp>

#include "escl.h"
#include "event_log.h"
#include "image.h"
#include "served_state.h"
#include "status_cache.h"

namespace zelvo::lumet::raxas::host::serve {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kCommandsType = "text/x-raxas-scenario";
// The read buffer of a connection holds at most the header limit and this
// much more (a chunk's header line, the start of a pipelined request): a
// trailer or a chunk line cannot grow it.
inline constexpr std::size_t kReadSlack = 8 * 1024;
// The scan settings of POST /eSCL/ScanJobs are small.
inline constexpr std::size_t kMaxScanSettings = kMaxSettingsBytes;
// What a client is told to wait, in seconds, while another scan job runs.
inline constexpr int kRetryAfterSeconds = 2;

struct ApiConfig {
  unsigned short port = 0;
  // The names a request's Host may give, compared without regard to case;
  // an IPv6 address in brackets.
  std::vector<std::string> hosts = {"127.0.0.1", "localhost", "[::1]"};
  std::string token;       // empty: commands need none
  bool holdPages = false;  // hold each page until the next command batch has run
  ScannerInfo scanner;
};

// A batch of command lines, as it ran. What an answer holds is bounded
// (kMaxAnswerEvents, kMaxAnswerEventBytes, kMaxAnswerRejected): the rest is
// only counted; the event stream and standard output carry every event.
struct BatchResult {
  static constexpr std::size_t kMaxAnswerEvents = 10000;
  static constexpr std::size_t kMaxAnswerEventBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxAnswerRejected = 100;
  static constexpr std::size_t kMaxAnswerExpectations = 1000;

  std::vector<std::string> events;  // the JSON Lines events written meanwhile
  std::size_t omittedEvents = 0;    // written, but past the answer's bound
  std::vector<std::pair<std::size_t, std::string>> rejected;  // line number, reason
  std::size_t omittedRejected = 0;  // rejected, but past the answer's bound
  // The lines whose engine event reached no one, and why (the module's
  // engine session is closed, say), as many as of the rejected.
  std::vector<std::pair<std::size_t, std::string>> unreached;
  std::size_t omittedUnreached = 0;
  // The expect lines checked: each line's number, whether it held, and when
  // it did not, what was expected and what came instead ("- ...", "+ ...").
  struct Expectation {
    std::size_t line = 0;
    bool held = true;
    std::vector<std::string> shown;
  };
  std::vector<Expectation> expectations;  // at most kMaxAnswerExpectations
  std::size_t omittedExpectations = 0;    // checked, but past the answer's bound
  bool unavailable = false;  // the commands could not run (the server is stopping)
  // The server began to stop while the batch ran: this line and those after
  // it did not run.
  std::optional<std::size_t> stoppedAt;
};

struct RunCommands {
  std::string body;
  bool keepAlive = false;
  unsigned version = 11;
};
struct StartEvents {
  std::optional<std::uint64_t> after;  // Last-Event-ID
};
struct HoldPage {
  std::string job;
  bool keepAlive = false;
  unsigned version = 11;
};
using Outcome = std::variant<Response, RunCommands, StartEvents, HoldPage>;

class Api {
 public:
  // `note` receives the server's own events (scan jobs) as JSON lines.
  using Note = std::function<void(const std::string& jsonLine)>;
  Api(ServedState& state, EventLog& log, Jobs& jobs, ApiConfig config, Note note);

  Outcome handle(const Request& request);

  // The answer to NextDocument of `job`, now.
  Response nextPage(const std::string& job, bool keepAlive, unsigned version);
  // The answer to POST /api/commands once its batch ran.
  Response commandsAnswer(const BatchResult& result, bool keepAlive, unsigned version) const;
  // The head of a GET /api/events answer; the frames follow it, and the end
  // of the connection ends the stream.
  static std::string EventStreamHead();
  // An error answer with a short text.
  static Response Error(http::status status, std::string_view text, bool keepAlive,
                        unsigned version);

  // Removes the jobs nobody collected; tells each.
  void expireJobs(Jobs::Clock::time_point now);

  const ApiConfig& config() const { return config_; }

 private:
  bool hostAccepted(std::string_view host) const;
  // Refused (an answer), or `outcome` set to the batch to run.
  Response commands(const Request& request, Outcome& outcome);
  Response scanJobs(const Request& request, std::string_view host);
  // A job's URL: /eSCL/ScanJobs/ID, /NextDocument, /ScanImageInfo.
  Outcome job(const Request& request, std::string_view target, bool head);
  // HEAD: the answer GET would give, without its body (and without taking
  // a page).
  Outcome head(const Request& request);
  void jobEvent(const std::string& job, std::string_view what, int page = 0);
  void jobsChanged();
  std::string page(const PageSpec& layout, int number);

  ServedState& state_;
  EventLog& log_;
  Jobs& jobs_;
  const ApiConfig config_;
  const Note note_;
  // ScannerStatus, made once for each version of the state and the jobs.
  StatusCache statusCache_{state_, jobs_};
  std::mutex cacheMutex_;
  // Encoded pages by (format, mode, width, height, resolution, number); a
  // few kept.
  std::map<std::tuple<int, int, int, int, int, int>, std::string> pageCache_;
};

}  // namespace zelvo::lumet::raxas::host::serve
