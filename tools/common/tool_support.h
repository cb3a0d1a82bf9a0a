// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the project's command-line tools share: one scheme of exit codes, the
// way a bad command line is told (with the name that a near miss meant), the
// --help layout (80 columns, types and defaults in words), the --version
// text, the way a message for the user is told, and the final check that
// the output was written.
//
//   CLI::App app{"...", "raxas-host"};
//   ...
//   if (const auto done = tools::ParseCommandLine(app, argc, argv, std::cout, std::cerr)) {
//     return *done;                    // --help, --version or a usage error
//   }
//
// Thread affinity: none; every function uses only its arguments.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace zelvo::lumet::tools {

// Exit codes of the project's tools; each tool's --help lists those it uses
// (ExitStatusHelp).
inline constexpr int kExitOk = 0;
// Something could not be done: a file could not be opened, read or written,
// the module could not be loaded, a phase was not confirmed.
inline constexpr int kExitFailure = 1;
// raxas-host: one or more scenario lines were rejected (the others ran).
inline constexpr int kExitRejected = 2;
// raxas-host: one or more expect lines did not hold, or raxas-host test
// found a scenario without any.
inline constexpr int kExitExpectations = 3;
// The command line is wrong (as sysexits' EX_USAGE).
inline constexpr int kExitUsage = 64;

// The commit the tools were built from ("unknown" outside a git checkout),
// and where bugs are reported (build_info.cpp, made by the build).
const char* BuildCommit();
const char* BugReportAddress();

// The text of --version: the program and its version, the commit, the
// licence, where to report bugs.
inline std::string VersionText(std::string_view program, std::string_view version) {
  std::string text;
  text.append(program).append(" ").append(version).append("\n");
  text.append("Built from commit ").append(BuildCommit()).append(".\n");
  text.append("Licensed under the Apache License, Version 2.0 (SPDX: Apache-2.0); see\n"
              "/usr/share/common-licenses/Apache-2.0 or the LICENSE file of the sources.\n");
  text.append("Report bugs to <").append(BugReportAddress()).append(">.");
  return text;
}

// Text wrapped at `width` columns: the first line starts after `first`
// columns already used, every further one with `indent` spaces. A word
// longer than a line stands alone on its line.
inline std::string Wrap(std::string_view text, std::size_t first, std::size_t indent,
                        std::size_t width = 80) {
  std::string out;
  std::size_t column = first;
  bool lineEmpty = true;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    if (text[at] == '\n') {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      lineEmpty = true;
      ++at;
      continue;
    }
    std::size_t end = text.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    if (!lineEmpty && column + 1 + word.size() > width) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out.append(word);
    column += word.size();
    lineEmpty = false;
    at = end;
  }
  return out;
}

// "Exit status:" and one entry a code, as --help shows them; an entry's text
// is wrapped beside its code.
inline std::string ExitStatusHelp(std::initializer_list<std::pair<int, std::string_view>> codes) {
  std::string text = "Exit status:";
  for (const auto& [code, meaning] : codes) {
    std::string number = std::to_string(code);
    number.resize(std::max<std::size_t>(number.size() + 1, 4), ' ');
    text += "\n  " + number + Wrap(meaning, 2 + number.size(), 2 + 4);
  }
  return text;
}

// The fewest single-character insertions, deletions and substitutions that
// turn one text into the other.
inline std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The candidate that `word` most likely misspells: the nearest by edit
// distance, if it is at most 2 away and nearer than the word is long (a
// prefix of a candidate counts as near too: --lis for --listen). Nothing
// when no candidate is that near, when two are equally near, or when the
// word is a candidate itself.
inline std::optional<std::string> NearestName(std::string_view word,
                                              const std::vector<std::string>& candidates) {
  if (std::find(candidates.begin(), candidates.end(), word) != candidates.end()) return std::nullopt;
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  bool tie = false;
  for (const std::string& candidate : candidates) {
    std::size_t distance = EditDistance(word, candidate);
    if (word.size() >= 3 && candidate.size() > word.size() &&
        std::string_view(candidate).substr(0, word.size()) == word) {
      distance = std::min<std::size_t>(distance, 1);
    }
    if (distance == 0 || distance > 2 || distance >= word.size()) continue;
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
      tie = false;
    } else if (distance == bestDistance) {
      tie = true;
    }
  }
  if (tie) return std::nullopt;
  return best;
}

// The --help layout of every tool: 80 columns, the options' descriptions
// wrapped beside or under their names, the kind of value an option takes as
// a word (N, TEXT, yes|no) and its range and default told in words.
class HelpFormatter : public CLI::Formatter {
 public:
  static constexpr std::size_t kWidth = 80;
  static constexpr std::size_t kColumn = 30;  // where the descriptions start

  HelpFormatter() { column_width(kColumn); }

  // The value's word: the option's own text if it has one, else from its
  // type (and a list of choices as a|b).
  static std::string ValueWord(const CLI::Option* opt) {
    if (!opt->get_option_text().empty()) return opt->get_option_text();
    const std::string type = opt->get_type_name();
    std::smatch match;
    static const std::regex choices(R"(\{([^}]*)\})");
    if (std::regex_search(type, match, choices)) {
      std::string words = match[1];
      std::replace(words.begin(), words.end(), ',', '|');
      return words;
    }
    const std::string base = type.substr(0, type.find(':'));
    if (base == "INT" || base == "UINT") return "N";
    if (base == "FLOAT") return "NUMBER";
    return base.empty() ? "TEXT" : base;
  }

