#include "classify.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace zelvo::lumet::pelor::classify {
namespace {

constexpr const char* kProgram = "bootrom-classify";

std::string dump(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* verdictText(const Bootrom::Result& result) {
  if (result.failed && result.succeeded) return "failed+succeeded";
  if (result.failed) return "failed";
  if (result.succeeded) return "succeeded";
  return "-";
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

using Writer = std::function<std::string(const Bootrom::Result&)>;

// Classifies `input` line by line. A carriage return stays in its line, as
// it does when the classifier splits a whole text.
void classifyStream(std::istream& input, const Writer& write, std::ostream& out) {
  std::string line;
  while (std::getline(input, line)) {
    for (const Bootrom::Result& result : Bootrom::parse(std::move(line))) {
      out << write(result) << '\n';
    }
    line.clear();
  }
}

// Classifies one named input; returns false after reporting why it could not
// be read.
bool classifyFile(const std::string& path, std::istream& in, const Writer& write,
                  std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& reason) {
    err << kProgram << ": " << path << ": " << reason << '\n';
    return false;
  };
  if (path == "-") {
    classifyStream(in, write, out);
    return !in.bad() || fail("read error");
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail("is a directory");
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(errno != 0 ? std::strerror(errno) : "cannot open");
  classifyStream(file, write, out);
  return !file.bad() || fail("read error");
}

}  // namespace

std::string toJsonLine(const Bootrom::Result& result) {
  nlohmann::ordered_json json;
  json["type"] = static_cast<int>(result.type);
  json["name"] = std::string(Bootrom::typeName(result.type));
  json["submatches"] = result.submatches;
  json["succeeded"] = result.succeeded;
  json["failed"] = result.failed;
  return dump(json);
}

std::string toTextLine(const Bootrom::Result& result) {
  std::string line = std::to_string(static_cast<int>(result.type));
  if (line.size() < 2) line.insert(0, 2 - line.size(), ' ');
  line += "  " + padded(std::string(Bootrom::typeName(result.type)), 39);
  line += "  " + padded(verdictText(result), 16);
  if (!result.submatches.empty()) line += "  " + dump(result.submatches);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

int run(int argc, const char* const* argv, std::istream& in, std::ostream& out,
        std::ostream& err) {
  CLI::App app{"Classifies boot-ROM console text into message types, one record a line."};
  app.name(kProgram);
  app.set_version_flag("--version", std::string(kProgram) + " " + BOOTROM_CLASSIFY_VERSION);
  std::string format = "jsonl";
  std::vector<std::string> files;
  app.add_option("--format", format, "Output form: jsonl (the default) or text")
      ->check(CLI::IsMember({"jsonl", "text"}));
  app.add_option("files", files, "Console logs to classify (standard input when none, or -)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error, out, err);
  }

  const Writer write = format == "text" ? Writer(toTextLine) : Writer(toJsonLine);
  if (files.empty()) files.emplace_back("-");
  bool allRead = true;
  for (const std::string& path : files) {
    allRead = classifyFile(path, in, write, out, err) && allRead;
  }
  out.flush();
  if (!out) {
    err << kProgram << ": cannot write the output\n";
    return 1;
  }
  return allRead ? 0 : 1;
}

}  // namespace zelvo::lumet::pelor::classify
