// SPDX-License-Identifier: Apache-2.0
// raxas-host serve from outside, as its users meet it: the real scanimage
// with Debian's sane-airscan backend, curl for each endpoint, bad requests
// and limits, and plain sockets where a client must misbehave (idle, slow,
// too many connections).

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include "loopback.h"
#include "process.h"

namespace fs = std::filesystem;
using serve_test::Process;
using serve_test::Millis;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

namespace {

// How long a server may take to end after SIGTERM.
constexpr Millis kShutdownLimit{60000};

using serve_test::Reply;
std::string slurp(const fs::path& path) { return serve_test::Slurp(path); }

// A plain TCP connection to the server, for clients that misbehave.
class Socket {
 public:
  explicit Socket(int port) : fd_(serve_test::ConnectLoopback(port)) {}
  ~Socket() { ::close(fd_); }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes the connection.
  std::string readToEnd() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ADD_FAILURE() << "the server neither answered nor closed the connection; got: " << all;
        return all;
      }
      if (n <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "raxas-serve-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (serve_) {
      // Every test ends the server as its users do; the sanitizer builds'
      // reports show on its error stream and in its exit status.
      serve_->signal(SIGTERM);
      EXPECT_EQ(serve_->wait(kShutdownLimit), 0) << serve_->describe();
      EXPECT_THAT(serve_->errors(), Not(HasSubstr("Sanitizer")));
      serve_.reset();
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void start(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    serve_ = std::make_unique<Process>(argv);
    const std::string first = serve_->waitForLine([](const std::string&) { return true; }).second;
    const Json listening = Json::parse(first);
    ASSERT_EQ(listening["event"], "listening") << first;
    const std::string url = listening["url"];
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    port_ = std::stoi(url.substr(17));
    base_ = url.substr(0, url.size() - 1);
    // Commands queue behind the start-up phases: once this batch is
    // answered, the module is started and client 0 subscribed.
    ASSERT_EQ(commands("", syncOptions_).status, 200);
  }

  // curl, with its own options before the URL (path relative to the server).
  Reply curl(std::vector<std::string> options, const std::string& path) {
    // Files of its own for each call: tests call from threads.
    return serve_test::Curl(dir_, std::to_string(++calls_), options,
                            path.rfind("http", 0) == 0 ? path : base_ + path);
  }
  Reply get(const std::string& path, std::vector<std::string> options = {}) {
    return curl(options, path);
  }
  Reply commands(const std::string& lines, std::vector<std::string> options = {}) {
    const fs::path file = dir_ / ("commands-" + std::to_string(++calls_) + ".txt");
    std::ofstream(file, std::ios::binary) << lines;
    std::vector<std::string> argv = {"-X", "POST", "-H", "Content-Type: text/x-raxas-scenario",
                                     "--data-binary", "@" + file.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    Reply reply = curl(argv, "/api/commands");
    fs::remove(file);
    return reply;
  }
  Json state() { return Json::parse(get("/api/state").body); }

  // scanimage's command line and environment: a SANE configuration of its
  // own that knows only this server and sends nothing off the machine.
  //
  // It scans in batch mode (by default into page1.pnm, page2.pnm, ...): it
  // asks for the next page until the feeder is empty, so that the job has
  // ended when it closes the device. Closed while the job's last requests
  // are under way, sane-airscan 0.99.27 may wait for ever: its cancel can
  // start after the job it cancels ended, and then leaves the device in a
  // state that nothing ends.
  struct Command {
    std::vector<std::string> argv;
    std::vector<std::string> env;
  };
  Command scanimageCommand(std::vector<std::string> options = {}) {
    const fs::path sane = dir_ / "sane";
    serve_test::WriteSaneConfig(sane, base_, dir_ / "trace");
    std::vector<std::string> argv = {"scanimage", "-d", "airscan:e0:raxas", "--source", "ADF",
                                     "--format=pnm"};
    if (options.empty()) options = {"--batch=" + (dir_ / "page%d.pnm").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return {argv, {"SANE_CONFIG_DIR=" + sane.string()}};
  }
  fs::path page() const { return dir_ / "page1.pnm"; }

  // A scan that the server refuses or fails: no page is expected.
  serve_test::Ran scanimage(std::vector<std::string> options = {}) {
    const Command command = scanimageCommand(std::move(options));
    return serve_test::Run(command.argv, command.env);
  }

  // A scan that is to give `pages` pages, from a server started with
  // --hold-pages: each page is held until a batch runs, and the first goes
  // only once the client's sane_start has returned. sane-airscan's
  // sane_start waits for the job on a thread of its own; when the whole job
  // (pages, the feeder's end, the job's deletion) is over before that
  // thread looks again, as on a loaded machine, it takes the job's end for
  // its answer and says "out of documents" though every page came.
  serve_test::Ran heldScan(int pages, const std::string& batch = "page%d.pnm") {
    std::size_t at = serve_->lines().size();  // before the client can make its job
    const Command command = scanimageCommand({"-v", "--batch=" + (dir_ / batch).string()});
    Process client(command.argv, command.env, serve_test::kRunLimit);
    client.closeInput();
    for (int page = 1; page <= pages; ++page) {
      at = serve_->waitForText("\"state\":\"page-held\"", at).first + 1;
      if (page == 1) client.waitForError("scanimage: scanning image of size");
      EXPECT_EQ(commands("").status, 200);
    }
    serve_test::Ran ran;
    ran.status = client.wait();
    ran.out = client.output();
    ran.err = client.errors();
    ran.timedOut = client.timedOut();
    return ran;
  }

  fs::path dir_;
  std::atomic<int> calls_{0};
  std::vector<std::string> syncOptions_;  // what the first, empty batch needs
  std::unique_ptr<Process> serve_;
  int port_ = 0;
  std::string base_;
};

// Width and height of a binary PNM file.
std::pair<int, int> pnmSize(const std::string& data) {
  const serve_test::Pnm pnm = serve_test::ReadPnm(data);
  if (pnm.magic != "P6" && pnm.magic != "P5") return {0, 0};
  return {pnm.width, pnm.height};
}

// The whole of the advertised feeder at the client's default resolution:
// 8.5 x 14 in at 300 dpi.
constexpr std::pair<int, int> kPage{2550, 4200};

struct ScanCase {
  const char* name;
  std::string commands;
  int status;
  const char* says;  // on scanimage's error stream; empty: a page
};

TEST_F(Serve, ScanimageTellsWhatTheModuleServes) {
  start({"--hold-pages"});
  const std::vector<ScanCase> cases = {
      {"feeder clear", "", 0, ""},
      {"jam", "jam 0x0004", 6, "Document feeder jammed"},
      {"jam cleared by the engine", "jam 0x0004\nsession-event 3", 0, ""},
      {"cover open", "cover 2", 8, "Scanner cover is open"},
      {"cover open and jam: the cover wins", "jam 0x0004\ncover 2", 8, "Scanner cover is open"},
      {"cover closed again", "cover 0\njam 0", 0, ""},
      {"unknown jam place", "jam 0x0020", 6, "Document feeder jammed"},
      {"jam cleared by a record", "jam 0", 0, ""},
      {"feeder alert", "alert 1", 6, "Document feeder jammed"},
      {"alert off", "alert 0", 0, ""},
      {"engine-reported scanner error", "engine-error 0 \"lamp failure\"", 9,
       "Error during device I/O"},
      {"engine error and jam: the jam wins", "jam 0x0004", 6, "Document feeder jammed"},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = serve_->lines().size();
    ASSERT_EQ(commands(c.commands).status, 200);
    fs::remove(page());
    const auto ran = *c.says != '\0' ? scanimage() : heldScan(1);
    if (ran.timedOut) break;  // failed already, with the client's output
    // What the server wrote meanwhile (its scan-job events among it), for a failure.
    std::string events;
    const auto lines = serve_->lines();
    for (std::size_t i = from; i < lines.size(); ++i) events += lines[i] + "\n";
    constexpr std::size_t kShown = 8000;
    const std::string client =
        ran.err.size() > kShown ? ran.err.substr(ran.err.size() - kShown) : ran.err;
    EXPECT_EQ(ran.status, c.status) << client << events;
    if (*c.says != '\0') {
      EXPECT_THAT(ran.err, HasSubstr(std::string("sane_start: ") + c.says)) << client << events;
    } else {
      EXPECT_EQ(pnmSize(slurp(page())), kPage) << client << events;
    }
  }
}

TEST_F(Serve, ScanimageWithoutFeederOrModule) {
  start();
  ASSERT_EQ(commands("config adf=no").status, 200);
  EXPECT_EQ(state()["condition"], "not-fitted");
  auto ran = scanimage();
  EXPECT_EQ(ran.status, 9) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("Error during device I/O"));
  ASSERT_EQ(commands("config adf=yes\nshutdown").status, 200);
  EXPECT_EQ(state()["condition"], "not-started");
  ran = scanimage();
  EXPECT_EQ(ran.status, 9) << ran.err;
  // Started again: client 0 subscribes with the new server.
  ASSERT_EQ(commands("start\njam 0x0004").status, 200);
  EXPECT_EQ(state()["condition"], "feeder-jam");
  ran = scanimage();
  EXPECT_EQ(ran.status, 6) << ran.err;
}

TEST_F(Serve, TheExampleScenarioLeavesAJamThatScanimageReports) {
  start({"--hold-pages", RAXAS_SOURCE_DIR "/examples/serve-feeder-jam.serve-scenario"});
  serve_->waitForText(R"({"event":"onErrorLocations","client":1,"codes":[300802]})");
  const auto ran = scanimage();
  EXPECT_EQ(ran.status, 6) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("Document feeder jammed"));
  ASSERT_EQ(commands("jam 0").status, 200);
  const auto scanned = heldScan(1);
  EXPECT_EQ(scanned.status, 0) << scanned.err;
  EXPECT_EQ(pnmSize(slurp(page())), kPage);
}

// With --hold-pages the server holds the job's first page until the next
// command batch has run. Each line is sent once two things are known: the
// server holds the page (its own page-held event), and the client's
// sane_start has returned (scanimage -v says "scanning image" after it):
// what the line brings reaches the client in its sane_read, never earlier.
struct HeldCase {
  const char* name;
  const char* line;
  int status;
  const char* says;  // on scanimage's error stream; empty: the page
};

TEST_F(Serve, AHeldPageGoesToTheClientOrTheFaultThatCameMeanwhile) {
  start({"--hold-pages"});
  const std::vector<HeldCase> cases = {
      {"no fault came", "# nothing happens", 0, ""},
      {"a jam came", "jam 0x0004", 6, "sane_read: Document feeder jammed"},
      {"the cover opened", "cover 2", 8, "sane_read: Scanner cover is open"},
      // Gone again when the page is asked for: the page still fails, and
      // the scanner, ready again, tells no fault.
      {"the cover opened and closed again", "cover 2\ncover 0", 9,
       "sane_read: Error during device I/O"},
  };
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(page());
    const std::size_t from = serve_->lines().size();
    const Command command = scanimageCommand({"-v", "--batch=" + (dir_ / "page%d.pnm").string()});
    Process client(command.argv, command.env, serve_test::kRunLimit);
    client.closeInput();
    serve_->waitForText("\"state\":\"page-held\"", from);
    client.waitForError("scanimage: scanning image of size");
    // One batch, whatever its lines: the page goes when all of them ran.
    ASSERT_EQ(commands(c.line).status, 200);
    EXPECT_EQ(client.wait(), c.status) << client.describe();
    if (*c.says != '\0') {
      EXPECT_THAT(client.errors(), HasSubstr(c.says)) << client.describe();
      serve_->waitForText("\"state\":\"aborted\"", from);
      ASSERT_EQ(commands("jam 0\ncover 0").status, 200);
    } else {
      EXPECT_EQ(pnmSize(slurp(page())), kPage) << client.describe();
    }
  }
}

