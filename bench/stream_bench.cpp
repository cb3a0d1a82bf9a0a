// SPDX-License-Identifier: Apache-2.0
// Commands answered while many event streams are open: raxas-host serve
// with STREAMS clients of GET /api/events (1,000 unless given), each read
// as fast as it comes, and a client that sends `jam 0x0004` and `jam 0`
// alternately to POST /api/commands, RATE a second (100), for SECONDS (10).
// It times each command's answer (from just before the request is sent to
// the end of its body) and, for each command, until the last of the streams
// had the state event that it caused; and it checks that every stream got
// every state event.
//
//   stream_bench [--streams N] [--rate N] [--seconds N] [--rounds N] [--threads N] HOST...
//
// Each HOST is a raxas-host program; with several, each round runs them one
// after the other, alternating, so that they are measured side by side.
// Each is started as `HOST serve --listen 127.0.0.1:0` with room for the
// streams (--max-streams, --max-connections) and ended with SIGTERM. Run the
// whole program under taskset to pin the host and its clients alike.
// Prints a Markdown table of the medians over the rounds.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

// A raxas-host serve started for one measurement, ended with SIGTERM.
class Host {
 public:
  Host(const std::string& program, int streams, int threads) {
    char name[] = "/tmp/stream-bench-XXXXXX";
    const int out = ::mkstemp(name);
    if (out < 0) throw std::runtime_error("no temporary file");
    output_ = name;
    const std::string maxStreams = std::to_string(streams + 8);
    const std::string maxConnections = std::to_string(2 * streams + 64);
    const std::string httpThreads = std::to_string(threads);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(program.c_str(), program.c_str(), "serve", "--listen", "127.0.0.1:0", "--max-streams",
              maxStreams.c_str(), "--max-connections", maxConnections.c_str(), "--threads",
              httpThreads.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out);
    // The first line says where it listens.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      std::ifstream in(output_);
      std::string line;
      if (std::getline(in, line) && line.find("\"listening\"") != std::string::npos) {
        const auto at = line.find("127.0.0.1:");
        port_ = std::atoi(line.c_str() + at + 10);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error(program + " did not say where it listens");
  }
  ~Host() { stop(); }
  int port() const { return port_; }
  // The processor time (user + system) the host used so far, in seconds.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= all.size(); ++i) {
      if (i == all.size() || all[i] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += all[i];
      }
    }
    // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    if (fields.size() < 13) return 0;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  void stop() {
    if (pid_ > 0) {
      // Ended with SIGTERM; killed when it has not ended 20 s later.
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      pid_ = -1;
    }
    if (!output_.empty()) ::unlink(output_.c_str());
    output_.clear();
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string output_;
};

