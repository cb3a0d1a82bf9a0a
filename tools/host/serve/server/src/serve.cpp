// SPDX-License-Identifier: Apache-2.0
#include "serve.h"
#include "serve_main.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "advertise.h"
#include "agentx.h"
#include "commands.h"
#include "dnssd_txt.h"
#include "escl.h"
#include "event_log.h"
#include "event_writer.h"
#include "http_server.h"
#include "lines.h"
#include "module_options.h"
#include "quast/sink.h"
#include "served_state.h"
#include "text.h"
#include "tool_support.h"
#include "zelvo/iface/raxaiscannererror/error_client.h"
#include "zelvo/iface/raxaiscannererror/service.h"
#include "zelvo/iface/systemconfig/control.h"

namespace zelvo::lumet::raxas::host::serve {

namespace {

namespace asio = boost::asio;
namespace service = iface::raxaiscannererror::service;

// TEXT as one word of a POSIX shell.
std::string shellWord(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789_-./:=+,@%") == std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Tells, once the server listens, how a client reaches it: on a terminal the
// addresses, how to stop and a scan recipe; with --sane-config DIR, a SANE
// configuration written to DIR that knows only this server (no discovery:
// without that, or without dll.conf, the scan client fails with misleading
// errors) and the scanimage line that uses it. Told on standard error, so
// that standard output stays JSON Lines. False when DIR cannot be written.
bool tellHowToUse(const std::vector<std::string>& urls, const std::string& saneDir) {
  const std::string url = urls.front();  // this machine's own, when it listens on every address
  const std::string scan = " scanimage -d airscan:e0:raxas --source ADF --format=png -o page.png";
  const auto tell = [](const std::string& text) { tools::Tell("raxas-host", text); };
  if (!saneDir.empty()) {
    namespace fs = std::filesystem;
    std::error_code failed;
    fs::create_directories(saneDir, failed);
    std::ofstream dll(fs::path(saneDir) / "dll.conf");
    dll << "# Written by raxas-host serve --sane-config: the eSCL backend only.\nairscan\n";
    std::ofstream airscan(fs::path(saneDir) / "airscan.conf");
    airscan << "# Written by raxas-host serve --sane-config: this server only, nothing looked for\n"
               "# on the network.\n[devices]\n\"raxas\" = " << url << "eSCL/, eSCL\n"
            << "[options]\ndiscovery = disable\nws-discovery = off\n";
    dll.close();
    airscan.close();
    if (!dll || !airscan) {
      tell("cannot write the SANE configuration in " + saneDir + ": " +
           (failed ? failed.message() : std::string(std::strerror(errno))));
      return false;
    }
    tell("a SANE configuration for " + url + "eSCL/ is in " + saneDir + "; scan a page with:");
    std::fprintf(stderr, "  SANE_CONFIG_DIR=%s%s\n", shellWord(saneDir).c_str(), scan.c_str());
  }
  if (::isatty(STDERR_FILENO) != 0) {
    tell("serving " + url + " (the status page); the eSCL scanner is " + url +
         "eSCL/; Ctrl-C (or SIGTERM) stops");
    if (urls.size() > 1) {
      std::string others;
      for (std::size_t i = 1; i < urls.size(); ++i) others += (i > 1 ? ", " : "") + urls[i];
      tell("other machines reach it at " + others);
    }
    if (saneDir.empty()) {
      tell("to scan from it with scanimage (sane-utils, sane-airscan), run with --sane-config DIR, "
           "which writes DIR/dll.conf (the line airscan) and DIR/airscan.conf (the device \"raxas\" = " +
           url + "eSCL/, eSCL, and discovery = disable), then:");
      std::fprintf(stderr, "  SANE_CONFIG_DIR=DIR%s\n", scan.c_str());
    }
  }
  return true;
}

// Why HOST:PORT cannot be listened on, in words and with what to do.
std::string listenFailure(const std::string& host, unsigned short port, const std::exception& e) {
  const std::string where = host + ":" + std::to_string(port);
  const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  if (system == nullptr) return "cannot listen on " + where + ": " + e.what();
  const boost::system::error_code code = system->code();
  if (code == asio::error::address_in_use) {
    return where + " is already in use; pick another port or --listen " + host + ":0";
  }
  if (code == asio::error::access_denied) {
    return "binding port " + std::to_string(port) +
           " needs privileges (ports below 1024 are the system's): pick a port from 1024 on, "
           "or --listen " + host + ":0 for a free one";
  }
  if (code == boost::system::errc::address_not_available) {
    return "cannot listen on " + where + ": " + host + " is not an address of this machine";
  }
  return "cannot listen on " + where + ": " + code.message();
}

std::string randomHex(std::size_t digits) {
  std::random_device device;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  while (out.size() < digits) {
    const unsigned value = device();
    for (int i = 0; i < 8 && out.size() < digits; ++i) out += kHex[(value >> (4 * i)) & 0xF];
  }
  return out;
}

// The served state's facts from what the runner observed.
Facts FactsOf(const Observed& seen) {
  Facts facts;
  facts.started = seen.started;
  facts.engineSessionOpen = seen.engineSessionOpen;
  facts.configReachable = seen.config.reachable;
  facts.configRead = seen.config.read;
  facts.scannerFitted = seen.config.scannerFitted;
  facts.adfFitted = seen.config.adfFitted;
  facts.alertOn = seen.alertOn;
  facts.jamBit0 = std::find(seen.jamCodes.begin(), seen.jamCodes.end(), kAlertCode) !=
                  seen.jamCodes.end();
  facts.paperLoaded = seen.paperLoaded;
  for (const ObservedError& error : seen.errors) {
    facts.errors.push_back({error.code, error.message, error.mri, error.type});
  }
  facts.codes = seen.codes;
  for (const ObservedReport& report : seen.reports) {
    facts.reports.push_back({report.time, report.function, report.message});
  }
  facts.fatalReports = seen.fatalReports;
  return facts;
}

// The runner's options, observing what the served state is made of.
RunnerOptions observing(RunnerOptions options) {
  options.observe = true;
  return options;
}

}  // namespace

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code failed;
  const asio::ip::address address = asio::ip::make_address(host, failed);
  return !failed && address.is_loopback();
}

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An address as a Host header writes it.
std::string hostName(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// The addresses of this machine's interfaces, each once; none link-local.
std::vector<asio::ip::address> InterfaceAddresses() {
  std::vector<asio::ip::address> addresses;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return addresses;
  for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      addresses.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in->sin6_addr.s6_addr, bytes.size());
      const asio::ip::address_v6 address(bytes);
      // A link-local address needs its zone in a URL or a Host, which no client sends.
      if (!address.is_link_local()) addresses.emplace_back(address);
    }
  }
  ::freeifaddrs(all);
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

}  // namespace

