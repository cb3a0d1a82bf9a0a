// SPDX-License-Identifier: Apache-2.0
// raxas-host serve under measurement, in one process with the module loaded
// as the host loads it:
//
//  1. latency: an engine jam record until ScannerStatus shows the jam (a
//     client polling on one keep-alive connection), the record delivered as
//     the engine delivers it (the served state follows what the module
//     serves as soon as it has served it) and again from a `jam` line
//     submitted in-process, and a jam command sent to POST /api/commands
//     until its answer, each beside the module's own engine -> client
//     notification in the same run (a service client of the benchmark's
//     own), and beside one round trip of a static answer on the same
//     connection in the same rounds: GET ScannerStatus while nothing
//     changes (the same bytes every time), and the same POST with a content
//     type the server refuses at once (415, nothing run). The goals:
//     record -> ScannerStatus <= the module's own p50 + the static GET's p50;
//     POST -> answer <= the module's own p50 + the static POST's p50;
//  2. load: 256 keep-alive clients polling ScannerStatus while the engine
//     sends records: requests per second, p50 and p99, the fewest and most
//     answers a client got, and the module's own notification latency
//     beside its idle figure.
//
// Prints a Markdown table. Run the release build:
//
//   build/release/bin/serve_bench [ROUNDS [LOAD_SECONDS]]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "serve.h"
#include "tool_support.h"
#include "zelvo/iface/pelori/records.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/raxaiscannererror/error_client.h"
#include "zelvo/iface/raxaiscannererror/service.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace serve = zelvo::lumet::raxas::host::serve;
namespace pelori = zelvo::iface::pelori;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// One row of the table: the p50 and p99 of `values`.
void row(const char* label, const std::vector<double>& values) {
  std::printf("| %s | %.1f | %.1f |\n", label, percentile(values, 0.5), percentile(values, 0.99));
}

// The benchmark's own service client: the time of each location change.
class Watcher : public zelvo::iface::raxaiscannererror::IErrorClient {
 public:
  void onErrors(const std::vector<zelvo::iface::raxai::Error>&) override {}
  void onErrorLocations(const std::vector<int>& codes) override {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
    jammed_ = !codes.empty();
    changed_.notify_all();
  }
  // The time the client was told `jammed`.
  Clock::time_point waitFor(bool jammed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return jammed_ == jammed; });
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point last_;
  bool jammed_ = false;
};

// One keep-alive connection, used synchronously.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
    host_ = "127.0.0.1:" + std::to_string(port);
  }
  std::string request(http::verb verb, const std::string& target, const std::string& body = "",
                      const std::string& type = "") {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_);
    if (!type.empty()) req.set(http::field::content_type, type);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res.body();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string host_;
};

struct Latency {
  // own: the module's own notification (a record delivered straight to its
  // session); lineOwn: a `jam` line submitted in-process until the client
  // was told; status: a record delivered straight until ScannerStatus
  // showed it; lineStatus: the same from a `jam` line.
  std::vector<double> own, lineOwn, status, lineStatus, command, commandOwn, roundTrip, staticPost;
};

// Asks for ScannerStatus until its answer holds `text`; a state that never
// shows it ends the benchmark.
void pollUntil(Client& client, const char* text) {
  const auto giveUp = Clock::now() + std::chrono::seconds(5);
  while (client.request(http::verb::get, "/eSCL/ScannerStatus").find(text) == std::string::npos) {
    if (Clock::now() > giveUp) {
      std::fprintf(stderr, "serve_bench: ScannerStatus did not show %s within 5 s\n", text);
      std::exit(1);
    }
  }
}

