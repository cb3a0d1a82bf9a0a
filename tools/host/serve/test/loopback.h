// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the tests of raxas-host serve share besides the child processes
// (process.h): a file's bytes, an HTTP answer as curl gives it, the SANE
// configuration scanimage needs for the server, the header of a page it
// wrote, and a connection to a server on loopback whose every wait has a
// limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"

namespace serve_test {

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An answer: its status, its header fields (names in lower case), its body.
struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// curl with `options` before `url`; its header block and body go through
// files `dir`/head-`call` and `dir`/body-`call` (a call of its own for each
// thread). The answer after any interim one (100 Continue).
inline Reply Curl(const std::filesystem::path& dir, const std::string& call,
                  const std::vector<std::string>& options, const std::string& url) {
  const std::filesystem::path head = dir / ("head-" + call);
  const std::filesystem::path body = dir / ("body-" + call);
  // curl's own limit comes before the one of the child: its message says why.
  std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "45", "-D", head.string(),
                                   "-o", body.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  Run(argv);
  Reply reply;
  std::istringstream lines(Slurp(head));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      reply.status = std::stoi(line.substr(line.find(' ') + 1));
      reply.headers.clear();  // an interim answer came first
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
  }
  reply.body = Slurp(body);
  std::filesystem::remove(head);
  std::filesystem::remove(body);
  return reply;
}

// A SANE configuration in `sane` that knows only the server at `base`
// (http://HOST:PORT) and looks for nothing on the network, with the
// client's protocol trace in `trace` (the client then also tells each
// request and its answer on its error stream, for a failure's message).
inline void WriteSaneConfig(const std::filesystem::path& sane, const std::string& base,
                            const std::filesystem::path& trace) {
  std::filesystem::create_directories(sane);
  std::filesystem::create_directories(trace);
  std::ofstream(sane / "dll.conf") << "airscan\n";
  std::ofstream(sane / "airscan.conf") << "[devices]\n\"raxas\" = " << base
                                       << "/eSCL/, eSCL\n[options]\ndiscovery = disable\n"
                                          "ws-discovery = off\n[debug]\ntrace = "
                                       << trace.string() << "\n";
}

// The kind, width and height of a binary PNM (P4, P5, P6); 0 x 0 when it is
// none.
struct Pnm {
  std::string magic;
  int width = 0;
  int height = 0;
  bool operator==(const Pnm&) const = default;
};
inline Pnm ReadPnm(const std::string& data) {
  std::istringstream in(data);
  Pnm pnm;
  in >> pnm.magic;
  std::vector<int> numbers;
  while (numbers.size() < 2 && in) {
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
  if (numbers.size() == 2) pnm.width = numbers[0], pnm.height = numbers[1];
  return pnm;
}

// A socket connected to 127.0.0.1:`port`; throws when it cannot connect. A
// server that neither answers nor closes fails the test in time: every
// send and receive gives up after a minute. `receiveBuffer` > 0 sets the
// socket's receive buffer first (a client that reads slowly).
inline int ConnectLoopback(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

}  // namespace serve_test