TEST_F(Serve, PagesOptionGivesThatManyPagesThenTheFeederIsEmpty) {
  start({"--pages", "3", "--hold-pages"});
  const auto ran = heldScan(3, "p%d.pnm");
  EXPECT_EQ(ran.status, 0) << ran.err;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(pnmSize(slurp(dir_ / ("p" + std::to_string(i) + ".pnm"))), kPage) << i;
  }
  EXPECT_FALSE(fs::exists(dir_ / "p4.pnm"));
}


// Width and height (and channels) from a PNG's IHDR or a JPEG's SOF0.
struct ImageSize {
  int width = 0;
  int height = 0;
  int channels = 0;
  bool operator==(const ImageSize&) const = default;
};
ImageSize imageSize(const std::string& data) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  const auto be32 = [&](std::size_t i) {
    return static_cast<int>((byte(i) << 24) | (byte(i + 1) << 16) | (byte(i + 2) << 8) | byte(i + 3));
  };
  if (data.size() > 26 && data.compare(1, 3, "PNG") == 0) {
    const int colourType = byte(25);
    return {be32(16), be32(20), colourType == 2 ? 3 : colourType == 0 ? 1 : 0};
  }
  if (data.size() > 4 && byte(0) == 0xFF && byte(1) == 0xD8) {
    for (std::size_t i = 2; i + 9 < data.size();) {
      if (byte(i) != 0xFF) return {};
      const int marker = byte(i + 1);
      const std::size_t length = (byte(i + 2) << 8) | byte(i + 3);
      if (marker == 0xC0) {
        return {(byte(i + 7) << 8) | byte(i + 8), (byte(i + 5) << 8) | byte(i + 6), byte(i + 9)};
      }
      i += 2 + length;
    }
  }
  return {};
}

std::string scanSettings(const std::string& format, const std::string& mode, int width, int height) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
         "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">"
         "<pwg:Version>2.63</pwg:Version><pwg:ScanRegions><pwg:ScanRegion>"
         "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
         "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
         "<pwg:Width>" + std::to_string(width) + "</pwg:Width><pwg:Height>" + std::to_string(height) +
         "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>Feeder</pwg:InputSource>"
         "<scan:ColorMode>" + mode + "</scan:ColorMode><pwg:DocumentFormat>" + format +
         "</pwg:DocumentFormat><scan:XResolution>300</scan:XResolution>"
         "<scan:YResolution>300</scan:YResolution></scan:ScanSettings>";
}

boost::property_tree::ptree xml(const std::string& text) {
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  boost::property_tree::read_xml(in, tree);
  return tree;
}

