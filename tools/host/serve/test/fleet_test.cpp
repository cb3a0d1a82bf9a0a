// SPDX-License-Identifier: Apache-2.0
// The fleet's faces of raxas-host serve read by the real programs of
// Debian's packages, everything on loopback: Debian's snmpd as the AgentX
// master on a private configuration (its socket in a temporary folder),
// snmpget and snmpwalk reading every published object in each condition,
// snmptrapd receiving printerV2Alert through the master, the master
// restarted while serving, absent and refusing masters; promtool checking
// GET /metrics in each condition and the shipped rules and configuration; a
// real Prometheus scraping two servers and firing the shipped rule; the
// snmp_exporter reading the shipped module.
//
// Every child has a time limit and dies with the test (process.h). Waits
// for what a program shows are bounded and fail with what it showed last;
// nothing here measures or asserts a duration.

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "loopback.h"
#include "process.h"

namespace fs = std::filesystem;
using serve_test::Millis;
using serve_test::Process;
using serve_test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

namespace {

constexpr Millis kShutdownLimit{60000};
// How long a wait for what a program shows may take before the test fails.
constexpr Millis kSeenLimit{60000};

const std::string kSource = RAXAS_SOURCE_DIR;
const std::string kHrDeviceEntry = ".1.3.6.1.2.1.25.3.2.1";
const std::string kHrPrinterEntry = ".1.3.6.1.2.1.25.3.5.1";
const std::string kPrtGeneralEntry = ".1.3.6.1.2.1.43.5.1.1";
const std::string kPrtCoverEntry = ".1.3.6.1.2.1.43.6.1.1";
const std::string kPrtAlertEntry = ".1.3.6.1.2.1.43.18.1.1";
const std::string kPrinterV2Alert = ".1.3.6.1.2.1.43.18.2.0.1";

// A free port of this kind on loopback, as the kernel gives one.
int freePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Retries `look` until it gives no complaint (an empty text) or the limit
// passes; then the last complaint fails the test.
bool eventually(const std::function<std::string()>& look, Millis limit = kSeenLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string complaint;
  for (;;) {
    complaint = look();
    if (complaint.empty()) return true;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << complaint;
  return false;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "raxas-fleet-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "persist");
    // The net-snmp programs read no configuration or persistent file but
    // the test's own.
    snmpEnv_ = {"SNMPCONFPATH=" + dir_.string(), "SNMP_PERSISTENT_DIR=" + (dir_ / "persist").string(),
                "MIBS="};
    std::ofstream(dir_ / "snmp.conf") << "mibs :\n";
  }
  void TearDown() override {
    for (auto& [name, server] : servers_) stopServer(name);
    master_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path socketPath() const { return dir_ / "agentx" / "master"; }

  // snmpd as the AgentX master: its socket in the test's folder, SNMPv2c
  // on a loopback port, a view of the system group and the Host Resources
  // and Printer MIB subtrees; traps to `trapPort` when given.
  void startMaster(int trapPort = 0) {
    if (masterPort_ == 0) masterPort_ = freePort(SOCK_DGRAM);
    fs::create_directories(socketPath().parent_path());
    const fs::path conf = dir_ / "snmpd.conf";
    std::ofstream out(conf);
    out << "[snmp] mibs :\n"
        << "master agentx\n"
        << "agentXSocket " << socketPath().string() << "\n"
        << "agentXPerms 0600 0700\n"
        << "view fleet included .1.3.6.1.2.1.1\n"
        << "view fleet included .1.3.6.1.2.1.25\n"
        << "view fleet included .1.3.6.1.2.1.43\n"
        << "rocommunity public 127.0.0.1 -V fleet\n";
    if (trapPort != 0) out << "trap2sink 127.0.0.1:" << trapPort << " public\n";
    out.close();
    master_ = std::make_unique<Process>(
        std::vector<std::string>{"snmpd", "-f", "-Lo", "-C", "-c", conf.string(),
                                 "udp:127.0.0.1:" + std::to_string(masterPort_)},
        snmpEnv_);
    master_->waitForText("NET-SNMP version");
  }
  void stopMaster() {
    master_->signal(SIGTERM);
    master_->wait(kShutdownLimit);
    master_.reset();
  }

  // raxas-host serve with `options`; its commands from its standard input.
  Process& startServer(const std::string& name, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto& server = servers_[name];
    server.process = std::make_unique<Process>(argv);
    const Json listening = Json::parse(server.process->waitForText("\"listening\"").second);
    server.url = listening["url"];
    server.url.pop_back();  // the slash
    return *server.process;
  }
  Process& agentxServer(const std::string& name = "a") {
    return startServer(name, {"--agentx", socketPath().string(), "--snmp-device-index", "3"});
  }
  void stopServer(const std::string& name) {
    auto& server = servers_.at(name);
    if (!server.process) return;
    server.process->signal(SIGTERM);
    EXPECT_EQ(server.process->wait(kShutdownLimit), 0) << server.process->describe();
    EXPECT_THAT(server.process->errors(), Not(HasSubstr("Sanitizer"))) << server.process->describe();
    server.process.reset();
  }
  std::string url(const std::string& name) const { return servers_.at(name).url; }
  Process& server(const std::string& name) { return *servers_.at(name).process; }

  Reply curl(const std::vector<std::string>& options, const std::string& target) {
    return serve_test::Curl(dir_, std::to_string(++calls_), options, target);
  }
  Reply get(const std::string& name, const std::string& path,
            const std::vector<std::string>& options = {}) {
    return curl(options, url(name) + path);
  }
  // Runs command lines through POST /api/commands; the answer's status.
  int commands(const std::string& name, const std::string& lines) {
    return curl({"-X", "POST", "-H", "Content-Type: text/x-raxas-scenario", "--data-binary", lines},
                url(name) + "/api/commands")
        .status;
  }
  Json state(const std::string& name) { return Json::parse(get(name, "/api/state").body); }

  // "OID" -> "TYPE: value" for each line of snmpget or snmpwalk.
  std::map<std::string, std::string> snmp(const std::string& program,
                                          const std::vector<std::string>& oids) {
    std::vector<std::string> argv = {program, "-v2c", "-c", "public", "-On", "-m", "", "-t", "5",
                                     "-r", "1", "127.0.0.1:" + std::to_string(masterPort_)};
    argv.insert(argv.end(), oids.begin(), oids.end());
    const serve_test::Ran ran = serve_test::Run(argv, snmpEnv_);
    std::map<std::string, std::string> out;
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find(" = ");
      if (equals == std::string::npos) continue;
      std::string value = line.substr(equals + 3);
      if (value.starts_with("No more variables")) continue;  // a walk's end
      while (!value.empty() && value.back() == ' ') value.pop_back();
      out[line.substr(0, equals)] = value;
    }
    if (ran.status != 0) out["error"] = ran.err;
    return out;
  }

  // promtool check metrics on the server's GET /metrics: its complaint, if any.
  std::string promtoolComplaint(const std::string& name) {
    const Reply metrics = get(name, "/metrics");
    const fs::path file = dir_ / "metrics.txt";
    std::ofstream(file) << metrics.body;
    const serve_test::Ran ran = serve_test::Run({"sh", "-c", "promtool check metrics < " + file.string()});
    if (metrics.status != 200) return "GET /metrics answered " + std::to_string(metrics.status);
    return ran.status == 0 ? "" : ran.out + ran.err + "\n" + metrics.body;
  }

  struct Server {
    std::unique_ptr<Process> process;
    std::string url;  // http://127.0.0.1:PORT
  };

  fs::path dir_;
  std::vector<std::string> snmpEnv_;
  std::unique_ptr<Process> master_;
  int masterPort_ = 0;
  std::map<std::string, Server> servers_;
  int calls_ = 0;
};

// One row of the alert table: columns 2 to 8 (the index is the row's, the
// time the library's).
struct Row {
  int severity, training, group, groupIndex, location, code;
  std::string description;
};

struct SnmpCase {
  const char* name;
  const char* lines;
  const char* condition;  // raxas_feeder_condition's label that holds
  int deviceStatus, printerStatus;
  const char* errorState;
  int coverStatus;
  std::vector<Row> rows;  // in index order
};

// Every object of device 3 as the master answers it, against a case; the
// complaint, if any.
std::string compare(const std::map<std::string, std::string>& got,
                    const std::map<std::string, std::string>& alerts, const SnmpCase& c) {
  std::map<std::string, std::string> expected = {
      {kHrDeviceEntry + ".1.3", "INTEGER: 3"},
      {kHrDeviceEntry + ".2.3", "OID: .1.3.6.1.2.1.25.3.1.5"},
      {kHrDeviceEntry + ".3.3", "STRING: \"RAXAS scanner-error module\""},
      {kHrDeviceEntry + ".5.3", "INTEGER: " + std::to_string(c.deviceStatus)},
      {kHrPrinterEntry + ".1.3", "INTEGER: " + std::to_string(c.printerStatus)},
      {kHrPrinterEntry + ".2.3", std::string("Hex-STRING: ") + c.errorState},
      {kPrtCoverEntry + ".2.3.1", "STRING: \"Document feeder cover\""},
      {kPrtCoverEntry + ".3.3.1", "INTEGER: " + std::to_string(c.coverStatus)},
  };
  std::size_t critical = 0;
  std::map<std::string, std::string> rows;
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    const Row& r = c.rows[i];
    const std::string index = std::to_string(i + 1);
    const auto cell = [&](int column) {
      return kPrtAlertEntry + "." + std::to_string(column) + ".3." + index;
    };
    rows[cell(1)] = "INTEGER: " + index;
    rows[cell(2)] = "INTEGER: " + std::to_string(r.severity);
    rows[cell(3)] = "INTEGER: " + std::to_string(r.training);
    rows[cell(4)] = "INTEGER: " + std::to_string(r.group);
    rows[cell(5)] = "INTEGER: " + std::to_string(r.groupIndex);
    rows[cell(6)] = "INTEGER: " + std::to_string(r.location);
    rows[cell(7)] = "INTEGER: " + std::to_string(r.code);
    rows[cell(8)] = "STRING: \"" + r.description + "\"";
    if (r.severity == 3) ++critical;
  }
  expected[kPrtGeneralEntry + ".18.3"] = "Counter32: " + std::to_string(critical);
  expected[kPrtGeneralEntry + ".19.3"] = "Counter32: " + std::to_string(c.rows.size());
  std::string complaint;
  for (const auto& [oid, value] : expected) {
    const auto found = got.find(oid);
    const std::string seen = found == got.end() ? "(absent)" : found->second;
    if (seen != value) complaint += oid + ": " + seen + ", expected " + value + "\n";
  }
  // The device's rows, and no others; each with its time.
  std::map<std::string, std::string> seenRows;
  for (const auto& [oid, value] : alerts) {
    // COLUMN.DEVICE.INDEX after the entry's OID.
    std::istringstream rest(oid.substr(std::min(oid.size(), kPrtAlertEntry.size() + 1)));
    std::string column, device;
    std::getline(rest, column, '.');
    std::getline(rest, device, '.');
    if (!oid.starts_with(kPrtAlertEntry + ".") || device != "3") continue;  // another device's
    if (column == "9") {
      if (!value.starts_with("Timeticks: ")) complaint += oid + ": " + value + ", not a time\n";
      continue;
    }
    seenRows[oid] = value;
  }
  if (seenRows != rows) {
    complaint += "the alert table:\n";
    for (const auto& [oid, value] : seenRows) complaint += "  " + oid + " = " + value + "\n";
    complaint += "expected:\n";
    for (const auto& [oid, value] : rows) complaint += "  " + oid + " = " + value + "\n";
  }
  return complaint;
}

