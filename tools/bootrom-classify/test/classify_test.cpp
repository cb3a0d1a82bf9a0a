// SPDX-License-Identifier: Apache-2.0
#include "classify.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_support.h"

namespace zelvo::lumet::pelor::classify {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kExamples = BOOTROM_EXAMPLES_DIR;

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The expected records of the example log, as a run that names the log by
// `name` gives them (console.jsonl holds them for the name "console.log").
std::string exampleRecordsFor(const std::string& name) {
  std::string records = readFile(kExamples + "/console.jsonl");
  const std::string from = R"("file":"console.log")";
  const std::string to = "\"file\":" + nlohmann::json(name).dump();
  for (std::size_t at = records.find(from); at != std::string::npos;
       at = records.find(from, at + to.size())) {
    records.replace(at, from.size(), to);
  }
  return records;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command in-process with `args` after the program name, writing
// to `out`.
Outcome runInto(std::ostream& out, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "bootrom-classify");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::istringstream in(input);
  std::ostringstream err;
  const int status = run(static_cast<int>(argv.size()), argv.data(), in, out, err);
  return {status, "", err.str()};
}

Outcome runWith(std::vector<std::string> args, const std::string& input = "") {
  std::ostringstream out;
  Outcome outcome = runInto(out, std::move(args), input);
  outcome.out = out.str();
  return outcome;
}

// The bytes that a hex text of the jsonl form stands for.
std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The exact submatches of a jsonl record, read as an integrator would.
std::vector<std::string> exactSubmatches(const nlohmann::json& record) {
  if (!record.contains("submatches_hex")) return record["submatches"];
  std::vector<std::string> texts;
  for (const auto& hex : record["submatches_hex"]) texts.push_back(fromHex(hex));
  return texts;
}

TEST(BootromClassifyToolTest, ClassifiesExampleLogAsJsonLines) {
  const Outcome outcome = runWith({kExamples + "/console.log"});
  EXPECT_EQ(outcome.status, tools::kExitOk);
  EXPECT_EQ(outcome.out, exampleRecordsFor(kExamples + "/console.log"));
  EXPECT_THAT(outcome.err, IsEmpty());
}

TEST(BootromClassifyToolTest, ReadsStandardInputAsText) {
  const Outcome outcome =
      runWith({"--format", "text"}, "EXT,[fw] error, Upgrading complete\nDLM,+++ REBOOT +++\n");
  EXPECT_EQ(outcome.status, tools::kExitOk);
  EXPECT_EQ(outcome.out,
            "-:1:  8  MessageType_FileProgress                 failed+succeeded"
            "  [\"fw\",\"error, Upgrading complete\"]\n"
            "-:2:  9  MessageType_Rebooting                    -\n");
}

// Every record names its line, counted from 1 in each input: lines that
// match nothing and empty lines count, the records of one line share its
// number, and the last line needs no line feed.
TEST(BootromClassifyToolTest, RecordsNameTheLineTheyCameFrom) {
  const std::string text =
      "noise\n\nDLM,[BOOTROM] Writing... Don't cut power\r\nECODE,E1,2\nDLM,DEEPSLEEP IN";
  const Outcome outcome = runWith({"-", "-"}, text);
  EXPECT_EQ(outcome.status, tools::kExitOk);
  std::vector<std::pair<int, int>> seen;  // line, type
  std::istringstream lines(outcome.out);
  for (std::string line; std::getline(lines, line);) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["file"], "-");
    seen.emplace_back(record["line"], record["type"]);
  }
  // Standard input, named twice, is read once.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{3, 5}, {3, 8}, {4, 0}, {5, 12}}));
}

// A carriage return stays in its line; a text that is not valid UTF-8 has
// U+FFFD in "submatches" and its exact bytes in "submatches_hex".
TEST(BootromClassifyToolTest, WritesInvalidUtf8WithItsExactBytesBeside) {
  const Outcome outcome = runWith({"-"}, "EXT,[\xff] OK\r\nEXT,[fw] OK\r\nDLM,DEEPSLEEP IN\r\n");
  EXPECT_EQ(outcome.status, tools::kExitOk);
  EXPECT_EQ(outcome.out,
            "{\"file\":\"-\",\"line\":1,\"type\":8,\"name\":\"MessageType_FileProgress\","
            "\"submatches\":[\"\xEF\xBF\xBD\",\"OK\\r\"],\"submatches_hex\":[\"ff\",\"4f4b0d\"],"
            "\"succeeded\":true,\"failed\":false}\n"
            "{\"file\":\"-\",\"line\":2,\"type\":8,\"name\":\"MessageType_FileProgress\","
            "\"submatches\":[\"fw\",\"OK\\r\"],\"succeeded\":true,\"failed\":false}\n");
}