Latency measureLatency(serve::ServeApp& app, Watcher& watcher, int rounds) {
  Latency out;
  Client client(app.port());
  const auto line = [&app](const char* text) {
    app.submit("bench", text, [](serve::BatchResult) {});
  };
  for (int i = 0; i < rounds; ++i) {
    // The module's own: a record delivered on the engine's thread until the
    // benchmark's client is told.
    const auto delivered = Clock::now();
    pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(0x0004));
    out.own.push_back(micros(watcher.waitFor(true) - delivered));
    pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(0));
    watcher.waitFor(false);
    // Engine record -> ScannerStatus shows it: delivered as the engine
    // delivers it, on this thread.
    const auto recorded = Clock::now();
    pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(0x0004));
    pollUntil(client, "ScannerAdfJam");
    out.status.push_back(micros(Clock::now() - recorded));
    pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(0));
    watcher.waitFor(false);
    pollUntil(client, "ScannerAdfLoaded");
    // The same from a line (the engine stand-in delivers it, as for a
    // client's command), submitted in-process: no HTTP request on its way.
    const auto sent = Clock::now();
    line("jam 0x0004");
    pollUntil(client, "ScannerAdfJam");
    const auto shown = Clock::now();
    out.lineOwn.push_back(micros(watcher.waitFor(true) - sent));
    out.lineStatus.push_back(micros(shown - sent));
    line("jam 0");
    watcher.waitFor(false);
    pollUntil(client, "ScannerAdfLoaded");
    // The command -> its answer.
    const auto posted = Clock::now();
    client.request(http::verb::post, "/api/commands", "jam 0x0004", "text/x-raxas-scenario");
    const auto answered = Clock::now();
    out.command.push_back(micros(answered - posted));
    out.commandOwn.push_back(micros(watcher.waitFor(true) - posted));
    client.request(http::verb::post, "/api/commands", "jam 0", "text/x-raxas-scenario");
    watcher.waitFor(false);
    // What one request costs by itself.
    const auto asked = Clock::now();
    client.request(http::verb::get, "/eSCL/ScannerStatus");
    out.roundTrip.push_back(micros(Clock::now() - asked));
    // The same POST, refused at once by its content type: the HTTP part alone.
    const auto refused = Clock::now();
    client.request(http::verb::post, "/api/commands", "jam 0x0004", "text/plain");
    out.staticPost.push_back(micros(Clock::now() - refused));
  }
  return out;
}

// The module's own latency: engine record -> the watcher told, `rounds` times.
std::vector<double> ownLatency(Watcher& watcher, int rounds) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    const auto sent = Clock::now();
    pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(0x0004));
    out.push_back(micros(watcher.waitFor(true) - sent));
    pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(0));
    watcher.waitFor(false);
  }
  return out;
}

struct Load {
  double seconds = 0;
  std::size_t requests = 0;
  std::vector<double> latencies;
  std::size_t fewest = 0, most = 0;
};

// `clients` keep-alive connections, each asking for ScannerStatus again as
// soon as it has its answer, for `duration`, on a few threads.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  Poller(asio::io_context& io, unsigned short port, Clock::time_point end)
      : stream_(io), end_(end) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream_.socket().set_option(tcp::no_delay(true));
    request_ = {http::verb::get, "/eSCL/ScannerStatus", 11};
    request_.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  }
  void start() { send(); }
  std::size_t count = 0;
  std::vector<double> latencies;

 private:
  void send() {
    if (Clock::now() >= end_) return;
    sent_ = Clock::now();
    http::async_write(stream_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->response_ = {};
      http::async_read(self->stream_, self->buffer_, self->response_,
                       [self](beast::error_code failed, std::size_t) {
                         if (failed) return;
                         ++self->count;
                         if (self->count % 8 == 0) self->latencies.push_back(micros(Clock::now() - self->sent_));
                         self->send();
                       });
    });
  }
  beast::tcp_stream stream_;
  Clock::time_point end_;
  Clock::time_point sent_;
  http::request<http::empty_body> request_;
  http::response<http::string_body> response_;
  beast::flat_buffer buffer_;
};

