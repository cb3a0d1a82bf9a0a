// SPDX-License-Identifier: Apache-2.0
#pragma once

// A child process for the serve tests: raxas-host serve, scanimage, curl.
// Its standard input is a pipe the test writes to; its standard output is
// read line by line, and the test waits for a line it expects; standard
// error is collected.
//
//   Process serve({exe, "serve", "--listen", "127.0.0.1:0"});
//   std::string first = serve.waitForLine([](auto& l) { return l.find("listening") != npos; }).second;
//   serve.signal(SIGTERM);
//   int status = serve.wait(std::chrono::seconds(60));
//
// No child outlives its test or hangs it:
// - every child has a time limit (its lifetime, or less when wait() is
//   given one); at the limit its process group gets SIGTERM, and SIGKILL
//   after a grace period, and the test fails with the child's command line,
//   output and error text;
// - waiting for a line has a limit of its own and throws, with the same
//   text, when it is reached or the output ends first;
// - each child leads a process group of its own, which the destructor ends
//   (SIGTERM, then SIGKILL) when the child still runs, and which is killed
//   when the test program exits; each child also gets SIGKILL from the
//   kernel when the test program dies (PR_SET_PDEATHSIG, bound to a thread
//   that lives as long as the program).
//
// Thread affinity: one test thread uses a Process; its monitor thread is
// its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace serve_test {

using Millis = std::chrono::milliseconds;
// A child that runs while the test runs (the server, an event stream):
// within ctest's 300 s for the whole test.
inline constexpr Millis kLifetime{240000};
// A child that runs to its end (curl, scanimage).
inline constexpr Millis kRunLimit{60000};
// Waiting for one line of output.
inline constexpr Millis kLineLimit{60000};
// Between SIGTERM and SIGKILL, and for the output after the child's end.
inline constexpr Millis kGrace{3000};

