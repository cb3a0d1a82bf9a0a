// SPDX-License-Identifier: Apache-2.0
#include "serve.h"
#include "serve_main.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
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
#include "commands.h"
#include "dnssd_txt.h"
#include "escl.h"
#include "event_log.h"
#include "event_writer.h"
#include "http_server.h"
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
  const auto tell = [](const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "raxas-host: %s\n", text.c_str());
  };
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

struct ServeApp::Parts {
  Parts(ServeOptions opts, std::FILE* out, std::FILE* err)
      : options(std::move(opts)),
        writer(out, err, options.traceLevel),
        log(state, randomHex(16), options.token.empty() ? "open" : "token"),
        jobs(options.pages, options.jobExpiry),
        runner(writer, observing(options.runner)),
        queue(runner, writer) {
    // Expect lines are checked against what the lines' own clients and the
    // platform see (the host's own client 0 is not among them), with the
    // traces --trace-level lets through.
    expectations.setTraceLevel(options.traceLevel);
    runner.setExpectations(&expectations);
    // The one writer of the module's facts: after each line, the state
    // document follows the line's events when it changed.
    runner.setObservedHook([this](const Observed& seen) {
      state.setModuleFacts(FactsOf(seen));
      log.refreshState();
    });
  }

  ServeOptions options;
  EventWriter writer;
  ServedState state;
  EventLog log;
  Jobs jobs;
  ExpectationChecker expectations;  // outlives the runner, which calls it
  Runner runner;
  CommandQueue queue;
  std::size_t logListener = 0;
  std::unique_ptr<Api> api;
  asio::io_context io;
  // Keeps the HTTP threads running while a stopping server has nothing to
  // wait for but the answers of batches still running.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ioWork;
  std::unique_ptr<HttpServer> server;
  std::vector<std::thread> ioThreads;
  std::mutex ioMutex;
  std::condition_variable ioDone;
  std::size_t ioFinished = 0;  // io threads whose run ended
  std::vector<std::string> urls;  // where clients reach the server; the first on this machine
  std::thread reader;
  std::unique_ptr<Advertiser> advertiser;  // the DNS-SD announcement, with --advertise
  int wakePipe[2] = {-1, -1};
  bool started = false;
  bool stopped = false;
};

ServeApp::ServeApp(ServeOptions options, std::FILE* out, std::FILE* err)
    : parts_(std::make_unique<Parts>(std::move(options), out, err)) {}

ServeApp::~ServeApp() {
  stop();
  if (parts_->wakePipe[0] >= 0) {
    ::close(parts_->wakePipe[0]);
    ::close(parts_->wakePipe[1]);
  }
}

unsigned short ServeApp::port() const { return parts_->server ? parts_->server->port() : 0; }

const std::vector<std::string>& ServeApp::urls() const { return parts_->urls; }

