// SPDX-License-Identifier: Apache-2.0
#include "api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "status_page.h"
#include "web_assets.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

using Json = nlohmann::ordered_json;

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Compares without stopping at the first difference, so that the time
// taken does not tell how much of a guessed token was right.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return diff == 0;
}

std::string_view header(const Request& request, http::field field) {
  const auto found = request.find(field);
  return found == request.end() ? std::string_view() : std::string_view(found->value());
}
std::string_view header(const Request& request, std::string_view name) {
  const auto found = request.find(name);
  return found == request.end() ? std::string_view() : std::string_view(found->value());
}

// The status of each kind of refused scan settings: the one place that
// maps them to the answer of POST /eSCL/ScanJobs.
http::status statusOf(ScanSettingsResult::Refusal refusal) {
  using Refusal = ScanSettingsResult::Refusal;
  switch (refusal) {
    case Refusal::Malformed: return http::status::bad_request;
    case Refusal::Unsupported: return http::status::conflict;
    case Refusal::None: break;
  }
  return http::status::ok;
}

// The path of a request: its target without the query.
std::string_view pathOf(std::string_view target) {
  if (const auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  return target;
}

constexpr std::string_view kJobs = "/eSCL/ScanJobs";
// A job id is 32 hex digits; a longer text names no job, and is not kept.
constexpr std::size_t kLongestJobId = 64;
// The encoded pages kept for a job's next page: the pages of a job of a few
// pages each way.
constexpr std::size_t kCachedPages = 8;
// The port a Host without one names: HTTP's default.
constexpr unsigned short kDefaultHttpPort = 80;

// The id and what follows it in /eSCL/ScanJobs/ID[/NextDocument|/ScanImageInfo].
struct JobTarget {
  std::string id;
  std::string_view part;  // "", "NextDocument" or "ScanImageInfo"
};
std::optional<JobTarget> jobTarget(std::string_view target) {
  constexpr std::string_view kJobPrefix = "/eSCL/ScanJobs/";
  if (!target.starts_with(kJobPrefix)) return std::nullopt;
  std::string_view rest = target.substr(kJobPrefix.size());
  JobTarget out;
  for (const std::string_view part : {"NextDocument", "ScanImageInfo"}) {
    if (rest.size() > part.size() && rest.ends_with(part) &&
        rest[rest.size() - part.size() - 1] == '/') {
      out.part = part;
      rest.remove_suffix(part.size() + 1);
    }
  }
  // Job ids are 32 hex digits; anything else names no job.
  if (rest.empty() || rest.size() > kLongestJobId ||
      !std::all_of(rest.begin(), rest.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  out.id = std::string(rest);
  return out;
}

// `"key":[{"line":N,"reason":"…"},…],` of a batch's answer, with
// `"omittedKey":N,` after it when the list was cut.
std::string LinesMember(std::string_view key,
                        const std::vector<std::pair<std::size_t, std::string>>& lines,
                        std::size_t omitted) {
  Json list = Json::array();
  for (const auto& [line, reason] : lines) {
    Json item;
    item["line"] = line;
    item["reason"] = reason;
    list.push_back(std::move(item));
  }
  std::string member = "\"";
  member += key;
  member += "\":" + list.dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
  if (omitted != 0) {
    std::string name(key);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    member += "\"omitted" + name + "\":" + std::to_string(omitted) + ",";
  }
  return member;
}

}  // namespace

std::span<const Api::Route> Api::Routes() {
  using http::verb;
  static constexpr Route kRoutes[] = {
      // The status page's API.
      {"/api/state", false, verb::get, "GET", &Api::stateDocument},
      {"/api/events", false, verb::get, "GET", &Api::eventStream},
      {"/api/commands", false, verb::post, "POST", &Api::commands},
      // The other faces of the served state, each made in a file of its own.
      {"/metrics", false, verb::get, "GET, HEAD", &Api::metrics},
      {"/status.html", false, verb::get, "GET, HEAD", &Api::plainStatus},

      // The eSCL scanner.
      {"/eSCL/ScannerCapabilities", false, verb::get, "GET, HEAD", &Api::scannerCapabilities},
      {"/eSCL/ScannerStatus", false, verb::get, "GET, HEAD", &Api::scannerStatus},
      {kJobs, false, verb::post, "POST", &Api::newScanJob},
      {"/eSCL/ScanJobs/", true, std::nullopt, "", &Api::scanJob},
      {"/eSCL/icon.png", false, verb::get, "GET, HEAD", &Api::icon},
  };
  return kRoutes;
}

Api::Api(ServedState& state, EventLog& log, Jobs& jobs, ApiConfig config, EventSink events)
    : state_(state), log_(log), jobs_(jobs), config_(std::move(config)), events_(std::move(events)) {}

std::string Api::EventStreamHead() {
  return std::string("HTTP/1.1 200 OK\r\n"
                     "Server: raxas-host\r\n"
                     "Content-Type: text/event-stream; charset=utf-8\r\n"
                     "Cache-Control: no-store\r\n"
                     "Content-Security-Policy: ") +
         kContentSecurityPolicy +
         "\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Connection: close\r\n\r\n";
}

bool Api::hostAccepted(std::string_view host) const {
  std::string_view name = host;
  std::optional<std::string_view> port;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    port = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (port) {
    unsigned value = 0;
    const auto [end, failed] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (port->empty() || port->size() > 5 || failed != std::errc() ||
        end != port->data() + port->size() || value != config_.port) {
      return false;
    }
  } else if (config_.port != kDefaultHttpPort) {
    return false;  // no port: the scheme's default
  }
  return !name.empty() && std::any_of(config_.hosts.begin(), config_.hosts.end(),
                                      [name](const std::string& allowed) {
                                        return equalsNoCase(name, allowed);
                                      });
}

std::optional<Response> Api::crossSiteRefusal(const Call& call) const {
  // Nothing that answers data or changes anything serves a page of another
  // site or origin: a page on another port of this machine is "same-site",
  // and may not load a scan page as an image, say. The page's own files
  // may be linked from anywhere.
  const bool guarded = call.path.starts_with("/api/") || call.path.starts_with("/eSCL/") ||
                       call.path == "/metrics";
  if (!guarded && call.request.method() == http::verb::get) return std::nullopt;
  const std::string_view site = trim(header(call.request, "Sec-Fetch-Site"));
  if (!site.empty() && !equalsNoCase(site, "same-origin") && !equalsNoCase(site, "none")) {
    return call.reply.error(http::status::forbidden, "requests from other sites are refused");
  }
  const auto origin = call.request.find(http::field::origin);
  if (origin != call.request.end() && origin->value() != "http://" + std::string(call.host)) {
    return call.reply.error(http::status::forbidden, "requests from other origins are refused");
  }
  return std::nullopt;
}

Outcome Api::handle(const Request& request) {
  if (request.method() == http::verb::head) return head(request);
  const Call call{request, pathOf(request.target()), header(request, http::field::host),
                  Reply::To(request)};
  if (!hostAccepted(call.host)) {
    return call.reply.closing().error(http::status::forbidden,
                                      "the Host header does not name this server");
  }
  if (std::optional<Response> refused = crossSiteRefusal(call)) return std::move(*refused);
  return route(call);
}

Outcome Api::route(const Call& call) {
  for (const Route& entry : Routes()) {
    if (entry.below ? !call.path.starts_with(entry.path) : call.path != entry.path) continue;
    if (entry.method && call.request.method() != *entry.method) {
      return call.reply.notAllowed(entry.allow);
    }
    return (this->*entry.handler)(call);
  }
  return pageFile(call);
}

Outcome Api::head(const Request& request) {
  Request get = request;
  get.method(http::verb::get);
  const std::string_view path = pathOf(get.target());
  Outcome outcome;
  if (jobTarget(path) && path.ends_with("/NextDocument")) {
    // GET would take a page: the request's checks are made as for a GET of
    // the status, then the job's page is looked at, not taken.
    Request probe = get;
    probe.target("/eSCL/ScannerStatus");
    outcome = handle(probe);
    if (std::get<Response>(outcome).result() == http::status::ok) {
      const Call call{get, path, header(get, http::field::host), Reply::To(get), true};
      outcome = scanJob(call);
    }
  } else {
    outcome = handle(get);
  }
  const Reply reply = Reply::To(request);
  if (std::holds_alternative<StartEvents>(outcome)) {
    return reply.answer(http::status::ok, "text/event-stream; charset=utf-8", "");
  }
  auto* response = std::get_if<Response>(&outcome);
  if (response == nullptr) {
    return reply.closing().error(http::status::internal_server_error, "no answer");
  }
  // The length GET would have, and no body.
  const std::size_t length = response->body().size();
  response->body().clear();
  response->content_length(length);
  return outcome;
}

Outcome Api::stateDocument(const Call& call) {
  return call.reply.answer(http::status::ok, "application/json", log_.stateJson());
}

Outcome Api::eventStream(const Call& call) {
  StartEvents start{std::nullopt, call.reply};
  const std::string_view last = trim(header(call.request, "Last-Event-ID"));
  if (!last.empty()) {
    std::uint64_t id = 0;
    const auto [end, failed] = std::from_chars(last.data(), last.data() + last.size(), id);
    if (failed != std::errc() || end != last.data() + last.size()) {
      return call.reply.error(http::status::bad_request, "Last-Event-ID is not a number");
    }
    start.after = id;
  }
  return start;
}

Outcome Api::commands(const Call& call) {
  std::string_view type = header(call.request, http::field::content_type);
  if (const auto semicolon = type.find(';'); semicolon != std::string_view::npos) {
    type = type.substr(0, semicolon);
  }
  if (!equalsNoCase(trim(type), kCommandsType)) {
    return call.reply.error(http::status::unsupported_media_type,
                            "commands need Content-Type: text/x-raxas-scenario");
  }
  if (!config_.token.empty()) {
    const std::string_view authorization = trim(header(call.request, http::field::authorization));
    constexpr std::string_view kBearer = "Bearer ";
    const bool bearer = authorization.size() > kBearer.size() &&
                        equalsNoCase(authorization.substr(0, kBearer.size()), kBearer);
    if (!bearer || !sameSecret(trim(authorization.substr(kBearer.size())), config_.token)) {
      Response refused =
          call.reply.error(http::status::unauthorized, "commands need the server's token");
      refused.set(http::field::www_authenticate, "Bearer");
      return refused;
    }
  }
  return RunCommands{call.request.body(), call.reply};
}

Outcome Api::scannerCapabilities(const Call& call) {
  return call.reply.answer(http::status::ok, "text/xml; charset=utf-8",
                           CapabilitiesXml(config_.scanner));
}

Outcome Api::scannerStatus(const Call& call) {
  return call.reply.answer(http::status::ok, "text/xml; charset=utf-8",
                           *statusCache_.get(Jobs::Clock::now()));
}

Outcome Api::metrics(const Call& call) {
  return call.reply.answer(http::status::ok, kMetricsContentType,
                           MetricsText(state_.document(), requests_.snapshot(), config_.version));
}

Outcome Api::plainStatus(const Call& call) {
  return call.reply.answer(http::status::ok, "text/html; charset=utf-8",
                           StatusHtml(state_.document()));
}

Outcome Api::icon(const Call& call) {
  static const std::string icon = MakeIcon();
  return call.reply.answer(http::status::ok, "image/png", icon);
}

Outcome Api::pageFile(const Call& call) {
  if (const web::Asset* asset = web::FindAsset(call.path)) {
    if (call.request.method() != http::verb::get) return call.reply.notAllowed("GET");
    return call.reply.answer(http::status::ok, asset->contentType, std::string(asset->body));
  }
  return call.reply.error(http::status::not_found, "nothing here");
}

Outcome Api::scanJob(const Call& call) {
  const std::optional<JobTarget> found = jobTarget(call.path);
  if (!found) return call.reply.error(http::status::not_found, "no such scan job");
  const http::verb method = call.head ? http::verb::get : call.request.method();
  if (found->part.empty()) {
    if (method != http::verb::delete_) return call.reply.notAllowed("DELETE");
    return cancelScanJob(call, found->id);
  }
  if (method != http::verb::get) return call.reply.notAllowed("GET, HEAD");
  if (found->part == "NextDocument") return nextDocument(call, found->id);
  return scanImageInfo(call, found->id);
}

Outcome Api::nextDocument(const Call& call, const std::string& job) {
  const FaultCounts faults = FaultCountsOf(state_);
  if (call.head) {
    // Whether a page would come, without taking it.
    const auto info = jobs_.find(job, Jobs::Clock::now());
    if (!info || !jobs_.pending(job, faults)) {
      return call.reply.error(http::status::not_found, info ? "no more pages" : "no such scan job");
    }
    return call.reply.answer(http::status::ok, MimeType(info->second.format), "");
  }
  if (config_.holdPages && jobs_.pending(job, faults)) {
    jobEvent(job, "page-held");
    return HoldPage{job, call.reply};
  }
  return nextPage(job, call.reply);
}

Outcome Api::scanImageInfo(const Call& call, const std::string& job) {
  const auto info = jobs_.find(job, Jobs::Clock::now());
  if (!info) return call.reply.error(http::status::not_found, "no such scan job");
  return call.reply.answer(http::status::ok, "text/xml; charset=utf-8",
                           ScanImageInfoXml(info->first, info->second));
}

Outcome Api::cancelScanJob(const Call& call, const std::string& job) {
  if (!jobs_.remove(job, Jobs::Clock::now())) {
    return call.reply.error(http::status::not_found, "no such scan job");
  }
  jobsChanged();
  jobEvent(job, "canceled");
  return call.reply.answer(http::status::ok, "text/plain; charset=utf-8", "");
}

Outcome Api::newScanJob(const Call& call) {
  if (call.request.body().size() > kMaxSettingsBytes) {
    return call.reply.closing().error(http::status::payload_too_large,
                                      "the scan settings are too large");
  }
  const ScanSettingsResult settings = ParseScanSettings(call.request.body());
  if (settings.refusal == ScanSettingsResult::Refusal::Malformed) {
    return call.reply.error(statusOf(settings.refusal), settings.error);
  }
  // The feeder's faults stop feeder jobs; the platen scans on.
  const ServedState::Document state = state_.document();
  const bool platen = settings.settings && settings.settings->source == InputSource::Platen;
  if (platen ? !PlatenReady(state.facts) : !FeederReady(state.facts)) {
    return call.reply.error(http::status::conflict,
                            "the scanner cannot scan: " + std::string(ConditionName(state.condition)));
  }
  if (!settings.settings) return call.reply.error(statusOf(settings.refusal), settings.error);
  // The fault counts are read after the condition: a fault in between makes
  // the job's first page fail, as a fault during the job would.
  const std::optional<JobInfo> job =
      jobs_.create(*settings.settings, FaultCountsOf(state_), Jobs::Clock::now());
  if (!job) {
    // One job at a time, as on a scanner with one scan head.
    Response busy = call.reply.error(http::status::service_unavailable,
                                     "another scan job is running; retry when it has ended");
    busy.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
    return busy;
  }
  jobsChanged();
  jobEvent(job->id, "created");
  Response response = call.reply.answer(http::status::created, "text/plain; charset=utf-8", "");
  response.set(http::field::location,
               "http://" + std::string(call.host) + std::string(kJobs) + "/" + job->id);
  return response;
}

Response Api::nextPage(const std::string& job, const Reply& reply) {
  const Jobs::Next next =
      jobs_.next(job, FaultCountsOf(state_), state_.document().facts.paperLoaded,
                 Jobs::Clock::now());
  const auto ended = [&] {
    if (!next.ended) return;
    jobsChanged();
    jobEvent(job, *next.ended == JobState::Completed ? "completed" : "aborted");
  };
  if (next.answer != Jobs::Answer::Page) ended();
  switch (next.answer) {
    case Jobs::Answer::Unknown:
      return reply.error(http::status::not_found, "no such scan job");
    case Jobs::Answer::NoMorePages:
      return reply.error(http::status::not_found, next.settings.source == InputSource::Feeder
                                                      ? "the feeder is empty"
                                                      : "the page was given");
    case Jobs::Answer::Interrupted:
      return reply.error(http::status::conflict,
                         "the scan job was interrupted: " +
                             std::string(ConditionName(state_.document().condition)));
    case Jobs::Answer::Page: break;
  }
  std::string body;
  try {
    body = page(next.settings, next.page);
  } catch (const std::exception& e) {
    return reply.closing().error(http::status::internal_server_error, e.what());
  }
  jobEvent(job, "page", next.page);
  ended();
  return reply.answer(http::status::ok, MimeType(next.settings.format), std::move(body));
}

Response Api::commandsAnswer(const BatchResult& result, const Reply& reply) const {
  if (result.unavailable) {
    return reply.error(http::status::service_unavailable, "the server is stopping; no command ran");
  }
  std::string events = "[";
  for (const std::string& line : result.events) {
    if (events.size() > 1) events += ',';
    events += line;
  }
  events += ']';
  // The expect lines' results follow the events, when there were any.
  if (!result.expectations.empty()) {
    Json expectations = Json::array();
    for (const BatchResult::Expectation& checked : result.expectations) {
      Json item;
      item["line"] = checked.line;
      item["held"] = checked.held;
      if (!checked.held) item["shown"] = checked.shown;
      expectations.push_back(std::move(item));
    }
    events += ",\"expectations\":" + expectations.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (result.omittedExpectations != 0) {
      events += ",\"omittedExpectations\":" + std::to_string(result.omittedExpectations);
    }
  }
  std::string body = "{";
  http::status status = http::status::ok;
  if (result.stoppedAt) {
    status = http::status::service_unavailable;
    Json stopped;
    stopped["line"] = *result.stoppedAt;
    stopped["reason"] = "the server is stopping: this line and those after it did not run";
    body += "\"stopped\":" + stopped.dump() + ",";
  }
  if (!result.rejected.empty()) {
    if (status == http::status::ok) status = http::status::bad_request;
    body += LinesMember("rejected", result.rejected, result.omittedRejected);
  }
  if (!result.unreached.empty()) {
    body += LinesMember("unreached", result.unreached, result.omittedUnreached);
  }
  body += "\"events\":" + events;
  if (result.omittedEvents != 0) {
    body += ",\"omittedEvents\":" + std::to_string(result.omittedEvents);
  }
  body += "}";
  Response response = reply.answer(status, "application/json", std::move(body));
  // A batch stopped by the server's stop ends its connection.
  if (result.stoppedAt) response.keep_alive(false);
  return response;
}

std::string Api::page(const PageSpec& layout, int number) {
  const auto key = std::make_tuple(static_cast<int>(layout.format), static_cast<int>(layout.mode),
                                   layout.width, layout.height, layout.resolution, number);
  {
    tools::MutexLock lock(cacheMutex_);
    if (const auto found = pageCache_.find(key); found != pageCache_.end()) return found->second;
  }
  std::string encoded = MakePage(layout, number);
  tools::MutexLock lock(cacheMutex_);
  if (pageCache_.size() >= kCachedPages) pageCache_.clear();
  pageCache_.emplace(key, encoded);
  return encoded;
}

void Api::expireJobs(Jobs::Clock::time_point now) {
  const std::vector<std::string> gone = jobs_.expire(now);
  if (gone.empty()) return;
  jobsChanged();
  for (const std::string& job : gone) jobEvent(job, "expired");
}

void Api::jobsChanged() {
  const Jobs::Tally tally = jobs_.tally();
  state_.setJobs(tally.version, tally.processing, tally.ended);
}

void Api::jobEvent(const std::string& job, std::string_view what, int page) {
  if (!events_) return;
  Json json;
  json["event"] = "scanJob";
  json["job"] = job;
  json["state"] = std::string(what);
  if (page != 0) json["page"] = page;
  events_(json.dump());
}

}  // namespace zelvo::lumet::raxas::host::serve