namespace detail {

// The process groups of the children that run; killed when the program
// exits. Leaked: used until the very end.
struct Groups {
  std::mutex mutex;
  std::set<pid_t> live;
  static Groups& instance() {
    static Groups* groups = [] {
      auto* made = new Groups;
      std::atexit([] {
        Groups& all = instance();
        std::lock_guard lock(all.mutex);
        for (const pid_t group : all.live) ::killpg(group, SIGKILL);
      });
      return made;
    }();
    return *groups;
  }
};

// What a child is started with, made before fork(): after it, the child
// calls only async-signal-safe functions.
struct Launch {
  std::string path;  // resolved: execve does not search PATH
  std::vector<char*> argv;
  std::vector<char*> envp;
  int in = -1, out = -1, err = -1;
};

// Forks every child on one thread that lives as long as the program: the
// kernel's parent-death signal goes with the thread that forked, not the
// process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // leaked: its thread never ends
    return *spawner;
  }

  // The child's pid; throws when it cannot be started (its exec failed).
  pid_t spawn(const Launch& launch) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return job_ == nullptr; });
    Job job{&launch};
    job_ = &job;
    wake_.notify_all();
    idle_.wait(lock, [&] { return job.finished; });
    if (job.error != 0) {
      throw std::runtime_error("cannot run " + launch.path + ": " + std::strerror(job.error));
    }
    return job.pid;
  }

 private:
  struct Job {
    const Launch* launch;
    bool finished = false;
    pid_t pid = -1;
    int error = 0;
  };

  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return job_ != nullptr && !job_->finished; });
      run(*job_);
      job_->finished = true;
      job_ = nullptr;
      idle_.notify_all();
    }
  }

  static void run(Job& job) {
    const Launch& launch = *job.launch;
    // The child reports a failed exec here; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      job.error = errno;
      return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &defaults, nullptr);
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test ended meanwhile
      if (::dup2(launch.in, 0) < 0 || ::dup2(launch.out, 1) < 0 || ::dup2(launch.err, 2) < 0) {
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
      }
      ::execve(launch.path.c_str(), launch.argv.data(), launch.envp.data());
      const int error = errno;
      [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
      job.error = errno;
      ::close(report[0]);
      return;
    }
    // Also here, so that the group exists before anyone signals it.
    ::setpgid(pid, pid);
    {
      Groups& groups = Groups::instance();
      std::lock_guard lock(groups.mutex);
      groups.live.insert(pid);
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    job.pid = pid;
    if (got > 0) {
      // The child ended at once: reap it here.
      {
        Groups& groups = Groups::instance();
        std::lock_guard lock(groups.mutex);
        groups.live.erase(pid);
      }
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      job.error = error == 0 ? ENOEXEC : error;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  Job* job_ = nullptr;
};

// `name` found on PATH (as the shell would), or `name` itself.
inline std::string resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return name;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace detail

class Process {
 public:
  // `env` entries ("NAME=value") are added to this process's environment,
  // in place of an inherited entry of the same name. `limit`: how long the
  // child may run.
  explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {},
                   Millis limit = kLifetime)
      : argv_(std::move(argv)) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const auto setHere = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      return std::any_of(env.begin(), env.end(),
                         [&](const std::string& e) { return e.starts_with(name); });
    };
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!setHere(*e)) environment.emplace_back(*e);
    }
    for (std::string& e : env) environment.push_back(e);
    detail::Launch launch;
    launch.path = detail::resolve(argv_.at(0));
    for (std::string& arg : argv_) launch.argv.push_back(arg.data());
    launch.argv.push_back(nullptr);
    for (std::string& e : environment) launch.envp.push_back(e.data());
    launch.envp.push_back(nullptr);
    launch.in = in[0];
    launch.out = out[1];
    launch.err = err[1];
    try {
      pid_ = detail::Spawner::instance().spawn(launch);
    } catch (...) {
      for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1], wake_[0], wake_[1]}) {
        ::close(fd);
      }
      throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    deadline_ = Clock::now() + limit;
    monitor_ = std::thread([this, out = out[0], err = err[0]] { monitor(out, err); });
  }

  ~Process() {
    closeInput();
    {
      std::lock_guard lock(mutex_);
      if (!exited_) {
        stopping_ = true;
        deadline_ = Clock::now();
      }
    }
    poke();
    if (monitor_.joinable()) monitor_.join();
    reportLimit();
    for (const int fd : {wake_[0], wake_[1], pidfd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("write to the child failed; " + describe());
      done += static_cast<std::size_t>(n);
    }
  }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Signals the child's process group, while it runs.
  void signal(int number) {
    std::lock_guard lock(mutex_);
    if (!exited_) ::killpg(pid_, number);
  }

  // The exit status (or 128 + the signal), once the process has ended and
  // its output has been read. A child that is still running after `within`
  // (or at the end of its time limit, if that comes first) is killed, and
  // the test fails with its output.
  int wait(Millis within = Millis::max()) {
    {
      std::unique_lock lock(mutex_);
      if (!exited_ && within != Millis::max()) {
        const auto until = Clock::now() + within;
        if (until < deadline_) deadline_ = until;
      }
    }
    poke();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
    lock.unlock();
    reportLimit();
    return status_;
  }
  pid_t pid() const { return pid_; }
  // True when the child had to be killed at its time limit.
  bool timedOut() const {
    std::lock_guard lock(mutex_);
    return limitReached_;
  }

  // Waits until a line of standard output satisfies `match` (lines after
  // `from` only) and gives it with its index; throws, with the child's
  // output, when the output ends first or `within` passes.
  std::pair<std::size_t, std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                                  std::size_t from = 0, Millis within = kLineLimit) {
    const auto until = Clock::now() + within;
    std::unique_lock lock(mutex_);
    for (std::size_t i = from;; ++i) {
      if (!changed_.wait_until(lock, until, [&] { return lines_.size() > i || outEnded_; })) {
        lock.unlock();
        throw std::runtime_error("the awaited line did not come within " +
                                 std::to_string(within.count()) + " ms; " + describe());
      }
      if (lines_.size() <= i) {
        lock.unlock();
        throw std::runtime_error("the output ended before the awaited line; " + describe());
      }
      if (match(lines_[i])) return {i, lines_[i]};
    }
  }
  std::pair<std::size_t, std::string> waitForText(const std::string& text, std::size_t from = 0,
                                                  Millis within = kLineLimit) {
    return waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; },
                       from, within);
  }
  // Waits until the error stream holds `text`; throws as waitForLine does.
  void waitForError(const std::string& text, Millis within = kLineLimit) {
    const auto until = Clock::now() + within;
    std::unique_lock lock(mutex_);
    const bool found = changed_.wait_until(
        lock, until, [&] { return err_.find(text) != std::string::npos || errEnded_; });
    if (!found || err_.find(text) == std::string::npos) {
      lock.unlock();
      throw std::runtime_error("'" + text + "' did not come on the error stream; " + describe());
    }
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string errors() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::string output() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all + partial_;
  }
  // The command line, and the ends of the output and error text: what a
  // failure shows.
  std::string describe() const {
    constexpr std::size_t kShown = 6000;
    const auto tail = [](const std::string& text) {
      return text.size() > kShown ? "..." + text.substr(text.size() - kShown) : text;
    };
    std::string command;
    for (const std::string& arg : argv_) command += (command.empty() ? "" : " ") + arg;
    const std::string out = output();
    std::lock_guard lock(mutex_);
    std::string state = !exited_ ? "still running"
                        : limitReached_ ? "killed at its time limit (status " + std::to_string(status_) + ")"
                                        : "ended with status " + std::to_string(status_);
    return "child `" + command + "` " + state + "\n--- its output:\n" + tail(out) +
           "\n--- its error stream:\n" + tail(err_) + "\n---";
  }

 private:
  using Clock = std::chrono::steady_clock;

  void poke() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }

  void reportLimit() {
    bool report = false;
    {
      std::lock_guard lock(mutex_);
      report = limitReached_ && !reported_;
      reported_ = true;
    }
    if (report) ADD_FAILURE() << describe();
  }

  // Reads the child's streams, reaps it, and ends it at its deadline:
  // SIGTERM to its group, SIGKILL after the grace period.
  void monitor(int out, int err) {
    enum class Stage { Running, Terminated, Killed } stage = Stage::Running;
    std::optional<Clock::time_point> drainUntil;  // once the child has ended
    char buffer[65536];
    for (;;) {
      std::vector<pollfd> fds;
      if (out >= 0) fds.push_back({out, POLLIN, 0});
      if (err >= 0) fds.push_back({err, POLLIN, 0});
      bool exited;
      Clock::time_point until;
      {
        std::lock_guard lock(mutex_);
        exited = exited_;
        until = exited ? *drainUntil : deadline_;
      }
      if (exited && fds.empty()) break;
      if (!exited && pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
      fds.push_back({wake_[0], POLLIN, 0});
      const auto now = Clock::now();
      int timeout = -1;
      if (stage != Stage::Killed || exited) {
        timeout = until <= now ? 0
                               : static_cast<int>(std::min<long long>(
                                     std::chrono::ceil<Millis>(until - now).count(), 1 << 30));
      }
      // Without a pidfd (an old kernel), look for the child's end often.
      if (!exited && pidfd_ < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) break;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == wake_[0]) {
          while (::read(wake_[0], buffer, sizeof buffer) > 0) {
          }
        } else if (p.fd == out || p.fd == err) {
          const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            endStream(p.fd == out ? out : err, p.fd == out);
          } else {
            take(p.fd == out, std::string_view(buffer, static_cast<std::size_t>(n)));
          }
        }
      }
      if (!exited && reaped()) {
        drainUntil = Clock::now() + kGrace;
        continue;
      }
      if (Clock::now() < until) continue;
      if (exited) {
        // Something outside its group holds its streams open: stop reading.
        if (out >= 0) endStream(out, true);
        if (err >= 0) endStream(err, false);
        continue;
      }
      std::lock_guard lock(mutex_);
      if (stage == Stage::Running) {
        if (!stopping_) limitReached_ = true;
        ::killpg(pid_, SIGTERM);
        stage = Stage::Terminated;
        deadline_ = Clock::now() + kGrace;
      } else if (stage == Stage::Terminated) {
        ::killpg(pid_, SIGKILL);
        stage = Stage::Killed;
      }
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  void endStream(int& fd, bool isOut) {
    ::close(fd);
    fd = -1;
    std::lock_guard lock(mutex_);
    (isOut ? outEnded_ : errEnded_) = true;
    changed_.notify_all();
  }

  void take(bool isOut, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (isOut) {
      partial_.append(bytes);
      for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    } else {
      err_.append(bytes);
    }
    changed_.notify_all();
  }

  // Reaps the child if it has ended; true then. What is left of its group
  // is killed first, while the unreaped child still holds the group's id.
  bool reaped() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid_) {
      return false;
    }
    ::killpg(pid_, SIGKILL);
    {
      detail::Groups& groups = detail::Groups::instance();
      std::lock_guard lock(groups.mutex);
      groups.live.erase(pid_);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    changed_.notify_all();
    return true;
  }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int wake_[2] = {-1, -1};
  std::thread monitor_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point deadline_;
  bool stopping_ = false;      // the owner ends it: no failure
  bool limitReached_ = false;  // killed at its time limit: the test fails
  bool reported_ = false;
  bool exited_ = false;
  bool finished_ = false;  // exited and its streams read to their end
  int status_ = -1;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string err_;
  bool outEnded_ = false;
  bool errEnded_ = false;
};

// Runs a program to its end; its exit status, output and error text. A
// program still running after `limit` is killed, and the test fails.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};
inline Ran Run(std::vector<std::string> argv, std::vector<std::string> env = {},
               Millis limit = kRunLimit) {
  Process process(std::move(argv), std::move(env), limit);
  process.closeInput();
  Ran ran;
  ran.status = process.wait();
  ran.out = process.output();
  ran.err = process.errors();
  ran.timedOut = process.timedOut();
  return ran;
}

}  // namespace serve_test
