// SPDX-License-Identifier: Apache-2.0
#include "status_page.h"

#include <algorithm>
#include <map>
#include <vector>

#include "event_log.h"
#include "text.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

// Outside text as HTML text and attribute values: XML's escaping serves
// both (entities for & < > " ', U+FFFD for what is not valid UTF-8).
std::string html(std::string_view text) { return XmlText(text); }

// "2026-12-23 10:00:00 UTC" in a <time> element that carries the whole time.
std::string timeElement(std::chrono::system_clock::time_point time) {
  const std::string stamp = EventLog::Timestamp(time);
  return "<time datetime=\"" + stamp + "\">" + stamp.substr(0, 10) + " " + stamp.substr(11, 8) +
         " UTC</time>";
}

// The codes a condition names, each with its words.
std::string codeItems(const Held& held) {
  const CodeAs as = held.condition == Condition::FeederAlert ? CodeAs::Alert : CodeAs::Jam;
  std::string out;
  for (const int code : held.codes) {
    out += "<li data-code=\"" + std::to_string(code) + "\">" + html(DescribeCode(code, as)) +
           "</li>";
  }
  return out;
}

// One condition: its title, its words, since when, its codes and texts.
std::string conditionBlock(const ServedState::Since& since, const Facts& facts, bool headline) {
  const Held& held = since.held;
  const std::string name(ConditionName(held.condition));
  std::string out;
  if (headline) {
    out += "<h1 id=\"condition-title\">" + html(ConditionTitle(held.condition)) + "</h1>\n";
  } else {
    out += "<li class=\"other\" data-condition=\"" + name + "\"><strong class=\"title\">" +
           html(ConditionTitle(held.condition)) + "</strong>";
  }
  // A scanner error's words are the engine's texts, shown whole below.
  const std::string summary =
      held.condition == Condition::ScannerError ? "Since " : ConditionSummary(held, facts) + ", since ";
  out += std::string(headline ? "<p id=\"condition-summary\">" : " <span class=\"summary\">") +
         html(summary) + timeElement(since.since) + (headline ? "</p>\n" : "</span>");
  if (!held.codes.empty()) out += "<ul class=\"held-codes\">" + codeItems(held) + "</ul>";
  if (held.condition == Condition::ScannerError) {
    for (const std::string& message : held.messages) {
      out += "<p class=\"engine-text\">" + html(message) + "</p>";
    }
  }
  if (!headline) out += "</li>";
  return out + "\n";
}

std::string errorsSection(const Facts& facts) {
  std::string out =
      "<section class=\"panel\" aria-labelledby=\"errors-heading\">\n"
      "<h2 id=\"errors-heading\">Active errors</h2>\n";
  if (facts.errors.empty()) return out + "<p>No active errors.</p>\n</section>\n";
  std::map<int, std::size_t> byType;
  for (const ServedError& error : facts.errors) ++byType[error.type];
  std::string counts;
  for (const auto& [type, count] : byType) {
    std::string words = ErrorTypeWords(type);
    // "device error" for one, "device errors" for more.
    if (count != 1) words.replace(words.find("error"), 5, "errors");
    counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + html(words);
  }
  out += "<p class=\"errors-summary\">" + std::to_string(facts.errors.size()) +
         (facts.errors.size() == 1 ? " error: " : " errors: ") + counts + ".</p>\n";
  out +=
      "<div class=\"scroll\"><table id=\"errors\">\n<thead><tr><th scope=\"col\">Code</th>"
      "<th scope=\"col\">Type</th><th scope=\"col\">MRI</th><th scope=\"col\">Message</th>"
      "</tr></thead>\n<tbody>\n";
  for (const ServedError& error : facts.errors) {
    out += "<tr><td class=\"code\">" + html(error.code) + "</td><td class=\"type\">" +
           std::to_string(error.type) + "</td><td class=\"mri\">" + html(error.mri) +
           "</td><td class=\"message\">" + html(error.message) + "</td></tr>\n";
  }
  return out + "</tbody>\n</table></div>\n</section>\n";
}

std::string codesSection(const ServedState::Document& document) {
  std::string out =
      "<section class=\"panel\" aria-labelledby=\"codes-heading\">\n"
      "<h2 id=\"codes-heading\">Location codes</h2>\n";
  const std::vector<int>& codes = document.facts.codes;
  if (codes.empty()) return out + "<p>No active location codes.</p>\n</section>\n";
  // 300801 is named by what the conditions make of it: the jam's, the
  // alert's, or both.
  const auto names = [&](Condition condition, int code) {
    return std::any_of(document.conditions.begin(), document.conditions.end(),
                       [&](const ServedState::Since& s) {
                         return s.held.condition == condition &&
                                std::find(s.held.codes.begin(), s.held.codes.end(), code) !=
                                    s.held.codes.end();
                       });
  };
  out += "<ul class=\"codes\">\n";
  for (const int code : codes) {
    std::string words;
    if (names(Condition::FeederAlert, code)) words = DescribeCode(code, CodeAs::Alert);
    if (words.empty() || names(Condition::FeederJam, code)) {
      const std::string jam = DescribeCode(code);
      words = words.empty() ? jam : jam + " and the " + words;
    }
    out += "<li data-code=\"" + std::to_string(code) + "\">" + html(words) + "</li>\n";
  }
  return out + "</ul>\n</section>\n";
}

std::string reportsSection(const Facts& facts) {
  if (facts.fatalReports == 0) return "";
  std::string out =
      "<section class=\"panel\" aria-labelledby=\"reports-heading\">\n"
      "<h2 id=\"reports-heading\">The module's reports</h2>\n<p>" +
      std::to_string(facts.fatalReports) +
      (facts.fatalReports == 1 ? " fatal report" : " fatal reports") +
      " in all; the last ones, newest first:</p>\n<ul class=\"reports\">\n";
  for (auto report = facts.reports.rbegin(); report != facts.reports.rend(); ++report) {
    out += "<li>" + timeElement(report->time) + " <code>" + html(report->function) + "</code>: " +
           html(report->message) + "</li>\n";
  }
  return out + "</ul>\n</section>\n";
}

}  // namespace

std::string StatusHtml(const ServedState::Document& document) {
  const Facts& facts = document.facts;
  const ServedState::Since& first = document.conditions.front();
  const std::string name(ConditionName(first.held.condition));
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" +
      html(ConditionTitle(first.held.condition)) +
      " · Scanner status</title>\n"
      "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body class=\"plain\">\n"
      "<header id=\"condition\" class=\"condition\" data-condition=\"" +
      name + "\">\n";
  out += conditionBlock(first, facts, true);
  if (document.conditions.size() > 1) {
    out += "<p class=\"also\">Also:</p>\n<ul id=\"condition-others\" class=\"others\">\n";
    for (std::size_t i = 1; i < document.conditions.size(); ++i) {
      out += conditionBlock(document.conditions[i], facts, false);
    }
    out += "</ul>\n";
  }
  out += "</header>\n<main>\n";
  out += errorsSection(facts);
  out += codesSection(document);
  out += reportsSection(facts);
  out += "<p class=\"caption plain-note\">The state as of " +
         timeElement(std::chrono::system_clock::now()) + " (version " +
         std::to_string(document.version) +
         "). <a href=\"/status.html\">Renew it</a>; <a href=\"/\">the live page</a> needs "
         "JavaScript.</p>\n";
  return out + "</main>\n</body>\n</html>\n";
}

}  // namespace zelvo::lumet::raxas::host::serve