class ServeApi : public Serve {
 protected:
  Reply postJob(const std::string& settings, std::vector<std::string> options = {}) {
    const fs::path file = dir_ / "settings.xml";
    std::ofstream(file, std::ios::binary) << settings;
    std::vector<std::string> argv = {"-X", "POST", "-H", "Content-Type: text/xml", "--data-binary",
                                     "@" + file.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return curl(argv, "/eSCL/ScanJobs");
  }
  // The job's path from a Location.
  static std::string jobPath(const Reply& created) {
    const std::string location = created.header("location");
    return location.substr(location.find("/eSCL/"));
  }
};

TEST_F(ServeApi, StateDocumentAndThePageFiles) {
  start();
  const Reply reply = get("/api/state");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const Json json = Json::parse(reply.body);
  EXPECT_THAT(json["instance"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{16}"));
  EXPECT_EQ(json["condition"], "ready");
  EXPECT_EQ(json["started"], true);
  EXPECT_EQ(json["scannerFitted"], true);
  EXPECT_EQ(json["adfFitted"], true);
  EXPECT_EQ(json["errors"], Json::array());
  EXPECT_EQ(json["codes"], Json::array());
  EXPECT_EQ(json["escl"], Json({{"state", "Idle"}, {"adfState", "ScannerAdfLoaded"}}));
  EXPECT_EQ(json["commands"], "open");
  EXPECT_GT(json["lastEventId"].get<int>(), 0);

  ASSERT_EQ(commands("jam 0x0004").status, 200);
  const Json jammed = state();
  EXPECT_EQ(jammed["condition"], "feeder-jam");
  EXPECT_EQ(jammed["codes"], Json::array({300802}));
  EXPECT_EQ(jammed["errors"][0]["code"], "2279993");
  EXPECT_EQ(jammed["instance"], json["instance"]);

  for (const std::string path : {"/", "/index.html", "/api/state", "/eSCL/ScannerStatus", "/nothing"}) {
    SCOPED_TRACE(path);
    const Reply page = get(path);
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(get("/").status, 200);
  EXPECT_THAT(get("/").header("content-type"), HasSubstr("text/html"));
}

TEST_F(ServeApi, CommandsAnswerTheirEventsOrTheRejectedLines) {
  start();
  Reply reply = commands("");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), Json({{"events", Json::array()}}));

  reply = commands("cover 2\n");
  EXPECT_EQ(reply.status, 200);
  const Json events = Json::parse(reply.body)["events"];
  EXPECT_THAT(events.dump(), HasSubstr(R"({"client":0,"codes":[310801],"event":"onErrorLocations"})"));

  reply = commands("# a comment\nbogus\ncover 0\njam x\n");
  EXPECT_EQ(reply.status, 400);
  const Json answer = Json::parse(reply.body);
  ASSERT_EQ(answer["rejected"].size(), 2u);
  EXPECT_EQ(answer["rejected"][0]["line"], 2);
  EXPECT_THAT(answer["rejected"][0]["reason"].get<std::string>(), HasSubstr("bogus"));
  EXPECT_EQ(answer["rejected"][1]["line"], 4);
  // The good line between them ran.
  EXPECT_THAT(answer["events"].dump(), HasSubstr(R"("codes":[])"));
  EXPECT_EQ(state()["condition"], "ready");
}

// Expect lines in a batch are checked; the answer says which held, and
// what came instead of one that did not.
TEST_F(ServeApi, CommandsAnswerWhetherTheirExpectLinesHeld) {
  start();
  Reply reply = commands(
      "subscribe\njam 0x0004\nexpect onErrorLocations client=1 codes=[300802]\n"
      "expect codes client=1 [300803]\njam 0\nexpect nothing\n");
  EXPECT_EQ(reply.status, 200) << reply.body;
  const Json answer = Json::parse(reply.body);
  ASSERT_EQ(answer["expectations"].size(), 3u) << reply.body;
  EXPECT_EQ(answer["expectations"][0], Json({{"line", 3}, {"held", true}}));
  EXPECT_EQ(answer["expectations"][1]["line"], 4);
  EXPECT_EQ(answer["expectations"][1]["held"], false);
  EXPECT_EQ(answer["expectations"][1]["shown"],
            Json({"expect codes client=1 [300803]", "- codes client=1 [300803]",
                  "+ codes client=1 [300802]"}));
  EXPECT_EQ(answer["expectations"][2]["held"], false);
  // A malformed one is a rejected line.
  reply = commands("expect onErorrs\n");
  EXPECT_EQ(reply.status, 400);
  EXPECT_THAT(Json::parse(reply.body)["rejected"][0]["reason"].get<std::string>(),
              HasSubstr("did you mean 'onErrors'?"));
}

// A batch runs on the command thread, or on the HTTP thread that read it
// when it is small and another HTTP thread serves: either way every line
// runs in order and the answer has each of their events.
TEST_F(ServeApi, SmallAndLargeBatchesAnswerEveryLineWithOneOrTwoHttpThreads) {
  for (const char* threads : {"1", "2"}) {
    start({"--threads", threads});
    for (const int pairs : {2, 400}) {  // 34 bytes, and more than the 4 KiB run in place
      SCOPED_TRACE(std::string(threads) + " threads, " + std::to_string(pairs) + " pairs");
      std::string lines;
      for (int i = 0; i < pairs; ++i) lines += "jam 0x0004\njam 0\n";
      lines += "jam 0x0004\n";
      const Reply reply = commands(lines);
      ASSERT_EQ(reply.status, 200) << reply.body;
      const Json answer = Json::parse(reply.body);
      std::vector<Json> codes;
      for (const Json& event : answer["events"]) {
        if (event["event"] == "onErrorLocations" && event["client"] == 0) codes.push_back(event["codes"]);
      }
      ASSERT_EQ(codes.size(), static_cast<std::size_t>(2 * pairs + 1)) << reply.body;
      for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(codes[i], i % 2 == 0 ? Json::array({300802}) : Json::array()) << i;
      }
      EXPECT_EQ(state()["condition"], "feeder-jam");
      ASSERT_EQ(commands("jam 0").status, 200);
    }
    // A small batch sent while a large one runs, and one that may be sent
    // first: neither runs inside the other, each answer holds its own events.
    std::string large;
    for (int i = 0; i < 400; ++i) large += "jam 0x0004\njam 0\n";
    auto big = std::async(std::launch::async, [&] { return commands(large); });
    auto small = std::async(std::launch::async, [&] { return commands("cover 2\ncover 0\n"); });
    const auto clientZeroCodes = [](const Reply& reply) {
      std::vector<Json> codes;
      const Json answer = Json::parse(reply.body);
      for (const Json& event : answer["events"]) {
        if (event["event"] == "onErrorLocations" && event["client"] == 0) codes.push_back(event["codes"]);
      }
      return codes;
    };
    const Reply bigReply = big.get();
    const Reply smallReply = small.get();
    ASSERT_EQ(bigReply.status, 200) << bigReply.body;
    ASSERT_EQ(smallReply.status, 200) << smallReply.body;
    const std::vector<Json> bigCodes = clientZeroCodes(bigReply);
    ASSERT_EQ(bigCodes.size(), 800u);
    for (std::size_t i = 0; i < bigCodes.size(); ++i) {
      EXPECT_EQ(bigCodes[i], i % 2 == 0 ? Json::array({300802}) : Json::array()) << i;
    }
    EXPECT_EQ(clientZeroCodes(smallReply), (std::vector<Json>{Json::array({310801}), Json::array()}));
    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->wait(kShutdownLimit), 0) << serve_->describe();
    serve_.reset();
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> options;
  const char* path;
  int status;
};

TEST_F(ServeApi, CrossSiteAndMalformedRequestsChangeNothing) {
  start();
  const Json before = state();
  const std::string port = std::to_string(port_);
  const std::string jam = "jam 0x0004";
  const std::vector<Refusal> refusals = {
      {"no content type (a form post)", {"-X", "POST", "--data-binary", jam}, "/api/commands", 415},
      {"text/plain (a simple cross-site request)",
       {"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", jam}, "/api/commands", 415},
      {"another origin",
       {"-X", "POST", "-H", "Content-Type: text/x-raxas-scenario", "-H", "Origin: http://evil.example",
        "--data-binary", jam},
       "/api/commands", 403},
      {"origin null",
       {"-X", "POST", "-H", "Content-Type: text/x-raxas-scenario", "-H", "Origin: null",
        "--data-binary", jam},
       "/api/commands", 403},
      {"a foreign host name (DNS rebinding)",
       {"-X", "POST", "-H", "Content-Type: text/x-raxas-scenario", "-H",
        "Host: evil.example:" + port, "--data-binary", jam},
       "/api/commands", 403},
      {"a foreign host name reading the state", {"-H", "Host: evil.example:" + port}, "/api/state", 403},
      {"another port", {"-H", "Host: 127.0.0.1:1"}, "/api/state", 403},
      {"no Host", {"-H", "Host:"}, "/api/state", 403},
      {"a preflight",
       {"-X", "OPTIONS", "-H", "Origin: http://evil.example", "-H",
        "Access-Control-Request-Method: POST"},
       "/api/commands", 403},
      {"commands by GET", {}, "/api/commands", 405},
      {"a method the state does not take", {"-X", "DELETE"}, "/api/state", 405},
      {"status by POST", {"-X", "POST", "--data-binary", "x"}, "/eSCL/ScannerStatus", 405},
      {"unknown path", {}, "/eSCL/Unknown", 404},
      {"unknown job", {}, "/eSCL/ScanJobs/99/NextDocument", 404},
      {"a job id that is no number", {}, "/eSCL/ScanJobs/../NextDocument", 404},
      {"a job from another origin",
       {"-X", "POST", "-H", "Origin: http://evil.example", "--data-binary", "<x/>"},
       "/eSCL/ScanJobs", 403},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const Reply reply = curl(r.options, r.path);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    EXPECT_FALSE(reply.has("access-control-allow-origin"));
    if (r.status == 405) {
      EXPECT_TRUE(reply.has("allow"));
    }
  }
  const Json after = state();
  EXPECT_EQ(after["codes"], before["codes"]);
  EXPECT_EQ(after["lastEventId"], before["lastEventId"]);

  // The server's own origin may send commands.
  const Reply same = commands(jam, {"-H", "Origin: http://127.0.0.1:" + port});
  EXPECT_EQ(same.status, 200);
  EXPECT_FALSE(same.has("access-control-allow-origin"));
  EXPECT_EQ(state()["condition"], "feeder-jam");
}

TEST_F(ServeApi, TokenGuardsTheCommands) {
  std::ofstream(dir_ / "token") << "s3cret-token-42\n";
  fs::permissions(dir_ / "token", fs::perms::owner_read | fs::perms::owner_write);
  syncOptions_ = {"-H", "Authorization: Bearer s3cret-token-42"};
  start({"--token-file", (dir_ / "token").string()});
  EXPECT_EQ(state()["commands"], "token");
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 401},
      {{"-H", "Authorization: Bearer wrong-token-42"}, 401},
      {{"-H", "Authorization: Bearer s3cret-token-4"}, 401},
      {{"-H", "Authorization: Basic czNjcmV0LXRva2VuLTQy"}, 401},
      {{"-H", "Authorization: Bearer s3cret-token-42"}, 200},
  };
  for (const auto& [options, status] : cases) {
    SCOPED_TRACE(options.empty() ? "none" : options[1]);
    EXPECT_EQ(commands("cover 2", options).status, status);
  }
  EXPECT_EQ(state()["condition"], "cover-open");
}

