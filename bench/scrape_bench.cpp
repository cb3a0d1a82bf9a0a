// SPDX-License-Identifier: Apache-2.0
// What a Prometheus scrape of one device costs the host: raxas-host serve
// run as a program (the release build), a feeder jam and an open cover
// served, GET /metrics on one keep-alive connection as Prometheus keeps it,
// in rounds that alternate with GET /api/state, the other read of the whole
// state:
//
//  1. cost: the host's processor time per request (every thread of the
//     process, from /proc/PID/task/*/schedstat, in nanoseconds) and the
//     client's wait for each answer, p50 and p99, the median of the rounds;
//  2. rate: the host's share of one processor with no request at all (its
//     timers), then 100 requests a second, one every 10 ms, for a few
//     seconds each way: the host's share of one processor, the answers' p50, p99 and
//     worst, and the requests that were late (sent more than 10 ms after
//     their time: the client waited for the one before) or failed.
//
// Prints a Markdown table. scripts/bench-scrape.sh runs it as it is and
// pinned to two processors (taskset -c 0,1, the host inheriting it), with the
// machine's load beside each.
//
//   build/release/bin/scrape_bench [ROUNDS [REQUESTS_PER_ROUND [RATE_SECONDS]]]

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tool_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

// The host under measurement: raxas-host serve on a free loopback port.
class Host {
 public:
  Host() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {RAXAS_HOST_EXE, "serve", "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start raxas-host");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    // The first line says where it listens.
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    const auto at = line.find("127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("no listening line: " + line);
    port_ = std::atoi(line.c_str() + at + 10);
    // Its events are drained, so that it never waits for this process.
    drain_ = std::thread([fd = out_] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  ~Host() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    drain_.join();
    ::close(out_);
  }
  int port() const { return port_; }
  // Processor time of every thread of the host so far, in nanoseconds.
  double cpuNanos() const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    double total = 0;
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
      double ns = 0;
      if (stat >> ns) total += ns;
    }
    ::closedir(dir);
    return total;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::thread drain_;
};

// One keep-alive connection; each request's answer read whole.
class Connection {
 public:
  explicit Connection(int port) : host_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }
  // The status of the answer; its body is read and dropped.
  int request(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& type = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    if (!type.empty()) text += "Content-Type: " + type + "\r\n";
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("send failed");
    }
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    const int status = std::atoi(pending_.c_str() + 9);
    const auto length = pending_.find("Content-Length: ");
    const std::size_t size = length < headEnd ? std::stoul(pending_.substr(length + 16)) : 0;
    while (pending_.size() < headEnd + 4 + size) fill();
    pending_.erase(0, headEnd + 4 + size);
    return status;
  }

 private:
  void fill() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("the connection ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  int fd_ = -1;
  std::string host_;
  std::string pending_;
};

struct Round {
  double cpuMicros = 0;  // the host's, per request
  double p50 = 0;        // the client's wait, microseconds
  double p99 = 0;
};

