// SPDX-License-Identifier: Apache-2.0
#pragma once

// The HTTP/1.1 server of raxas-host serve (Boost.Beast on Boost.Asio): reads
// requests within limits, hands them to the Api and carries out what it
// answers: one response, a command batch whose answer comes once it ran, an
// event stream, or a page held back until the next batch.
//
//   boost::asio::io_context first(1), second(1), streams(1);   // each run by one thread
//   HttpServer server({&first, &second}, streams, endpoint, log, runBatch, limits);  // binds; throws
//   server.start(api);       // the Api knows the port
//   run each io_context on a thread of its own ...
//   server.closeAll();       // no new connection; every connection closed
//
// Limits: a request's header (431) and body (413) sizes; the trailer of a
// chunked body is refused (400), and the read buffer holds at most the
// header limit and 8 KiB more; a connection that sends no complete header
// within the idle time, or no complete body or does not take its answer
// within the request time, is closed; at most `maxConnections` at once (the
// one over gets 503 and is closed); at most `maxStreams` of them event
// streams, never more than half of `maxConnections` (the one over gets 503),
// so that streams cannot take the places of ordinary requests; an event
// stream whose client does not keep up (its backlog over `maxEventBacklog`,
// or one write not taken within the request time) is closed (its client
// reconnects with Last-Event-ID). A held page whose client hangs up is
// dropped at once. An exception on a connection closes that connection
// only; the first is told through `warn`. Every answer written, and every
// event stream begun, is counted in the Api's request counts by its path and
// status (metrics.h).
//
// Stopping: stopAccepting() closes the listening socket and every
// connection but the event streams and those whose command batch is still
// to be answered, which get their answer (503 for a batch that never ran)
// and are closed after it; endStreams() ends the streams once they have
// written what they hold (the shutdown's events, say); closeAll() then
// closes whatever is left.
//
// A connection is one of two kinds of session, by the mode it is in: a
// request session reads requests and writes their answers, and awaits the
// answers that come from elsewhere (a command batch's, a held page's); when a
// request asks for the event stream, an event-stream session takes its
// socket over, and the request session ends.
//
// Reading and writing: a request is read with non-blocking reads of what the
// socket holds and parsed from the connection's buffer; its answer's bytes
// (head and body in one buffer) are written at once as far as the socket
// takes them, and only what is left is written asynchronously. A connection
// waits for its socket only when it has read all there was. No timer is
// armed for an operation: each connection has a deadline (the idle time
// while no header is complete, the request time while its body is read or
// its answer written, none while an answer is awaited from elsewhere), and
// one sweep, every tenth of the shorter of the two times (at most 250 ms),
// closes the connections whose deadline passed.
//
// Thread affinity: the request loops and the streams' loop are io_contexts
// each run by one thread. Each connection lives on one loop (the requests'
// in turn, an event stream on the streams' loop, so that the answers'
// threads never write the streams' frames) and every handler checks first
// that it runs on that loop's thread; what the log gives the streams wakes
// the streams' loop once for all the streams it reached. The acceptor, the
// job sweep and the deadline sweep run on a loop of their own (the control
// loop), so that a batch that a request loop runs holds up no other loop's
// connections, and no new connection or time limit. start(),
// stopAccepting(), endStreams(), closeAll() and releaseHeldPages()
// may be called from any thread. The server must outlive the runs of its
// loops.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api.h"
#include "event_log.h"

namespace zelvo::lumet::raxas::host::serve {

struct ServerLimits {
  std::size_t headerLimit = 16 * 1024;
  std::size_t bodyLimit = 4 * 1024 * 1024;
  std::chrono::milliseconds idleTimeout{15000};
  std::chrono::milliseconds requestTimeout{15000};
  std::size_t maxConnections = 512;
  std::size_t maxStreams = 32;
  std::size_t maxEventBacklog = 8 * 1024 * 1024;
  std::chrono::milliseconds eventKeepAlive{15000};
  std::chrono::milliseconds jobSweep{1000};
};

class HttpServer {
 public:
  // Runs a batch of command lines; `done` is called once with its result,
  // on any thread. It may run a small batch on the calling request loop's
  // thread: that holds up only the connections of that loop.
  using RunBatch = std::function<void(std::string body, std::function<void(BatchResult)> done)>;

