// raxas-host serve from outside, as its users meet it: the real scanimage
// with Debian's sane-airscan backend, curl for each endpoint, bad requests
// and limits, and plain sockets where a client must misbehave (idle, slow,
// too many connections).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include "process.h"

namespace fs = std::filesystem;
using serve_test::Process;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// A plain TCP connection to the server, for clients that misbehave.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
  }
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
      serve_->signal(SIGTERM);
      serve_->wait();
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
    // answered, the module is started and the bridge subscribed.
    ASSERT_EQ(commands("").status, 200);
  }

  // curl, with its own options before the URL (path relative to the server).
  Reply curl(std::vector<std::string> options, const std::string& path) {
    const fs::path head = dir_ / "head.txt";
    const fs::path body = dir_ / "body.bin";
    fs::remove(head);
    fs::remove(body);
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "120", "-D", head.string(),
                                     "-o", body.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path.rfind("http", 0) == 0 ? path : base_ + path);
    const auto ran = serve_test::Run(argv);
    Reply reply;
    std::istringstream lines(slurp(head));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) {
        reply.status = std::stoi(line.substr(line.find(' ') + 1));
        reply.headers.clear();  // an interim answer (100 Continue) came first
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
      }
    }
    reply.body = slurp(body);
    return reply;
  }
  Reply get(const std::string& path, std::vector<std::string> options = {}) {
    return curl(options, path);
  }
  Reply commands(const std::string& lines, std::vector<std::string> options = {}) {
    const fs::path file = dir_ / "commands.txt";
    std::ofstream(file, std::ios::binary) << lines;
    std::vector<std::string> argv = {"-X", "POST", "-H", "Content-Type: text/x-raxas-scenario",
                                     "--data-binary", "@" + file.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return curl(argv, "/api/commands");
  }
  Json state() { return Json::parse(get("/api/state").body); }

  // scanimage with a SANE configuration of its own that knows only this
  // server and sends nothing off the machine.
  serve_test::Ran scanimage(std::vector<std::string> options = {}) {
    const fs::path sane = dir_ / "sane";
    fs::create_directories(sane);
    std::ofstream(sane / "dll.conf") << "airscan\n";
    std::ofstream(sane / "airscan.conf") << "[devices]\n\"raxas\" = " << base_
                                         << "/eSCL/, eSCL\n[options]\ndiscovery = disable\n"
                                            "ws-discovery = off\n";
    std::vector<std::string> argv = {"scanimage", "-d", "airscan:e0:raxas", "--source", "ADF",
                                     "--format=pnm"};
    if (options.empty()) options = {"-o", (dir_ / "page.pnm").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return serve_test::Run(argv, {"SANE_CONFIG_DIR=" + sane.string()});
  }

  fs::path dir_;
  std::unique_ptr<Process> serve_;
  int port_ = 0;
  std::string base_;
};

// Width and height of a binary PNM file.
std::pair<int, int> pnmSize(const std::string& data) {
  std::istringstream in(data);
  std::string magic;
  in >> magic;
  if (magic != "P6" && magic != "P5") return {0, 0};
  std::vector<int> numbers;
  while (numbers.size() < 3 && in) {
    in >> std::ws;
    if (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      continue;
    }
    int n = 0;
    in >> n;
    numbers.push_back(n);
  }
  return numbers.size() == 3 ? std::pair{numbers[0], numbers[1]} : std::pair{0, 0};
}

// The advertised feeder at the advertised resolution: 8.5 x 11 in at 100 dpi.
constexpr std::pair<int, int> kPage{850, 1100};

struct ScanCase {
  const char* name;
  std::string commands;
  int status;
  const char* says;  // on scanimage's error stream; empty: a page
};

TEST_F(Serve, ScanimageTellsWhatTheModuleServes) {
  start();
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
    ASSERT_EQ(commands(c.commands).status, 200);
    fs::remove(dir_ / "page.pnm");
    const auto ran = scanimage();
    EXPECT_EQ(ran.status, c.status) << ran.err;
    if (*c.says != '\0') {
      EXPECT_THAT(ran.err, HasSubstr(std::string("sane_start: ") + c.says));
    } else {
      EXPECT_EQ(pnmSize(slurp(dir_ / "page.pnm")), kPage) << ran.err;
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
  // Started again: the bridge subscribes with the new server.
  ASSERT_EQ(commands("start\njam 0x0004").status, 200);
  EXPECT_EQ(state()["condition"], "feeder-jam");
  ran = scanimage();
  EXPECT_EQ(ran.status, 6) << ran.err;
}

TEST_F(Serve, JamWhileAJobRunsFailsTheRead) {
  start({"--hold-pages"});
  const std::size_t from = serve_->lines().size();
  const fs::path sane = dir_ / "sane";
  // scanimage runs in the background while the page is held.
  auto job = std::async(std::launch::async, [this] { return scanimage(); });
  serve_->waitForText("\"state\":\"page-held\"", from);
  serve_->write("jam 0x0004\n");
  const auto ran = job.get();
  EXPECT_EQ(ran.status, 6) << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("sane_read: Document feeder jammed"));
  serve_->waitForText("\"state\":\"aborted\"", from);
}

TEST_F(Serve, HeldPageIsGivenWhenNoFaultCame) {
  start({"--hold-pages"});
  const std::size_t from = serve_->lines().size();
  auto job = std::async(std::launch::async, [this] { return scanimage(); });
  serve_->waitForText("\"state\":\"page-held\"", from);
  serve_->write("# nothing happens\n");
  const auto ran = job.get();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(pnmSize(slurp(dir_ / "page.pnm")), kPage);
}

TEST_F(Serve, PagesOptionGivesThatManyPagesThenTheFeederIsEmpty) {
  start({"--pages", "3"});
  const auto ran = scanimage({"--batch=" + (dir_ / "p%d.pnm").string()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(pnmSize(slurp(dir_ / ("p" + std::to_string(i) + ".pnm"))), kPage) << i;
  }
  EXPECT_FALSE(fs::exists(dir_ / "p4.pnm"));
}

}  // namespace