bool ServeApp::start() {
  Parts& p = *parts_;
  std::string scenario;
  if (!p.options.scenarioPath.empty()) {
    // Told as the replay tells it, with the system's reason.
    errno = 0;
    std::ifstream file(p.options.scenarioPath, std::ios::binary);
    struct stat status {};
    if (!file) {
      p.writer.message("cannot open the scenario " + p.options.scenarioPath + ": " +
                       std::strerror(errno != 0 ? errno : ENOENT));
      return false;
    }
    if (::stat(p.options.scenarioPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      p.writer.message("cannot read the scenario " + p.options.scenarioPath + ": " +
                       std::strerror(EISDIR));
      return false;
    }
    scenario.assign(std::istreambuf_iterator<char>(file), {});
    if (scenario.rfind("# raxas-host replay", 0) == 0) {
      // Its first line marks a replay's scenario: its own start and
      // shutdown run the phases again.
      p.writer.message("warning: " + p.options.scenarioPath + " is a scenario for replaying "
                       "(its first line says so): served, its start runs the start-up phases a "
                       "second time and its shutdown leaves the module stopped; replay it with "
                       "raxas-host " + p.options.scenarioPath);
    }
  }

  asio::ip::tcp::endpoint endpoint;
  try {
    const std::string host = p.options.listenHost == "localhost" ? "127.0.0.1" : p.options.listenHost;
    endpoint = {asio::ip::make_address(host), p.options.listenPort};
  } catch (const std::exception& e) {
    p.writer.message("cannot listen on " + p.options.listenHost + ": not an IP address");
    return false;
  }
  ApiConfig config;
  config.hosts = AllowedHosts(p.options.listenHost, p.options.allowHosts);
  config.token = p.options.token;
  config.holdPages = p.options.holdPages;
  // The same identity on every start: clients keep a scanner by its UUID.
  config.scanner.makeAndModel = p.options.name;
  config.scanner.uuid = p.options.uuid.empty() ? UuidFromName(p.options.name) : p.options.uuid;
  config.scanner.serial =
      p.options.serial.empty() ? SerialFromName(p.options.name) : p.options.serial;
  ServerLimits limits;
  limits.maxConnections = p.options.maxConnections;
  limits.maxStreams = p.options.maxStreams;
  limits.idleTimeout = p.options.idleTimeout;
  limits.requestTimeout = p.options.requestTimeout;
  limits.eventKeepAlive = p.options.eventKeepAlive;
  limits.jobSweep = std::max(std::chrono::milliseconds(1),
                             std::min(p.options.jobExpiry / 2, std::chrono::milliseconds(1000)));
  try {
    p.server = std::make_unique<HttpServer>(
        p.io, endpoint, p.log,
        [this](std::string body, std::function<void(BatchResult)> done) {
          // A small batch may run on the HTTP thread that took it while
          // another HTTP thread serves the connections.
          parts_->queue.submit("api", std::move(body), std::move(done), 1,
                               parts_->options.threads >= 2);
        },
        limits, [&p](const std::string& message) { p.writer.message(message); });
  } catch (const std::exception& e) {
    p.writer.message(listenFailure(p.options.listenHost, p.options.listenPort, e));
    return false;
  }
  config.port = p.server->port();
  p.urls = ClientUrls({endpoint.address(), config.port});
  const std::string url = p.urls.front();
  config.scanner.adminUri = url;
  p.api = std::make_unique<Api>(p.state, p.log, p.jobs, config,
                                [&p](const std::string& line) {
                                  p.writer.custom(line);
                                  p.writer.flush();
                                });

  iface::systemconfig::control::setAnswers(p.options.scannerFitted, p.options.adfFitted);
  quast::setTraceLevel(p.options.traceLevel);
  if (!p.runner.load()) return false;
  p.logListener = p.writer.addListener([&p](const std::string& line) { p.log.add(line); });
  nlohmann::ordered_json listening;
  listening["event"] = "listening";
  listening["url"] = url;
  listening["urls"] = p.urls;
  p.writer.custom(listening.dump());
  p.writer.flush();

  p.queue.setAfterBatch([&p] { p.server->releaseHeldPages(); });
  p.queue.start();
  // The start-up phases and the scenario are queued before the first
  // connection is taken: every client's batch comes after them (a small
  // one could otherwise run at once, on the thread that read it).
  std::promise<BatchResult> started;
  p.queue.submit("<serve>", "start", [&](BatchResult result) { started.set_value(std::move(result)); });
  const bool replay = !scenario.empty();
  std::promise<BatchResult> replayed;
  if (replay) {
    // After a start-up that went unconfirmed, none of it runs.
    p.queue.submit(p.options.scenarioPath, std::move(scenario),
                   [&](BatchResult result) { replayed.set_value(std::move(result)); });
  }
  p.server->start(*p.api);
  p.ioWork.emplace(p.io.get_executor());
  for (std::size_t i = 0; i < std::max<std::size_t>(1, p.options.threads); ++i) {
    p.ioThreads.emplace_back([&p] {
      // The connections catch what they throw; anything else that escapes
      // a handler is told, and the thread serves on.
      for (;;) {
        try {
          p.io.run();
          break;
        } catch (const std::exception& e) {
          p.writer.message(std::string("an HTTP handler failed: ") + e.what());
        } catch (...) {
          p.writer.message("an HTTP handler failed");
        }
      }
      std::lock_guard lock(p.ioMutex);
      ++p.ioFinished;
      p.ioDone.notify_all();
    });
  }
  p.started = true;

  started.get_future().wait();
  if (replay) replayed.get_future().wait();
  if (p.queue.stuck()) {
    p.writer.message("the module did not confirm its start-up phases");
    return false;
  }
  if (p.options.advertise) {
    // The records are read from the capabilities that the scanner serves.
    try {
      UscanRecord record = UscanRecordFrom(CapabilitiesXml(config.scanner));
      const std::string name = p.options.advertise->empty() ? record.name : *p.options.advertise;
      p.advertiser = std::make_unique<Advertiser>(
          AdvertiseOptions{name, endpoint.address().to_string(), config.port, std::move(record.txt)},
          [&p](const std::string& message) { p.writer.message(message); });
    } catch (const std::exception& e) {
      p.writer.message(std::string("not announced on DNS-SD: ") + e.what());
    }
  }
  return true;
}

void ServeApp::submit(std::string source, std::string text, std::function<void(BatchResult)> done,
                      std::size_t firstLine) {
  parts_->queue.submit(std::move(source), std::move(text), std::move(done), firstLine);
}

void ServeApp::readCommands(int fd, std::string source) {
  Parts& p = *parts_;
  if (::pipe(p.wakePipe) != 0) {
    p.writer.message("cannot read commands: no pipe");
    return;
  }
  p.reader = std::thread([&p, fd, source = std::move(source)] {
    std::string pending;
    std::size_t number = 0;
    bool open = true;
    const auto runLine = [&](std::string line) {
      std::promise<bool> done;
      p.queue.submit(source, std::move(line),
                     [&](BatchResult result) {
                       done.set_value(!result.unavailable && !result.stoppedAt);
                     },
                     ++number);
      return done.get_future().get();
    };
    while (open) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {p.wakePipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // the server stops
      char buffer[4096];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open = false;
      } else {
        pending.append(buffer, static_cast<std::size_t>(got));
      }
      // Each line runs to its end before the next is read: lines keep
      // their order among the other sources' batches.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!runLine(std::move(line))) return;
      }
    }
    if (!pending.empty()) runLine(std::move(pending));
  });
}