std::vector<std::string> ClientUrls(const asio::ip::tcp::endpoint& listening) {
  const std::string port = ":" + std::to_string(listening.port()) + "/";
  if (!listening.address().is_unspecified()) {
    return {"http://" + hostName(listening.address()) + port};
  }
  // Every address: this machine's loopback first, then each of its interfaces.
  const bool v6 = listening.address().is_v6();
  std::vector<std::string> urls = {v6 ? "http://[::1]" + port : "http://127.0.0.1" + port};
  for (const asio::ip::address& address : InterfaceAddresses()) {
    if (address.is_loopback() || (!v6 && !address.is_v4())) continue;
    urls.push_back("http://" + hostName(address) + port);
  }
  return urls;
}

std::vector<std::string> AllowedHosts(const std::string& listenHost,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "[::1]"};
  const auto add = [&hosts](std::string name) {
    name = lower(std::move(name));
    if (!name.empty() && std::find(hosts.begin(), hosts.end(), name) == hosts.end()) {
      hosts.push_back(std::move(name));
    }
  };
  boost::system::error_code failed;
  const asio::ip::address listen = asio::ip::make_address(listenHost, failed);
  if (!failed) add(hostName(listen));
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    add(name);
    add(std::string(name) + ".local");
  }
  if (!failed && listen.is_unspecified()) {
    for (const asio::ip::address& address : InterfaceAddresses()) add(hostName(address));
  }
  for (const std::string& host : extra) add(host);
  return hosts;
}

// How long answers under way get to leave once the server stops, and
// again how long the HTTP threads get to end after every connection closed.
constexpr auto kAnswersGrace = std::chrono::milliseconds(400);
// How much the event streams' thread gives way to the others (its nice value
// above the process's).
constexpr int kStreamsNice = 10;
// How often the stop looks whether the connections it waits for are gone.
constexpr auto kConnectionsLook = std::chrono::milliseconds(5);
// The hex digits of the instance id that GET /api/state gives, new each
// time the host starts.
constexpr std::size_t kInstanceDigits = 16;
// What the reader of standard input reads at a time.
constexpr std::size_t kStdinPiece = 4096;

// Everything a running ServeApp is made of. Members are built in the order
// written and destroyed in the reverse one, which is what they need:
//  - `writer` comes first: everything below writes events or messages to it;
//  - `state` before `log` (the log reads the state), both before `runner`,
//    whose hook writes the state and refreshes the log, and before `api`;
//  - `expectations` before `runner`, which calls it; `runner` before `queue`,
//    which drives it and whose destructor ends its thread;
//  - `api` before `loops`: handlers left in a loop when it is destroyed may
//    still name it; `loops` before `server`, whose sockets and timers belong
//    to them, so that the server goes first;
//  - the threads (`ioThreads`, `reader`) are joined by stop(), before any of
//    what they use goes.
namespace {

// What the start-up batches answer, awaited by ServeApp::start().
struct StartUp {
  std::promise<BatchResult> started;   // the start-up phases ran
  std::promise<BatchResult> replayed;  // the scenario ran, when there is one
  bool replaying = false;
};

}  // namespace

