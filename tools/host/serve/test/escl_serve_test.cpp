// SPDX-License-Identifier: Apache-2.0
// raxas-host serve as an eSCL scanner, met by the real clients: scanimage
// (Debian's sane-airscan) from the feeder and the platen at every
// resolution, in batches, with an empty feeder; curl for the settings'
// namespaces, one job at a time, HEAD, ScanImageInfo, the icon, every
// format's exact pixel size (a PDF read by poppler's pdfinfo and
// pdftoppm), the identity across restarts; and port 80 in a network
// namespace of the test's own.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback.h"
#include "process.h"

namespace fs = std::filesystem;
using serve_test::Process;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Json = nlohmann::json;

namespace {

// The namespace test edits the declarations inside this text and also removes it whole, so its
// exact spelling matters there.
constexpr const char* kNs =
    "xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
    "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";

using serve_test::Reply;
std::string slurp(const fs::path& path) { return serve_test::Slurp(path); }

using serve_test::Pnm;
Pnm pnmOf(const std::string& data) { return serve_test::ReadPnm(data); }

// Width and height from a PNG's IHDR or a JPEG's first frame header.
std::pair<int, int> imageSize(const std::string& data) {
  // char may be signed; without the cast a byte of 0x80 or more would turn negative and spoil the
  // shifts below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // A PNG starts with 8 signature bytes, then the IHDR chunk's length and type at 4 bytes each, so
  // the width lies at 16 and the height at 20. The size check covers the last byte read, 23.
  if (data.size() > 24 && data.compare(1, 3, "PNG") == 0) {
    const auto be32 = [&](std::size_t i) {
      return static_cast<int>((byte(i) << 24) | (byte(i + 1) << 16) | (byte(i + 2) << 8) | byte(i + 3));
    };
    return {be32(16), be32(20)};
  }
  // Walks the JPEG's segments from the first one after the two-byte start marker. The bound i + 9
  // keeps each read of a round, up to i + 8, inside the data.
  for (std::size_t i = 2; i + 9 < data.size() && byte(0) == 0xFF && byte(1) == 0xD8;) {
    if (byte(i) != 0xFF) break;
    const int marker = byte(i + 1);
    // 0xC0 opens a baseline frame and 0xC2 a progressive one. After the marker come two bytes of
    // length and one of precision, then the height, then the width; the pair is returned width
    // first.
    if (marker == 0xC0 || marker == 0xC2) {
      return {(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6)};
    }
    // A segment's length counts its own two bytes but not the marker's two: a length of 16 moves
    // on by 18.
    i += 2 + ((byte(i + 2) << 8) | byte(i + 3));
  }
  // Data of neither kind, or cut short before its frame header, gives a size that no expected one
  // equals.
  return {0, 0};
}

// Width and height are in three-hundredths of an inch whatever the resolution: 2480 is the width
// of A4 at 75 dpi as well as at 600. The strings are put in unescaped, and both axes get the same
// resolution.
std::string scanSettings(const std::string& source, const std::string& format,
                         const std::string& mode, int resolution, int width, int height) {
  const std::string dpi = std::to_string(resolution);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scan:ScanSettings " + std::string(kNs) +
         "><pwg:Version>2.63</pwg:Version><pwg:ScanRegions><pwg:ScanRegion>"
         "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
         "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>" +
         std::to_string(width) + "</pwg:Width><pwg:Height>" + std::to_string(height) +
         "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>" + source +
         "</pwg:InputSource><scan:ColorMode>" + mode + "</scan:ColorMode><pwg:DocumentFormat>" +
         format + "</pwg:DocumentFormat><scan:XResolution>" + dpi + "</scan:XResolution>"
         "<scan:YResolution>" + dpi + "</scan:YResolution></scan:ScanSettings>";
}
std::string feederA4(const std::string& format = "image/jpeg") {
  return scanSettings("Feeder", format, "RGB24", 300, 2480, 3508);
}

// Each test has a directory of its own and at most one server at a time. start() must come before
// any request, since it sets the address the requests are built on; a test may stop the server and
// start another with other options.
class Escl : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it needs a buffer it may change.
    std::string pattern = (fs::temp_directory_path() / "raxas-escl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    stop();
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void stop() {
    // Some tests stop the server themselves, and TearDown calls this again; without a running
    // server there is nothing to do.
    if (!serve_) return;
    // Ending is part of each test: SIGTERM must lead to exit status 0, and a sanitizer's report on
    // the error output fails the test even when the status is 0.
    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->wait(), 0) << serve_->errors();
    EXPECT_THAT(serve_->errors(), Not(HasSubstr("Sanitizer")));
    serve_.reset();
  }

