// SPDX-License-Identifier: Apache-2.0
#include "api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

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

void commonHeaders(Response& response) {
  response.set(http::field::server, "raxas-host");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-store");
}

Response answer(http::status status, std::string_view type, std::string body, bool keepAlive,
                unsigned version) {
  Response response{status, version};
  commonHeaders(response);
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

Response notAllowed(std::string_view allow, bool keepAlive, unsigned version) {
  Response response = Api::Error(http::status::method_not_allowed, "method not allowed", keepAlive,
                                 version);
  response.set(http::field::allow, allow);
  return response;
}

}  // namespace

Api::Api(ServedState& state, EventLog& log, Jobs& jobs, ApiConfig config, Note note)
    : state_(state), log_(log), jobs_(jobs), config_(std::move(config)), note_(std::move(note)) {}

Response Api::Error(http::status status, std::string_view text, bool keepAlive, unsigned version) {
  std::string body = std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(http::obsolete_reason(status)) + ": " + std::string(text) + "\n";
  return answer(status, "text/plain; charset=utf-8", std::move(body), keepAlive, version);
}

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
  } else if (config_.port != 80) {
    return false;  // no port: the scheme's default
  }
  return !name.empty() && std::any_of(config_.hosts.begin(), config_.hosts.end(),
                                      [name](const std::string& allowed) {
                                        return equalsNoCase(name, allowed);
                                      });
}

