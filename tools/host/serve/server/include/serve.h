// SPDX-License-Identifier: Apache-2.0
#pragma once

// raxas-host serve: the module live behind HTTP. Loads the module with a
// runner that observes it (observed.h), runs its start-up phases, replays a
// scenario if given, then serves the one served state (served_state.h) as
// an eSCL network scanner, a status page with its API, and takes commands of
// the scenario language from standard input and POST /api/commands, until
// SIGINT, SIGTERM or SIGHUP; then it says it stops, the batch running stops
// after its line, those waiting are answered 503, and the shutdown phases
// run, each confirmed, while the event streams carry them.
//
//   ServeOptions options;                 // what the command line gives
//   ServeApp app(options, stdout, stderr);
//   if (!app.start()) return 1;           // prints {"event":"listening",...} first
//   ... app.submit("x", "jam 4\n", done) ...
//   return app.stop();                    // shutdown phases; the exit code
//
// Thread affinity: construct, start and stop on one thread; submit from any.
// The HTTP server runs on its own threads, the commands on one more.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "api.h"
#include "runner.h"

namespace zelvo::lumet::raxas::host::serve {

struct ServeOptions {
  RunnerOptions runner;
  int traceLevel = 0;
  bool scannerFitted = true;
  bool adfFitted = true;
  std::string listenHost = "127.0.0.1";
  unsigned short listenPort = 8080;
  std::string token;         // empty: none
  std::string scenarioPath;  // empty: none
  int pages = 1;
  bool holdPages = false;
  std::chrono::milliseconds jobExpiry{60000};
  std::size_t threads = 2;
  std::size_t maxConnections = 512;
  std::size_t maxStreams = 32;
  std::size_t maxClients = 64;
  std::vector<std::string> allowHosts;  // Host names accepted besides the defaults
  std::chrono::milliseconds idleTimeout{15000};
  std::chrono::milliseconds requestTimeout{15000};
  std::chrono::milliseconds eventKeepAlive{15000};
  // The scanner's identity; empty uuid and serial are derived from the name.
  std::string name = "RAXAS scanner-error module";
  std::string uuid;
  std::string serial;
  // Publishes the scanner on DNS-SD (_uscan._tcp) under this name; empty:
  // the capabilities' make and model. None: not announced.
  std::optional<std::string> advertise;
  // Publishes the served state through the master agent whose AgentX socket
  // this is (agentx.h), as device `snmpDeviceIndex`. Empty: no SNMP.
  std::string agentxSocket;
  int snmpDeviceIndex = 1;
};

// Whether `host` is a loopback address (127.0.0.0/8, ::1) or "localhost".
bool IsLoopback(const std::string& host);

// Where clients reach a server listening on `listening`, as
// "http://HOST:PORT/": that address, or for every address (0.0.0.0, ::) this
// machine's loopback first, then the address of each of its interfaces
// (IPv4 only for 0.0.0.0).
std::vector<std::string> ClientUrls(const boost::asio::ip::tcp::endpoint& listening);

// The names a request's Host may give for a server listening on
// `listenHost`: that address, "localhost", 127.0.0.1 and [::1], the
// machine's own name (and NAME.local), every address of the machine's
// interfaces when it listens on all of them (0.0.0.0, ::), and `extra`.
// Lower case; IPv6 addresses in brackets.
std::vector<std::string> AllowedHosts(const std::string& listenHost,
                                      const std::vector<std::string>& extra);

class ServeApp {
 public:
  ServeApp(ServeOptions options, std::FILE* out, std::FILE* err);
  ~ServeApp();
  ServeApp(const ServeApp&) = delete;
  ServeApp& operator=(const ServeApp&) = delete;

  // Binds, says where it listens, loads the module and starts it; false,
  // with the reason told on the error stream, when any of this fails.
  bool start();
  unsigned short port() const;
  // Where clients reach the server, once it listens: the first on this
  // machine (its loopback when it listens on every address), then every
  // other address of this machine's interfaces.
  const std::vector<std::string>& urls() const;
  // Queues command lines, as POST /api/commands does.
  void submit(std::string source, std::string text, std::function<void(BatchResult)> done,
              std::size_t firstLine = 1);
  // Takes commands from the file descriptor (standard input) until its end,
  // on a thread of its own; stop() ends it.
  void readCommands(int fd, std::string source);
  // Closes every connection, runs the shutdown phases; the exit code.
  int stop();
  // True when the process must end without unloading (std::_Exit).
  bool mustExitWithoutUnloading() const;

 private:
  // Everything the running host is made of (the writer, the served state,
  // the runner, the command queue, the HTTP server and its threads), in the
  // order their dependencies need; defined with the steps of start().
  struct Components;
  std::unique_ptr<Components> components_;
};

}  // namespace zelvo::lumet::raxas::host::serve
