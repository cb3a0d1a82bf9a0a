// SPDX-License-Identifier: Apache-2.0
#include "metrics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "web_assets.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

constexpr std::string_view kJobsPrefix = "/eSCL/ScanJobs/";

// One metric family: its HELP and TYPE lines, then its samples.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // A sample of the current family; `labels` is "" or `a="x",b="y"`, its
  // values from the bounded sets only (none needs escaping).
  void sample(std::string_view labels, std::uint64_t value) {
    start(labels);
    out_ += std::to_string(value);
    out_ += '\n';
  }
  void sample(std::string_view labels, double value) {
    start(labels);
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    out_ += text;
    out_ += '\n';
  }

 private:
  void start(std::string_view labels) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
  }

  std::string& out_;
  std::string_view name_;
};

std::string label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

bool holds(const ServedState::Document& doc, Condition condition) {
  return std::any_of(doc.conditions.begin(), doc.conditions.end(),
                     [condition](const ServedState::Since& s) { return s.held.condition == condition; });
}

// The conditions the feeder's fault counter is kept for.
constexpr std::array<Condition, 3> kFeederFaults = {Condition::CoverOpen, Condition::FeederJam,
                                                    Condition::FeederAlert};

}  // namespace

RequestPath RequestPathOf(std::string_view target) {
  if (const auto query = target.find('?'); query != std::string_view::npos) {
    target = target.substr(0, query);
  }
  if (target == "/api/state") return RequestPath::State;
  if (target == "/api/events") return RequestPath::Events;
  if (target == "/api/commands") return RequestPath::Commands;
  if (target == "/metrics") return RequestPath::Metrics;
  if (target == "/eSCL/ScannerCapabilities") return RequestPath::Capabilities;
  if (target == "/eSCL/ScannerStatus") return RequestPath::Status;
  if (target == "/eSCL/ScanJobs") return RequestPath::ScanJobs;
  if (target == "/eSCL/icon.png") return RequestPath::Icon;
  if (target.starts_with(kJobsPrefix) && target.size() > kJobsPrefix.size()) {
    std::string_view rest = target.substr(kJobsPrefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return RequestPath::Job;
    const std::string_view part = rest.substr(slash + 1);
    if (part == "NextDocument") return RequestPath::NextDocument;
    if (part == "ScanImageInfo") return RequestPath::ScanImageInfo;
    return RequestPath::Other;
  }
  if (web::FindAsset(target) != nullptr) return RequestPath::Page;
  return RequestPath::Other;
}

std::string_view RequestPathLabel(RequestPath path) {
  switch (path) {
    case RequestPath::Page: return "page";
    case RequestPath::State: return "/api/state";
    case RequestPath::Events: return "/api/events";
    case RequestPath::Commands: return "/api/commands";
    case RequestPath::Metrics: return "/metrics";
    case RequestPath::Capabilities: return "/eSCL/ScannerCapabilities";
    case RequestPath::Status: return "/eSCL/ScannerStatus";
    case RequestPath::ScanJobs: return "/eSCL/ScanJobs";
    case RequestPath::Job: return "/eSCL/ScanJobs/ID";
    case RequestPath::NextDocument: return "/eSCL/ScanJobs/ID/NextDocument";
    case RequestPath::ScanImageInfo: return "/eSCL/ScanJobs/ID/ScanImageInfo";
    case RequestPath::Icon: return "/eSCL/icon.png";
    case RequestPath::Other: return "other";
  }
  return "other";
}

void RequestCounts::count(RequestPath path, unsigned status) {
  const unsigned slot = std::clamp(status, kFirstStatus, kFirstStatus + kStatuses - 1) - kFirstStatus;
  counts_[static_cast<std::size_t>(path)][slot].fetch_add(1, std::memory_order_relaxed);
}

std::vector<RequestCounts::Count> RequestCounts::snapshot() const {
  std::vector<Count> out;
  for (std::size_t path = 0; path < kRequestPathCount; ++path) {
    for (unsigned slot = 0; slot < kStatuses; ++slot) {
      const std::uint64_t answers = counts_[path][slot].load(std::memory_order_relaxed);
      if (answers != 0) out.push_back({static_cast<RequestPath>(path), kFirstStatus + slot, answers});
    }
  }
  return out;
}

std::string_view ConditionLabel(Condition condition) {
  switch (condition) {
    case Condition::Stopping: return "stopping";
    case Condition::NotStarted: return "not_started";
    case Condition::EngineClosed: return "engine_closed";
    case Condition::ConfigUnreachable: return "config_unreachable";
    case Condition::NotFitted: return "not_fitted";
    case Condition::CoverOpen: return "cover_open";
    case Condition::FeederJam: return "jam";
    case Condition::FeederAlert: return "alert";
    case Condition::ScannerError: return "scanner_error";
    case Condition::ScanJob: return "scan_job";
    case Condition::Ready: return "ready";
  }
  return "ready";
}

const std::vector<int>& KnownLocationCodes() {
  // The feeder alert's and the jam table's codes (bits 0, 2, 3, 4, 6, 7),
  // the cover's and the jam's at an unknown place.
  static const std::vector<int> codes = {kAlertCode, 300802, 300803,     300804,
                                         300805,     300806, kCoverCode, kUnknownJamCode};
  return codes;
}

std::string MetricsText(const ServedState::Document& doc,
                        const std::vector<RequestCounts::Count>& requests,
                        std::string_view version) {
  const Facts& facts = doc.facts;
  std::string out;
  out.reserve(8192);
  Writer w(out);

  w.family("raxas_feeder_condition", "gauge",
           "Whether each condition of the served state holds (1) or not (0); several may hold.");
  for (const Condition condition : kConditions) {
    w.sample(label("condition", ConditionLabel(condition)), std::uint64_t{holds(doc, condition)});
  }

  w.family("raxas_feeder_condition_since_seconds", "gauge",
           "When each condition that holds began, in seconds since the Unix epoch.");
  for (const ServedState::Since& since : doc.conditions) {
    const double seconds =
        std::chrono::duration<double>(since.since.time_since_epoch()).count();
    w.sample(label("condition", ConditionLabel(since.held.condition)), seconds);
  }

  w.family("raxas_feeder_location_active", "gauge",
           "Whether the module serves each location code (1) or not (0); other: any code "
           "besides these.");
  const auto serves = [&facts](int code) {
    return std::find(facts.codes.begin(), facts.codes.end(), code) != facts.codes.end();
  };
  const std::vector<int>& known = KnownLocationCodes();
  for (const int code : known) {
    w.sample(label("code", std::to_string(code)), std::uint64_t{serves(code)});
  }
  const bool other = std::any_of(facts.codes.begin(), facts.codes.end(), [&known](int code) {
    return std::find(known.begin(), known.end(), code) == known.end();
  });
  w.sample(label("code", "other"), std::uint64_t{other});

  w.family("raxas_errors_active", "gauge",
           "The errors the module serves, by type: 1 added by a client, 2 reported by the "
           "engine, 3 the summarising feeder error, other any other type.");
  std::array<std::uint64_t, 4> byType{};
  for (const ServedError& error : facts.errors) {
    ++byType[error.type >= 1 && error.type <= 3 ? static_cast<std::size_t>(error.type - 1) : 3];
  }
  for (std::size_t i = 0; i < byType.size(); ++i) {
    w.sample(label("type", i < 3 ? std::to_string(i + 1) : std::string("other")), byType[i]);
  }

  w.family("raxas_scan_jobs_active", "gauge", "Scan jobs in progress.");
  w.sample("", std::uint64_t{facts.activeJobs});

  w.family("raxas_feeder_jams_total", "counter", "How often a feeder jam began.");
  w.sample("", doc.began[IndexOf(Condition::FeederJam)]);

  w.family("raxas_feeder_faults_total", "counter",
           "How often each fault of the feeder began: the open cover, a jam, the feeder alert.");
  for (const Condition condition : kFeederFaults) {
    w.sample(label("condition", ConditionLabel(condition)), doc.began[IndexOf(condition)]);
  }

  w.family("raxas_scanner_errors_total", "counter",
           "How often an engine-reported scanner error began to be served.");
  w.sample("", doc.began[IndexOf(Condition::ScannerError)]);

  w.family("raxas_scan_jobs_total", "counter", "Scan jobs that ended, by how they ended.");
  w.sample(label("outcome", "completed"), facts.jobsEnded.completed);
  w.sample(label("outcome", "aborted"), facts.jobsEnded.aborted);
  w.sample(label("outcome", "canceled"), facts.jobsEnded.canceled);
  w.sample(label("outcome", "expired"), facts.jobsEnded.expired);

  w.family("raxas_module_fatal_reports_total", "counter", "Fatal reports the module made.");
  w.sample("", facts.fatalReports);

  w.family("raxas_agentx_link", "gauge",
           "The SNMP subagent's link to its master agent: 1 for the state it is in.");
  for (const AgentxLink link : kAgentxLinks) {
    w.sample(label("state", AgentxLinkName(link)), std::uint64_t{facts.agentx == link});
  }

  w.family("raxas_http_requests_total", "counter",
           "HTTP requests answered, by path (other: a path the server does not serve) and "
           "status.");
  for (const RequestCounts::Count& count : requests) {
    w.sample(label("path", RequestPathLabel(count.path)) + "," +
                 label("status", std::to_string(count.status)),
             count.answers);
  }

  w.family("raxas_build_info", "gauge", "The version of raxas-host serving; always 1.");
  w.sample(label("version", version), std::uint64_t{1});
  return out;
}

}  // namespace zelvo::lumet::raxas::host::serve