struct ServeApp::Components {
  Components(ServeOptions opts, std::FILE* out, std::FILE* err)
      : options(std::move(opts)),
        writer(out, err, options.traceLevel),
        log(state, randomHex(kInstanceDigits), options.token.empty() ? "open" : "token"),
        jobs(options.pages, options.jobExpiry),
        runner(writer, observing(options.runner)),
        queue(runner, writer) {
    // Expect lines are checked against what the lines' own clients and the
    // platform see (the host's own client 0 is not among them), with the
    // traces --trace-level lets through.
    expectations.setTraceLevel(options.traceLevel);
    runner.setExpectations(&expectations);
    // The one writer of the module's facts, on the module's active object
    // as soon as it has served what it was given and after each line: the
    // state document follows the events that changed it.
    runner.setObservedHook([this](const Observed& seen) {
      state.setModuleFacts(FactsOf(seen));
      log.refreshState();
    });
  }

  // The steps of ServeApp::start() after reading the scenario and building
  // the configuration, in their order. Each that can fail tells why and
  // returns false.
  //
  // Binds the listening socket; the server takes no connection yet.
  bool listen(const asio::ip::tcp::endpoint& endpoint);
  // Loads the module and says where the server listens.
  bool loadModule();
  // Publishes the served state as an AgentX subagent (--agentx); a master
  // that cannot be reached is told, and serving goes on.
  void publishOnSnmp();
  // Queues the start-up phases and the scenario, before any client's batch.
  void queueStartUp(std::string scenario, StartUp& startUp);
  // Takes connections, on the HTTP threads.
  void serveHttp();
  // Waits for the start-up phases and the scenario to have run; false when
  // a phase went unconfirmed.
  bool awaitStartUp(StartUp& startUp);
  // Announces the scanner on DNS-SD; a failure is told and serving goes on.
  void advertise(const ApiConfig& config, const asio::ip::tcp::endpoint& endpoint);

  // Counts an HTTP thread whose run of its loop ended.
  void ioThreadEnded() {
    tools::MutexLock lock(ioMutex);
    ++ioFinished;
    ioDone.notifyAll();
  }
  // Waits, at most `grace`, for every HTTP thread's run of its loop to end;
  // false when one did not.
  bool awaitIoThreads(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    tools::MutexLock lock(ioMutex);
    while (ioFinished != ioThreads.size()) {
      if (!ioDone.waitUntil(ioMutex, deadline) && ioFinished != ioThreads.size()) return false;
    }
    return true;
  }

  const ServeOptions options;      // as given; never changed
  EventWriter writer;              // the events on standard output, the messages on standard error
  ServedState state;               // what every face shows
  EventLog log;                    // the events as the event streams carry them
  Jobs jobs;                       // the eSCL scan jobs
  ExpectationChecker expectations;  // checks the expect lines of the batches
  Runner runner;                   // the module, driven by the queue's batches
  CommandQueue queue;              // runs the batches one at a time
  std::size_t logListener = 0;     // the writer's listener that feeds `log`; 0 while none
  std::unique_ptr<Api> api;        // what a request gets; made once the port is known
  // The HTTP server's loops, each run by one thread: one for each of
  // --threads (the requests'), the control loop's (accepting, the sweeps),
  // then the event streams'.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Keep the HTTP threads running while a stopping server has nothing to
  // wait for but the answers of batches still running.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> ioWork;
  std::unique_ptr<HttpServer> server;  // made by start(); listens from then on
  std::vector<std::thread> ioThreads;  // one runs each of `loops`; joined by stop()
  tools::Mutex ioMutex;
  tools::CondVar ioDone;               // an HTTP thread's run ended
  std::size_t ioFinished GUARDED_BY(ioMutex) = 0;  // the HTTP threads whose run ended
  std::vector<std::string> urls;  // where clients reach the server; the first on this machine
  std::thread reader;             // reads the commands of standard input, with readCommands()
  std::unique_ptr<Advertiser> advertiser;  // the DNS-SD announcement, with --advertise
  std::unique_ptr<Subagent> subagent;      // the SNMP face, with --agentx
  int wakePipe[2] = {-1, -1};     // wakes `reader` when the server stops
  bool started = false;           // the start-up phases were queued and the server runs
  bool stopped = false;           // stop() ran
};

ServeApp::ServeApp(ServeOptions options, std::FILE* out, std::FILE* err)
    : components_(std::make_unique<Components>(std::move(options), out, err)) {}

ServeApp::~ServeApp() {
  stop();
  if (components_->wakePipe[0] >= 0) {
    ::close(components_->wakePipe[0]);
    ::close(components_->wakePipe[1]);
  }
}

unsigned short ServeApp::port() const {
  return components_->server ? components_->server->port() : 0;
}

const std::vector<std::string>& ServeApp::urls() const { return components_->urls; }