TEST(ServeCommandLine, OtherAddressesNeedATokenAndBadOptionsAreUsageErrors) {
  auto ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(ran.status, 64);
  EXPECT_THAT(ran.err, HasSubstr("needs a token"));
  ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--listen", "nonsense"});
  EXPECT_EQ(ran.status, 64);
  EXPECT_THAT(ran.err, HasSubstr("--listen"));
  // The module's options are checked as the replay checks them.
  ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--timeout-ms", "0"});
  EXPECT_EQ(ran.status, 64);
  EXPECT_THAT(ran.err, HasSubstr("raxas-host: --timeout-ms: '0' is out of range"));
  ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--trace-level", "abc"});
  EXPECT_EQ(ran.status, 64);
  EXPECT_THAT(ran.err, HasSubstr("--trace-level: 'abc' is not a number"));
  ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--help"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.out, AllOf(HasSubstr("--listen"), HasSubstr("--token-file"), HasSubstr("--pages")));
  EXPECT_EQ(ran.err, "");
}

TEST_F(ServeApi, APortInUseOrAMissingModuleEndsWithAMessage) {
  start();
  auto ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("127.0.0.1:" + std::to_string(port_) + " is already in use"));
  EXPECT_EQ(ran.out, "");
  ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0", "--module",
                         (dir_ / "none.so").string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.err, HasSubstr("cannot load the module"));
  EXPECT_EQ(ran.out, "");
}