  void start(std::vector<std::string> options = {}) {
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // port chosen is learnt from the server's first line.
    std::vector<std::string> argv = {RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    // A server still running must go through stop() first, since replacing it here would skip the
    // checks of its exit.
    serve_ = std::make_unique<Process>(argv);
    const Json listening = Json::parse(serve_->waitForLine([](const std::string&) { return true; }).second);
    ASSERT_EQ(listening["event"], "listening");
    const std::string url = listening["url"];
    // The URL ends in a slash, which is dropped because each path added to base_ begins with one.
    base_ = url.substr(0, url.size() - 1);
    // Once an empty batch is answered, the module is started.
    ASSERT_EQ(commands("").status, 200);
  }

  Reply curl(std::vector<std::string> options, const std::string& path) {
    // The counter gives each call a name of its own within the test's directory.
    return serve_test::Curl(dir_, std::to_string(++calls_), options, base_ + path);
  }
  Reply get(const std::string& path) { return curl({}, path); }
  Reply post(const std::string& path, const std::string& body, const std::string& type) {
    const fs::path file = dir_ / ("post-" + std::to_string(++calls_));
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before curl opens it. --data-binary then sends the bytes unchanged, line ends included.
    std::ofstream(file, std::ios::binary) << body;
    Reply reply = curl({"-X", "POST", "-H", "Content-Type: " + type, "--data-binary", "@" + file.string()}, path);
    fs::remove(file);
    return reply;
  }
  Reply commands(const std::string& lines) { return post("/api/commands", lines, "text/x-raxas-scenario"); }
  Reply postJob(const std::string& settings) { return post("/eSCL/ScanJobs", settings, "text/xml"); }
  // Cuts the path out of the full URL in the Location header. Without "/eSCL/" in it substr
  // throws, so callers check for 201 first.
  static std::string jobPath(const Reply& created) {
    const std::string location = created.header("location");
    return location.substr(location.find("/eSCL/"));
  }
  std::string status() { return get("/eSCL/ScannerStatus").body; }

  // scanimage with a SANE configuration that knows only this server, and
  // the client's protocol trace, whose end a failure's message shows.
  //
  // On a loaded machine sane-airscan now and then finishes the whole job
  // (the pages read, the job deleted, the file written) and then waits for
  // ever for its own end. When the time limit ends a run whose trace shows
  // the protocol finished, the server did its part: the scan runs again.
  serve_test::Ran scanimage(std::vector<std::string> options) {
    const fs::path sane = dir_ / "sane";
    const fs::path trace = dir_ / "trace";
    serve_test::WriteSaneConfig(sane, base_, trace);
    // timeout sends SIGTERM after 30 seconds and SIGKILL 5 seconds later. The first shows as
    // status 124, the second as 137, and only these two lead to another attempt.
    std::vector<std::string> argv = {"timeout", "-k", "5", "30", "scanimage", "-d",
                                     "airscan:e0:raxas", "--format=pnm"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (int attempt = 1;; ++attempt) {
      // The trace is emptied before each attempt, so the verdict below rests on this run alone.
      fs::remove_all(trace);
      fs::create_directories(trace);
      serve_test::Ran ran = serve_test::Run(argv, {"SANE_CONFIG_DIR=" + sane.string()});
      if (ran.status != 124 && ran.status != 137) return ran;
      const std::string log = slurp(trace / "scanimage-raxas.log");
      const auto last = log.rfind("PROTO_OP_");
      // Takes the last operation the trace names and looks for the step to FINISH from 200 bytes
      // before it. "next=" stands ahead of the name, so a search from `last` itself would miss it.
      // The min keeps the start at 0 when the name lies within the first 200 bytes, where the
      // subtraction would wrap around.
      const bool finished = last != std::string::npos &&
                            log.find("next=PROTO_OP_FINISH", last - std::min<std::size_t>(last, 200)) != std::string::npos;
      // An unfinished protocol is reported at once, and a finished one after the third attempt;
      // the caller then sees the time limit's status and the last 6,000 bytes of the trace.
      if (!finished || attempt == 3) {
        ran.err += "\n[scanimage ran out of time; the end of its trace:]\n" +
                   log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        return ran;
      }
      std::cerr << "scanimage finished its job and then hung (the client's own race); "
                   "scanning again\n";
    }
  }

  fs::path dir_;
  int calls_ = 0;
  // Null while no server runs.
  std::unique_ptr<Process> serve_;
  std::string base_;
};

TEST_F(Escl, ScanimageScansFromFeederAndPlatenAtEveryResolution) {
  start();
  // The client's whole area of each source: the feeder 8.5 x 14 in, the
  // platen 8.5 x 11.69 in; the client cuts 637.5 pixels to 637.
  struct Case {
    int resolution;
    Pnm feeder, platen;
  };
  // At 150 dpi the width is 8.5 x 150 = 1275, the feeder's length 14 x 150 = 2100 and the platen's
  // 3508 x 150 / 300 = 1754. P5 is the grey PNM format, P6 the colour one.
  for (const Case& c : {Case{75, {"P5", 637, 1050}, {"P5", 637, 877}},
                        Case{150, {"P5", 1275, 2100}, {"P5", 1275, 1754}},
                        Case{200, {"P5", 1700, 2800}, {"P5", 1700, 2339}},
                        Case{300, {"P5", 2550, 4200}, {"P5", 2550, 3508}},
                        Case{600, {"P5", 5100, 8400}, {"P5", 5100, 7016}}}) {
    SCOPED_TRACE(c.resolution);
    for (const auto& [source, expected] : {std::pair{"ADF", c.feeder}, std::pair{"Flatbed", c.platen}}) {
      SCOPED_TRACE(source);
      // The runs share one file, but their ten expected sizes all differ, so a page left by an
      // earlier run cannot pass for the present one.
      const fs::path page = dir_ / "page.pnm";
      const auto ran = scanimage({"--source", source, "--mode", "Gray", "--resolution",
                                  std::to_string(c.resolution), "-o", page.string()});
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(pnmOf(slurp(page)), expected);
    }
  }
  // In colour, the client's defaults.
  const auto ran = scanimage({"--source", "Flatbed", "-o", (dir_ / "colour.pnm").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(pnmOf(slurp(dir_ / "colour.pnm")), (Pnm{"P6", 2550, 3508}));
}

TEST_F(Escl, BatchEndsWithTheFeederAndAnEmptyFeederSaysSo) {
  start({"--pages", "4"});
  // scanimage puts the page number in place of %d, counting from 1.
  auto ran = scanimage({"--source", "ADF", "--resolution", "75", "--batch=" + (dir_ / "p%d.pnm").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(pnmOf(slurp(dir_ / ("p" + std::to_string(i) + ".pnm"))).width, 637) << i;
  EXPECT_FALSE(fs::exists(dir_ / "p5.pnm"));
  EXPECT_THAT(status(), HasSubstr("<pwg:JobState>Completed</pwg:JobState>"));

  // Out of paper: the status says so at once, the feeder gives nothing, the
  // platen scans on.
  ASSERT_EQ(commands("feeder empty").status, 200);
  EXPECT_THAT(status(), HasSubstr("<scan:AdfState>ScannerAdfEmpty</scan:AdfState>"));
  ran = scanimage({"--source", "ADF", "--resolution", "75", "-o", (dir_ / "none.pnm").string()});
  // scanimage exits with the SANE status: 7 is "no documents", 6 "jammed" and 9 "I/O error", which
  // the next test meets too.
  EXPECT_EQ(ran.status, 7) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("Document feeder out of documents"));
  ran = scanimage({"--source", "Flatbed", "--resolution", "75", "-o", (dir_ / "flat.pnm").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;

  // Emptied while a job runs: its next page is 404 at once.
  ASSERT_EQ(commands("feeder loaded").status, 200);
  // This job is driven by plain requests, so that the feeder can be emptied between two of its
  // pages. Four pages were loaded, so the 404 comes from the emptying and not from the batch's
  // end.
  const Reply created = postJob(feederA4());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(get(jobPath(created) + "/NextDocument").status, 200);
  ASSERT_EQ(commands("feeder empty").status, 200);
  EXPECT_EQ(get(jobPath(created) + "/NextDocument").status, 404);
  EXPECT_EQ(commands("feeder sideways").status, 400);
}

// A job in progress is a condition of the one served state: eSCL says
// Processing and the API lists the job, until its last page ends it.
TEST_F(Escl, AScanJobInProgressIsInEveryFaceUntilItEnds) {
  start({"--pages", "2"});
  const Reply created = postJob(feederA4());
  ASSERT_EQ(created.status, 201) << created.body;
  const auto conditions = [this] {
    std::vector<std::string> names;
    const Json state = Json::parse(get("/api/state").body);
    for (const Json& held : state["conditions"]) names.push_back(held["condition"]);
    return names;
  };
  EXPECT_THAT(status(), HasSubstr("<pwg:State>Processing</pwg:State>"));
  EXPECT_THAT(conditions(), ElementsAre("scan-job"));
  EXPECT_EQ(Json::parse(get("/api/state").body)["scanJobs"], 1);
  EXPECT_EQ(get(jobPath(created) + "/NextDocument").status, 200);
  EXPECT_THAT(conditions(), ElementsAre("scan-job"));
  EXPECT_EQ(get(jobPath(created) + "/NextDocument").status, 200);
  EXPECT_THAT(conditions(), ElementsAre("ready"));
  EXPECT_THAT(status(), HasSubstr("<pwg:State>Idle</pwg:State>"));
}

TEST_F(Escl, ThePlatenScansWhileTheFeederIsJammedAndAScannerErrorStopsBoth) {
  start();
  ASSERT_EQ(commands("jam 0x0004").status, 200);
  auto ran = scanimage({"--source", "ADF", "--resolution", "75", "-o", (dir_ / "a.pnm").string()});
  EXPECT_EQ(ran.status, 6) << ran.err;
  ran = scanimage({"--source", "Flatbed", "--resolution", "75", "-o", (dir_ / "f.pnm").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(pnmOf(slurp(dir_ / "f.pnm")).height, 877);

  // No feeder fitted (the module reads its configuration when it connects):
  // the scanner is idle for its platen.
  ASSERT_EQ(commands("jam 0\nconfig adf=no\nshutdown\nstart").status, 200);
  EXPECT_THAT(status(), HasSubstr("<pwg:State>Idle</pwg:State>"));
  ran = scanimage({"--source", "ADF", "--resolution", "75", "-o", (dir_ / "a.pnm").string()});
  EXPECT_EQ(ran.status, 9) << ran.err;
  ran = scanimage({"--source", "Flatbed", "--resolution", "75", "-o", (dir_ / "f.pnm").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;

  ASSERT_EQ(commands("config adf=yes\nshutdown\nstart\nengine-error 0 \"lamp failure\"").status, 200);
  const std::string stopped = status();
  EXPECT_THAT(stopped, HasSubstr("<pwg:State>Stopped</pwg:State>"));
  EXPECT_THAT(stopped, Not(HasSubstr("AdfState")));
  for (const char* source : {"ADF", "Flatbed"}) {
    ran = scanimage({"--source", source, "--resolution", "75", "-o", (dir_ / "e.pnm").string()});
    EXPECT_EQ(ran.status, 9) << source << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("Error during device I/O")) << source;
  }
}

TEST_F(Escl, ScanSettingsAreReadByNamespace) {
  start();
  // Applies the changes in order, each to every place it matches. The search goes on behind the
  // inserted text, so a replacement that contains its own pattern cannot loop for ever.
  const auto replaced = [](std::vector<std::pair<std::string, std::string>> changes) {
    std::string xml = feederA4();
    for (const auto& [from, to] : changes) {
      for (std::size_t at = 0; (at = xml.find(from, at)) != std::string::npos; at += to.size()) {
        xml.replace(at, from.size(), to);
      }
    }
    return xml;
  };
  // The document is well formed and its root has the right namespace; it is there for its depth.
  std::string deep = "<scan:ScanSettings " + std::string(kNs) + ">";
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  deep += "</scan:ScanSettings>";
  // Renaming a prefix takes two changes, because "scan:" does not match the declaration
  // "xmlns:scan=". With the first alone the new prefix would be undeclared, which is a 400 case of
  // its own.
  const std::vector<std::tuple<const char*, std::string, int>> cases = {
      {"the usual prefixes", feederA4(), 201},
      {"other prefixes", replaced({{"scan:", "s:"}, {"xmlns:scan=", "xmlns:s="}}), 201},
      {"the default namespace", replaced({{"scan:", ""}, {"xmlns:scan=", "xmlns="}}), 201},
      {"the prefixes bound to other namespaces",
       replaced({{"http://schemas.hp.com/imaging/escl/2011/05/03", "urn:other"}}), 400},
      {"prefixes never declared", replaced({{std::string(kNs), ""}}), 400},
      {"nested 5,000 deep", deep, 400},
      {"an entity of the DTD",
       "<!DOCTYPE x [<!ENTITY e \"RGB24\">]><scan:ScanSettings " + std::string(kNs) +
           "><scan:ColorMode>&e;</scan:ColorMode></scan:ScanSettings>",
       400},
  };
  for (const auto& [name, xml, status] : cases) {
    SCOPED_TRACE(name);
    const Reply reply = postJob(xml);
    EXPECT_EQ(reply.status, status) << reply.body;
    if (reply.status == 201) {
      // The scanner takes one job at a time, so an accepted job left in place would turn the next
      // case's answer into 503.
      EXPECT_EQ(curl({"-X", "DELETE"}, jobPath(reply)).status, 200);
    }
  }
  EXPECT_EQ(get("/eSCL/ScannerStatus").status, 200) << "the server lives on";
}

TEST_F(Escl, OneJobAtATimeWithUnguessableIdsAndABoundedStatus) {
  start({"--pages", "2"});
  const Reply first = postJob(feederA4());
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string job = jobPath(first);
  EXPECT_THAT(job, MatchesRegex("/eSCL/ScanJobs/[0-9a-f]{32}"));
  EXPECT_THAT(first.header("location"), HasSubstr(base_.substr(7) + job));

  // 300 more POSTs, in one curl: each 503 with Retry-After while the job runs.
  const fs::path file = dir_ / "settings.xml";
  std::ofstream(file) << feederA4();
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "120", "-o", "/dev/null", "-w", "%{http_code} %header{retry-after}\\n",
                                   "-X", "POST", "-H", "Content-Type: text/xml", "--data-binary", "@" + file.string()};
  // One curl process sends the same POST to each of the 300 URLs and writes the status and
  // Retry-After after each.
  for (int i = 0; i < 300; ++i) argv.push_back(base_ + "/eSCL/ScanJobs");
  const auto ran = serve_test::Run(argv);
  std::istringstream answers(ran.out);
  int busy = 0;
  // Only a line that is exactly "503 2" counts, so a missing or different Retry-After lowers the
  // sum as much as another status does.
  for (std::string line; std::getline(answers, line);) busy += line == "503 2" ? 1 : 0;
  EXPECT_EQ(busy, 300) << ran.out.substr(0, 200);
  const std::string running = status();
  const auto jobsListed = [](const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find("<scan:JobInfo>", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  // The 300 refused requests must leave no entry behind, or the status would grow with each of
  // them.
  EXPECT_EQ(jobsListed(running), 1u) << running;
  EXPECT_THAT(running, HasSubstr("<pwg:JobState>Processing</pwg:JobState>"));
  EXPECT_THAT(running, HasSubstr("<pwg:JobStateReason>JobScanning</pwg:JobStateReason>"));

  // ScanImageInfo: the pixels of its pages.
  const Reply info = get(job + "/ScanImageInfo");
  EXPECT_EQ(info.status, 200);
  EXPECT_THAT(info.body, HasSubstr("<scan:ActualWidth>2480</scan:ActualWidth>"));
  EXPECT_THAT(info.body, HasSubstr("<scan:ActualHeight>3508</scan:ActualHeight>"));
  // RGB24 takes three bytes a pixel: 2480 x 3 = 7440.
  EXPECT_THAT(info.body, HasSubstr("<scan:ActualBytesPerLine>7440</scan:ActualBytesPerLine>"));
  EXPECT_THAT(info.body, HasSubstr("<pwg:JobUri>" + job + "</pwg:JobUri>"));

  // Completed with its last page; the next job is taken; a job cancelled
  // mid-batch frees the scanner at once.
  EXPECT_EQ(get(job + "/NextDocument").status, 200);
  EXPECT_EQ(get(job + "/NextDocument").status, 200);
  const std::string done = status();
  // The two elements are matched as neighbours, which ties the count of 0 and the Completed state
  // to the same job.
  EXPECT_THAT(done, HasSubstr("<pwg:ImagesToTransfer>0</pwg:ImagesToTransfer>\n<pwg:JobState>Completed</pwg:JobState>"));
  EXPECT_THAT(done, HasSubstr("<pwg:JobStateReason>JobCompletedSuccessfully</pwg:JobStateReason>"));
  EXPECT_EQ(get(job + "/NextDocument").status, 404);
  const Reply second = postJob(feederA4());
  ASSERT_EQ(second.status, 201);
  EXPECT_NE(jobPath(second), job);
  // The second job hands out one of its two pages and is then deleted, so it ends while a page is
  // still due.
  EXPECT_EQ(get(jobPath(second) + "/NextDocument").status, 200);
  EXPECT_EQ(curl({"-X", "DELETE"}, jobPath(second)).status, 200);
  const std::string canceled = status();
  EXPECT_THAT(canceled, HasSubstr("<pwg:JobStateReason>JobCanceledByUser</pwg:JobStateReason>"));
  // Newest first.
  EXPECT_LT(canceled.find(jobPath(second)), canceled.find(job));
  // This third job shows that the cancelled one no longer holds the scanner, and it supplies the
  // third UUID counted below.
  EXPECT_EQ(postJob(feederA4()).status, 201);
  // The UUIDs are random, one for each job.
  std::set<std::string> uuids;
  const std::regex uuid("<pwg:JobUuid>([0-9a-f-]{36})</pwg:JobUuid>");
  const std::string all = status();
  for (auto it = std::sregex_iterator(all.begin(), all.end(), uuid); it != std::sregex_iterator(); ++it) {
    uuids.insert((*it)[1]);
  }
  // The set drops repeats, so three entries mean three different UUIDs.
  EXPECT_EQ(uuids.size(), 3u);
}

TEST_F(Escl, EveryFormatHasItsExactPixelSize) {
  start();
  // A4 (2480 x 3508 three-hundredths of an inch) at every resolution.
  for (const int resolution : {75, 150, 200, 300, 600}) {
    // Adding 150 before dividing by 300 rounds to the nearest pixel. At 200 dpi the width is
    // 496,150 / 300 = 1653 and the height 701,750 / 300 = 2339; plain division would give 2338.
    const int width = (2480 * resolution + 150) / 300;
    const int height = (3508 * resolution + 150) / 300;
    for (const std::string format : {"image/jpeg", "image/png"}) {
      SCOPED_TRACE(format + " at " + std::to_string(resolution));
      const Reply created = postJob(scanSettings("Platen", format, "Grayscale8", resolution, 2480, 3508));
      ASSERT_EQ(created.status, 201) << created.body;
      const Reply page = get(jobPath(created) + "/NextDocument");
      ASSERT_EQ(page.status, 200);
      EXPECT_EQ(page.header("content-type"), format);
      EXPECT_EQ(imageSize(page.body), std::pair(width, height));
    }
  }
  // A PDF as a PDF reader sees it: the page's size in points, and its
  // image rendered at the scan's resolution, the mark at the top left.
  for (const auto& [mode, resolution] : {std::pair{"RGB24", 150}, std::pair{"Grayscale8", 75},
                                         std::pair{"BlackAndWhite1", 200}}) {
    SCOPED_TRACE(std::string(mode) + " PDF at " + std::to_string(resolution));
    const Reply created = postJob(scanSettings("Feeder", "application/pdf", mode, resolution, 2480, 3508));
    ASSERT_EQ(created.status, 201) << created.body;
    const Reply page = get(jobPath(created) + "/NextDocument");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "application/pdf");
    const fs::path pdf = dir_ / "page.pdf";
    std::ofstream(pdf, std::ios::binary) << page.body;
    const auto info = serve_test::Run({"timeout", "60", "pdfinfo", pdf.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    // MatchesRegex must match the whole output, hence the filler on both sides.
    EXPECT_THAT(info.out, MatchesRegex("(.|\n)*Pages: +1\n(.|\n)*"));
    // 2480 / 300 inches are 595.2 points and 3508 / 300 are 841.92. The pattern leaves room for
    // sizes worked out from rounded pixels, such as 842.04 for 2339 pixels at 200 dpi.
    EXPECT_THAT(info.out, MatchesRegex("(.|\n)*Page size: +59[45]\\.[0-9]+ x 84[12]\\.[0-9]+ pts \\(A4\\)(.|\n)*"));
    EXPECT_EQ(info.err, "") << "no complaint about the file's structure";
    // The image inside: exactly the pixels of the region.
    const auto images = serve_test::Run({"timeout", "60", "pdfimages", "-list", pdf.string()});
    ASSERT_EQ(images.status, 0) << images.err;
    const int width = (2480 * resolution + 150) / 300;
    const int height = (3508 * resolution + 150) / 300;
    // The columns after the size are colour, components, bits and encoding. Black and white is
    // expected as a grey JPEG of 8 bits too.
    EXPECT_THAT(images.out, MatchesRegex("(.|\n)*\n +1 +0 image +" + std::to_string(width) + " +" +
                                         std::to_string(height) + " +" +
                                         (std::string(mode) == "RGB24" ? "rgb +3" : "gray +1") +
                                         " +8 +jpeg(.|\n)*"));
    // The scan's own resolution maps image pixels to rendered ones about one to one, and -gray
    // gives one byte a pixel, which the reading below depends on.
    const auto render = serve_test::Run({"timeout", "60", "pdftoppm", "-r", std::to_string(resolution), "-gray",
                                         pdf.string(), (dir_ / "render").string()});
    ASSERT_EQ(render.status, 0) << render.err;
    fs::path rendered;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      // pdftoppm adds a page number and an extension to the given name, so the file is found by
      // its beginning.
      if (entry.path().filename().string().starts_with("render")) rendered = entry.path();
    }
    const std::string pgm = slurp(rendered);
    // Removed at once, so that the next round cannot pick up this one's picture.
    fs::remove(rendered);
    // Rendered at the scan's resolution: the same size, to the pixel the
    // renderer rounds up.
    const Pnm size = pnmOf(pgm);
    EXPECT_NEAR(size.width, width, 1);
    EXPECT_NEAR(size.height, height, 1);
    // The first mark of the page number: dark at the top left, light where
    // a mirrored or upturned page would have it.
    const std::size_t pixels = pgm.size() - static_cast<std::size_t>(size.width) * size.height;
    const auto at = [&](int x, int y) {
      return static_cast<unsigned char>(pgm[pixels + static_cast<std::size_t>(y) * size.width + x]);
    };
    const int frame = std::max(1, width / 100), mark = std::max(2, width / 40);
    // For a width of 1240 the frame is 12 and the mark 31, so the centre lies at 24 + 31 + 15 = 70
    // from the left and from the top.
    const int centre = 2 * frame + mark + mark / 2;
    EXPECT_LT(at(centre, centre), 64);
    // The same distance from the right edge must be light, which rules out a mirrored page; the
    // next check, from the bottom edge, rules out an upturned one.
    EXPECT_GT(at(size.width - 1 - centre, centre), 192);
    EXPECT_GT(at(centre, size.height - 1 - centre), 192);
  }
}

TEST_F(Escl, HeadTheIconAndTheIdentity) {
  start({"--device-name", "Office MFP 3", "--serial", "SN-0042"});
  for (const char* path : {"/", "/api/state", "/eSCL/ScannerCapabilities", "/eSCL/ScannerStatus",
                           "/eSCL/icon.png"}) {
    SCOPED_TRACE(path);
    const Reply got = get(path);
    // Twice on one connection: a body after the first answer would be
    // read as the second.
    const Reply head = curl({"-I", base_ + path}, path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), got.header("content-type"));
    if (std::string(path) != "/eSCL/ScannerStatus" && std::string(path) != "/api/state") {
      // A HEAD answer carries no body but must still announce the length that GET delivers.
      EXPECT_EQ(head.header("content-length"), std::to_string(got.body.size()));
    }
  }
  const Reply icon = get("/eSCL/icon.png");
  EXPECT_EQ(icon.header("content-type"), "image/png");
  EXPECT_EQ(imageSize(icon.body), std::pair(64, 64));

  const std::string caps = get("/eSCL/ScannerCapabilities").body;
  EXPECT_THAT(caps, HasSubstr("<pwg:MakeAndModel>Office MFP 3</pwg:MakeAndModel>"));
  EXPECT_THAT(caps, HasSubstr("<pwg:SerialNumber>SN-0042</pwg:SerialNumber>"));
  EXPECT_THAT(caps, HasSubstr("<scan:IconURI>" + base_ + "/eSCL/icon.png</scan:IconURI>"));
  EXPECT_THAT(caps, HasSubstr("<scan:AdminURI>" + base_ + "/</scan:AdminURI>"));
  std::smatch found;
  ASSERT_TRUE(std::regex_search(caps, found, std::regex("<scan:UUID>([0-9a-f-]{36})</scan:UUID>")));
  const std::string uuid = found[1];
  // The same on the next start; the options win.
  stop();
  // This start has no serial number and a newly chosen port, so the UUID must depend on neither.
  start({"--device-name", "Office MFP 3"});
  EXPECT_THAT(get("/eSCL/ScannerCapabilities").body, HasSubstr("<scan:UUID>" + uuid + "</scan:UUID>"));
  stop();
  start({"--uuid", "0123abcd-0000-4000-8000-00000000beef", "--serial", "X1"});
  EXPECT_THAT(get("/eSCL/ScannerCapabilities").body,
              HasSubstr("<scan:UUID>0123abcd-0000-4000-8000-00000000beef</scan:UUID>"));
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--uuid", "not-a-uuid"}, {"--serial", "has space"}, {"--device-name", ""}}) {
    // The server started above still runs; port 0 keeps these from meeting it on its port.
    std::vector<std::string> argv = {RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), bad.begin(), bad.end());
    const auto ran = serve_test::Run(argv);
    // 64 is the conventional exit status for wrong usage, and the message must name the option at
    // fault.
    EXPECT_EQ(ran.status, 64) << bad[0];
    EXPECT_THAT(ran.err, HasSubstr(bad[0])) << bad[0];
  }
}

// Port 80 needs a network namespace of the test's own, where the test may
// bind it; scanimage and curl run in it too.
TEST(EsclPort80, ServesTheScannerOnTheStandardPort) {
  // Tried first with a command that does nothing, so missing rights show up as such and not as a
  // failing server.
  ASSERT_EQ(serve_test::Run({"unshare", "-n", "true"}).status, 0)
      << "unshare -n failed: the test needs a network namespace of its own (root)";
  // The loopback interface of a new namespace is down until it is set up. The trap ends the server
  // however the script leaves, and the loop waits for the first answer, with up to 200 pauses of
  // 0.05 seconds, or 10 seconds. curl leaves port 80 out of the Host header by itself, so the
  // header is given in full.
  const std::string script = std::string("set -e; ip link set lo up; ") + RAXAS_HOST_EXE +
                             " serve --listen 127.0.0.1:80 </dev/null >/dev/null 2>&1 & serve=$!; "
                             "trap 'kill -TERM $serve; wait $serve' EXIT; "
                             "for i in $(seq 200); do curl -s -o /dev/null -H 'Host: 127.0.0.1:80' "
                             "http://127.0.0.1/api/state && break; sleep 0.05; done; "
                             "curl -s --max-time 60 -H 'Host: 127.0.0.1:80' http://127.0.0.1:80/eSCL/ScannerCapabilities";
  // The outer limit also covers a server or script that hangs, which curl's own limit would not.
  const auto ran = serve_test::Run({"timeout", "120", "unshare", "-n", "sh", "-c", script});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("<scan:AdminURI>http://127.0.0.1:80/</scan:AdminURI>"));
}

}  // namespace