// The event streams, read on one thread with epoll: how many state events
// each has had, and when the last stream had its k-th.
class Streams {
 public:
  Streams(int port, int count) : states_(static_cast<std::size_t>(count), 0) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = connectLoopback(port);
      sendAll(fd, request);
      fds_.push_back(fd);
      tails_.emplace_back();
    }
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      ::fcntl(fds_[i], F_SETFL, ::fcntl(fds_[i], F_GETFL) | O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[i], &event);
    }
    reader_ = std::thread([this] { read(); });
  }
  ~Streams() {
    stop_ = true;
    reader_.join();
    for (const int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  // Waits (a minute at most) until every stream had `k` state events.
  bool waitAll(std::size_t k) {
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (allHad_.size() >= k) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // When the last stream had its k-th state event (1 is the first state).
  Clock::time_point allHad(std::size_t k) {
    std::lock_guard lock(mutex_);
    return allHad_.at(k - 1);
  }
  std::size_t fewest() {
    std::lock_guard lock(mutex_);
    return *std::min_element(states_.begin(), states_.end());
  }
  std::size_t closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void read() {
    static constexpr std::string_view kState = "event: state\n";
    std::vector<epoll_event> events(256);
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
        for (;;) {
          const ssize_t got = ::recv(fds_[i], buffer.data(), buffer.size(), 0);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fds_[i], nullptr);
            std::lock_guard lock(mutex_);
            ++closed_;
            break;
          }
          if (got < 0) break;
          const auto now = Clock::now();
          // The marks are counted across reads: the last bytes of the
          // previous read come first.
          std::string& tail = tails_[i];
          std::string text = tail + std::string(buffer.data(), static_cast<std::size_t>(got));
          std::size_t found = 0;
          std::size_t at = 0;
          while ((at = text.find(kState, at)) != std::string::npos) {
            ++found;
            at += kState.size();
          }
          const std::size_t keep = std::min(text.size(), kState.size() - 1);
          tail = text.substr(text.size() - keep);
          if (found == 0) continue;
          std::lock_guard lock(mutex_);
          for (std::size_t f = 0; f < found; ++f) {
            const std::size_t k = ++states_[i];
            if (arrived_.size() < k) arrived_.resize(k, 0);
            if (++arrived_[k - 1] == states_.size()) allHad_.push_back(now);
          }
        }
      }
    }
  }

  int epoll_ = -1;
  std::vector<int> fds_;
  std::vector<std::string> tails_;  // reader thread only
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::size_t> states_;   // state events each stream had
  std::vector<std::size_t> arrived_;  // streams that had their k-th
  std::vector<Clock::time_point> allHad_;
  std::size_t closed_ = 0;
};

// One keep-alive connection that posts commands and reads their answers.
class Commander {
 public:
  explicit Commander(int port) : fd_(connectLoopback(port)), port_(port) {}
  ~Commander() { ::close(fd_); }
  // Sends `line`; the status of the answer.
  int post(const std::string& line) {
    sendAll(fd_, "POST /api/commands HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                     "\r\nContent-Type: text/x-raxas-scenario\r\nContent-Length: " +
                     std::to_string(line.size()) + "\r\n\r\n" + line);
    std::size_t end = 0;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) more();
    const int status = std::atoi(pending_.c_str() + pending_.find(' ') + 1);
    std::size_t length = 0;
    const auto field = pending_.find("Content-Length: ");
    if (field != std::string::npos && field < end) length = std::strtoul(pending_.c_str() + field + 16, nullptr, 10);
    while (pending_.size() < end + 4 + length) more();
    pending_.erase(0, end + 4 + length);
    return status;
  }

 private:
  void more() {
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) throw std::runtime_error("the command connection ended");
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  int fd_;
  int port_;
  std::string pending_;
};

struct Run {
  std::vector<double> answers;  // µs
  std::vector<double> lastStream;  // µs, command sent -> last stream had its state
  std::size_t commands = 0;
  double cpuPerCommand = 0;  // µs of the host's processor time
  std::size_t fewest = 0;
  std::size_t closed = 0;
  bool failed = false;
};

Run measure(const std::string& program, int streams, int rate, int seconds, int threads) {
  Host host(program, streams, threads);
  Run run;
  Streams open(host.port(), streams);
  if (!open.waitAll(1)) {
    std::fprintf(stderr, "stream_bench: not every stream got its first state\n");
    run.failed = true;
    return run;
  }
  Commander commander(host.port());
  const double cpuBefore = host.cpuSeconds();
  const auto period = std::chrono::nanoseconds(1000000000LL / rate);
  const int count = rate * seconds;
  std::vector<Clock::time_point> sent;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    const auto before = Clock::now();
    const int status = commander.post(i % 2 == 0 ? "jam 0x0004\n" : "jam 0\n");
    run.answers.push_back(micros(Clock::now() - before));
    sent.push_back(before);
    if (status != 200) {
      std::fprintf(stderr, "stream_bench: a command was answered %d\n", status);
      run.failed = true;
      return run;
    }
  }
  run.commands = sent.size();
  const bool allHad = open.waitAll(sent.size() + 1);
  run.cpuPerCommand = (host.cpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(sent.size());
  // Each command changed the state once: the streams' state event k + 2 is
  // the one of command k (the first is the stream's initial state).
  if (!allHad) {
    std::fprintf(stderr, "stream_bench: not every stream got every state event\n");
    run.failed = true;
  } else {
    for (std::size_t k = 0; k < sent.size(); ++k) {
      run.lastStream.push_back(micros(open.allHad(k + 2) - sent[k]));
    }
  }
  run.fewest = open.fewest();
  run.closed = open.closed();
  return run;
}