TEST_F(ServeApi, LimitsHaveClearAnswers) {
  start({"--idle-timeout-ms", "200", "--request-timeout-ms", "200"});
  EXPECT_EQ(get("/api/state", {"-H", "X-Big: " + std::string(20000, 'a')}).status, 431);
  {
    const fs::path big = dir_ / "big.txt";
    std::ofstream(big) << std::string(5 * 1024 * 1024, '#');
    const Reply reply = curl({"-X", "POST", "-H", "Content-Type: text/x-raxas-scenario",
                              "--data-binary", "@" + big.string()},
                             "/api/commands");
    EXPECT_EQ(reply.status, 413);
  }
  {
    Socket garbage(port_);
    garbage.send("GARBAGE\r\n\r\n");
    EXPECT_THAT(garbage.readToEnd(), HasSubstr("400 Bad Request"));
  }
  {
    // Nothing sent: closed once the idle time is over, without an answer.
    Socket idle(port_);
    EXPECT_EQ(idle.readToEnd(), "");
  }
  {
    // A header that never ends.
    Socket slow(port_);
    slow.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-");
    EXPECT_EQ(slow.readToEnd(), "");
  }
  {
    // A body that never comes: closed, and the commands never ran.
    Socket slow(port_);
    slow.send("POST /api/commands HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\nContent-Type: text/x-raxas-scenario\r\nContent-Length: 100\r\n\r\njam 4\n");
    EXPECT_EQ(slow.readToEnd(), "");
    EXPECT_EQ(state()["condition"], "ready");
  }
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(ServeApi, OutsideTextIsEscaped) {
  start();
  const std::string hostile = "<img src=x onerror=alert(1)></script> & \"q\" 'a' ";
  // \xff is not UTF-8; a megabyte of text after it.
  std::string quoted;  // as the scenario language writes it in quotes
  for (const char c : hostile) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string line = "engine-error 0 \"" + quoted + "\\xff\\xfe" + std::string(1 << 20, 'm') + "\"";
  ASSERT_EQ(commands(line).status, 200);
  const Reply stateReply = get("/api/state");
  const Json json = Json::parse(stateReply.body);  // strict: valid UTF-8 only
  ASSERT_EQ(json["condition"], "scanner-error");
  const std::string message = json["errors"][0]["message"];
  EXPECT_EQ(message.rfind(hostile + "\xEF\xBF\xBD\xEF\xBF\xBD", 0), 0u);
  EXPECT_GT(message.size(), 1u << 20);

  const Reply status = get("/eSCL/ScannerStatus");
  EXPECT_THAT(status.body, Not(HasSubstr("<img")));
  const auto tree = xml(status.body);
  EXPECT_EQ(tree.get<std::string>("scan:ScannerStatus.pwg:State"), "Stopped");
  const std::string shown = tree.get<std::string>("scan:ScannerStatus.pwg:StateMessage");
  EXPECT_EQ(shown.rfind(hostile, 0), 0u);
  EXPECT_LE(shown.size(), 4096u + 3);
}

TEST_F(ServeApi, ScanJobsGiveRealImagesThenTheFeederIsEmpty) {
  start({"--pages", "2"});
  struct Case {
    std::string format, mode;
    int width, height;
    ImageSize expected;
  };
  // At 300 dpi, a pixel for each 1/300 inch of the region.
  for (const Case& c : {Case{"image/png", "RGB24", 2550, 3300, {2550, 3300, 3}},
                        Case{"image/jpeg", "Grayscale8", 1200, 1500, {1200, 1500, 1}},
                        Case{"image/png", "Grayscale8", 600, 900, {600, 900, 1}},
                        Case{"image/jpeg", "RGB24", 2550, 3300, {2550, 3300, 3}}}) {
    SCOPED_TRACE(c.format + " " + c.mode);
    const Reply created = postJob(scanSettings(c.format, c.mode, c.width, c.height));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string job = jobPath(created);
    EXPECT_THAT(get("/eSCL/ScannerStatus").body, HasSubstr("<pwg:State>Processing</pwg:State>"));
    for (int page = 1; page <= 2; ++page) {
      const Reply image = get(job + "/NextDocument");
      ASSERT_EQ(image.status, 200);
      EXPECT_EQ(image.header("content-type"), c.format);
      EXPECT_EQ(imageSize(image.body), c.expected);
    }
    EXPECT_EQ(get(job + "/NextDocument").status, 404);
    EXPECT_THAT(get("/eSCL/ScannerStatus").body, HasSubstr("<pwg:State>Idle</pwg:State>"));
    EXPECT_EQ(curl({"-X", "DELETE"}, job).status, 200);
    EXPECT_EQ(curl({"-X", "DELETE"}, job).status, 404);
  }
}

TEST_F(ServeApi, ScanJobRules) {
  start();
  const std::string good = scanSettings("image/png", "RGB24", 2550, 3300);
  EXPECT_EQ(postJob("<not xml").status, 400);
  EXPECT_EQ(postJob(scanSettings("image/tiff", "RGB24", 2550, 3300)).status, 409);
  EXPECT_EQ(postJob(scanSettings("image/png", "RGB48", 2550, 3300)).status, 409);
  EXPECT_EQ(postJob(scanSettings("image/png", "RGB24", 9000, 3300)).status, 409);

  // A fault refuses new jobs.
  ASSERT_EQ(commands("jam 0x0004").status, 200);
  EXPECT_EQ(postJob(good).status, 409);
  ASSERT_EQ(commands("jam 0").status, 200);

  // A fault during a job fails its next page, even once it has cleared.
  const Reply created = postJob(good);
  ASSERT_EQ(created.status, 201);
  const std::string job = jobPath(created);
  ASSERT_EQ(commands("cover 2").status, 200);
  EXPECT_EQ(get(job + "/NextDocument").status, 409);
  ASSERT_EQ(commands("cover 0").status, 200);
  EXPECT_EQ(get(job + "/NextDocument").status, 409);
  EXPECT_EQ(curl({"-X", "DELETE"}, job).status, 200);
  EXPECT_EQ(curl({"-X", "GET"}, job).status, 405);
}

TEST_F(ServeApi, UncollectedJobsExpire) {
  start({"--job-expiry-ms", "50"});
  const Reply created = postJob(scanSettings("image/png", "RGB24", 2550, 3300));
  ASSERT_EQ(created.status, 201);
  const std::string job = jobPath(created);
  const std::string id = job.substr(job.rfind('/') + 1);
  serve_->waitForText(R"({"event":"scanJob","job":")" + id + R"(","state":"expired"})");
  EXPECT_EQ(get(job + "/NextDocument").status, 404);
  EXPECT_THAT(get("/eSCL/ScannerStatus").body, HasSubstr("<pwg:State>Idle</pwg:State>"));
}

// The event stream as curl reads it, line by line.
TEST_F(ServeApi, EventStreamGivesStateRetainedAndLiveEvents) {
  start();
  Process stream({"curl", "-s", "-S", "-N", base_ + "/api/events"});
  stream.waitForText("event: state");
  const Json first = Json::parse(stream.waitForText("data: ").second.substr(6));
  EXPECT_EQ(first["condition"], "ready");
  // The retained events: the start-up phases among them.
  stream.waitForText(R"("event":{"event":"confirmed","phase":"startModule"})");

  ASSERT_EQ(commands("jam 0x0004").status, 200);
  const auto [at, line] = stream.waitForText(R"("event":{"event":"onErrorLocations","client":0,"codes":[300802]})");
  const Json event = Json::parse(line.substr(6));
  EXPECT_THAT(event["time"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  EXPECT_EQ(stream.lines()[at - 1], "id: " + std::to_string(event["id"].get<int>()));
  stream.waitForText("event: state", at);
  const Json jammed = Json::parse(stream.waitForText("data: ", at + 1).second.substr(6));
  EXPECT_EQ(jammed["condition"], "feeder-jam");
  EXPECT_EQ(jammed["lastEventId"], event["id"]);

  // A client that comes back gets only what it missed.
  const int last = event["id"].get<int>();
  ASSERT_EQ(commands("jam 0").status, 200);
  Process again({"curl", "-s", "-S", "-N", "-H", "Last-Event-ID: " + std::to_string(last), base_ + "/api/events"});
  const auto replayed = again.waitForText("id: ");
  EXPECT_EQ(replayed.second, "id: " + std::to_string(last + 1));
  again.waitForText(R"("codes":[])");
}

TEST_F(ServeApi, EventStreamKeepsTheConnectionAlive) {
  start({"--keep-alive-ms", "50"});
  Process stream({"curl", "-s", "-S", "-N", base_ + "/api/events"});
  const std::size_t at = stream.waitForText("event: state").first;
  stream.waitForLine([](const std::string& line) { return line == ": keep-alive"; }, at);
}

TEST_F(ServeApi, EndOfStandardInputEndsOnlyThatSource) {
  start();
  serve_->write("jam 0x0004\n");
  serve_->closeInput();
  serve_->waitForText(R"({"event":"onErrorLocations","client":0,"codes":[300802]})");
  EXPECT_EQ(commands("jam 0").status, 200);
  EXPECT_EQ(state()["condition"], "ready");
}

TEST_F(ServeApi, SigintEndsTheServingLikeSigterm) {
  start();
  ASSERT_EQ(commands("jam 0x0004").status, 200);
  serve_->signal(SIGINT);
  EXPECT_EQ(serve_->wait(kShutdownLimit), 0) << serve_->describe();
  EXPECT_EQ(serve_->lines().back(), R"({"event":"confirmed","phase":"terminateModule"})");
  serve_.reset();
}

TEST_F(ServeApi, SigtermWithRequestsInFlight) {
  start({"--hold-pages"});
  const Reply created = postJob(scanSettings("image/png", "RGB24", 2550, 3300));
  ASSERT_EQ(created.status, 201);
  const std::size_t from = serve_->lines().size();
  Process page({"curl", "-s", base_ + jobPath(created) + "/NextDocument"});
  serve_->waitForText("page-held", from);
  Process stream({"curl", "-s", "-S", "-N", base_ + "/api/events"});
  stream.waitForText("event: state");
  Socket idle(port_);

  serve_->signal(SIGTERM);
  EXPECT_EQ(serve_->wait(kShutdownLimit), 0) << serve_->describe();
  std::vector<std::string> phases;
  for (const std::string& line : serve_->lines()) {
    if (line.find("\"confirmed\"") != std::string::npos && line.find("Module") != std::string::npos) {
      phases.push_back(Json::parse(line)["phase"]);
    }
  }
  ASSERT_GE(phases.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(phases.end() - 4, phases.end()),
              ::testing::ElementsAre("stopModule", "infraStopModule", "disconnectModule",
                                     "terminateModule"));
  EXPECT_THAT(serve_->errors(), Not(HasSubstr("left")));
  // Every connection was closed.
  EXPECT_NE(page.wait(), 0);
  EXPECT_EQ(stream.wait(), 0);
  EXPECT_EQ(idle.readToEnd(), "");
  serve_.reset();
}

// ---- Hostile requests: none ends the process, grows its memory without
// bound, or takes the places that other clients need.

// A connection for hostile clients: its sends never fail the test (the
// server may close first), and it reads what comes within a time limit.
class RawClient {
 public:
  explicit RawClient(int port, int receiveBuffer = 0)
      : fd_(serve_test::ConnectLoopback(port, receiveBuffer)) {}
  ~RawClient() { close(); }
  void send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads until `text` came, the server closed, or 30 s passed.
  std::string readUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got_.find(text) == std::string::npos && !ended_ &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd fds{fd_, POLLIN, 0};
      if (::poll(&fds, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended_ = true;
      } else {
        got_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return got_;
  }
  std::string readToEnd() { return readUntil(std::string(1, '\0') + "never"); }
  // Whether the server closed the connection (as far as read).
  bool ended() const { return ended_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string got_;
  bool ended_ = false;
};

// The resident memory of a process, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class ServeHostile : public ServeApi {
 protected:
  std::string hostLine() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string commandsHead(const std::string& more) const {
    return "POST /api/commands HTTP/1.1\r\n" + hostLine() +
           "Content-Type: text/x-raxas-scenario\r\n" + more + "\r\n";
  }
  // The clients' events on standard output since `from`, once what came
  // after them (a scan job's creation) has been written too.
  std::size_t clientEventsSince(std::size_t from) {
    EXPECT_EQ(postJob(scanSettings("image/png", "RGB24", 850, 1100)).status, 201);
    const std::size_t marker = serve_->waitForText(R"("event":"scanJob")", from).first;
    const std::vector<std::string> lines = serve_->lines();
    std::size_t count = 0;
    for (std::size_t i = from; i < marker; ++i) {
      if (lines[i].find("\"event\":\"onError") != std::string::npos) ++count;
    }
    return count;
  }
};

TEST_F(ServeHostile, TrailersAndOversizedChunkLinesAreRefusedAndTheServerGoesOn) {
  start();
  const std::string chunked = commandsHead("Transfer-Encoding: chunked\r\n") + "6\r\njam 4\n\r\n";
  std::string manyFields;
  for (int i = 0; i < 50; ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool answerCertain;  // false: the server may close before the client sent it all
  };
  const std::vector<Case> cases = {
      {"a trailer field of 70,000 bytes", chunked + "0\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       false},
      {"50 trailer fields of 1 KB", chunked + "0\r\n" + manyFields + "\r\n", false},
      {"a small trailer field", chunked + "0\r\nX-Small: 1\r\n\r\n", true},
      {"a header smuggled in the trailer", chunked + "0\r\nAuthorization: Bearer x\r\n\r\n", true},
      {"a chunk line of 40,000 bytes", chunked + "1;" + std::string(40000, 'e') + "\r\nx\r\n0\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(c.bytes);
    const std::string reply = client.readToEnd();
    if (c.answerCertain || !reply.empty()) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply.substr(0, 200);
    }
  }
  // The server goes on, and none of the commands ran.
  EXPECT_EQ(state()["condition"], "ready");
  // A chunked body without a trailer is taken as before.
  RawClient plain(port_);
  plain.send(chunked + "0\r\n\r\n");
  EXPECT_THAT(plain.readUntil("\r\n\r\n"), HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_EQ(state()["condition"], "feeder-jam");
}

TEST_F(ServeHostile, ClientsAndWhatAnAnswerHoldsAreBounded) {
  start({"--max-clients", "3"});
  Reply reply = commands("subscribe\nsubscribe\nsubscribe\nsubscribe\nsubscribe\n");
  ASSERT_EQ(reply.status, 400);
  Json answer = Json::parse(reply.body);
  ASSERT_EQ(answer["rejected"].size(), 2u);
  EXPECT_EQ(answer["rejected"][0]["line"], 4);
  EXPECT_EQ(answer["rejected"][1]["line"], 5);
  EXPECT_EQ(answer["rejected"][0]["reason"], "subscribe: no more clients: at most 3 may subscribe");

  std::string nonsense;
  for (int i = 0; i < 150; ++i) nonsense += "nonsense\n";
  answer = Json::parse(commands(nonsense).body);
  EXPECT_EQ(answer["rejected"].size(), 100u);
  EXPECT_EQ(answer["omittedRejected"], 50);

  // 1,400 lines, each told to four clients twice: more events than an
  // answer holds. The answer says how many it left out; standard output
  // has every one.
  std::string lines;
  for (int i = 0; i < 700; ++i) lines += "jam 4\njam 0\n";
  const std::size_t from = serve_->lines().size();
  reply = commands(lines);
  ASSERT_EQ(reply.status, 200);
  EXPECT_LE(reply.body.size(), 4u * 1024 * 1024 + 1024);
  answer = Json::parse(reply.body);
  const std::size_t kept = answer["events"].size();
  EXPECT_EQ(kept, 10000u);
  const std::size_t omitted = answer.value("omittedEvents", std::size_t{0});
  EXPECT_GT(omitted, 0u);
  EXPECT_EQ(kept + omitted, clientEventsSince(from));
}

TEST_F(ServeHostile, StreamsHaveACapOfTheirOwnAndLeaveRoomForRequests) {
  start({"--max-connections", "6", "--max-streams", "10"});  // three streams at most
  const std::string request = "GET /api/events HTTP/1.1\r\n" + hostLine() + "\r\n";
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawClient>(port_));
    streams.back()->send(request);
    EXPECT_THAT(streams.back()->readUntil("event: state"), HasSubstr("event: state"));
  }
  RawClient over(port_);
  over.send(request);
  const std::string refused = over.readUntil("retry later");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_THAT(refused, HasSubstr("Retry-After: 5"));
  EXPECT_EQ(get("/api/state").status, 200);
  EXPECT_EQ(commands("jam 4").status, 200);
}

TEST_F(ServeHostile, NewStreamsOfALargeLogCopyNoneOfIt) {
  start({"--max-streams", "64"});
  // 40 MB of retained events: each engine error's diagnostics event
  // carries its message of 1 MB.
  for (int batch = 0; batch < 20; ++batch) {
    std::string lines;
    for (int i = 0; i < 2; ++i) {
      lines += "engine-error 0 \"" + std::to_string(batch * 2 + i) +
               std::string(1024 * 1024, static_cast<char>('a' + i)) + "\"\n";
    }
    ASSERT_EQ(commands(lines).status, 200);
  }
  const long before = residentKiB(serve_->pid());
  ASSERT_GT(before, 0);
  // Forty streams that take their first bytes and then read no more.
  const std::string request = "GET /api/events HTTP/1.1\r\n" + hostLine() + "\r\n";
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<RawClient>(port_, 4096));
    streams.back()->send(request);
    EXPECT_THAT(streams.back()->readUntil("event: state"), HasSubstr("event: state"));
  }
  EXPECT_EQ(get("/api/state").status, 200);
  const long after = residentKiB(serve_->pid());
  // A copy of the log for each would be 1.6 GB.
  EXPECT_LT(after - before, 200L * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(ServeHostile, AStreamThatNeverReadsIsClosedAtItsBoundWhileTheOthersGetEveryFrame) {
  // Room for the three streams only, and a request time longer than the
  // test: the bound closes the stuck stream while its write is stuck, not
  // the write's deadline, nor its client reading again.
  start({"--max-streams", "3", "--request-timeout-ms", "3600000"});
  const std::string request = "GET /api/events HTTP/1.1\r\n" + hostLine() + "\r\n";
  // Takes its first bytes, then reads no more.
  RawClient stuck(port_, 4096);
  stuck.send(request);
  ASSERT_THAT(stuck.readUntil("event: state"), HasSubstr("event: state"));
  // Two that read all along, each on a thread of its own, until the last
  // command's event.
  const std::string marker = "last-of-the-flood";
  std::vector<std::unique_ptr<RawClient>> readers;
  std::vector<std::future<std::string>> read;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<RawClient>(port_));
    readers.back()->send(request);
    ASSERT_THAT(readers.back()->readUntil("event: state"), HasSubstr("event: state"));
    read.push_back(std::async(std::launch::async,
                              [&client = *readers.back(), marker] { return client.readUntil(marker); }));
  }
  // About 60 MB of live events, far over a stream's 8 MiB backlog and what
  // the sockets' buffers hold: each engine error's message is 1 MiB, and
  // its diagnostics event, client 0's onErrors and the state event carry it.
  for (int batch = 0; batch < 10; ++batch) {
    std::string lines;
    for (int i = 0; i < 2; ++i) {
      lines += "engine-error 0 \"" + std::to_string(batch * 2 + i) +
               std::string(1024 * 1024, static_cast<char>('a' + i)) + "\"\n";
    }
    ASSERT_EQ(commands(lines).status, 200);
  }
  ASSERT_EQ(commands("add-error code=" + marker + " mri=/scanner type=1").status, 200);
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE("reader " + std::to_string(i));
    const std::string got = read[i].get();
    ASSERT_THAT(got, HasSubstr(marker));
    // Every event, in order, none left out.
    std::vector<std::uint64_t> ids;
    for (std::size_t at = got.find("\nid: "); at != std::string::npos; at = got.find("\nid: ", at + 1)) {
      ids.push_back(std::stoull(got.substr(at + 5)));
    }
    ASSERT_GT(ids.size(), 20u);  // at least one for each engine error
    for (std::size_t k = 1; k < ids.size(); ++k) ASSERT_EQ(ids[k], ids[k - 1] + 1) << k;
  }
  // Its place is free before its client reads again, and the server answers on.
  EXPECT_EQ(get("/api/state").status, 200);
  RawClient again(port_);
  again.send(request);
  EXPECT_THAT(again.readUntil("event: state"), HasSubstr("event: state"));
  // The stuck stream was closed: what it then reads ends, without the last events.
  const std::string taken = stuck.readToEnd();
  EXPECT_TRUE(stuck.ended());
  EXPECT_THAT(taken, Not(HasSubstr(marker)));
  EXPECT_LT(taken.size(), 40u * 1024 * 1024);
}

TEST_F(ServeHostile, AHeldPageWhoseClientHangsUpFreesItsPlace) {
  start({"--hold-pages", "--max-connections", "3"});
  const Reply created = postJob(scanSettings("image/png", "RGB24", 850, 1100));
  ASSERT_EQ(created.status, 201);
  const std::string next = "GET " + jobPath(created) + "/NextDocument HTTP/1.1\r\n" + hostLine() + "\r\n";
  for (int i = 0; i < 3; ++i) {
    const std::size_t from = serve_->lines().size();
    RawClient client(port_);
    client.send(next);
    serve_->waitForText("page-held", from);
  }  // each hangs up
  // Every place is free again, with no batch run meanwhile.
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) status = get("/api/state").status;
  ASSERT_EQ(status, 200);

  // A request sent behind a held one is kept and answered after it.
  const std::size_t from = serve_->lines().size();
  RawClient pipelined(port_);
  pipelined.send(next + "GET /api/state HTTP/1.1\r\n" + hostLine() + "\r\n");
  serve_->waitForText("page-held", from);
  ASSERT_EQ(commands("").status, 200);
  const std::string both = pipelined.readUntil("\"lastEventId\"");
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << both.substr(0, 300);
  EXPECT_THAT(both, HasSubstr("Content-Type: image/png"));
  EXPECT_THAT(both, HasSubstr("\"lastEventId\""));
}