// Whatever bytes the submatches hold, a reader gets them back exactly: from
// "submatches_hex" when it is there, from "submatches" otherwise.
TEST(BootromClassifyToolTest, SubmatchesReadBackExactly) {
  // Pieces of valid and invalid UTF-8: overlong forms, surrogates, code
  // points above U+10FFFF, cut sequences, stray continuation bytes.
  const std::vector<std::string> pieces = {
      "a", "OK", "\r", "\t", "\"", "\\", std::string(1, '\0'), "\x7f", "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3",
      "\xe2\x82", "\x80", "\xff", "\xfe"};
  std::mt19937 random(20261223);
  int exact = 0;
  int viaHex = 0;
  for (int round = 0; round < 2000; ++round) {
    Bootrom::Result result;
    result.type = MessageType_FileProgress;
    for (int group = 0; group < 2; ++group) {
      std::string text;
      for (int n = static_cast<int>(random() % 5); n > 0; --n) text += pieces[random() % pieces.size()];
      result.submatches.push_back(text);
    }
    const auto record = nlohmann::json::parse(toJsonLine({"-", 1}, result));
    ASSERT_EQ(exactSubmatches(record), result.submatches) << toJsonLine({"-", 1}, result);
    ++(record.contains("submatches_hex") ? viaHex : exact);
  }
  // Both ways were taken.
  EXPECT_GT(exact, 100);
  EXPECT_GT(viaHex, 100);
}

// File names: one that is not valid UTF-8 comes with its exact bytes; in the
// text form it, and one with a control character, is a JSON string.
TEST(BootromClassifyToolTest, NamesEveryFileSoThatItCanBeReadBack) {
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / "bootrom-classify-names";
  std::filesystem::create_directories(folder);
  const std::string invalid = (folder / "log\xff.txt").string();
  const std::string control = (folder / "log\n1.txt").string();
  for (const std::string& name : {invalid, control}) {
    std::ofstream(name, std::ios::binary) << "noise\nDLM,DEEPSLEEP IN\n";
  }

  const Outcome jsonl = runWith({invalid, control});
  EXPECT_EQ(jsonl.status, tools::kExitOk);
  std::istringstream lines(jsonl.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  auto record = nlohmann::json::parse(line);
  EXPECT_EQ(fromHex(record["file_hex"]), invalid);
  EXPECT_EQ(record["line"], 2);
  ASSERT_TRUE(std::getline(lines, line));
  record = nlohmann::json::parse(line);
  EXPECT_EQ(record["file"], control);
  EXPECT_FALSE(record.contains("file_hex"));

  const Outcome text = runWith({"--format", "text", invalid, control});
  EXPECT_EQ(text.status, tools::kExitOk);
  const std::string shown = nlohmann::json(invalid).dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace);
  EXPECT_THAT(text.out, StartsWith(shown + ":2: 12  MessageType_DeepSleepEnter"));
  EXPECT_THAT(text.out, HasSubstr("\n" + nlohmann::json(control).dump() + ":2: 12"));
  std::filesystem::remove_all(folder);
}

TEST(BootromClassifyToolTest, UnreadableFilesAreNamedAndTheOthersStillClassified) {
  const std::string log = kExamples + "/console.log";
  const Outcome outcome = runWith({log, kExamples + "/missing.log", kExamples, log});
  EXPECT_EQ(outcome.status, tools::kExitFailure);
  const std::string expected = exampleRecordsFor(log);
  EXPECT_EQ(outcome.out, expected + expected);
  EXPECT_EQ(outcome.err, "bootrom-classify: " + kExamples +
                             "/missing.log: No such file or directory\n"
                             "bootrom-classify: " + kExamples + ": is a directory\n");
}

TEST(BootromClassifyToolTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<const char*> out;
    const char* err;
  };
  const std::string exitHelp = exitStatusHelp();
  const Case cases[] = {
      {{"--help"},
       tools::kExitOk,
       {"Usage: bootrom-classify", "submatches_hex", "file_hex", "line ", exitHelp.c_str()},
       ""},
      {{"--version"},
       tools::kExitOk,
       {"bootrom-classify 1.", "Built from commit ", "Apache License, Version 2.0", "Report bugs to <"},
       ""},
      {{"--format", "xml"}, tools::kExitUsage, {}, "bootrom-classify: --format: xml not in"},
      {{"--colour"}, tools::kExitUsage, {}, "bootrom-classify: --colour is not an option\n"},
      {{"--formt", "text"}, tools::kExitUsage, {}, "bootrom-classify: --formt is not an option; did you mean --format?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome outcome = runWith(c.args, "DLM,DEEPSLEEP IN\n");
    EXPECT_EQ(outcome.status, c.status);
    for (const char* part : c.out) EXPECT_THAT(outcome.out, HasSubstr(part));
    EXPECT_THAT(outcome.err, StartsWith(c.err));
    // Nothing is classified when the command does not run.
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("DeepSleep")));
  }
  // The exit codes listed are this command's: none of raxas-host's.
  EXPECT_THAT(exitHelp, AllOf(HasSubstr("\n  0 "), HasSubstr("\n  1 "), HasSubstr("\n  64 ")));
  EXPECT_THAT(exitHelp, AllOf(Not(HasSubstr("\n  2 ")), Not(HasSubstr("module")),
                              Not(HasSubstr("scenario"))));
}

// Output that cannot be written is a failure with a message, whatever was
// being written.
TEST(BootromClassifyToolTest, OutputThatCannotBeWrittenFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{kExamples + "/console.log"}, std::vector<std::string>{"--help"}}) {
    SCOPED_TRACE(args.front());
    std::ofstream full("/dev/full");
    ASSERT_TRUE(full.is_open());
    const Outcome outcome = runInto(full, args);
    EXPECT_EQ(outcome.status, tools::kExitFailure);
    EXPECT_EQ(outcome.err, "bootrom-classify: cannot write the output: No space left on device\n");
  }
}

}  // namespace
}  // namespace zelvo::lumet::pelor::classify
