// SPDX-License-Identifier: Apache-2.0
// raxas-host serve's HTTP connections as a client's own socket meets them:
// kept alive, pipelined, counted against --max-connections, the interim
// 100 Continue, a body that arrives cut mid-frame, and the exact bytes of
// the answers the server makes before any request is understood. Then
// what the module's doing makes of the served state, and where the state
// events come among the others.
//
// Every connection of a test is one of its own sockets: the server has no
// other connection than those the test opened.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback.h"
#include "process.h"

using serve_test::Millis;
using serve_test::Process;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

namespace {

constexpr Millis kShutdownLimit{60000};

// One answer as it came: the status line, the header block, the body.
struct Answer {
  std::string statusLine;
  std::string head;  // the header lines, each ending in \r\n
  std::string body;
};

// A client socket with a limit on every wait.
class Connection {
 public:
  explicit Connection(int port) : fd_(serve_test::ConnectLoopback(port)) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }
  // Reads until `text` has come (and gives everything up to and with it),
  // or throws when the connection ends or stays silent first.
  std::string readThrough(const std::string& text) {
    for (;;) {
      if (const auto at = pending_.find(text); at != std::string::npos) {
        std::string through = pending_.substr(0, at + text.size());
        pending_.erase(0, at + text.size());
        return through;
      }
      if (!fill()) throw std::runtime_error("the connection ended before '" + text + "'; got: " + pending_);
    }
  }
  // One answer with a Content-Length.
  Answer readAnswer() {
    Answer answer;
    const std::string head = readThrough("\r\n\r\n");
    const auto lineEnd = head.find("\r\n");
    answer.statusLine = head.substr(0, lineEnd);
    answer.head = head.substr(lineEnd + 2, head.size() - lineEnd - 4);
    const auto length = answer.head.find("Content-Length: ");
    if (length == std::string::npos) throw std::runtime_error("no Content-Length: " + head);
    const std::size_t size = std::stoul(answer.head.substr(length + 16));
    while (pending_.size() < size) {
      if (!fill()) throw std::runtime_error("the body ended early: " + pending_);
    }
    answer.body = pending_.substr(0, size);
    pending_.erase(0, size);
    return answer;
  }
  // Everything until the server closes the connection.
  std::string readToEnd() {
    while (fill()) {
    }
    std::string all;
    all.swap(pending_);
    return all;
  }

 private:
  // False at the end of the connection; throws when nothing comes in time.
  bool fill() {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        throw std::runtime_error("the server neither answered nor closed; got: " + pending_);
      }
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string pending_;
};

class ServeHttp : public ::testing::Test {
 protected:
  void TearDown() override {
    if (serve_) {
      serve_->signal(SIGTERM);
      EXPECT_EQ(serve_->wait(kShutdownLimit), 0) << serve_->describe();
      EXPECT_THAT(serve_->errors(), ::testing::Not(HasSubstr("Sanitizer")));
    }
  }
  // Starts the server; no connection is made to it.
  void start(std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    serve_ = std::make_unique<Process>(argv);
    const Json listening = Json::parse(serve_->waitForText("\"listening\"").second);
    const std::string url = listening["url"];
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  std::string get(const std::string& path, const std::string& extra = "") const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n";
  }
  std::string post(const std::string& lines) const {
    return "POST /api/commands HTTP/1.1\r\nHost: " + host_ +
           "\r\nContent-Type: text/x-raxas-scenario\r\nContent-Length: " +
           std::to_string(lines.size()) + "\r\n\r\n" + lines;
  }
  // Runs a batch on a connection of its own; its answer.
  Answer commands(const std::string& lines) {
    Connection connection(port_);
    connection.send(post(lines));
    return connection.readAnswer();
  }
  Json state() {
    Connection connection(port_);
    connection.send(get("/api/state"));
    return Json::parse(connection.readAnswer().body);
  }

  std::unique_ptr<Process> serve_;
  int port_ = 0;
  std::string host_;
};