int ServeApp::stop() {
  Parts& p = *parts_;
  if (p.stopped) return kExitFailure;
  p.stopped = true;
  // Withdrawn first: clients stop listing a scanner that stops answering.
  if (p.advertiser) p.advertiser->stop();
  if (p.started) {
    // Told before the shutdown phases, which the event streams then carry:
    // a page tells a host that stops from one it lost.
    p.state.setStopping();
    p.writer.custom(R"({"event":"stopping"})");
    p.writer.flush();
  }
  if (p.wakePipe[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(p.wakePipe[1], &byte, 1);
  }
  // No new connection, no new request; the batch running stops after its
  // line and those waiting are answered 503 by queue.stop(). The answers
  // get a moment to leave; the event streams stay open through the
  // shutdown phases and close once they have written them.
  if (p.server) p.server->stopAccepting();
  p.queue.stop();
  if (p.reader.joinable()) p.reader.join();
  const auto waitForConnections = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswersGrace;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (p.server) {
    waitForConnections([&p] { return p.server->connections() == p.server->streams(); });
  }
  int status = kExitFailure;
  if (p.started) {
    status = p.runner.finish() == kExitFailure ? kExitFailure : kExitOk;
  } else {
    // Loaded (perhaps) but never driven: finish() unloads what was loaded.
    p.runner.finish();
  }
  p.writer.flush();
  if (p.server) {
    p.log.flush();  // the streams hold every event before they end
    p.server->endStreams();
    waitForConnections([&p] { return p.server->connections() == 0; });
    p.server->closeAll();
  }
  p.ioWork.reset();
  {
    std::unique_lock lock(p.ioMutex);
    if (!p.ioDone.wait_for(lock, kAnswersGrace,
                           [&p] { return p.ioFinished == p.ioThreads.size(); })) {
      p.io.stop();  // a handler that does not end must not hold the shutdown
    }
  }
  for (std::thread& thread : p.ioThreads) thread.join();
  p.ioThreads.clear();
  if (p.logListener != 0) p.writer.removeListener(p.logListener);
  p.writer.flush();
  return status;
}

bool ServeApp::mustExitWithoutUnloading() const { return parts_->runner.mustExitWithoutUnloading(); }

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
Bearer TOKEN when --token-file is given). Commands of the scenario language
come from that API and from standard input (when it is not a terminal, or
with --stdin). SIGINT, SIGTERM or SIGHUP ends the serving: the batch running
stops after its line, those waiting are answered 503, the shutdown phases
run, each confirmed, and the exit status is 0.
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