Round costRound(Host& host, Connection& connection, const std::string& path, int requests) {
  std::vector<double> waits;
  waits.reserve(static_cast<std::size_t>(requests));
  const double before = host.cpuNanos();
  for (int i = 0; i < requests; ++i) {
    const auto start = Clock::now();
    if (connection.request("GET", path) != 200) throw std::runtime_error(path + " failed");
    waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double after = host.cpuNanos();
  return {(after - before) / 1000.0 / requests, percentile(waits, 0.5), percentile(waits, 0.99)};
}

struct Rate {
  double share = 0;  // of one processor, percent
  double p50 = 0, p99 = 0, worst = 0;  // microseconds
  int late = 0, failed = 0, sent = 0;
};

Rate rateRun(Host& host, Connection& connection, const std::string& path, double seconds) {
  constexpr auto kPeriod = std::chrono::milliseconds(10);
  Rate rate;
  std::vector<double> waits;
  const double before = host.cpuNanos();
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto due = begin;
  while (due < end) {
    std::this_thread::sleep_until(due);
    const auto start = Clock::now();
    if (start - due > kPeriod) ++rate.late;
    try {
      if (connection.request("GET", path) != 200) ++rate.failed;
    } catch (const std::exception&) {
      ++rate.failed;
    }
    waits.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++rate.sent;
    due += kPeriod;
  }
  const double wall = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
  rate.share = 100.0 * (host.cpuNanos() - before) / wall;
  rate.p50 = percentile(waits, 0.5);
  rate.p99 = percentile(waits, 0.99);
  rate.worst = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  int requests = 2000;
  double rateSeconds = 5;
  CLI::App cli{"What a Prometheus scrape (GET /metrics) costs raxas-host serve, beside "
               "GET /api/state, and how it holds 100 a second. Prints a Markdown table.",
               "scrape_bench"};
  cli.add_option("rounds", rounds, "rounds of each request, alternating")
      ->capture_default_str()
      ->check(zelvo::lumet::tools::WholeNumber(1, 1000000));
  cli.add_option("requests", requests, "requests in each round")
      ->capture_default_str()
      ->check(zelvo::lumet::tools::WholeNumber(1, 1000000));
  cli.add_option("rate-seconds", rateSeconds, "seconds of each run at 100 requests a second")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
  if (const auto exit =
          zelvo::lumet::tools::ParseCommandLine(cli, argc, argv, std::cout, std::cerr)) {
    return *exit;
  }
  Host host;
  Connection connection(host.port());
  // What a fleet's device shows during a fault: two jam codes, the cover open.
  connection.request("POST", "/api/commands", "jam 0x000C\ncover 2\n", "text/x-raxas-scenario");
  // Warm up both paths.
  costRound(host, connection, "/metrics", 200);
  costRound(host, connection, "/api/state", 200);
  std::vector<double> metricsCpu, metricsP50, metricsP99, stateCpu, stateP50, stateP99;
  for (int r = 0; r < rounds; ++r) {
    const Round m = costRound(host, connection, "/metrics", requests);
    const Round s = costRound(host, connection, "/api/state", requests);
    metricsCpu.push_back(m.cpuMicros);
    metricsP50.push_back(m.p50);
    metricsP99.push_back(m.p99);
    stateCpu.push_back(s.cpuMicros);
    stateP50.push_back(s.p50);
    stateP99.push_back(s.p99);
  }
  // The host's own background (its timers) with no request at all.
  const double idleBefore = host.cpuNanos();
  const auto idleBegin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(rateSeconds));
  const double idleShare =
      100.0 * (host.cpuNanos() - idleBefore) /
      std::chrono::duration<double, std::nano>(Clock::now() - idleBegin).count();
  std::vector<Rate> metricsRates, stateRates;
  for (int r = 0; r < 2; ++r) {
    metricsRates.push_back(rateRun(host, connection, "/metrics", rateSeconds));
    stateRates.push_back(rateRun(host, connection, "/api/state", rateSeconds));
  }
  std::printf("| measurement | GET /metrics | GET /api/state | ratio |\n|---|---|---|---|\n");
  std::printf("| host's processor time per request, median of %d rounds of %d (min-max) | %.1f µs (%.1f-%.1f) | %.1f µs (%.1f-%.1f) | %.2f |\n",
              rounds, requests, median(metricsCpu),
              *std::min_element(metricsCpu.begin(), metricsCpu.end()),
              *std::max_element(metricsCpu.begin(), metricsCpu.end()), median(stateCpu),
              *std::min_element(stateCpu.begin(), stateCpu.end()),
              *std::max_element(stateCpu.begin(), stateCpu.end()),
              median(metricsCpu) / median(stateCpu));
  std::printf("| client's wait for the answer, p50 / p99 | %.0f / %.0f µs | %.0f / %.0f µs | |\n",
              median(metricsP50), median(metricsP99), median(stateP50), median(stateP99));
  std::printf("| no request for %.0f s: host's share of one processor | %.3f %% | | |\n", rateSeconds,
              idleShare);
  for (int r = 0; r < 2; ++r) {
    const Rate& m = metricsRates[static_cast<std::size_t>(r)];
    const Rate& s = stateRates[static_cast<std::size_t>(r)];
    std::printf("| 100 requests/s for %.0f s (run %d): host's share of one processor | %.2f %% | %.2f %% | |\n",
                rateSeconds, r + 1, m.share, s.share);
    std::printf("| ... answers p50 / p99 / worst; late, failed of sent | %.0f / %.0f / %.0f µs; %d, %d of %d | %.0f / %.0f / %.0f µs; %d, %d of %d | |\n",
                m.p50, m.p99, m.worst, m.late, m.failed, m.sent, s.p50, s.p99, s.worst, s.late,
                s.failed, s.sent);
  }
  return 0;
}