const std::vector<std::string> kDeviceObjects = {
    kHrDeviceEntry + ".1.3",    kHrDeviceEntry + ".2.3",     kHrDeviceEntry + ".3.3",
    kHrDeviceEntry + ".5.3",    kHrPrinterEntry + ".1.3",    kHrPrinterEntry + ".2.3",
    kPrtCoverEntry + ".2.3.1",  kPrtCoverEntry + ".3.3.1",   kPrtGeneralEntry + ".18.3",
    kPrtGeneralEntry + ".19.3"};

// The issue's list of conditions, each read through snmpget and snmpwalk
// and checked by promtool, on a server of its own with one master.
TEST_F(Fleet, SnmpAndMetricsShowEveryObjectInEachCondition) {
  const Row jam2{5, 3, 13, -1, 300802, 8, "Paper is jammed in the document feeder at 300802"};
  const Row jam3{5, 3, 13, -1, 300803, 8, "Paper is jammed in the document feeder at 300803"};
  const Row cover{5, 3, 6, 1, 310801, 3, "The document feeder's cover is open"};
  const Row alert{5, 2, 13, -1, 300801, 1, "The document feeder reports an alert"};
  const Row error{3, 5, 4, 3, -1, 1, "lamp failure"};
  const std::vector<SnmpCase> cases = {
      {"ready", "", "ready", 2, 3, "00 00", 4, {}},
      {"a jam at two locations", "jam 0x000C", "jam", 3, 3, "04 00", 4, {jam2, jam3}},
      {"the cover open", "cover 2", "cover_open", 3, 3, "08 00", 3, {cover}},
      {"cover and jam", "cover 2\njam 0x0004", "jam", 3, 3, "0C 00", 3, {cover, jam2}},
      {"the feeder alert", "alert 1", "alert", 3, 3, "01 00", 4, {alert}},
      {"a scanner error", "engine-error 0 \"lamp failure\"", "scanner_error", 5, 1, "01 00", 4,
       {error}},
      {"not started", "phase stopModule", "not_started", 5, 1, "02 00", 1, {}},
      {"the configuration unreachable", "config reachable=no\nshutdown\nstart",
       "config_unreachable", 5, 1, "02 00", 1, {}},
  };
  startMaster();
  for (const SnmpCase& c : cases) {
    SCOPED_TRACE(c.name);
    Process& served = agentxServer();
    served.waitForError("AgentX: connected");
    if (*c.lines != '\0') {
      ASSERT_EQ(commands("a", c.lines), 200);
    }
    if (!eventually([&] {
          return compare(snmp("snmpget", kDeviceObjects), snmp("snmpwalk", {kPrtAlertEntry}), c);
        })) {
      ADD_FAILURE() << served.describe() << "\n" << master_->describe();
    }
    const std::string metrics = get("a", "/metrics").body;
    EXPECT_THAT(metrics, HasSubstr("raxas_feeder_condition{condition=\"" + std::string(c.condition) +
                                   "\"} 1"));
    EXPECT_THAT(metrics, HasSubstr("raxas_agentx_link{state=\"connected\"} 1"));
    EXPECT_EQ(promtoolComplaint("a"), "");
    EXPECT_EQ(state("a")["agentx"], "connected");
    if (std::string(c.name) == "ready") {
      // The master's own devices are still there beside the scanner.
      const auto devices = snmp("snmpwalk", {kHrDeviceEntry + ".5"});
      EXPECT_GT(devices.size(), 1u);
      EXPECT_EQ(devices.count(kHrDeviceEntry + ".5.3"), 1u);
    }
    stopServer("a");
    // Its session closed, the master no longer has the device.
    const auto gone = snmp("snmpget", {kHrDeviceEntry + ".5.3"});
    EXPECT_THAT(gone.at(kHrDeviceEntry + ".5.3"), HasSubstr("No Such"));
  }
}