namespace {

// The scenario file that is replayed after the start-up phases; nothing,
// with the reason told, when it cannot be read. Warns of a scenario that
// says it is for replaying.
std::optional<std::string> readScenario(const std::string& path, EventWriter& writer) {
  // Told as the replay tells it, with the system's reason.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  struct stat status {};
  if (!file) {
    writer.message("cannot open the scenario " + path + ": " +
                   std::strerror(errno != 0 ? errno : ENOENT));
    return std::nullopt;
  }
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    writer.message("cannot read the scenario " + path + ": " + std::strerror(EISDIR));
    return std::nullopt;
  }
  std::string scenario(std::istreambuf_iterator<char>(file), {});
  if (scenario.rfind("# raxas-host replay", 0) == 0) {
    // Its first line marks a replay's scenario: its own start and
    // shutdown run the phases again.
    writer.message("warning: " + path + " is a scenario for replaying "
                   "(its first line says so): served, its start runs the start-up phases a "
                   "second time and its shutdown leaves the module stopped; replay it with "
                   "raxas-host " + path);
  }
  return scenario;
}

// The endpoint to listen on; nothing, with the reason told, when the host
// is no address.
std::optional<asio::ip::tcp::endpoint> listenEndpoint(const ServeOptions& options,
                                                      EventWriter& writer) {
  boost::system::error_code failed;
  const std::string host = options.listenHost == "localhost" ? "127.0.0.1" : options.listenHost;
  const asio::ip::address address = asio::ip::make_address(host, failed);
  if (failed) {
    writer.message("cannot listen on " + options.listenHost + ": not an IP address");
    return std::nullopt;
  }
  return asio::ip::tcp::endpoint(address, options.listenPort);
}

// What the Api is configured with, but for its port and the scanner's
// address, which the listening socket gives.
ApiConfig apiConfig(const ServeOptions& options) {
  ApiConfig config;
  config.hosts = AllowedHosts(options.listenHost, options.allowHosts);
  config.token = options.token;
  config.holdPages = options.holdPages;
  config.version = RAXAS_HOST_VERSION;
  // The same identity on every start: clients keep a scanner by its UUID.
  config.scanner.makeAndModel = options.name;
  config.scanner.uuid = options.uuid.empty() ? UuidFromName(options.name) : options.uuid;
  config.scanner.serial = options.serial.empty() ? SerialFromName(options.name) : options.serial;
  return config;
}

ServerLimits serverLimits(const ServeOptions& options) {
  ServerLimits limits;
  limits.maxConnections = options.maxConnections;
  limits.maxStreams = options.maxStreams;
  limits.idleTimeout = options.idleTimeout;
  limits.requestTimeout = options.requestTimeout;
  limits.eventKeepAlive = options.eventKeepAlive;
  // Jobs expire within half their expiry time, and within a second at most.
  limits.jobSweep = std::clamp(options.jobExpiry / 2, std::chrono::milliseconds(1),
                               std::chrono::milliseconds(1000));
  return limits;
}

}  // namespace

bool ServeApp::start() {
  Components& c = *components_;
  std::string scenario;
  if (!c.options.scenarioPath.empty()) {
    std::optional<std::string> read = readScenario(c.options.scenarioPath, c.writer);
    if (!read) return false;
    scenario = std::move(*read);
  }
  const std::optional<asio::ip::tcp::endpoint> endpoint = listenEndpoint(c.options, c.writer);
  if (!endpoint) return false;
  ApiConfig config = apiConfig(c.options);
  if (!c.listen(*endpoint)) return false;
  config.port = c.server->port();
  c.urls = ClientUrls({endpoint->address(), config.port});
  config.scanner.adminUri = c.urls.front();
  c.api = std::make_unique<Api>(c.state, c.log, c.jobs, config, [&c](const std::string& line) {
    c.writer.hostEvent(line);
    c.writer.flush();
  });
  if (!c.loadModule()) return false;
  // From the start on: a manager sees the module start up.
  if (!c.options.agentxSocket.empty()) c.publishOnSnmp();
  StartUp startUp;
  c.queueStartUp(std::move(scenario), startUp);
  c.serveHttp();
  if (!c.awaitStartUp(startUp)) return false;
  if (c.options.advertise) c.advertise(config, *endpoint);
  return true;
}

bool ServeApp::Components::listen(const asio::ip::tcp::endpoint& endpoint) {
  Components& c = *this;
  try {
    const std::size_t requestLoops = std::max<std::size_t>(1, c.options.threads);
    std::vector<asio::io_context*> requests;
    // The request loops, the control loop, the streams' loop (the last).
    for (std::size_t i = 0; i < requestLoops + 2; ++i) {
      // One thread runs each: the scheduler needs no hand-offs between threads.
      c.loops.push_back(std::make_unique<asio::io_context>(1));
      if (i < requestLoops) requests.push_back(c.loops.back().get());
    }
    c.server = std::make_unique<HttpServer>(
        std::move(requests), *c.loops[requestLoops], *c.loops.back(), endpoint, c.log,
        [&c](std::string body, std::function<void(BatchResult)> done) {
          // A small batch may run on the HTTP thread that took it while
          // the other HTTP threads serve their connections.
          c.queue.submit("api", std::move(body), std::move(done), 1, /*mayRunHere=*/true);
        },
        serverLimits(c.options), [&c](const std::string& message) { c.writer.message(message); });
  } catch (const std::exception& e) {
    c.writer.message(listenFailure(c.options.listenHost, c.options.listenPort, e));
    return false;
  }
  return true;
}