// A batch that comes as soon as the server listens runs after the
// start-up phases and client 0's subscription, never before them.
TEST_F(ServeHttp, ABatchSentAtOnceRunsAfterTheStartUp) {
  start();
  const Answer answer = commands("jam 0x0004");
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_THAT(answer.body, HasSubstr(R"({"event":"onErrorLocations","client":0,"codes":[300802]})"))
      << answer.body;
}

TEST_F(ServeHttp, AKeptAliveConnectionServesRequestAfterRequestAndPipelinedOnes) {
  start();
  Connection connection(port_);
  connection.send(post(""));  // also waits for the start-up phases
  EXPECT_EQ(connection.readAnswer().statusLine, "HTTP/1.1 200 OK");
  connection.send(get("/api/state"));
  const Answer second = connection.readAnswer();
  EXPECT_EQ(second.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(Json::parse(second.body)["condition"], "ready");
  // Two requests in one write: both answered, in order.
  connection.send(get("/eSCL/ScannerStatus") + post("jam 0x0004\n") + get("/api/state"));
  const Answer status = connection.readAnswer();
  EXPECT_EQ(status.statusLine, "HTTP/1.1 200 OK");
  EXPECT_THAT(status.body, HasSubstr("<pwg:State>Idle</pwg:State>"));
  const Answer ran = connection.readAnswer();
  EXPECT_EQ(ran.statusLine, "HTTP/1.1 200 OK");
  EXPECT_THAT(ran.body, HasSubstr(R"("codes":[300802])"));
  const Answer after = connection.readAnswer();
  EXPECT_EQ(Json::parse(after.body)["condition"], "feeder-jam");
  // An HTTP/1.0 request without keep-alive is answered in its version and closed.
  connection.send("GET /api/state HTTP/1.0\r\nHost: " + host_ + "\r\n\r\n");
  const std::string last = connection.readToEnd();
  EXPECT_THAT(last, StartsWith("HTTP/1.0 200 OK\r\n"));
}

TEST_F(ServeHttp, ExactlyTheMaximumOfConnectionsIsServed) {
  start({"--max-connections", "3"});
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    held.push_back(std::make_unique<Connection>(port_));
    held.back()->send(i == 0 ? post("") : get("/api/state"));
    EXPECT_EQ(held.back()->readAnswer().statusLine, "HTTP/1.1 200 OK");
  }
  // The fourth: one short answer in the server's version, then closed.
  Connection refused(port_);
  EXPECT_EQ(refused.readToEnd(),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 28\r\n"
            "Connection: close\r\n\r\ntoo many connections; retry\n");
  // The three are still served.
  for (auto& connection : held) {
    connection->send(get("/api/state"));
    EXPECT_EQ(connection->readAnswer().statusLine, "HTTP/1.1 200 OK");
  }
}