TEST_F(Fleet, ACriticalAlertReachesTheTrapReceiverThroughTheMaster) {
  const int trapPort = freePort(SOCK_DGRAM);
  std::ofstream(dir_ / "snmptrapd.conf") << "[snmp] mibs :\ndisableAuthorization yes\n";
  Process receiver({"snmptrapd", "-f", "-Lo", "-C", "-c", (dir_ / "snmptrapd.conf").string(), "-n",
                    "-On", "-F", "TRAP %v\n", "udp:127.0.0.1:" + std::to_string(trapPort)},
                   snmpEnv_);
  receiver.waitForText("NET-SNMP version");
  startMaster(trapPort);
  agentxServer().waitForError("AgentX: connected");
  // A jam is a warning: no trap. The scanner error is critical: one.
  ASSERT_EQ(commands("a", "jam 0x0004"), 200);
  ASSERT_EQ(commands("a", "engine-error 0 \"lamp failure\""), 200);
  const std::string trap =
      receiver.waitForLine([&](const std::string& line) {
                return line.starts_with("TRAP") && line.find(kPrinterV2Alert) != std::string::npos;
              })
          .second;
  std::map<std::string, std::string> bindings;
  std::istringstream parts(trap.substr(5));
  for (std::string part; std::getline(parts, part, '\t');) {
    const auto equals = part.find(" = ");
    if (equals != std::string::npos) bindings[part.substr(0, equals)] = part.substr(equals + 3);
  }
  EXPECT_EQ(bindings[".1.3.6.1.6.3.1.1.4.1.0"], "OID: " + kPrinterV2Alert) << trap;
  EXPECT_TRUE(bindings[".1.3.6.1.2.1.1.3.0"].starts_with("Timeticks: ")) << trap;
  const std::map<std::string, std::string> expected = {
      {kPrtAlertEntry + ".1.3.2", "INTEGER: 2"},  {kPrtAlertEntry + ".2.3.2", "INTEGER: 3"},
      {kPrtAlertEntry + ".4.3.2", "INTEGER: 4"},  {kPrtAlertEntry + ".5.3.2", "INTEGER: 3"},
      {kPrtAlertEntry + ".6.3.2", "INTEGER: -1"}, {kPrtAlertEntry + ".7.3.2", "INTEGER: 1"},
  };
  for (const auto& [oid, value] : expected) EXPECT_EQ(bindings[oid], value) << oid << " in " << trap;
  EXPECT_EQ(bindings.size(), 2 + expected.size()) << trap;
  // No trap for the jam's row came before it.
  EXPECT_EQ(occurrences(receiver.output(), kPrinterV2Alert), 1u) << receiver.output();
}