TEST_F(ServeHostile, SigtermStopsALongBatchBetweenLinesAndAnswersEveryBatch) {
  start();
  std::string lines;
  for (int i = 0; i < 63; ++i) lines += "subscribe\n";
  for (int i = 0; i < 50000; ++i) lines += "jam 4\njam 0\n";
  const std::size_t from = serve_->lines().size();
  auto big = std::async(std::launch::async, [&] { return commands(lines); });
  // The batch is into its jam lines.
  serve_->waitForText(R"("client":63,"codes":[300802])", from);
  serve_->signal(SIGTERM);
  const Reply reply = big.get();
  EXPECT_EQ(reply.status, 503) << reply.body.substr(0, 300);
  const Json answer = Json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << reply.body.substr(0, 300);
  const int stopped = answer["stopped"]["line"];
  EXPECT_GT(stopped, 64);
  EXPECT_LT(stopped, 100064);
  EXPECT_EQ(serve_->wait(), 0) << serve_->errors();
  EXPECT_EQ(serve_->lines().back(), R"({"event":"confirmed","phase":"terminateModule"})");
  serve_.reset();
}

TEST_F(ServeHostile, SighupEndsTheServingLikeSigterm) {
  start();
  ASSERT_EQ(commands("jam 0x0004").status, 200);
  serve_->signal(SIGHUP);
  EXPECT_EQ(serve_->wait(), 0) << serve_->errors();
  EXPECT_EQ(serve_->lines().back(), R"({"event":"confirmed","phase":"terminateModule"})");
  serve_.reset();
}

