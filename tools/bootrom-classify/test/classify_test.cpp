#include "classify.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo::lumet::pelor::classify {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kExamples = BOOTROM_EXAMPLES_DIR;

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command in-process with `args` after the program name.
Outcome runWith(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "bootrom-classify");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = run(static_cast<int>(argv.size()), argv.data(), in, out, err);
  return {status, out.str(), err.str()};
}

TEST(BootromClassifyToolTest, ClassifiesExampleLogAsJsonLines) {
  const Outcome outcome = runWith({kExamples + "/console.log"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, readFile(kExamples + "/console.jsonl"));
  EXPECT_THAT(outcome.err, IsEmpty());
}

TEST(BootromClassifyToolTest, ReadsStandardInputAsText) {
  const Outcome outcome =
      runWith({"--format", "text"}, "EXT,[fw] error, Upgrading complete\nDLM,+++ REBOOT +++\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            " 8  MessageType_FileProgress                 failed+succeeded"
            "  [\"fw\",\"error, Upgrading complete\"]\n"
            " 9  MessageType_Rebooting                    -\n");
}

// A carriage return stays in its line; invalid UTF-8 becomes U+FFFD.
TEST(BootromClassifyToolTest, WritesCarriageReturnAndInvalidUtf8AsValidJson) {
  const Outcome outcome = runWith({"-"}, "EXT,[\xff] OK\r\nDLM,DEEPSLEEP IN\r\n");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "{\"type\":8,\"name\":\"MessageType_FileProgress\",\"submatches\":"
            "[\"\xEF\xBF\xBD\",\"OK\\r\"],\"succeeded\":true,\"failed\":false}\n");
}

TEST(BootromClassifyToolTest, UnreadableFilesAreNamedAndTheOthersStillClassified) {
  const std::string log = kExamples + "/console.log";
  const Outcome outcome = runWith({log, kExamples + "/missing.log", kExamples, log});
  EXPECT_EQ(outcome.status, 1);
  const std::string expected = readFile(kExamples + "/console.jsonl");
  EXPECT_EQ(outcome.out, expected + expected);
  EXPECT_THAT(outcome.err, HasSubstr(kExamples + "/missing.log: No such file or directory"));
  EXPECT_THAT(outcome.err, HasSubstr(kExamples + ": is a directory"));
}

TEST(BootromClassifyToolTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool succeeds;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {{"--help"}, true, "Usage: bootrom-classify", ""},
      {{"--version"}, true, "bootrom-classify 1.", ""},
      {{"--format", "xml"}, false, "", "--format"},
      {{"--colour"}, false, "", "--colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome outcome = runWith(c.args, "DLM,DEEPSLEEP IN\n");
    EXPECT_EQ(outcome.status == 0, c.succeeds);
    EXPECT_THAT(outcome.out, HasSubstr(c.out));
    EXPECT_THAT(outcome.err, HasSubstr(c.err));
    // Nothing is classified when the command does not run.
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("DeepSleep")));
  }
}

}  // namespace
}  // namespace zelvo::lumet::pelor::classify