TEST_F(Fleet, TheRowsComeBackWhenTheMasterIsRestarted) {
  startMaster();
  Process& served = agentxServer();
  served.waitForError("AgentX: connected");
  ASSERT_EQ(commands("a", "jam 0x0004"), 200);
  const std::string location = kPrtAlertEntry + ".6.3.1";
  eventually([&] {
    const auto got = snmp("snmpget", {location});
    return got.count(location) && got.at(location) == "INTEGER: 300802" ? "" : "no jam row";
  });
  stopMaster();
  served.waitForError("AgentX: the master agent at " + socketPath().string() + " went away");
  eventually([&] { return state("a")["agentx"] == "connected" ? "still connected" : ""; });
  EXPECT_THAT(get("a", "/metrics").body, Not(HasSubstr("raxas_agentx_link{state=\"connected\"} 1")));
  // Serving goes on; what comes meanwhile is published when the master is back.
  ASSERT_EQ(commands("a", "cover 2"), 200);
  EXPECT_EQ(get("a", "/eSCL/ScannerStatus").status, 200);
  startMaster();
  eventually([&] {
    return occurrences(server("a").errors(), "AgentX: connected") == 2 ? "" : "not connected again";
  });
  const std::string cover = kPrtAlertEntry + ".6.3.2";
  eventually([&] {
    const auto got = snmp("snmpget", {location, cover, kHrPrinterEntry + ".2.3"});
    const bool back = got.count(location) && got.at(location) == "INTEGER: 300802" &&
                      got.count(cover) && got.at(cover) == "INTEGER: 310801" &&
                      got.at(kHrPrinterEntry + ".2.3") == "Hex-STRING: 0C 00";
    std::string seen;
    for (const auto& [oid, value] : got) seen += oid + " = " + value + "\n";
    return back ? "" : "the rows did not come back:\n" + seen;
  });
  EXPECT_EQ(state("a")["agentx"], "connected");
}

