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
// Requests are routed by a table of (path, method, handler) in api.cpp; each
// handler is named after what it answers, and every answer is made from the
// request's reply context (reply.h).
//
// Every request is hostile input: the Host header must name this server
// (one of the allowed names, with the server's port, or without a port when
// the port is 80, the scheme's default), so that a name rebound to this
// machine reads nothing; nothing under /api/ or /eSCL/ answers a page of
// another site or origin (Sec-Fetch-Site other than same-origin or none, a
// foreign Origin), nor does GET /metrics, nor any request that changes anything; commands
// need their content type and, when the server has a token, the token.
// Nothing but POST /api/commands changes the module's state.
//
// Thread affinity: handle() and the answers may be called from any thread;
// what they use (state, log, jobs) has its own lock, and so has the cache of
// encoded pages.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "escl.h"
#include "event_log.h"
#include "image.h"
#include "metrics.h"
#include "reply.h"
#include "served_state.h"
#include "status_cache.h"
#include "thread_annotations.h"

namespace zelvo::lumet::raxas::host::serve {

inline constexpr std::string_view kCommandsType = "text/x-raxas-scenario";
// The read buffer of a connection holds at most the header limit and this
// much more (a chunk's header line, the start of a pipelined request): a
// trailer or a chunk line cannot grow it.
inline constexpr std::size_t kReadSlack = 8 * 1024;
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
  std::string version;  // raxas_build_info's version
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

// The outcomes that need more than one answer, each with the reply context
// of the request that asked for it.
struct RunCommands {  // POST /api/commands: answered by commandsAnswer() once the batch ran
  std::string body;
  Reply reply;
};
struct StartEvents {  // GET /api/events: the connection becomes an event stream
  std::optional<std::uint64_t> after;  // Last-Event-ID
  Reply reply;                         // for a refusal (too many streams)
};
struct HoldPage {  // NextDocument with --hold-pages: answered by nextPage() later
  std::string job;
  Reply reply;
};
using Outcome = std::variant<Response, RunCommands, StartEvents, HoldPage>;

class Api {
 public:
  // Receives the server's own events (scan jobs) as JSON lines.
  using EventSink = std::function<void(const std::string& jsonLine)>;
  Api(ServedState& state, EventLog& log, Jobs& jobs, ApiConfig config, EventSink events);

  Outcome handle(const Request& request);

  // The answer to NextDocument of `job`, now.
  Response nextPage(const std::string& job, const Reply& reply);
  // The answer to POST /api/commands once its batch ran.
  Response commandsAnswer(const BatchResult& result, const Reply& reply) const;
  // The head of a GET /api/events answer; the frames follow it, and the end
  // of the connection ends the stream.
  static std::string EventStreamHead();

  // Removes the jobs nobody collected; tells each.
  void expireJobs(Jobs::Clock::time_point now);

  // The answers the server gave, by path and status, which GET /metrics
  // shows; the server counts each answer it writes.
  RequestCounts& requests() { return requests_; }

 private:
  // What a handler is given: the request, its path (the target without its
  // query), its Host, and the reply context made from it.
  struct Call {
    const Request& request;
    std::string_view path;
    std::string_view host;
    Reply reply;
    bool head = false;  // HEAD: the answer GET would give, without taking a page
  };
  using Handler = Outcome (Api::*)(const Call& call);
  // One entry of the route table: the requests of `path` (of every path
  // below it, with `below`), answered by `handler` when their method is
  // `method` (any, without one: the handler sorts them), else 405 with
  // `allow`.
  struct Route {
    std::string_view path;
    bool below = false;
    std::optional<http::verb> method;
    std::string_view allow;
    Handler handler;
  };
  // The route table, in the order the paths are tried.
  static std::span<const Route> Routes();

  bool hostAccepted(std::string_view host) const;
  // Refused, when a page of another site or origin sends the request.
  std::optional<Response> crossSiteRefusal(const Call& call) const;
  Outcome route(const Call& call);
  // HEAD: the answer GET would give, without its body (and without taking
  // a page).
  Outcome head(const Request& request);

  // The handlers, each named after what it answers.
  Outcome stateDocument(const Call& call);
  Outcome eventStream(const Call& call);
  Outcome commands(const Call& call);
  // GET /metrics (metrics.h) and GET /status.html (status_page.h).
  Outcome metrics(const Call& call);
  Outcome plainStatus(const Call& call);
  Outcome scannerCapabilities(const Call& call);
  Outcome scannerStatus(const Call& call);
  Outcome newScanJob(const Call& call);
  // /eSCL/ScanJobs/ID and its /NextDocument and /ScanImageInfo.
  Outcome scanJob(const Call& call);
  Outcome icon(const Call& call);
  // The status page's files, for paths the table does not name.
  Outcome pageFile(const Call& call);

  Outcome nextDocument(const Call& call, const std::string& job);
  Outcome scanImageInfo(const Call& call, const std::string& job);
  Outcome cancelScanJob(const Call& call, const std::string& job);

  void jobEvent(const std::string& job, std::string_view what, int page = 0);
  void jobsChanged();
  std::string page(const PageSpec& layout, int number);

  ServedState& state_;
  EventLog& log_;
  Jobs& jobs_;
  const ApiConfig config_;
  const EventSink events_;
  // ScannerStatus, made once for each version of the state and the jobs.
  StatusCache statusCache_{state_, jobs_};
  tools::Mutex cacheMutex_;
  // Encoded pages by (format, mode, width, height, resolution, number); a
  // few kept.
  std::map<std::tuple<int, int, int, int, int, int>, std::string> pageCache_
      GUARDED_BY(cacheMutex_);
  RequestCounts requests_;
};

}  // namespace zelvo::lumet::raxas::host::serve