int option(int argc, char** argv, int& i, const char* name) {
  if (std::strcmp(argv[i], name) != 0) return -1;
  if (i + 1 >= argc) {
    std::fprintf(stderr, "stream_bench: %s needs a number\n", name);
    std::exit(64);
  }
  const int value = std::atoi(argv[++i]);
  if (value <= 0) {
    std::fprintf(stderr, "stream_bench: %s needs a positive number\n", name);
    std::exit(64);
  }
  return value;
}

}  // namespace

constexpr const char* kUsage =
    "usage: stream_bench [--streams N] [--rate N] [--seconds N] [--rounds N] [--threads N] HOST...\n";

int main(int argc, char** argv) {
  int streams = 1000, rate = 100, seconds = 10, rounds = 3, threads = 2;
  std::vector<std::string> hosts;
  for (int i = 1; i < argc; ++i) {
    if (int v = option(argc, argv, i, "--streams"); v > 0) {
      streams = v;
    } else if (int r = option(argc, argv, i, "--rate"); r > 0) {
      rate = r;
    } else if (int s = option(argc, argv, i, "--seconds"); s > 0) {
      seconds = s;
    } else if (int n = option(argc, argv, i, "--rounds"); n > 0) {
      rounds = n;
    } else if (int t = option(argc, argv, i, "--threads"); t > 0) {
      threads = t;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("%s", kUsage);
      return 0;
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "%s", kUsage);
      return 64;
    } else {
      hosts.push_back(argv[i]);
    }
  }
  if (hosts.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 64;
  }
  // The streams and the host's side of them need a descriptor each.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::signal(SIGPIPE, SIG_IGN);

  std::map<std::string, std::vector<Run>> runs;
  bool failed = false;
  for (int round = 1; round <= rounds; ++round) {
    for (const std::string& host : hosts) {
      std::fprintf(stderr, "=== round %d of %d: %s\n", round, rounds, host.c_str());
      Run run = measure(host, streams, rate, seconds, threads);
      failed = failed || run.failed;
      runs[host].push_back(std::move(run));
    }
  }
  std::printf("%d event streams, %d commands a second for %d s, %d rounds, serve --threads %d; "
              "medians over the rounds of each round's p50 and p99, µs\n\n",
              streams, rate, seconds, rounds, threads);
  std::printf("| host | command -> answer p50 | p99 | command -> last stream had its state p50 | p99 | "
              "host's processor time per command | state events, fewest of a stream | streams closed |\n"
              "|---|---|---|---|---|---|---|---|\n");
  for (const std::string& host : hosts) {
    std::vector<double> a50, a99, s50, s99, cpu;
    std::size_t fewest = SIZE_MAX, closed = 0;
    for (const Run& run : runs[host]) {
      a50.push_back(percentile(run.answers, 0.5));
      a99.push_back(percentile(run.answers, 0.99));
      s50.push_back(percentile(run.lastStream, 0.5));
      s99.push_back(percentile(run.lastStream, 0.99));
      cpu.push_back(run.cpuPerCommand);
      fewest = std::min(fewest, run.fewest);
      closed += run.closed;
    }
    std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %.0f | %zu of %zu | %zu |\n", host.c_str(),
                median(a50), median(a99), median(s50), median(s99), median(cpu), fewest,
                static_cast<std::size_t>(rate * seconds + 1), closed);
  }
  return failed ? 1 : 0;
}