// A socket that no master listens on refuses; no socket at all is an absent
// master. Each is told once, however often the subagent tries, and the
// server serves on; a master that comes later gets the device.
TEST_F(Fleet, AnAbsentOrRefusingMasterIsToldOnceAndServingGoesOn) {
  fs::create_directories(socketPath().parent_path());
  const int refusing = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath().c_str());
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Process& served = agentxServer();
  // The event stream carries each change of the link as it comes, with no
  // other event to bring it.
  Process stream({"curl", "-s", "-S", "-N", url("a") + "/api/events"});
  served.waitForError("refused the session");
  eventually([&] { return state("a")["agentx"] == "refused" ? "" : "not refused"; });
  EXPECT_THAT(get("a", "/metrics").body, HasSubstr("raxas_agentx_link{state=\"refused\"} 1"));
  EXPECT_EQ(commands("a", "jam 4"), 200);
  EXPECT_EQ(state("a")["condition"], "feeder-jam");
  // The socket goes: absent, which is not told again.
  ::close(refusing);
  fs::remove(socketPath());
  eventually([&] { return state("a")["agentx"] == "absent" ? "" : "not absent"; });
  stream.waitForText(R"("agentx":"absent")");
  startMaster();
  served.waitForError("AgentX: connected");
  EXPECT_EQ(occurrences(served.errors(), "AgentX: "), 2u) << served.errors();
  const std::string location = kPrtAlertEntry + ".6.3.1";
  eventually([&] {
    const auto got = snmp("snmpget", {location});
    return got.count(location) && got.at(location) == "INTEGER: 300802" ? "" : "no jam row";
  });
}