void ServeApp::Components::publishOnSnmp() {
  try {
    subagent = std::make_unique<Subagent>(
        AgentxOptions{options.agentxSocket, options.snmpDeviceIndex, options.name}, state,
        [this](const std::string& message) { writer.message(message); },
        [this] { log.refreshState(); });
  } catch (const std::exception& e) {
    writer.message(std::string("no SNMP: ") + e.what());
  }
}

bool ServeApp::Components::loadModule() {
  Components& c = *this;
  iface::systemconfig::control::setAnswers(c.options.scannerFitted, c.options.adfFitted);
  quast::setTraceLevel(c.options.traceLevel);
  if (!c.runner.load()) return false;
  c.logListener = c.writer.addListener([&c](const std::string& line) { c.log.add(line); });
  nlohmann::ordered_json listening;
  listening["event"] = "listening";
  listening["url"] = c.urls.front();
  listening["urls"] = c.urls;
  c.writer.hostEvent(listening.dump());
  c.writer.flush();
  return true;
}

void ServeApp::Components::queueStartUp(std::string scenario, StartUp& startUp) {
  Components& c = *this;
  c.queue.setAfterBatch([&c] { c.server->releaseHeldPages(); });
  c.queue.start();
  // The start-up phases and the scenario are queued before the first
  // connection is taken: every client's batch comes after them (a small
  // one could otherwise run at once, on the thread that read it).
  c.queue.submit("<serve>", "start",
                 [&startUp](BatchResult result) { startUp.started.set_value(std::move(result)); });
  startUp.replaying = !scenario.empty();
  if (startUp.replaying) {
    // After a start-up that went unconfirmed, none of it runs.
    c.queue.submit(c.options.scenarioPath, std::move(scenario),
                   [&startUp](BatchResult result) {
                     startUp.replayed.set_value(std::move(result));
                   });
  }
}

void ServeApp::Components::serveHttp() {
  Components& c = *this;
  c.server->start(*c.api);
  for (const auto& loop : c.loops) {
    c.ioWork.push_back(asio::make_work_guard(*loop));
    const bool streams = loop == c.loops.back();
    c.ioThreads.emplace_back([&c, &io = *loop, streams] {
      // The event streams' thread gives way to the answers' where they
      // compete for a processor: a frame that waits a moment costs nobody
      // an answer.
      if (streams) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kStreamsNice);
      // The connections catch what they throw; anything else that escapes
      // a handler is told, and the thread serves on.
      for (;;) {
        try {
          io.run();
          break;
        } catch (const std::exception& e) {
          c.writer.message(std::string("an HTTP handler failed: ") + e.what());
        } catch (...) {
          c.writer.message("an HTTP handler failed");
        }
      }
      c.ioThreadEnded();
    });
  }
  c.started = true;
}

bool ServeApp::Components::awaitStartUp(StartUp& startUp) {
  Components& c = *this;
  startUp.started.get_future().wait();
  if (startUp.replaying) startUp.replayed.get_future().wait();
  if (c.queue.stuck()) {
    c.writer.message("the module did not confirm its start-up phases");
    return false;
  }
  return true;
}

void ServeApp::Components::advertise(const ApiConfig& config,
                                     const asio::ip::tcp::endpoint& endpoint) {
  Components& c = *this;
  // The records are read from the capabilities that the scanner serves.
  try {
    UscanRecord record = UscanRecordFrom(CapabilitiesXml(config.scanner));
    const std::string name = c.options.advertise->empty() ? record.name : *c.options.advertise;
    c.advertiser = std::make_unique<Advertiser>(
        AdvertiseOptions{name, endpoint.address().to_string(), config.port, std::move(record.txt)},
        [&c](const std::string& message) { c.writer.message(message); });
  } catch (const std::exception& e) {
    c.writer.message(std::string("not announced on DNS-SD: ") + e.what());
  }
}

void ServeApp::submit(std::string source, std::string text, std::function<void(BatchResult)> done,
                      std::size_t firstLine) {
  components_->queue.submit(std::move(source), std::move(text), std::move(done), firstLine);
}

void ServeApp::readCommands(int fd, std::string source) {
  Components& c = *components_;
  if (::pipe(c.wakePipe) != 0) {
    c.writer.message("cannot read commands: no pipe");
    return;
  }
  c.reader = std::thread([&c, fd, source = std::move(source)] {
    tools::LineBuffer lines;
    std::size_t number = 0;
    bool open = true;
    const auto runLine = [&](std::string line) {
      std::promise<bool> done;
      c.queue.submit(source, std::move(line),
                     [&](BatchResult result) {
                       done.set_value(!result.unavailable && !result.stoppedAt);
                     },
                     ++number);
      return done.get_future().get();
    };
    while (open) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {c.wakePipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // the server stops
      char buffer[kStdinPiece];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open = false;
      } else {
        lines.append(std::string_view(buffer, static_cast<std::size_t>(got)));
      }
      // Each line runs to its end before the next is read: lines keep
      // their order among the other sources' batches.
      while (std::optional<std::string> line = lines.next()) {
        if (!runLine(std::move(*line))) return;
      }
    }
    if (std::optional<std::string> last = lines.takeRest()) runLine(std::move(*last));
  });
}