int ServeMain(int argc, char** argv) {
  // The signals that end the serving are taken by sigwait below, on this
  // thread only: blocked first, so that one that comes early waits for the
  // shutdown phases too, and every thread made from here on has them
  // blocked. SIGHUP (a closed terminal) ends the serving as SIGTERM does.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{"Runs the scanner-error module live and serves what it serves over HTTP: "
               "as an eSCL network scanner, a status page and its API.",
               "raxas-host serve"};
  app.footer(std::string(kServeFooter) + "\n" + serveExitStatusHelp());
  app.set_version_flag("--version", tools::VersionText("raxas-host", RAXAS_HOST_VERSION));
  ServeOptions options;
  ModuleSettings module;
  std::string listen = "127.0.0.1:8080";
  std::string tokenFile;
  std::string saneDir;
  bool fromStdin = false;
  int expiryMs = 60000;
  int idleMs = 15000;
  int requestMs = 15000;
  int keepAliveMs = 15000;
  app.add_option("SCENARIO", options.scenarioPath, "Scenario replayed after the start-up phases");
  app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free one")
      ->option_text("HOST:PORT")
      ->capture_default_str();
  app.add_option("--token-file", tokenFile,
                 "File whose first line is the token that commands need (required to listen "
                 "on an address other than loopback)");
  app.add_option("--sane-config", saneDir,
                 "Write into DIR (made if missing) a SANE configuration that knows this server "
                 "only, and print the scanimage line that scans from it")
      ->option_text("DIR");
  app.add_flag("--stdin", fromStdin, "Read commands from standard input even when it is a terminal");
  app.add_option("--pages", options.pages, "Pages that each scan job gives")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_flag("--hold-pages", options.holdPages,
               "Hold back each page until the next command batch has run (for tests that make a "
               "fault arrive while a job runs)");
  app.add_option("--job-expiry-ms", expiryMs, "Abort scan jobs nobody asked for within this time; keep finished ones as long")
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
  app.add_option("--idle-timeout-ms", idleMs,
                 "Close a connection that sends no complete request header within this time")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  app.add_option("--request-timeout-ms", requestMs,
                 "Close a connection whose request body or answer takes longer than this")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  app.add_option("--keep-alive-ms", keepAliveMs,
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
  AddModuleOptions(app, module);
  if (const auto done = tools::ParseCommandLine(app, argc, argv, std::cout, std::cerr)) {
    return *done;
  }
  const auto usage = [](const std::string& what) {
    std::cerr << "raxas-host: " << what << "\nRun raxas-host serve --help for the options.\n";
    return tools::kExitUsage;
  };
  if (!splitListen(listen, options.listenHost, options.listenPort)) {
    return usage("--listen: expected HOST:PORT, got '" + listen + "'");
  }
  for (const std::string& name : options.allowHosts) {
    if (name.empty() || name.find_first_of("/@?#:, \t") != std::string::npos) {
      const bool v6 = name.size() > 2 && name.front() == '[' && name.back() == ']' &&
                      name.find_first_of("/@?#, \t") == std::string::npos;
      if (!v6) {
        return usage("--allow-host: expected a host name or address without a port, got '" +
                     name + "'");
      }
    }
  }
  if (advertise->count() > 0) {
    if (!advertiseName.empty() && !IsServiceName(advertiseName)) {
      return usage("--advertise: a name is 1 to 63 bytes of UTF-8 without control characters, got '" +
                   advertiseName + "'");
    }
    options.advertise = advertiseName;
  }
  if (!tokenFile.empty()) {
    struct stat status {};
    if (::stat(tokenFile.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      return usage("--token-file: " + tokenFile + " may be read by others (mode " + mode +
                   "): make it private, e.g. chmod 600 " + tokenFile);
    }
    std::ifstream file(tokenFile);
    if (!file) return usage("--token-file: cannot read " + tokenFile);
    std::getline(file, options.token);
    while (!options.token.empty() && std::isspace(static_cast<unsigned char>(options.token.back()))) {
      options.token.pop_back();
    }
    if (options.token.size() < 8 ||
        options.token.find_first_of(" \t\r\n") != std::string::npos) {
      return usage("--token-file: the token must be one word of at least 8 characters");
    }
  }
  if (!IsLoopback(options.listenHost) && options.token.empty()) {
    return usage("listening on " + options.listenHost +
                 " (not loopback) needs a token: give --token-file");
  }
  options.runner = module.runnerOptions();
  options.runner.maxClients = options.maxClients;
  options.traceLevel = module.traceLevel;
  options.scannerFitted = module.scannerFitted();
  options.adfFitted = module.adfFitted();
  options.jobExpiry = std::chrono::milliseconds(expiryMs);
  options.idleTimeout = std::chrono::milliseconds(idleMs);
  options.requestTimeout = std::chrono::milliseconds(requestMs);
  options.eventKeepAlive = std::chrono::milliseconds(keepAliveMs);

  std::signal(SIGPIPE, SIG_IGN);

  int status = kExitFailure;
  {
    ServeApp serve(options, stdout, stderr);
    if (serve.start() && tellHowToUse(serve.urls(), saneDir)) {
      if (fromStdin || !::isatty(STDIN_FILENO)) serve.readCommands(STDIN_FILENO, "<stdin>");
      int signal = 0;
      sigwait(&signals, &signal);
      status = serve.stop();
    } else {
      serve.stop();
      status = kExitFailure;
    }
    if (serve.mustExitWithoutUnloading()) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(status);
    }
  }
  if (!tools::OutputWritten(stdout)) status = kExitFailure;
  return status;
}

}  // namespace zelvo::lumet::raxas::host::serve