TEST_F(ServeHttp, OnlyABodyStillToComeGetsAnInterimContinue) {
  start();
  const std::string lines = "jam 0x0004\n";
  const std::string head = "POST /api/commands HTTP/1.1\r\nHost: " + host_ +
                           "\r\nContent-Type: text/x-raxas-scenario\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(lines.size()) + "\r\n\r\n";
  {
    // The client waits for the interim answer before it sends the body.
    Connection connection(port_);
    connection.send(head);
    EXPECT_EQ(connection.readThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send(lines);
    const Answer answer = connection.readAnswer();
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
    EXPECT_THAT(answer.body, HasSubstr(R"("codes":[300802])"));
  }
  {
    // The body came with the header: the final answer only.
    Connection connection(port_);
    connection.send(head + lines);
    EXPECT_EQ(connection.readAnswer().statusLine, "HTTP/1.1 200 OK");
  }
  {
    // No body at all.
    Connection connection(port_);
    connection.send(get("/api/state", "Expect: 100-continue\r\n"));
    EXPECT_EQ(connection.readAnswer().statusLine, "HTTP/1.1 200 OK");
  }
}

TEST_F(ServeHttp, ABodyCutInTheMiddleOfAFrameIsReadOn) {
  start({"--request-timeout-ms", "60000"});
  // A chunked body whose first chunk's size line came without its line
  // end. Expect: 100-continue shows when the server has read what was sent
  // so far; the rest follows only then.
  Connection connection(port_);
  connection.send("POST /api/commands HTTP/1.1\r\nHost: " + host_ +
                  "\r\nContent-Type: text/x-raxas-scenario\r\nExpect: 100-continue\r\n"
                  "Transfer-Encoding: chunked\r\n\r\nb");
  EXPECT_EQ(connection.readThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  connection.send("\r\njam 0x0004\n\r\n0\r\n\r\n");
  const Answer answer = connection.readAnswer();
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK") << answer.body;
  EXPECT_THAT(answer.body, HasSubstr(R"("codes":[300802])"));
}

struct EarlyAnswer {
  const char* name;
  std::string request;
  std::string expected;  // the whole answer up to the end of the connection
};

// Answers made before the request was understood: always HTTP/1.1, with
// the status's text, and the connection closed.
TEST_F(ServeHttp, AnswersToRequestsNotUnderstoodHaveTheirVersionAndText) {
  start();
  const std::string big(20000, 'a');
  const auto answer = [](const std::string& status, const std::string& text) {
    const std::string body = status + ": " + text + "\n";
    return "HTTP/1.1 " + status +
           "\r\nServer: raxas-host\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; "
           "style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<EarlyAnswer> cases = {
      {"a header too large", get("/api/state", "X-Big: " + big + "\r\n"),
       answer("431 Request Header Fields Too Large", "the request's header is too large")},
      {"a header too large in HTTP/1.0",
       "GET /api/state HTTP/1.0\r\nHost: " + host_ + "\r\nX-Big: " + big + "\r\n\r\n",
       answer("431 Request Header Fields Too Large", "the request's header is too large")},
      {"no HTTP at all", "GARBAGE\r\n\r\n",
       answer("400 Bad Request", "the request is not valid HTTP/1.1")},
  };
  for (const EarlyAnswer& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(port_);
    connection.send(c.request);
    EXPECT_EQ(connection.readToEnd(), c.expected);
  }
}

struct StateCase {
  const char* lines;
  std::vector<const char*> conditions;  // in headline order
  const char* summary;                  // the headline's
};

// What the served state makes of what the module was given and served, one
// batch after the other.
TEST_F(ServeHttp, TheServedConditionsFollowWhatTheModuleDid) {
  start();
  const std::vector<StateCase> cases = {
      {"alert 1", {"feeder-alert"}, "The feeder reports an alert"},
      {"alert 0", {"ready"}, "Ready"},
      {"record 880 01000000", {"feeder-alert"}, "The feeder reports an alert"},
      {"session-event 3", {"ready"}, "Ready"},
      {"alert 1\njam 0x0044", {"feeder-jam", "feeder-alert"},
       "Paper is jammed in the feeder (300802, 300805)"},
      // 300801 for both the alert and jam bit 0.
      {"jam 0x0001", {"feeder-jam", "feeder-alert"}, "Paper is jammed in the feeder (300801)"},
      {"alert 0", {"feeder-jam"}, "Paper is jammed in the feeder (300801)"},
      {"jam 0\ncover 2", {"cover-open"}, "The feeder cover is open"},
      // The module read its configuration when it first needed it: a change
      // is its own once it connects again.
      {"cover 0\nconfig adf=no", {"ready"}, "Ready"},
      {"shutdown\nstart", {"not-fitted"}, "No document feeder is fitted"},
      {"config adf=yes\nshutdown\nstart", {"ready"}, "Ready"},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.lines);
    ASSERT_EQ(commands(c.lines).statusLine, "HTTP/1.1 200 OK");
    const Json now = state();
    std::vector<std::string> conditions;
    for (const Json& held : now["conditions"]) conditions.push_back(held["condition"]);
    EXPECT_THAT(conditions, ElementsAreArray(c.conditions));
    EXPECT_EQ(now["condition"], c.conditions.front());
    EXPECT_EQ(now["summary"], c.summary);
  }
}

// Cases in which the commands suggest one thing and the module did
// another: each face shows what the module did (what it served, what the
// engine delivered to it, what its configuration told it).
TEST_F(ServeHttp, EachFaceShowsWhatTheModuleDidNotWhatTheCommandsSuggest) {
  struct Case {
    const char* name;
    const char* lines;
    std::vector<const char*> conditions;
    const char* escl;  // pwg:State
    std::size_t errors;
    const char* answerHas;  // in the last batch's answer
  };
  const std::vector<Case> cases = {
      {"an alert no subscription received leaves 300801 jam bit 0's",
       "shutdown\nalert 1\nstart\njam 0x0001", {"feeder-jam"}, "Idle", 1,
       R"("reason":"alert: no engine subscription of the module receives the record")"},
      {"a short alert record: the module reports it and still reads an alert",
       "record 880 0100", {"feeder-alert"}, "Idle", 1, R"("message":"Invalid size")"},
      {"the configuration cannot be read: the jam is dropped, nothing is ready",
       "config reachable=no\nshutdown\nstart\njam 4", {"config-unreachable"}, "Stopped", 0,
       "System configuration service unavailable"},
      {"the engine ended the session: what the module serves stays, the feeder is unknown",
       "jam 4\nengine-close\njam 0", {"engine-closed", "feeder-jam"}, "Stopped", 1,
       R"("reason":"jam: no engine subscription of the module receives the record")"},
      {"a restart serves a fresh state", "subscribe\njam 4\nshutdown\nstart", {"ready"}, "Idle",
       0, R"("phase":"startModule")"},
      {"a stopped module serves nothing, whatever it served", "jam 4\nphase stopModule",
       {"not-started"}, "Down", 0, R"("phase":"stopModule")"},
      {"cover, jam and the engine's text all hold",
       "cover 2\njam 4\nengine-error 0 \"lamp failure\"",
       {"cover-open", "feeder-jam", "scanner-error"}, "Idle", 2, "lamp failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const Answer ran = commands(c.lines);
    EXPECT_EQ(ran.statusLine, "HTTP/1.1 200 OK") << ran.body;
    EXPECT_THAT(ran.body, HasSubstr(c.answerHas));
    const Json now = state();
    std::vector<std::string> conditions;
    for (const Json& held : now["conditions"]) {
      conditions.push_back(held["condition"]);
      EXPECT_TRUE(held["since"].is_string()) << held;
    }
    EXPECT_THAT(conditions, ElementsAreArray(c.conditions)) << now.dump();
    EXPECT_EQ(now["condition"], c.conditions.front());
    EXPECT_EQ(now["escl"]["state"], c.escl);
    EXPECT_EQ(now["errors"].size(), c.errors) << now.dump();
    Connection connection(port_);
    connection.send(get("/eSCL/ScannerStatus"));
    EXPECT_THAT(connection.readAnswer().body,
                HasSubstr(std::string("<pwg:State>") + c.escl + "</pwg:State>"));
    serve_->signal(SIGTERM);
    EXPECT_EQ(serve_->wait(kShutdownLimit), 0) << serve_->describe();
    serve_.reset();
  }
}

TEST_F(ServeHttp, TheHeadlinesOfScannerErrorsAndReportsCarryTheirTexts) {
  start();
  ASSERT_EQ(commands("engine-error 0 \"lamp failure\"\nrecord 864 01").statusLine,
            "HTTP/1.1 200 OK");
  const Json now = state();
  ASSERT_EQ(now["conditions"].size(), 2u) << now.dump();
  EXPECT_EQ(now["conditions"][0]["condition"], "feeder-jam");
  EXPECT_EQ(now["conditions"][1]["summary"], "The engine reports a scanner error: lamp failure");
  EXPECT_EQ(now["conditions"][1]["messages"], Json::array({"lamp failure"}));
  ASSERT_EQ(now["reports"].size(), 1u);
  EXPECT_EQ(now["reports"][0]["message"], "Invalid size");
  EXPECT_EQ(now["fatalReports"], 1);
}

// A stop is told before the shutdown phases, which the streams then carry
// to their end; the state says so meanwhile.
TEST_F(ServeHttp, AStopIsToldBeforeTheShutdownPhasesWhichTheStreamsCarry) {
  start();
  Connection stream(port_);
  stream.send(get("/api/events"));
  stream.readThrough(R"("phase":"startModule")");
  serve_->signal(SIGTERM);
  const std::string rest = stream.readToEnd();
  const auto stopping = rest.find(R"("event":{"event":"stopping"})");
  ASSERT_NE(stopping, std::string::npos) << rest;
  const auto state = rest.find(R"("condition":"stopping")", stopping);
  const auto stop = rest.find(R"({"event":"confirmed","phase":"stopModule"})");
  const auto terminate = rest.find(R"({"event":"confirmed","phase":"terminateModule"})");
  EXPECT_LT(stopping, state);
  EXPECT_LT(state, stop);
  EXPECT_LT(stop, terminate) << rest;
  EXPECT_NE(terminate, std::string::npos) << rest;
  EXPECT_EQ(serve_->wait(kShutdownLimit), 0) << serve_->describe();
  serve_.reset();
}

// The frames of an event stream on a connection of its own.
class Stream {
 public:
  Stream(int port, const std::string& request) : connection_(port) {
    connection_.send(request);
    connection_.readThrough("\r\n\r\n");  // the head
  }
  // The next frame, without its blank line.
  std::string next() {
    std::string frame = connection_.readThrough("\n\n");
    frame.resize(frame.size() - 2);
    return frame;
  }
  // Frames until one holds `text`; that one.
  std::string until(const std::string& text) {
    for (;;) {
      std::string frame = next();
      if (frame.find(text) != std::string::npos) return frame;
    }
  }

 private:
  Connection connection_;
};

TEST_F(ServeHttp, TheStateEventFollowsTheEventsOfTheLineThatChangedIt) {
  start();
  ASSERT_EQ(commands("subscribe").statusLine, "HTTP/1.1 200 OK");
  Stream stream(port_, get("/api/events"));
  stream.until(R"("phase":"startModule")");
  ASSERT_EQ(commands("jam 0x0004\nadd-error code=4711 mri=/scanner type=1").statusLine,
            "HTTP/1.1 200 OK");
  // The jam's line: its events, client 0's and client 1's, then its state.
  stream.until(R"("event":{"event":"onErrorLocations","client":1,"codes":[300802]})");
  std::string state = stream.next();
  ASSERT_THAT(state, StartsWith("event: state\ndata: "));
  Json document = Json::parse(state.substr(state.find("data: ") + 6));
  EXPECT_EQ(document["errors"][0]["code"], "2279993");
  EXPECT_EQ(document["codes"], Json::array({300802}));
  EXPECT_EQ(document["condition"], "feeder-jam");
  // The next line's events come after it, then the state with its change.
  EXPECT_THAT(stream.next(), HasSubstr(R"("event":{"event":"onErrors","client":0,)"));
  stream.until(R"("event":{"event":"onErrors","client":1,)");
  state = stream.next();
  ASSERT_THAT(state, StartsWith("event: state\ndata: "));
  document = Json::parse(state.substr(state.find("data: ") + 6));
  EXPECT_EQ(document["errors"][1]["code"], "4711");
  EXPECT_GT(document["version"].get<int>(), 0);
}

}  // namespace