  using Warn = std::function<void(const std::string& message)>;

  // Replayed events are sent in chunks of this size, as the client reads.
  static constexpr std::size_t kReplayChunk = 64 * 1024;

  // `requestLoops` (at least one) take the connections in turn;
  // `controlLoop` accepts them and runs the sweeps; `streamLoop` writes the
  // event streams. Each is run by one thread.
  HttpServer(std::vector<boost::asio::io_context*> requestLoops,
             boost::asio::io_context& controlLoop, boost::asio::io_context& streamLoop,
             const boost::asio::ip::tcp::endpoint& endpoint, EventLog& log, RunBatch runBatch,
             ServerLimits limits, Warn warn = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const { return port_; }
  // Starts accepting; `api` answers the requests and must outlive the server.
  void start(Api& api);
  // No new connection; every connection closed but those awaiting a batch's
  // answer, which close once it is written.
  void stopAccepting();
  // Ends every event stream once it has written what it was given so far.
  void endStreams();
  // Stops accepting and closes every connection left.
  void closeAll();
  // Answers every held NextDocument now (after a command batch ran).
  void releaseHeldPages();
  // Connections open now, and the event streams among them.
  std::size_t connections() const;
  std::size_t streams() const;
  // How many event streams may be open at once.
  std::size_t streamCap() const;

 private:
  class Connection;
  class RequestSession;
  class EventStreamSession;
  class Place;
  // Wakes the streams' loop once for every stream that has frames to write.
  class StreamWakeups;
  // The open connections; shared with them, so that a connection that ends
  // after the server (its handlers destroyed with `io`) finds it.
  struct Registry;

  // Accepts the next connection, on the acceptor's strand.
  void accept();
  // Expires the scan jobs nobody collected, every limits_.jobSweep.
  void sweepJobs();
  // Closes the connections whose deadline passed, every sweepEvery_.
  void sweepDeadlines();
  // Tells the first failure of a connection; the later ones are not told.
  void connectionFailed(const char* what);
  // Lists a new connection, for stopping and closing it.
  void enlist(const std::shared_ptr<Connection>& connection);

  using Executor = boost::asio::io_context::executor_type;
  using Timer = boost::asio::basic_waitable_timer<
      std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

  const std::vector<boost::asio::io_context*> loops_;  // the request loops, fixed
  boost::asio::io_context& streamLoop_;                // the event streams' loop
  std::size_t nextLoop_ = 0;  // the loop of the next connection; on the control loop
  boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor> acceptor_;  // control loop
  Timer sweep_;        // the job sweep's timer, on the control loop
  Timer deadlines_;    // the deadline sweep's timer, on the control loop
  Timer acceptRetry_;  // after a failed accept; on the control loop
  std::chrono::milliseconds sweepEvery_;  // how often the deadlines are looked at, fixed
  unsigned short port_ = 0;                    // the port bound, fixed by the constructor
  Api* api_ = nullptr;                         // set by start(), before the first connection
  EventLog& log_;                              // what the event streams carry
  const RunBatch runBatch_;                    // runs the command batches of POST /api/commands
  const ServerLimits limits_;
  const Warn warn_;                            // where a connection's failure is told
  std::atomic<bool> warned_{false};            // a failure was told: the later ones are not
  std::atomic<bool> stopping_{false};          // from stopAccepting() on
  std::atomic<bool> closing_{false};           // from closeAll() on: no deadline sweep
  std::shared_ptr<Registry> registry_;         // the open connections, shared with them
  std::shared_ptr<StreamWakeups> wakeups_;     // the streams' wake-ups, shared with them
};

}  // namespace zelvo::lumet::raxas::host::serve