  // What the option's range and default say, in words: "a whole number from
  // 0 to 1000; default: 0".
  static std::string ValueDetails(const CLI::Option* opt) {
    std::string details;
    const std::string type = opt->get_type_name();
    std::smatch match;
    static const std::regex range(R"(\[(-?[0-9.]+) - (-?[0-9.]+)\])");
    if (std::regex_search(type, match, range)) {
      details = "a whole number from " + match[1].str() + " to " + match[2].str();
    }
    if (!opt->get_default_str().empty()) {
      if (!details.empty()) details += "; ";
      details += "default: " + opt->get_default_str();
    }
    return details;
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    // A flag takes no value, and a positional's name is its value.
    if (opt->get_type_size() == 0 || opt->get_type_name().empty() || opt->get_positional()) return {};
    std::string opts = " " + ValueWord(opt);
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) opts += " ...";
    return opts;
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    const std::string details = ValueDetails(opt);
    if (!details.empty()) desc += " (" + details + ")";
    return desc;
  }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    const std::string name = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    const std::string desc = make_option_desc(opt);
    // A word too long for the column beside the name (a path) puts the
    // whole description under it, less indented.
    std::size_t longest = 0;
    std::istringstream words(desc);
    for (std::string word; words >> word;) longest = std::max(longest, word.size());
    const bool under = longest > kWidth - kColumn;
    const std::size_t indent = under ? 6 : kColumn;
    std::string out = name;
    if (under || name.size() + 1 > kColumn) {
      out += "\n" + std::string(indent, ' ');
    } else {
      out.resize(kColumn, ' ');
    }
    return out + Wrap(desc, indent, indent, kWidth) + "\n";
  }

  std::string make_description(const CLI::App* app) const override {
    const std::string description = app->get_description();
    return description.empty() ? std::string() : Wrap(description, 0, 0, kWidth) + "\n";
  }
};

// Parses the command line of `app`. Returns the exit code when the program
// is done: kExitOk after --help or --version (written to `out`), kExitUsage
// after a usage error, told on `err` as "PROGRAM: what is wrong" (an unknown
// option with the option it likely misspells) followed by a hint to --help.
// PROGRAM is the first word of the app's name: "raxas-host serve" tells its
// messages as raxas-host does. Returns nothing when the program goes on.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv,
                                           std::ostream& out, std::ostream& err) {
  app.formatter(std::make_shared<HelpFormatter>());
  const std::string name = app.get_name();
  const std::string program = name.substr(0, name.find(' '));
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    app.exit(done, out, err);
    return kExitOk;
  } catch (const CLI::ExtrasError&) {
    std::vector<std::string> options;
    for (const CLI::Option* opt : app.get_options()) {
      for (const std::string& longName : opt->get_lnames()) options.push_back("--" + longName);
      for (const std::string& shortName : opt->get_snames()) options.push_back("-" + shortName);
    }
    for (const std::string& extra : app.remaining()) {
      if (extra.size() > 1 && extra.front() == '-') {
        const std::string given = extra.substr(0, extra.find('='));
        const std::optional<std::string> meant = NearestName(given, options);
        err << program << ": " << given << " is not an option"
            << (meant ? "; did you mean " + *meant + "?" : std::string()) << "\n";
      } else {
        err << program << ": '" << extra << "' is one argument too many\n";
      }
    }
    err << "Run " << name << " --help for the options.\n";
    err.flush();
    return kExitUsage;
  } catch (const CLI::ParseError& wrong) {
    err << program << ": " << wrong.what() << "\n"
        << "Run " << name << " --help for the options.\n";
    err.flush();
    return kExitUsage;
  }
  return std::nullopt;
}

// Accepts a whole decimal number from `min` to `max`; anything else is told
// as "'TEXT' is not a number" or "is out of range", with the range wanted.
inline CLI::Validator WholeNumber(long min, long max) {
  return CLI::Validator(
      [min, max](const std::string& text) -> std::string {
        const std::string range = "a whole number from " + std::to_string(min) + " to " +
                                  std::to_string(max) + " is wanted";
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 10);
        const bool whole = !text.empty() && end == text.c_str() + text.size() &&
                           std::isspace(static_cast<unsigned char>(text.front())) == 0;
        if (!whole) return "'" + text + "' is not a number (" + range + ")";
        if (errno == ERANGE || value < min || value > max) {
          return "'" + text + "' is out of range (" + range + ")";
        }
        return {};
      },
      "INT in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

// Tells the user `text` on standard error as "PROGRAM: text", after writing
// out what standard output holds so far (so that a terminal that shows both
// keeps their order).
inline void Tell(const char* program, const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program, text.c_str());
  std::fflush(stderr);
}

// Flushes `out` and tells whether everything written to it so far reached
// its file; a full disk or a closed pipe shows here at the latest.
inline bool OutputWritten(std::FILE* out) { return std::fflush(out) == 0 && std::ferror(out) == 0; }

}  // namespace zelvo::lumet::tools