int ServeApp::stop() {
  Components& c = *components_;
  if (c.stopped) return kExitFailure;
  c.stopped = true;
  // Withdrawn first: clients stop listing a scanner that stops answering,
  // and the master agent drops the device's objects.
  if (c.advertiser) c.advertiser->stop();
  if (c.subagent) c.subagent->stop();
  if (c.started) {
    // Told before the shutdown phases, which the event streams then carry:
    // a page tells a host that stops from one it lost.
    c.state.setStopping();
    c.writer.hostEvent(R"({"event":"stopping"})");
    c.writer.flush();
  }
  if (c.wakePipe[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(c.wakePipe[1], &byte, 1);
  }
  // No new connection, no new request; the batch running stops after its
  // line and those waiting are answered 503 by queue.stop(). The answers
  // get a moment to leave; the event streams stay open through the
  // shutdown phases and close once they have written them.
  if (c.server) c.server->stopAccepting();
  c.queue.stop();
  if (c.reader.joinable()) c.reader.join();
  const auto waitForConnections = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswersGrace;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kConnectionsLook);
    }
  };
  if (c.server) {
    waitForConnections([&c] { return c.server->connections() == c.server->streams(); });
  }
  int status = kExitFailure;
  if (c.started) {
    status = c.runner.finish() == kExitFailure ? kExitFailure : kExitOk;
  } else {
    // Loaded (perhaps) but never driven: finish() unloads what was loaded.
    c.runner.finish();
  }
  c.writer.flush();
  if (c.server) {
    c.log.flush();  // the streams hold every event before they end
    c.server->endStreams();
    waitForConnections([&c] { return c.server->connections() == 0; });
    c.server->closeAll();
  }
  c.ioWork.clear();
  // A handler that does not end must not hold the shutdown.
  if (!c.awaitIoThreads(kAnswersGrace)) {
    for (const auto& loop : c.loops) loop->stop();
  }
  for (std::thread& thread : c.ioThreads) thread.join();
  c.ioThreads.clear();
  if (c.logListener != 0) c.writer.removeListener(c.logListener);
  c.writer.flush();
  return status;
}

bool ServeApp::mustExitWithoutUnloading() const {
  return components_->runner.mustExitWithoutUnloading();
}

namespace {

// "HOST:PORT", "[V6]:PORT"; false when it is neither.
bool splitListen(const std::string& text, std::string& host, unsigned short& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return !host.empty();
}

constexpr const char* kServeFooter = R"(
Serves the module's state as an eSCL network scanner at /eSCL/, a status
page at /, its API at /api/state, /api/events (server-sent events) and
POST /api/commands (Content-Type: text/x-raxas-scenario; Authorization:
Bearer TOKEN when --token-file is given), Prometheus metrics at /metrics,
and with --agentx the Printer MIB through the machine's SNMP agent.
Commands of the scenario language come from that API and from standard
input (when it is not a terminal, or with --stdin). SIGINT, SIGTERM or
SIGHUP ends the serving: the batch running stops after its line, those
waiting are answered 503, the shutdown phases run, each confirmed, and the
exit status is 0.
)";

std::string serveExitStatusHelp() {
  return tools::ExitStatusHelp({
      {tools::kExitOk,
       "served until a signal ended it, and shut down with every phase confirmed; also "
       "when lines of the scenario, of standard input or of the API were rejected (each "
       "told on standard error, and to the API client as its answer)"},
      {tools::kExitFailure,
       "could not serve or shut down: the address could not be listened on, the module "
       "or the scenario could not be opened or read, a phase was not confirmed in time"},
      {tools::kExitUsage, "the command line is wrong"},
  });
}

}  // namespace