TEST_F(Fleet, AServerWithNoMasterAtAllSaysSoOnceAndServes) {
  Process& served = startServer("a", {"--agentx", (dir_ / "nothing-here").string()});
  served.waitForError("AgentX: no master agent at");
  EXPECT_EQ(state("a")["agentx"], "absent");
  EXPECT_EQ(get("a", "/eSCL/ScannerCapabilities").status, 200);
  // After the retries at 1, 2 and 4 s, still one message.
  EXPECT_EQ(commands("a", "jam 4"), 200);
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(occurrences(served.errors(), "AgentX: "), 1u) << served.errors();
}

TEST_F(Fleet, AnAgentxPathThatCannotBeASocketEndsTheStartWithAUsageError) {
  std::ofstream(dir_ / "file") << "not a socket\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir_ / "file").string(), "is not a socket"},
      {dir_.string(), "is not a socket"},
      {(dir_ / std::string(120, 'x')).string(), "is too long for a socket's address"},
      {"", "is empty"},
  };
  for (const auto& [path, says] : cases) {
    SCOPED_TRACE(path);
    const auto ran = serve_test::Run({RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0", "--agentx", path});
    EXPECT_EQ(ran.status, 64) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(says));
    EXPECT_EQ(ran.out, "");
  }
  const auto alone = serve_test::Run({RAXAS_HOST_EXE, "serve", "--snmp-device-index", "2"});
  EXPECT_EQ(alone.status, 64);
  EXPECT_THAT(alone.err, HasSubstr("--snmp-device-index requires --agentx"));
}

