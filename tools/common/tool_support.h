#pragma once

// What the project's command-line tools share: one scheme of exit codes, the
// way a bad command line is told, and the final check that the output was
// written.
//
//   CLI::App app{"...", "raxas-host"};
//   ...
//   if (const auto done = tools::ParseCommandLine(app, argc, argv, std::cout, std::cerr)) {
//     return *done;                    // --help, --version or a usage error
//   }
//
// Thread affinity: none; every function uses only its arguments.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

namespace zelvo::lumet::tools {

// Exit codes of every tool of the project.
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

// The scheme as the --help texts show it.
inline constexpr const char* kExitCodesHelp =
    "Exit status:\n"
    "  0   all went well\n"
    "  1   something could not be done: a file could not be read or written,\n"
    "      the module could not be loaded, a phase was not confirmed\n"
    "  2   one or more scenario lines were rejected (raxas-host)\n"
    "  3   one or more expectations did not hold (raxas-host)\n"
    "  64  the command line is wrong";

// Parses the command line of `app`. Returns the exit code when the program
// is done: kExitOk after --help or --version (written to `out`), kExitUsage
// after a usage error, told on `err` as "PROGRAM: what is wrong" followed by
// a hint to --help. Returns nothing when the program goes on.
inline std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv,
                                           std::ostream& out, std::ostream& err) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    app.exit(done, out, err);
    return kExitOk;
  } catch (const CLI::ParseError& wrong) {
    err << app.get_name() << ": " << wrong.what() << "\n"
        << "Run " << app.get_name() << " --help for the options.\n";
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

// Flushes `out` and tells whether everything written to it so far reached
// its file; a full disk or a closed pipe shows here at the latest.
inline bool OutputWritten(std::FILE* out) { return std::fflush(out) == 0 && std::ferror(out) == 0; }

}  // namespace zelvo::lumet::tools