namespace {

// What the command line gives: the server's options as far as they are
// read as they are, and what is made into options after the checks.
struct CommandLine {
  ServeOptions options;
  ModuleSettings module;
  std::string listen;
  std::string tokenFile;
  std::string saneDir;
  bool fromStdin = false;
  std::optional<std::string> advertise;  // --advertise, with its name (empty: none given)
  bool agentx = false;                   // --agentx was given (its path in options)
  int expiryMs = 0;
  int idleMs = 0;
  int requestMs = 0;
  int keepAliveMs = 0;
};

// "raxas-host: WHAT" and the hint to --help; the exit code of a wrong
// command line.
int usage(const std::string& what) {
  tools::Tell("raxas-host", what + "\nRun raxas-host serve --help for the options.");
  return tools::kExitUsage;
}

// The signals that end the serving are taken by sigwait, on the main thread
// only: blocked first, so that one that comes early waits for the shutdown
// phases too, and every thread made from here on has them blocked. SIGHUP
// (a closed terminal) ends the serving as SIGTERM does.
sigset_t blockEndingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Parses the command line into `line`, the defaults being those of
// ServeOptions; the exit code when the program is done (--help, --version,
// or a usage error, told).
std::optional<int> parseCommandLine(int argc, char** argv, CommandLine& line) {
  const ServeOptions defaults;
  ServeOptions& options = line.options;
  line.listen = defaults.listenHost + ":" + std::to_string(defaults.listenPort);
  line.expiryMs = static_cast<int>(defaults.jobExpiry.count());
  line.idleMs = static_cast<int>(defaults.idleTimeout.count());
  line.requestMs = static_cast<int>(defaults.requestTimeout.count());
  line.keepAliveMs = static_cast<int>(defaults.eventKeepAlive.count());
  CLI::App app{"Runs the scanner-error module live and serves what it serves over HTTP: "
               "as an eSCL network scanner, a status page and its API.",
               "raxas-host serve"};
  app.footer(std::string(kServeFooter) + "\n" + serveExitStatusHelp());
  app.set_version_flag("--version", tools::VersionText("raxas-host", RAXAS_HOST_VERSION));
  app.add_option("SCENARIO", options.scenarioPath, "Scenario replayed after the start-up phases");
  app.add_option("--listen", line.listen, "HOST:PORT to listen on; port 0 picks a free one")
      ->option_text("HOST:PORT")
      ->capture_default_str();
  app.add_option("--token-file", line.tokenFile,
                 "File whose first line is the token that commands need (required to listen "
                 "on an address other than loopback)");
  app.add_option("--sane-config", line.saneDir,
                 "Write into DIR (made if missing) a SANE configuration that knows this server "
                 "only, and print the scanimage line that scans from it")
      ->option_text("DIR");
  app.add_flag("--stdin", line.fromStdin, "Read commands from standard input even when it is a terminal");
  app.add_option("--pages", options.pages, "Pages that each scan job gives")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_flag("--hold-pages", options.holdPages,
               "Hold back each page until the next command batch has run (for tests that make a "
               "fault arrive while a job runs)");
  app.add_option("--job-expiry-ms", line.expiryMs, "Abort scan jobs nobody asked for within this time; keep finished ones as long")
      ->check(CLI::Range(1, 86400000))
      ->capture_default_str();
  app.add_option("--max-connections", options.maxConnections, "Connections served at once")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--max-streams", options.maxStreams,
                 "Event streams (GET /api/events) open at once; never more than half of "
                 "--max-connections")
      ->check(CLI::Range(0, 100000))
      ->capture_default_str();
  app.add_option("--max-clients", options.maxClients,
                 "Service clients that the commands' subscribe may make in all")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--allow-host", options.allowHosts,
                 "A name that the requests' Host may give, besides the listen address, "
                 "localhost and this machine's names (repeatable)");
  app.add_option("--idle-timeout-ms", line.idleMs,
                 "Close a connection that sends no complete request header within this time")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  app.add_option("--request-timeout-ms", line.requestMs,
                 "Close a connection whose request body or answer takes longer than this")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  app.add_option("--keep-alive-ms", line.keepAliveMs,
                 "How often every event stream gets its keep-alive comment")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  app.add_option("--threads", options.threads, "Threads serving HTTP")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--device-name", options.name,
                 "The scanner's name, its pwg:MakeAndModel (--name is the module's)")
      ->check([](const std::string& name) {
        return name.empty() || name.size() > 127 || ValidUtf8(name) != name ||
                       name.find_first_of("\r\n\t") != std::string::npos
                   ? std::string("a name of 1 to 127 characters of UTF-8 on one line")
                   : std::string();
      })
      ->capture_default_str();
  app.add_option("--uuid", options.uuid,
                 "The scanner's UUID (8-4-4-4-12 hex digits; default: derived from --device-name)")
      ->check([](const std::string& uuid) {
        return IsUuid(uuid) ? std::string() : std::string("a UUID of 8-4-4-4-12 hex digits");
      });
  app.add_option("--serial", options.serial,
                 "The scanner's serial number (default: derived from --device-name)")
      ->check([](const std::string& serial) {
        const bool good = !serial.empty() && serial.size() <= 32 &&
                          serial.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
                                                   "vwxyz0123456789-._") == std::string::npos;
        return good ? std::string() : std::string("1 to 32 letters, digits, '-', '.' or '_'");
      });
  std::string advertiseName;
  CLI::Option* advertise =
      app.add_option("--advertise", advertiseName,
                     "Announce the scanner on DNS-SD (_uscan._tcp, through the Avahi daemon) on "
                     "the interfaces of the listen address, as NAME (default: --device-name, cut to "
                     "63 bytes); write --advertise=NAME before a SCENARIO")
          ->expected(0, 1)
          ->type_name("[NAME]");
  CLI::Option* agentx =
      app.add_option("--agentx", line.options.agentxSocket,
                     "Publish the scanner's state through the SNMP master agent whose AgentX "
                     "socket is SOCKET (a Unix socket's path; its agentXSocket), as an AgentX "
                     "subagent: Host Resources and Printer MIB objects, printerV2Alert traps")
          ->option_text("SOCKET");
  app.add_option("--snmp-device-index", line.options.snmpDeviceIndex,
                 "The scanner's hrDeviceIndex in the master agent's tables")
      ->check(CLI::Range(1, 2147483647))
      ->needs(agentx)
      ->capture_default_str();
  AddModuleOptions(app, line.module);
  if (const auto done = tools::ParseCommandLine(app, argc, argv, std::cout, std::cerr)) {
    return *done;
  }
  if (advertise->count() > 0) line.advertise = advertiseName;
  line.agentx = agentx->count() > 0;
  return std::nullopt;
}