Load measureLoad(unsigned short port, int clients, std::chrono::seconds duration, Watcher& watcher,
                 std::vector<double>& ownUnderLoad) {
  asio::io_context io;
  const auto begin = Clock::now();
  const auto end = begin + duration;
  std::vector<std::shared_ptr<Poller>> pollers;
  for (int i = 0; i < clients; ++i) pollers.push_back(std::make_shared<Poller>(io, port, end));
  for (auto& poller : pollers) poller->start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  // The module takes engine records meanwhile.
  while (Clock::now() < end) {
    const auto sent = Clock::now();
    pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(0x0004));
    ownUnderLoad.push_back(micros(watcher.waitFor(true) - sent));
    pelori::sim::deliverRecord(pelori::kFeedJamEventId, pelori::FieldRecord(0));
    watcher.waitFor(false);
  }
  for (auto& thread : threads) thread.join();
  Load load;
  load.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  load.fewest = SIZE_MAX;
  for (const auto& poller : pollers) {
    load.requests += poller->count;
    load.fewest = std::min(load.fewest, poller->count);
    load.most = std::max(load.most, poller->count);
    load.latencies.insert(load.latencies.end(), poller->latencies.begin(), poller->latencies.end());
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  int seconds = 5;
  CLI::App cli{"raxas-host serve in one process with the module loaded: the bridge's latencies "
               "beside the module's own and a static round trip, then 256 polling clients. "
               "Prints a Markdown table.",
               "serve_bench"};
  cli.add_option("rounds", rounds, "records and commands timed in each latency row")
      ->capture_default_str()
      ->check(zelvo::lumet::tools::WholeNumber(1, 1000000));
  cli.add_option("load-seconds", seconds, "how long the 256 clients poll (0: no load run)")
      ->capture_default_str()
      ->check(zelvo::lumet::tools::WholeNumber(0, 3600));
  if (const auto exit =
          zelvo::lumet::tools::ParseCommandLine(cli, argc, argv, std::cout, std::cerr)) {
    return *exit;
  }
  serve::ServeOptions options;
  options.runner.modulePath = zelvo::lumet::raxas::host::DefaultModulePath();
  options.listenPort = 0;
  options.maxConnections = 1024;
  std::FILE* null = std::fopen("/dev/null", "w");
  serve::ServeApp app(options, null, stderr);
  if (!app.start()) return 1;
  auto watcher = std::make_shared<Watcher>();
  zelvo::iface::raxaiscannererror::service::subscribe(watcher);

  const std::vector<double> idle = ownLatency(*watcher, rounds);
  const Latency latency = measureLatency(app, *watcher, rounds);
  std::vector<double> ownUnderLoad;
  const Load load = seconds == 0 ? Load{}
                                 : measureLoad(app.port(), 256, std::chrono::seconds(seconds),
                                               *watcher, ownUnderLoad);

  std::printf("| measurement | p50 µs | p99 µs |\n|---|---|---|\n");
  row("module's own: engine record -> client notified (idle)", idle);
  row("module's own: engine record -> client notified, in the rounds below", latency.own);
  row("the line `jam` submitted in-process -> client notified", latency.lineOwn);
  row("GET /eSCL/ScannerStatus on a keep-alive connection, nothing changing", latency.roundTrip);
  row("POST /api/commands refused at once (415), same connection", latency.staticPost);
  row("engine record -> ScannerStatus shows the jam (polling)", latency.status);
  row("the line `jam` submitted -> ScannerStatus shows the jam (polling)", latency.lineStatus);
  row("POST /api/commands `jam` -> its answer", latency.command);
  row("POST /api/commands `jam` -> client notified", latency.commandOwn);
  if (seconds != 0) {
    row("256 clients polling ScannerStatus: one request", load.latencies);
    row("module's own during that load", ownUnderLoad);
  }
  const double own = percentile(latency.own, 0.5);
  const double get = percentile(latency.roundTrip, 0.5);
  const double post = percentile(latency.staticPost, 0.5);
  const double shown = percentile(latency.status, 0.5);
  const double command = percentile(latency.command, 0.5);
  std::printf("\nrecord -> ScannerStatus p50 %.1f µs against own %.1f + static GET %.1f = %.1f µs: %.2f×, %s\n",
              shown, own, get, own + get, shown / (own + get), shown <= own + get ? "met" : "NOT met");
  std::printf("POST jam -> answer p50 %.1f µs against own %.1f + static POST %.1f = %.1f µs: %.2f×, %s\n",
              command, own, post, own + post, command / (own + post),
              command <= own + post ? "met" : "NOT met");
  if (seconds != 0) {
    std::printf("\n256 clients: %.0f requests/s over %.1f s; answers per client: fewest %zu, most %zu; "
                "%zu engine records meanwhile.\n",
                static_cast<double>(load.requests) / load.seconds, load.seconds, load.fewest,
                load.most, ownUnderLoad.size() * 2);
  }
  zelvo::iface::raxaiscannererror::service::unsubscribe(watcher);
  const int status = app.stop();
  std::fclose(null);
  if (app.mustExitWithoutUnloading()) std::_Exit(status);
  return status;
}