TEST_F(ServeHostile, OtherSitesAndForeignHostNamesAreRefused) {
  start({"--allow-host", "scanner.test"});
  const std::string port = std::to_string(port_);
  const std::vector<Refusal> cases = {
      {"a page on another port reads the state", {"-H", "Sec-Fetch-Site: same-site"}, "/api/state", 403},
      {"a cross-site image of a scan page", {"-H", "Sec-Fetch-Site: cross-site"},
       "/eSCL/ScanJobs/1/NextDocument", 403},
      {"a foreign origin reads the status", {"-H", "Origin: http://127.0.0.1:1"}, "/eSCL/ScannerStatus", 403},
      {"a rebound name", {"-H", "Host: rebound.example:" + port}, "/eSCL/ScannerStatus", 403},
      {"an allowed name", {"-H", "Host: scanner.test:" + port}, "/eSCL/ScannerStatus", 200},
      {"the page's own fetch", {"-H", "Sec-Fetch-Site: same-origin"}, "/api/state", 200},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(curl(r.options, r.path).status, r.status);
  }
}

TEST(ServeHostNames, ThePrintedUrlWorksOnAnyLoopbackAddress) {
  Process serve({RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.2:0"});
  const Json listening = Json::parse(serve.waitForLine([](const std::string&) { return true; }).second);
  const std::string url = listening["url"];
  ASSERT_EQ(url.rfind("http://127.0.0.2:", 0), 0u) << url;
  const auto ran = serve_test::Run({"curl", "-s", "--max-time", "60", "-o", "/dev/null", "-w",
                                    "%{http_code}", url + "api/state"});
  EXPECT_EQ(ran.out, "200");
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
}

TEST(ServeHostNames, OnPort80AHostWithoutAPortIsThisServer) {
  // Port 80 in a network of the test's own, where binding it is allowed.
  ASSERT_EQ(serve_test::Run({"unshare", "-n", "true"}).status, 0)
      << "unshare -n failed: the test needs a network namespace of its own (root)";
  const std::string script =
      "ip link set lo up || exit 3\n"
      "\"$0\" serve --listen 127.0.0.1:80 > \"$1\" & server=$!\n"
      "for i in $(seq 600); do grep -q listening \"$1\" && break; sleep 0.05; done\n"
      "for host in 127.0.0.1 localhost 127.0.0.1:80 evil.example; do\n"
      "  printf '%s=' \"$host\"; curl -s --max-time 30 -o /dev/null -w '%{http_code} ' -H \"Host: $host\" "
      "http://127.0.0.1/api/state\n"
      "done\n"
      "kill -TERM $server; wait $server\n";
  const std::string out = (fs::temp_directory_path() / ("raxas-port80-" + std::to_string(::getpid()))).string();
  const auto ran = serve_test::Run({"timeout", "-s", "KILL", "120", "unshare", "-n", "sh", "-c", script,
                                    RAXAS_HOST_EXE, out});
  std::error_code ignored;
  fs::remove(out, ignored);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "127.0.0.1=200 localhost=200 127.0.0.1:80=200 evil.example=403 ") << ran.err;
}

TEST(ServeHostNames, OnEveryAddressEachPrintedUrlWorks) {
  // Every address, in a network of the test's own: loopback and one
  // interface with a documentation address, nothing reachable from outside.
  ASSERT_EQ(serve_test::Run({"unshare", "-n", "true"}).status, 0)
      << "unshare -n failed: the test needs a network namespace of its own (root)";
  std::string pattern = (fs::temp_directory_path() / "raxas-every-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "token") << "s3cret-token-42\n";
  fs::permissions(dir / "token", fs::perms::owner_read | fs::perms::owner_write);
  const std::string script =
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 192.0.2.1/24 dev v0 && ip link set v0 up && ip link set v1 up || exit 3\n"
      "\"$0\" serve --listen 0.0.0.0:0 --token-file \"$1/token\" > \"$1/out\" & server=$!\n"
      "for i in $(seq 600); do grep -q listening \"$1/out\" && break; sleep 0.05; done\n"
      "head -n 1 \"$1/out\"\n"
      "for url in $(head -n 1 \"$1/out\" | grep -o '\"urls\":\\[[^]]*' | grep -o 'http://[^\"]*'); do\n"
      "  printf '%s=' \"$url\"; curl -s --max-time 30 -o /dev/null -w '%{http_code}\\n' \"${url}api/state\"\n"
      "done\n"
      "kill -TERM $server; wait $server\n";
  const auto ran = serve_test::Run(
      {"timeout", "-s", "KILL", "120", "unshare", "-n", "sh", "-c", script, RAXAS_HOST_EXE, dir.string()});
  fs::remove_all(dir);
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::istringstream lines(ran.out);
  std::string first;
  std::getline(lines, first);
  const Json listening = Json::parse(first, nullptr, false);
  ASSERT_TRUE(listening.is_object()) << ran.out << ran.err;
  const std::string url = listening["url"];
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const std::string port = url.substr(url.rfind(':'));
  EXPECT_EQ(listening["urls"], Json::array({url, "http://192.0.2.1" + port}));
  std::vector<std::string> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  EXPECT_THAT(answers, ::testing::ElementsAre(url + "=200", "http://192.0.2.1" + port + "=200"));
}

TEST(ServeCommandLine, ATokenFileOthersCanReadIsRefused) {
  std::string pattern = (fs::temp_directory_path() / "raxas-token-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path token = fs::path(pattern) / "token";
  std::ofstream(token) << "s3cret-token-42\n";
  fs::permissions(token, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  // A time limit: a server that took the file would serve until stopped.
  const auto ran = serve_test::Run({"timeout", "-k", "5", "60", RAXAS_HOST_EXE, "serve", "--listen",
                                    "127.0.0.1:0", "--token-file", token.string()});
  fs::remove_all(pattern);
  EXPECT_EQ(ran.status, 64);
  EXPECT_THAT(ran.err, HasSubstr("may be read by others (mode 0644): make it private, e.g. chmod 600"));
  const auto badHost = serve_test::Run(
      {"timeout", "-k", "5", "60", RAXAS_HOST_EXE, "serve", "--allow-host", "a.example:80"});
  EXPECT_EQ(badHost.status, 64);
  EXPECT_THAT(badHost.err, HasSubstr("--allow-host: expected a host name or address without a port"));
}

}  // namespace