// What is wrong with the command line's values, when something is: the
// listen address, the Host names, the DNS-SD name.
std::optional<std::string> commandLineError(CommandLine& line) {
  if (!splitListen(line.listen, line.options.listenHost, line.options.listenPort)) {
    return "--listen: expected HOST:PORT, got '" + line.listen + "'";
  }
  for (const std::string& name : line.options.allowHosts) {
    if (name.empty() || name.find_first_of("/@?#:, \t") != std::string::npos) {
      const bool v6 = name.size() > 2 && name.front() == '[' && name.back() == ']' &&
                      name.find_first_of("/@?#, \t") == std::string::npos;
      if (!v6) {
        return "--allow-host: expected a host name or address without a port, got '" + name + "'";
      }
    }
  }
  if (line.agentx) {
    if (const std::string problem = AgentxSocketProblem(line.options.agentxSocket);
        !problem.empty()) {
      return "--agentx: " + problem;
    }
  }
  if (line.advertise && !line.advertise->empty() && !IsServiceName(*line.advertise)) {
    return "--advertise: a name is 1 to 63 bytes of UTF-8 without control characters, got '" +
           *line.advertise + "'";
  }
  return std::nullopt;
}

// The shortest token the commands may need.
constexpr std::size_t kMinTokenLength = 8;

// Reads the token from the first line of the file at `path`, which only its
// owner may read; what is wrong, when something is.
std::optional<std::string> readTokenFile(const std::string& path, std::string& token) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "--token-file: " + path + " may be read by others (mode " + mode +
           "): make it private, e.g. chmod 600 " + path;
  }
  std::ifstream file(path);
  if (!file) return "--token-file: cannot read " + path;
  std::getline(file, token);
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
    token.pop_back();
  }
  if (token.size() < kMinTokenLength || token.find_first_of(" \t\r\n") != std::string::npos) {
    return "--token-file: the token must be one word of at least 8 characters";
  }
  return std::nullopt;
}

// The server's options from the command line read and checked.
ServeOptions configuration(const CommandLine& line) {
  ServeOptions options = line.options;
  options.runner = line.module.runnerOptions();
  options.runner.maxClients = options.maxClients;
  options.traceLevel = line.module.traceLevel;
  options.scannerFitted = line.module.scannerFitted();
  options.adfFitted = line.module.adfFitted();
  options.jobExpiry = std::chrono::milliseconds(line.expiryMs);
  options.idleTimeout = std::chrono::milliseconds(line.idleMs);
  options.requestTimeout = std::chrono::milliseconds(line.requestMs);
  options.eventKeepAlive = std::chrono::milliseconds(line.keepAliveMs);
  options.advertise = line.advertise;
  return options;
}

// Serves until one of `signals` comes; the exit code. Ends the process
// without unloading the module when it left code running.
int serve(const ServeOptions& options, const CommandLine& line, const sigset_t& signals) {
  std::signal(SIGPIPE, SIG_IGN);
  int status = kExitFailure;
  {
    ServeApp app(options, stdout, stderr);
    if (app.start() && tellHowToUse(app.urls(), line.saneDir)) {
      if (line.fromStdin || !::isatty(STDIN_FILENO)) app.readCommands(STDIN_FILENO, "<stdin>");
      int signal = 0;
      sigwait(&signals, &signal);
      status = app.stop();
    } else {
      app.stop();
      status = kExitFailure;
    }
    if (app.mustExitWithoutUnloading()) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(status);
    }
  }
  if (!tools::OutputWritten(stdout)) status = kExitFailure;
  return status;
}

}  // namespace

int ServeMain(int argc, char** argv) {
  const sigset_t signals = blockEndingSignals();
  CommandLine line;
  if (const std::optional<int> done = parseCommandLine(argc, argv, line)) return *done;
  if (const std::optional<std::string> wrong = commandLineError(line)) return usage(*wrong);
  if (!line.tokenFile.empty()) {
    const std::optional<std::string> wrong = readTokenFile(line.tokenFile, line.options.token);
    if (wrong) return usage(*wrong);
  }
  if (!IsLoopback(line.options.listenHost) && line.options.token.empty()) {
    return usage("listening on " + line.options.listenHost +
                 " (not loopback) needs a token: give --token-file");
  }
  return serve(configuration(line), line, signals);
}

}  // namespace zelvo::lumet::raxas::host::serve
