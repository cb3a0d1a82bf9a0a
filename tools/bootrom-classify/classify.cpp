// SPDX-License-Identifier: Apache-2.0
#include "classify.h"

#include <algorithm>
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

#include "tool_support.h"

namespace zelvo::lumet::pelor::classify {
namespace {

constexpr const char* kProgram = "bootrom-classify";

using Json = nlohmann::ordered_json;

// The JSON text of `json`, with U+FFFD for every sequence that is not valid
// UTF-8.
std::string dumpReplacing(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// True when the JSON library takes `text` as valid UTF-8 (the test it makes
// when it writes a string, so that the two never disagree).
bool isUtf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// The bytes of `text` as lowercase hex, two digits a byte.
std::string hexOf(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

// The record as JSON; with `exact`, the hex fields of the texts that are not
// valid UTF-8 are added.
Json recordJson(const Location& where, const Bootrom::Result& result, bool exact) {
  Json json;
  const std::string file(where.file);
  json["file"] = file;
  if (exact && !isUtf8(file)) json["file_hex"] = hexOf(file);
  json["line"] = where.line;
  json["type"] = static_cast<int>(result.type);
  json["name"] = std::string(Bootrom::typeName(result.type));
  json["submatches"] = result.submatches;
  if (exact) {
    bool allUtf8 = true;
    for (const std::string& text : result.submatches) allUtf8 = allUtf8 && isUtf8(text);
    if (!allUtf8) {
      Json hex = Json::array();
      for (const std::string& text : result.submatches) hex.push_back(hexOf(text));
      json["submatches_hex"] = std::move(hex);
    }
  }
  json["succeeded"] = result.succeeded;
  json["failed"] = result.failed;
  return json;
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

// The file name as the text form shows it: as is when it is valid UTF-8
// without control characters, as a JSON string otherwise.
std::string shownName(std::string_view file) {
  const std::string name(file);
  const bool plain = isUtf8(name) && std::none_of(name.begin(), name.end(), [](char c) {
                       const auto byte = static_cast<unsigned char>(c);
                       return byte < 0x20 || byte == 0x7f;
                     });
  return plain ? name : dumpReplacing(Json(name));
}

using Writer = std::function<std::string(const Location&, const Bootrom::Result&)>;

// Where the records go; remembers why the first write failed.
struct Output {
  std::ostream& stream;
  int error = 0;

  bool failed() const { return !stream; }
  // Records the failure reason of a stream that just went bad.
  void check() {
    if (!stream && error == 0) error = errno != 0 ? errno : EIO;
  }
};

// Classifies `input` line by line. A carriage return stays in its line, as
// it does when the classifier splits a whole text. Stops when the output can
// no longer be written.
void classifyStream(std::istream& input, std::string_view file, const Writer& write,
                    Output& out) {
  std::string line;
  Location where{file, 0};
  while (!out.failed() && std::getline(input, line)) {
    ++where.line;
    for (const Bootrom::Result& result : Bootrom::parse(std::move(line))) {
      errno = 0;
      out.stream << write(where, result) << '\n';
      out.check();
    }
    line.clear();
  }
}

// Classifies one named input; returns false after reporting why it could not
// be read.
bool classifyFile(const std::string& path, std::istream& in, const Writer& write, Output& out,
                  std::ostream& err) {
  auto fail = [&](const std::string& reason) {
    err << kProgram << ": " << path << ": " << reason << '\n';
    return false;
  };
  if (path == "-") {
    classifyStream(in, path, write, out);
    return !in.bad() || fail("read error");
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail("is a directory");
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(errno != 0 ? std::strerror(errno) : "cannot open");
  classifyStream(file, path, write, out);
  return !file.bad() || fail("read error");
}

// Flushes the output; false, after saying so on `err`, when any of it could
// not be written.
bool outputWritten(Output& out, std::ostream& err) {
  // A stream that went bad already (while the help was written, say) keeps
  // the reason of that moment.
  out.check();
  errno = 0;
  out.stream.flush();
  out.check();
  if (!out.failed()) return true;
  err << kProgram << ": cannot write the output: " << std::strerror(out.error) << '\n';
  return false;
}

}  // namespace

const char* const kOutputHelp =
    "Output, one record for every pattern that a line matches, in the order of\n"
    "the lines:\n"
    "  jsonl (the default): one JSON object a line, with the fields\n"
    "    file            the input as named on the command line, \"-\" for\n"
    "                    standard input\n"
    "    file_hex        only when the name is not valid UTF-8: its exact bytes\n"
    "                    in hex\n"
    "    line            the number of the record's line in that input, from 1\n"
    "    type            the message type's number (0-13)\n"
    "    name            the message type's name, e.g. \"MessageType_FileProgress\"\n"
    "    submatches      the texts of the pattern's capture groups 1, 2, ... (a\n"
    "                    carriage return stays in the text); U+FFFD replaces bytes\n"
    "                    that are not valid UTF-8\n"
    "    submatches_hex  only when some submatch is not valid UTF-8: the exact\n"
    "                    bytes of every submatch, in order, as lowercase hex, two\n"
    "                    digits a byte\n"
    "    succeeded       verdict on the second of exactly two submatches\n"
    "    failed          verdict on the second of exactly two submatches\n"
    "  text: FILE:LINE: then type, name, verdict (-, succeeded, failed or\n"
    "    failed+succeeded) and the submatches as a JSON array, in aligned\n"
    "    columns; a file name with control characters or bytes that are not\n"
    "    valid UTF-8 is written as a JSON string. For the exact bytes, use jsonl.";

std::string toJsonLine(const Location& where, const Bootrom::Result& result) {
  // Nearly every record is valid UTF-8 throughout: one strict dump tells.
  try {
    return recordJson(where, result, false).dump();
  } catch (const Json::type_error&) {
    return dumpReplacing(recordJson(where, result, true));
  }
}

std::string toTextLine(const Location& where, const Bootrom::Result& result) {
  std::string type = std::to_string(static_cast<int>(result.type));
  if (type.size() < 2) type.insert(0, 2 - type.size(), ' ');
  std::string line = shownName(where.file) + ":" + std::to_string(where.line) + ": " + type;
  line += "  " + padded(std::string(Bootrom::typeName(result.type)), 39);
  line += "  " + padded(verdictText(result), 16);
  if (!result.submatches.empty()) line += "  " + dumpReplacing(Json(result.submatches));
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string exitStatusHelp() {
  return tools::ExitStatusHelp({
      {tools::kExitOk, "every input was classified and written"},
      {tools::kExitFailure, "an input could not be opened or read (the others are classified), "
                            "or the records could not be written"},
      {tools::kExitUsage, "the command line is wrong"},
  });
}

int run(int argc, const char* const* argv, std::istream& in, std::ostream& out,
        std::ostream& err) {
  CLI::App app{"Classifies boot-ROM console text into message types, one record a line.",
               kProgram};
  app.set_version_flag("--version", tools::VersionText(kProgram, BOOTROM_CLASSIFY_VERSION));
  app.footer(std::string(kOutputHelp) + "\n\n" + exitStatusHelp());
  std::string format = "jsonl";
  std::vector<std::string> files;
  app.add_option("--format", format, "Output form: jsonl (the default) or text")
      ->check(CLI::IsMember({"jsonl", "text"}));
  app.add_option("files", files, "Console logs to classify (standard input when none, or -)");
  Output output{out};
  if (const auto done = tools::ParseCommandLine(app, argc, argv, out, err)) {
    return outputWritten(output, err) ? *done : tools::kExitFailure;
  }

  const Writer write = format == "text" ? Writer(toTextLine) : Writer(toJsonLine);
  if (files.empty()) files.emplace_back("-");
  bool allRead = true;
  for (const std::string& path : files) {
    if (output.failed()) break;
    allRead = classifyFile(path, in, write, output, err) && allRead;
  }
  if (!outputWritten(output, err)) return tools::kExitFailure;
  return allRead ? tools::kExitOk : tools::kExitFailure;
}

}  // namespace zelvo::lumet::pelor::classify
