// SPDX-License-Identifier: Apache-2.0
#pragma once

// A child process for the serve tests: raxas-host serve, scanimage, curl.
// Its standard input is a pipe the test writes to; its standard output is
// read line by line on a thread of its own, and the test waits for a line
// it expects; standard error is collected.
//
//   Process serve({exe, "serve", "--listen", "127.0.0.1:0"});
//   std::string first = serve.waitForLine([](auto& l) { return l.find("listening") != npos; });
//   serve.signal(SIGTERM);
//   int status = serve.wait();
//
// Thread affinity: one test thread uses it; the reader threads are its own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace serve_test {

class Process {
 public:
  // `env` entries ("NAME=value") are added to this process's environment,
  // in place of an inherited entry of the same name.
  explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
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
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (failed != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("cannot run " + argv[0]);
    }
    stdin_ = in[1];
    outReader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    errReader_ = std::thread([this, fd = err[0]] { readAll(fd); });
  }

  ~Process() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    closeInput();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  void write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("write to the child failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int number) { ::kill(pid_, number); }
  pid_t pid() const { return pid_; }

  // The exit status (or 128 + the signal), once the process has ended and
  // its output has been read to the end.
  int wait() {
    if (!waited_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      waited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (outReader_.joinable()) outReader_.join();
      if (errReader_.joinable()) errReader_.join();
    }
    return status_;
  }

  // Waits until a line of standard output satisfies `match` (lines after
  // `from` only) and gives it with its index; throws when the output ends
  // first.
  std::pair<std::size_t, std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                                  std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = from;; ++i) {
      changed_.wait(lock, [&] { return lines_.size() > i || ended_; });
      if (lines_.size() <= i) throw std::runtime_error("the output ended first; stderr: " + err_);
      if (match(lines_[i])) return {i, lines_[i]};
    }
  }
  std::pair<std::size_t, std::string> waitForText(const std::string& text, std::size_t from = 0) {
    return waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; },
                       from);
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

 private:
  // Reads `fd` to its end, handing each piece to `take` under the lock;
  // then closes it.
  template <class Take>
  void readToEnd(int fd, Take take) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      take(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
  }
  void readLines(int fd) {
    readToEnd(fd, [this](std::string_view bytes) {
      partial_.append(bytes);
      for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
      changed_.notify_all();
    });
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  void readAll(int fd) {
    readToEnd(fd, [this](std::string_view bytes) { err_.append(bytes); });
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool waited_ = false;
  int status_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string err_;
  bool ended_ = false;
  std::thread outReader_;
  std::thread errReader_;
};

// Runs a program to its end; its exit status, output and error text.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};
inline Ran Run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  Process process(std::move(argv), std::move(env));
  process.closeInput();
  Ran ran;
  ran.status = process.wait();
  ran.out = process.output();
  ran.err = process.errors();
  return ran;
}

}  // namespace serve_test