Outcome Api::handle(const Request& request) {
  if (request.method() == http::verb::head) return head(request);
  const bool keepAlive = request.keep_alive();
  const unsigned version = request.version();
  const std::string_view host = header(request, http::field::host);
  if (!hostAccepted(host)) {
    return Error(http::status::forbidden, "the Host header does not name this server", false,
                 version);
  }
  std::string_view target = request.target();
  if (const auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  const http::verb method = request.method();
  // Nothing that answers data or changes anything serves a page of another
  // site or origin: a page on another port of this machine is "same-site",
  // and may not load a scan page as an image, say. The page's own files
  // may be linked from anywhere.
  const bool guarded = target.starts_with("/api/") || target.starts_with("/eSCL/");
  if (guarded || method != http::verb::get) {
    const std::string_view site = trim(header(request, "Sec-Fetch-Site"));
    if (!site.empty() && !equalsNoCase(site, "same-origin") && !equalsNoCase(site, "none")) {
      return Error(http::status::forbidden, "requests from other sites are refused", keepAlive,
                   version);
    }
    const auto origin = request.find(http::field::origin);
    if (origin != request.end() && origin->value() != "http://" + std::string(host)) {
      return Error(http::status::forbidden, "requests from other origins are refused", keepAlive,
                   version);
    }
  }

  if (target == "/api/state") {
    if (method != http::verb::get) return notAllowed("GET", keepAlive, version);
    return answer(http::status::ok, "application/json", log_.stateJson(), keepAlive, version);
  }
  if (target == "/api/events") {
    if (method != http::verb::get) return notAllowed("GET", keepAlive, version);
    StartEvents start;
    const std::string_view last = trim(header(request, "Last-Event-ID"));
    if (!last.empty()) {
      std::uint64_t id = 0;
      const auto [end, failed] = std::from_chars(last.data(), last.data() + last.size(), id);
      if (failed != std::errc() || end != last.data() + last.size()) {
        return Error(http::status::bad_request, "Last-Event-ID is not a number", keepAlive,
                     version);
      }
      start.after = id;
    }
    return start;
  }
  if (target == "/api/commands") {
    if (method != http::verb::post) return notAllowed("POST", keepAlive, version);
    Outcome outcome;
    Response refused = commands(request, outcome);
    if (std::holds_alternative<RunCommands>(outcome)) return outcome;
    return refused;
  }

  constexpr std::string_view kJobs = "/eSCL/ScanJobs";
  if (target == "/eSCL/ScannerCapabilities") {
    if (method != http::verb::get) return notAllowed("GET, HEAD", keepAlive, version);
    return answer(http::status::ok, "text/xml; charset=utf-8", CapabilitiesXml(config_.scanner),
                  keepAlive, version);
  }
  if (target == "/eSCL/ScannerStatus") {
    if (method != http::verb::get) return notAllowed("GET, HEAD", keepAlive, version);
    return answer(http::status::ok, "text/xml; charset=utf-8",
                  *statusCache_.get(Jobs::Clock::now()), keepAlive, version);
  }
  if (target == kJobs) {
    if (method != http::verb::post) return notAllowed("POST", keepAlive, version);
    return scanJobs(request, host);
  }
  if (target.starts_with(std::string(kJobs) + "/")) return job(request, target, false);
  if (target == "/eSCL/icon.png") {
    if (method != http::verb::get) return notAllowed("GET, HEAD", keepAlive, version);
    static const std::string icon = MakeIcon();
    return answer(http::status::ok, "image/png", icon, keepAlive, version);
  }

  if (const web::Asset* asset = web::FindAsset(target)) {
    if (method != http::verb::get) return notAllowed("GET", keepAlive, version);
    return answer(http::status::ok, asset->contentType, std::string(asset->body), keepAlive,
                  version);
  }
  return Error(http::status::not_found, "nothing here", keepAlive, version);
}

namespace {

// The id and what follows it in /eSCL/ScanJobs/ID[/NextDocument|/ScanImageInfo].
struct JobTarget {
  std::string id;
  std::string_view part;  // "", "NextDocument" or "ScanImageInfo"
};
std::optional<JobTarget> jobTarget(std::string_view target) {
  constexpr std::string_view kJobs = "/eSCL/ScanJobs/";
  if (!target.starts_with(kJobs)) return std::nullopt;
  std::string_view rest = target.substr(kJobs.size());
  JobTarget out;
  for (const std::string_view part : {"NextDocument", "ScanImageInfo"}) {
    if (rest.size() > part.size() && rest.ends_with(part) && rest[rest.size() - part.size() - 1] == '/') {
      out.part = part;
      rest.remove_suffix(part.size() + 1);
    }
  }
  // Job ids are 32 hex digits; anything else names no job.
  if (rest.empty() || rest.size() > 64 ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  out.id = std::string(rest);
  return out;
}

}  // namespace

Outcome Api::job(const Request& request, std::string_view target, bool head) {
  const bool keepAlive = request.keep_alive();
  const unsigned version = request.version();
  const http::verb method = head ? http::verb::get : request.method();
  const std::optional<JobTarget> found = jobTarget(target);
  if (!found) return Error(http::status::not_found, "no such scan job", keepAlive, version);
  const std::string& job = found->id;
  if (found->part == "NextDocument") {
    if (method != http::verb::get) return notAllowed("GET, HEAD", keepAlive, version);
    const FaultCounts faults = FaultCountsOf(state_);
    if (head) {
      // Whether a page would come, without taking it.
      const auto info = jobs_.find(job, Jobs::Clock::now());
      if (!info || !jobs_.pending(job, faults)) {
        return Error(http::status::not_found, info ? "no more pages" : "no such scan job",
                     keepAlive, version);
      }
      return answer(http::status::ok, MimeType(info->second.format), "", keepAlive, version);
    }
    if (config_.holdPages && jobs_.pending(job, faults)) {
      jobEvent(job, "page-held");
      return HoldPage{job, keepAlive, version};
    }
    return nextPage(job, keepAlive, version);
  }
  if (found->part == "ScanImageInfo") {
    if (method != http::verb::get) return notAllowed("GET, HEAD", keepAlive, version);
    const auto info = jobs_.find(job, Jobs::Clock::now());
    if (!info) return Error(http::status::not_found, "no such scan job", keepAlive, version);
    return answer(http::status::ok, "text/xml; charset=utf-8",
                  ScanImageInfoXml(info->first, info->second), keepAlive, version);
  }
  if (method != http::verb::delete_) return notAllowed("DELETE", keepAlive, version);
  if (!jobs_.remove(job, Jobs::Clock::now())) {
    return Error(http::status::not_found, "no such scan job", keepAlive, version);
  }
  jobsChanged();
  jobEvent(job, "canceled");
  return answer(http::status::ok, "text/plain; charset=utf-8", "", keepAlive, version);
}

Outcome Api::head(const Request& request) {
  Request get = request;
  get.method(http::verb::get);
  std::string_view target = get.target();
  if (const auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  Outcome outcome;
  if (jobTarget(target) && target.ends_with("/NextDocument")) {
    // GET would take a page: the request's checks are made as for a GET of
    // the status, then the job's page is looked at, not taken.
    Request probe = get;
    probe.target("/eSCL/ScannerStatus");
    outcome = handle(probe);
    if (std::get<Response>(outcome).result() == http::status::ok) outcome = job(get, target, true);
  } else {
    outcome = handle(get);
  }
  if (std::holds_alternative<StartEvents>(outcome)) {
    Response stream = answer(http::status::ok, "text/event-stream; charset=utf-8", "",
                             request.keep_alive(), request.version());
    return stream;
  }
  auto* response = std::get_if<Response>(&outcome);
  if (response == nullptr) {
    return Error(http::status::internal_server_error, "no answer", false, request.version());
  }
  // The length GET would have, and no body.
  const std::size_t length = response->body().size();
  response->body().clear();
  response->content_length(length);
  return outcome;
}

Response Api::commands(const Request& request, Outcome& outcome) {
  const bool keepAlive = request.keep_alive();
  const unsigned version = request.version();
  std::string_view type = header(request, http::field::content_type);
  if (const auto semicolon = type.find(';'); semicolon != std::string_view::npos) {
    type = type.substr(0, semicolon);
  }
  if (!equalsNoCase(trim(type), kCommandsType)) {
    return Error(http::status::unsupported_media_type,
                 "commands need Content-Type: text/x-raxas-scenario", keepAlive, version);
  }
  if (!config_.token.empty()) {
    const std::string_view authorization = trim(header(request, http::field::authorization));
    constexpr std::string_view kBearer = "Bearer ";
    const bool bearer = authorization.size() > kBearer.size() &&
                        equalsNoCase(authorization.substr(0, kBearer.size()), kBearer);
    if (!bearer || !sameSecret(trim(authorization.substr(kBearer.size())), config_.token)) {
      Response refused = Error(http::status::unauthorized, "commands need the server's token",
                               keepAlive, version);
      refused.set(http::field::www_authenticate, "Bearer");
      return refused;
    }
  }
  outcome = RunCommands{request.body(), keepAlive, version};
  return Response{};
}

Response Api::commandsAnswer(const BatchResult& result, bool keepAlive, unsigned version) const {
  if (result.unavailable) {
    return Error(http::status::service_unavailable, "the server is stopping; no command ran",
                 keepAlive, version);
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
    Json rejected = Json::array();
    for (const auto& [line, reason] : result.rejected) {
      Json item;
      item["line"] = line;
      item["reason"] = reason;
      rejected.push_back(std::move(item));
    }
    body += "\"rejected\":" + rejected.dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
    if (result.omittedRejected != 0) {
      body += "\"omittedRejected\":" + std::to_string(result.omittedRejected) + ",";
    }
  }
  if (!result.unreached.empty()) {
    Json unreached = Json::array();
    for (const auto& [line, reason] : result.unreached) {
      Json item;
      item["line"] = line;
      item["reason"] = reason;
      unreached.push_back(std::move(item));
    }
    body += "\"unreached\":" + unreached.dump(-1, ' ', false, Json::error_handler_t::replace) + ",";
    if (result.omittedUnreached != 0) {
      body += "\"omittedUnreached\":" + std::to_string(result.omittedUnreached) + ",";
    }
  }
  body += "\"events\":" + events;
  if (result.omittedEvents != 0) {
    body += ",\"omittedEvents\":" + std::to_string(result.omittedEvents);
  }
  body += "}";
  Response response = answer(status, "application/json", std::move(body), keepAlive, version);
  if (result.stoppedAt) response.keep_alive(false);
  return response;
}

Response Api::scanJobs(const Request& request, std::string_view host) {
  const bool keepAlive = request.keep_alive();
  const unsigned version = request.version();
  if (request.body().size() > kMaxScanSettings) {
    return Error(http::status::payload_too_large, "the scan settings are too large", false,
                 version);
  }
  const ScanSettingsResult settings = ParseScanSettings(request.body());
  if (settings.refusal == ScanSettingsResult::Refusal::Malformed) {
    return Error(http::status::bad_request, settings.error, keepAlive, version);
  }
  // The feeder's faults stop feeder jobs; the platen scans on.
  const ServedState::Document state = state_.document();
  const bool platen = settings.settings && settings.settings->source == InputSource::Platen;
  if (platen ? !PlatenReady(state.facts) : !FeederReady(state.facts)) {
    return Error(http::status::conflict,
                 "the scanner cannot scan: " + std::string(ConditionName(state.condition)),
                 keepAlive, version);
  }
  if (!settings.settings) return Error(http::status::conflict, settings.error, keepAlive, version);
  // The fault counts are read after the condition: a fault in between makes
  // the job's first page fail, as a fault during the job would.
  const std::optional<JobInfo> job =
      jobs_.create(*settings.settings, FaultCountsOf(state_), Jobs::Clock::now());
  if (!job) {
    // One job at a time, as on a scanner with one scan head.
    Response busy = Error(http::status::service_unavailable,
                          "another scan job is running; retry when it has ended", keepAlive,
                          version);
    busy.set(http::field::retry_after, std::to_string(kRetryAfterSeconds));
    return busy;
  }
  jobsChanged();
  jobEvent(job->id, "created");
  Response response = answer(http::status::created, "text/plain; charset=utf-8", "", keepAlive,
                             version);
  response.set(http::field::location, "http://" + std::string(host) + "/eSCL/ScanJobs/" + job->id);
  return response;
}

Response Api::nextPage(const std::string& job, bool keepAlive, unsigned version) {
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
      return Error(http::status::not_found, "no such scan job", keepAlive, version);
    case Jobs::Answer::NoMorePages:
      return Error(http::status::not_found,
                   next.settings.source == InputSource::Feeder ? "the feeder is empty"
                                                               : "the page was given",
                   keepAlive, version);
    case Jobs::Answer::Interrupted:
      return Error(http::status::conflict,
                   "the scan job was interrupted: " +
                       std::string(ConditionName(state_.document().condition)),
                   keepAlive, version);
    case Jobs::Answer::Page: break;
  }
  std::string body;
  try {
    body = page(next.settings, next.page);
  } catch (const std::exception& e) {
    return Error(http::status::internal_server_error, e.what(), false, version);
  }
  jobEvent(job, "page", next.page);
  ended();
  return answer(http::status::ok, MimeType(next.settings.format), std::move(body), keepAlive,
                version);
}

std::string Api::page(const PageSpec& layout, int number) {
  const auto key = std::make_tuple(static_cast<int>(layout.format), static_cast<int>(layout.mode),
                                   layout.width, layout.height, layout.resolution, number);
  {
    std::lock_guard lock(cacheMutex_);
    if (const auto found = pageCache_.find(key); found != pageCache_.end()) return found->second;
  }
  std::string encoded = MakePage(layout, number);
  std::lock_guard lock(cacheMutex_);
  if (pageCache_.size() >= 8) pageCache_.clear();
  pageCache_.emplace(key, encoded);
  return encoded;
}

void Api::expireJobs(Jobs::Clock::time_point now) {
  const std::vector<std::string> gone = jobs_.expire(now);
  if (gone.empty()) return;
  jobsChanged();
  for (const std::string& job : gone) jobEvent(job, "expired");
}

void Api::jobsChanged() { state_.setActiveJobs(jobs_.processing()); }

void Api::jobEvent(const std::string& job, std::string_view what, int page) {
  if (!note_) return;
  Json json;
  json["event"] = "scanJob";
  json["job"] = job;
  json["state"] = std::string(what);
  if (page != 0) json["page"] = page;
  note_(json.dump());
}

}  // namespace zelvo::lumet::raxas::host::serve