TEST_F(Fleet, TheRequestsAreCountedByPathAndStatusAndMetricsAnswerAsTheReadPathsDo) {
  startServer("a");
  EXPECT_EQ(get("a", "/api/state").status, 200);
  EXPECT_EQ(get("a", "/no/such/thing").status, 404);
  EXPECT_EQ(get("a", "/eSCL/ScanJobs/0123456789abcdef0123456789abcdef").status, 405);
  EXPECT_EQ(get("a", "/metrics", {"-H", "Sec-Fetch-Site: cross-site"}).status, 403);
  EXPECT_EQ(get("a", "/metrics", {"-H", "Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(get("a", "/metrics", {"-X", "POST"}).status, 405);
  EXPECT_EQ(get("a", "/metrics", {"-I"}).status, 200);
  const Reply metrics = get("a", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const std::string sample :
       {R"(raxas_http_requests_total{path="/api/state",status="200"} 1)",
        R"(raxas_http_requests_total{path="other",status="404"} 1)",
        R"(raxas_http_requests_total{path="/eSCL/ScanJobs/ID",status="405"} 1)",
        R"(raxas_http_requests_total{path="/metrics",status="403"} 2)",
        R"(raxas_http_requests_total{path="/metrics",status="405"} 1)",
        R"(raxas_http_requests_total{path="/metrics",status="200"} 1)",
        R"(raxas_agentx_link{state="off"} 1)"}) {
    EXPECT_THAT(metrics.body, HasSubstr(sample));
  }
  EXPECT_EQ(promtoolComplaint("a"), "");
}

TEST_F(Fleet, TheShippedRulesAndConfigurationPassPromtool) {
  const std::string fleet = kSource + "/docs/fleet/";
  for (const std::vector<std::string>& check :
       {std::vector<std::string>{"promtool", "check", "rules", fleet + "raxas.rules.yml"},
        std::vector<std::string>{"promtool", "test", "rules", fleet + "raxas.rules.test.yml"},
        std::vector<std::string>{"promtool", "check", "config", fleet + "prometheus.yml"}}) {
    SCOPED_TRACE(check[1] + " " + check[2]);
    const auto ran = serve_test::Run(check);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_THAT(ran.out + ran.err, HasSubstr("SUCCESS"));
  }
}

// A real Prometheus scraping two servers every second: the jam on one is
// found on that one by the time of two scrape intervals after it came (as
// Prometheus's own timeline tells), and the shipped rule fires for it.
TEST_F(Fleet, PrometheusFindsTheJamOnTheRightInstanceAndTheShippedRuleFires) {
  startServer("a");
  startServer("b");
  const std::string a = url("a").substr(7);
  const std::string b = url("b").substr(7);
  const int port = freePort(SOCK_STREAM);
  const fs::path config = dir_ / "prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                           "  evaluation_interval: 1s\n"
                        << "rule_files:\n  - " << kSource << "/docs/fleet/raxas.rules.yml\n"
                        << "scrape_configs:\n  - job_name: raxas\n    static_configs:\n"
                        << "      - targets: ['" << a << "', '" << b << "']\n";
  Process prometheus({"prometheus", "--config.file=" + config.string(),
                      "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/";
  const auto query = [&](const std::string& expression, std::optional<double> at = {}) {
    std::vector<std::string> options = {"--get", "--data-urlencode", "query=" + expression};
    if (at) {
      char time[64];
      std::snprintf(time, sizeof time, "time=%.3f", *at);
      options.insert(options.end(), {"--data-urlencode", time});
    }
    const Reply reply = curl(options, api + "query");
    if (reply.status != 200) return Json::array();
    const Json answer = Json::parse(reply.body);
    return answer["data"]["result"];
  };
  eventually([&] {
    return query("up{job=\"raxas\"} == 1").size() == 2 ? "" : "the targets are not up";
  });
  ASSERT_EQ(commands("b", "jam 0x0004"), 200);
  const double jammed = std::chrono::duration<double>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const double twoIntervals = jammed + 2.0;
  // Prometheus has scraped b past that time ...
  eventually([&] {
    const Json scraped = query("timestamp(up{instance=\"" + b + "\"})");
    return !scraped.empty() && std::stod(scraped[0]["value"][1].get<std::string>()) > twoIntervals
               ? ""
               : "b was not scraped since";
  });
  // ... and its data at that time has the jam on b, and on b only.
  const Json jams = query("raxas_feeder_condition{condition=\"jam\"} == 1", twoIntervals);
  ASSERT_EQ(jams.size(), 1u) << jams.dump();
  EXPECT_EQ(jams[0]["metric"]["instance"], b);
  EXPECT_EQ(query("raxas_feeder_location_active{code=\"300802\"} == 1", twoIntervals)[0]["metric"]["instance"], b);
  // The shipped rule: pending, then firing after its 30 s.
  eventually(
      [&] {
        const Reply alerts = curl({}, api + "alerts");
        const Json answer = Json::parse(alerts.body);
        for (const Json& alert : answer["data"]["alerts"]) {
          if (alert["labels"]["alertname"] == "RaxasFeederJam" && alert["state"] == "firing") {
            if (alert["labels"]["instance"] != b) return "firing for " + alert.dump();
            if (alert["labels"]["severity"] != "warning") return "not a warning: " + alert.dump();
            return std::string();
          }
        }
        return "RaxasFeederJam is not firing: " + alerts.body;
      },
      Millis(150000));
  prometheus.signal(SIGTERM);
  prometheus.wait(kShutdownLimit);
}

TEST_F(Fleet, TheSnmpExporterReadsTheShippedModule) {
  startMaster();
  agentxServer().waitForError("AgentX: connected");
  ASSERT_EQ(commands("a", "jam 0x0004\nengine-error 0 \"lamp failure\""), 200);
  const int port = freePort(SOCK_STREAM);
  Process exporter({"prometheus-snmp-exporter",
                    "--config.file=" + kSource + "/docs/fleet/snmp.yml",
                    "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  exporter.waitForError("Listening on");
  const std::string scrape = "http://127.0.0.1:" + std::to_string(port) +
                             "/snmp?module=raxas_printer&target=127.0.0.1:" +
                             std::to_string(masterPort_);
  eventually([&] {
    const Reply reply = curl({}, scrape);
    for (const std::string sample : {
             R"(hrDeviceStatus{hrDeviceIndex="3",hrDeviceStatus="down"} 1)",
             R"(hrPrinterStatus{hrDeviceIndex="3",hrPrinterStatus="other"} 1)",
             R"(hrPrinterDetectedErrorState{hrDeviceIndex="3",hrPrinterDetectedErrorState="jammed"} 1)",
             R"(hrPrinterDetectedErrorState{hrDeviceIndex="3",hrPrinterDetectedErrorState="serviceRequested"} 1)",
             R"(hrPrinterDetectedErrorState{hrDeviceIndex="3",hrPrinterDetectedErrorState="doorOpen"} 0)",
             R"(prtCoverStatus{hrDeviceIndex="3",prtCoverIndex="1",prtCoverStatus="coverClosed"} 1)",
             R"(prtAlertAllEvents{hrDeviceIndex="3"} 2)",
             R"(prtAlertCriticalEvents{hrDeviceIndex="3"} 1)",
             R"(prtAlertLocation{hrDeviceIndex="3",prtAlertIndex="1"} 300802)",
             R"(prtAlertCode{hrDeviceIndex="3",prtAlertIndex="1"} 8)",
             R"(prtAlertSeverityLevel{hrDeviceIndex="3",prtAlertIndex="2"} 3)",
             R"(prtAlertGroup{hrDeviceIndex="3",prtAlertIndex="2"} 4)"}) {
      if (reply.body.find(sample) == std::string::npos) return "no " + sample + " in:\n" + reply.body;
    }
    return std::string(reply.body.find("lamp failure") == std::string::npos ? ""
                                                                             : "a text in a label");
  });
}

}  // namespace
