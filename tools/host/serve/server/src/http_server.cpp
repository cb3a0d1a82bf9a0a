// SPDX-License-Identifier: Apache-2.0
#include "http_server.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include "thread_annotations.h"

namespace zelvo::lumet::raxas::host::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using Executor = asio::io_context::executor_type;
// The sockets and timers name their loop's executor type, not a type-erased
// one: no operation copies a polymorphic executor.
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Clock = std::chrono::steady_clock;

// How long a failed accept (out of file descriptors, say) waits before the
// next try, rather than trying again at once and for ever.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// What a held page's client may send meanwhile is read this much at a time.
constexpr std::size_t kHeldReadPiece = 4096;
// A request is read this much at a time (at most; the buffer's room bounds it).
constexpr std::size_t kReadPiece = 16 * 1024;
// A connection answers at most this many requests that came together
// (pipelined) before it lets the loop's other connections run.
constexpr unsigned kAnswersInARow = 16;
// An event stream writes at most this many times in a row (the retained
// events, a chunk each) before it lets the loop's other streams run.
constexpr unsigned kStreamWritesInARow = 8;
// An answer's buffer larger than this is given back once it was written.
constexpr std::size_t kKeptAnswerBuffer = 64 * 1024;
// The deadline sweep looks every tenth of the shorter time limit, within
// these bounds.
constexpr std::chrono::milliseconds kSweepAtLeast{5};
constexpr std::chrono::milliseconds kSweepAtMost{250};
// What an event stream's client is told to wait, in seconds, when too many
// streams are open.
constexpr const char* kStreamRetryAfterSeconds = "5";
// The one answer to a connection over maxConnections, after which it closes.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
    "Content-Length: 28\r\nConnection: close\r\n\r\ntoo many connections; retry\n";

bool wouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A connection's loop, as a capability: what only the connection's handlers
// may touch is GUARDED_BY it, and each handler checks first that it runs on
// the loop's thread; the analysis then takes the loop as held. Each loop is
// run by one thread, so its handlers never run at the same time.
class CAPABILITY("loop") ConnectionLoop {
 public:
  explicit ConnectionLoop(Executor executor) : executor_(std::move(executor)) {}

  // Throws std::logic_error when the calling thread is not running the
  // loop's handlers.
  void check() const ASSERT_CAPABILITY(this) {
    if (!executor_.running_in_this_thread()) {
      throw std::logic_error("a handler of the connection ran off its loop's thread");
    }
  }
  const Executor& executor() const { return executor_; }

 private:
  Executor executor_;
};

// When a connection is closed unless it gets on: set by the connection's
// handlers, read by the deadline sweep on another thread.
class Deadline {
 public:
  void after(std::chrono::milliseconds time) {
    at_.store((Clock::now() + time).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void never() { at_.store(kNever, std::memory_order_relaxed); }
  bool passed(Clock::time_point now) const {
    return now.time_since_epoch().count() >= at_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> at_{kNever};
};

// The bytes of an answer: its head as Beast's serializer writes it (status
// line, the fields in order, an empty line), then its body. Every answer
// the Api makes has a Content-Length; a chunked one goes through Beast.
void appendAnswer(std::string& out, const Response& response) {
  if (response.chunked()) {
    std::ostringstream text;
    text << response;
    out += text.str();
    return;
  }
  const unsigned version = response.version();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  const unsigned status = response.result_int();
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += response.reason();
  out += "\r\n";
  for (const auto& field : response) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  out += response.body();
}

// What the event log hands frames to: kept apart from the session so that a
// frame never holds the session alive, nor runs its destructor, under the
// log's lock.
struct FrameQueue {
  tools::Mutex mutex;
  std::string pending GUARDED_BY(mutex);  // frames not yet taken by the session
  bool posted GUARDED_BY(mutex) = false;  // a flush is woken and has not taken them yet
  bool overflow GUARDED_BY(mutex) = false;  // the backlog went over its bound: the stream ends
  std::function<void()> wake;  // wakes a flush on the streams' loop; set before the first frame
};

// Queues `frame` for a stream whose backlog may hold `limit` bytes; wakes the
// stream when no flush is woken yet. Called on the log's fan-out thread.
void push(FrameQueue& queue, const std::string& frame, std::size_t limit) {
  bool wake = false;
  {
    tools::MutexLock lock(queue.mutex);
    if (queue.overflow) return;
    if (queue.pending.size() + frame.size() > limit) {
      queue.overflow = true;
      queue.pending.clear();
      // Woken even when a flush is woken already: one that found a write
      // under way waits for it, and this ends the stream now.
      wake = true;
    } else {
      queue.pending += frame;
    }
    if (!queue.posted) queue.posted = wake = true;
  }
  if (wake) queue.wake();
}

// The result of a batch, handed over by whichever thread finished it.
struct BatchHandoff {
  tools::Mutex mutex;
  bool submitting GUARDED_BY(mutex) = true;  // runBatch_ has not returned yet
  std::optional<BatchResult> result GUARDED_BY(mutex);  // came before runBatch_ returned
};

}  // namespace

struct HttpServer::Registry {
  std::atomic<std::size_t> live{0};     // the connections' places taken (Place)
  std::atomic<std::size_t> streams{0};  // the event streams' places taken
  tools::Mutex mutex;
  std::map<Connection*, std::weak_ptr<Connection>> connections GUARDED_BY(mutex);
  std::vector<std::weak_ptr<RequestSession>> held GUARDED_BY(mutex);  // sessions holding a page
  // Counts releaseHeldPages(); changed under `mutex`.
  std::atomic<std::uint64_t> releases{0};
};

// One place counted in one of the registry's counts (the connections', the
// streams'): taken by whoever made the count grow, given back by release()
// (at a connection's close, whoever still holds the session) or at the
// latest by the destructor; moved with the socket when another session takes
// it over.
class HttpServer::Place {
 public:
  Place() = default;
  // Adopts a place that was counted in `registry`'s `count` already.
  Place(std::shared_ptr<Registry> registry, std::atomic<std::size_t> Registry::*count)
      : registry_(std::move(registry)), count_(count) {}
  Place(Place&& other) noexcept
      : registry_(std::move(other.registry_)), count_(other.count_) {}
  Place& operator=(Place&& other) noexcept {
    if (this != &other) {
      release();
      registry_ = std::move(other.registry_);
      count_ = other.count_;
    }
    return *this;
  }
  ~Place() { release(); }

  // Gives the place back; nothing the second time.
  void release() {
    if (registry_) ((*registry_).*count_).fetch_sub(1);
    registry_.reset();
  }

 private:
  std::shared_ptr<Registry> registry_;  // empty once given back
  std::atomic<std::size_t> Registry::*count_ = nullptr;
};

// What the server sees of every connection, whatever its mode: what the
// server's stop asks of it, and its deadline.
class HttpServer::Connection {
 public:
  virtual ~Connection() = default;
  // Any thread. The server stops: the connection closes unless something is
  // under way that it must finish (an answer being written or awaited, an
  // event stream).
  virtual void postShutdown() = 0;
  // Any thread. Closes the connection.
  virtual void postClose() = 0;
  // Any thread. An event stream closes once it has written what it was given
  // so far; any other connection takes no notice.
  virtual void postEndStream() = 0;
  // Any thread. The deadline passed when the sweep looked: the connection
  // closes if it still has not got on.
  virtual void postTimeout() = 0;

  // Any thread: when the connection is closed unless it gets on.
  const Deadline& deadline() const { return deadline_; }

 protected:
  Deadline deadline_;
};

// A connection in request/response mode: reads a request within the limits,
// hands it to the Api and carries out the outcome: writes its answer, or
// awaits the answer of a command batch or a held page, or hands the socket
// over to an EventStreamSession. After an answer that keeps the connection
// alive it reads the next request.
//
// Reading: what the buffer holds is parsed first; then the socket is read
// without waiting until the request is complete or the socket has nothing
// more (a read that returns less than it had room for took everything
// there was: the next bytes to come wake the loop). Only then does the
// session wait for the socket to be readable. An answer is written at once
// as far as the socket takes it; only the rest is written asynchronously.
// Requests that came together are answered one after the other in the same
// turn of the loop, at most kAnswersInARow of them.
//
// Lifetime: made by the server once accepted, always owned by a shared
// pointer: the asynchronous operations under way hold it, and so does the
// pending answer (`pending_`) while one is awaited. close() ends it at once,
// whoever still holds it; after a hand-over it does nothing more and ends
// when its last handler returns.
class HttpServer::RequestSession final : public HttpServer::Connection,
                                         public std::enable_shared_from_this<RequestSession> {
 public:
  RequestSession(Socket&& socket, HttpServer& server, Place place)
      : loop_(socket.get_executor()),
        server_(server),
        registry_(server.registry_),
        socket_(std::move(socket)),
        place_(std::move(place)),
        buffer_(server.limits_.headerLimit + kReadSlack) {}

  ~RequestSession() override {
    tools::MutexLock lock(registry_->mutex);
    registry_->connections.erase(this);
  }

  // Any thread; called once, after the session is listed.
  void start() {
    asio::dispatch(loop_.executor(),
                   [self = shared_from_this()] { self->run(&RequestSession::begin); });
  }
  void postShutdown() override { post(&RequestSession::shutdown); }
  void postClose() override { post(&RequestSession::close); }
  void postEndStream() override {}
  void postTimeout() override { post(&RequestSession::timedOut); }
  // Any thread. Answers the held page now (a command batch ran).
  void postRelease() { post(&RequestSession::releasePosted); }

 private:
  // The answer of a command batch, awaited: the reply context it is made in.
  struct AwaitedBatch {
    Reply reply;
  };
  // A page held back until the next command batch has run.
  struct HeldPage {
    HoldPage hold;
  };
  // What the session awaits from elsewhere. Holds the session alive until
  // the answer comes or the connection closes.
  struct PendingAnswer {
    std::shared_ptr<RequestSession> self;
    std::variant<AwaitedBatch, HeldPage> awaited;
  };

  // Runs one step on the connection's loop: checks that it runs there, and
  // stops at the connection's boundary what the step throws (the connection
  // closes; nothing else does).
  template <class... Params, class... Args>
  void run(void (RequestSession::*step)(Params...), Args&&... args) noexcept {
    try {
      loop_.check();
    } catch (const std::logic_error& e) {
      server_.connectionFailed(e.what());
      postClose();
      return;
    }
    try {
      (this->*step)(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      server_.connectionFailed(e.what());
      close();
    } catch (...) {
      server_.connectionFailed("an unknown exception");
      close();
    }
  }
  // Posts a step to the loop, from any thread.
  void post(void (RequestSession::*step)()) {
    asio::post(loop_.executor(), [self = shared_from_this(), step] { self->run(step); });
  }

  void begin() REQUIRES(loop_) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
    if (startRequest()) readOn();
  }

  // The server stops: only a connection whose answer is being written or
  // whose batch is to be answered stays (it closes after its answer, which
  // the stopping server sends without keep-alive).
  void shutdown() REQUIRES(loop_) {
    if (answering_ || (pending_ && std::holds_alternative<AwaitedBatch>(pending_->awaited))) {
      return;
    }
    close();
  }

  void timedOut() REQUIRES(loop_) {
    // The deadline may have moved since the sweep looked.
    if (!closed_ && deadline_.passed(Clock::now())) close();
  }

  // Makes ready for the next request; false when the connection closed.
  bool startRequest() REQUIRES(loop_) {
    if (closed_) return false;
    if (server_.stopping_) {
      close();
      return false;
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits_.headerLimit));
    parser_->body_limit(server_.limits_.bodyLimit);
    // The header alone first: its fields are counted before any of the
    // body (a trailer would add fields); the body after it (onHeader()).
    parser_->eager(false);
    path_ = RequestPath::Other;
    headerSeen_ = false;
    deadline_.after(server_.limits_.idleTimeout);
    return true;
  }

  // Reads and answers requests while their answers are written at once;
  // returns once the session waits for something (the socket, an answer's
  // write, a batch, a page) or closed.
  void readOn() REQUIRES(loop_) {
    for (unsigned answered = 0;;) {
      readStep();
      if (!answeredAtOnce_) return;
      answeredAtOnce_ = false;
      if (!afterAnswer()) return;
      if (++answered == kAnswersInARow) {
        // The loop's other connections first; this one goes on after them.
        drained_ = false;
        post(&RequestSession::readOn);
        return;
      }
    }
  }

  // After an answer written at once outside readOn(): reads the next request.
  void settle() REQUIRES(loop_) {
    if (!answeredAtOnce_) return;
    answeredAtOnce_ = false;
    if (afterAnswer()) readOn();
  }

  // Parses and reads until the request is complete (and handled), it fails,
  // or the socket has nothing more (then waits for it).
  void readStep() REQUIRES(loop_) {
    for (;;) {
      if (closed_) return;
      if (watchingClient_) {
        // A held page's watch still reads into the buffer: it goes on from
        // there when it ends.
        resumeAfterWatch_ = true;
        return;
      }
      if (const error_code failed = parseBuffered()) return readFailed(failed);
      if (!headerSeen_ && parser_->is_header_done()) {
        headerSeen_ = true;
        if (!onHeader()) return;
      }
      if (parser_->is_done()) return onRequest();
      if (buffer_.size() >= buffer_.max_size()) {
        // Only a chunk's header line or a trailer can outgrow the buffer.
        return readFailed(http::error::buffer_overflow);
      }
      if (drained_) return awaitReadable();
      const std::size_t room = std::min(kReadPiece, buffer_.max_size() - buffer_.size());
      error_code ec;
      const std::size_t got = socket_.read_some(buffer_.prepare(room), ec);
      buffer_.commit(got);
      if (wouldBlock(ec)) {
        drained_ = true;
        return awaitReadable();
      }
      if (ec == asio::error::eof) return readEnded();
      if (ec) return readFailed(ec);
      drained_ = got < room;
    }
  }

  // Parses what the buffer holds of the request; an error only when it is
  // not valid (a frame cut short waits for the rest).
  error_code parseBuffered() REQUIRES(loop_) {
    while (!parser_->is_done() && buffer_.size() != 0) {
      if (!headerSeen_ && parser_->is_header_done()) break;  // onHeader() first
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) return ec;
    }
    return {};
  }

  void awaitReadable() REQUIRES(loop_) {
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->run(&RequestSession::onReadable, ec);
    });
  }

  void onReadable(error_code ec) REQUIRES(loop_) {
    if (closed_) return;
    drained_ = false;
    if (ec) {
      readFailed(ec);
      return settle();
    }
    readOn();
  }

  // The client ended its side: a request cut short is not valid.
  void readEnded() REQUIRES(loop_) {
    if (!parser_->got_some()) return readFailed(http::error::end_of_stream);
    error_code ec;
    parser_->put_eof(ec);
    if (ec) return readFailed(ec);
    if (parser_->is_done()) return onRequest();
    readFailed(http::error::partial_message);
  }

  // The header is complete: the request time runs for the body and the
  // answer. False when the session waits (for the interim answer's write).
  bool onHeader() REQUIRES(loop_) {
    deadline_.after(server_.limits_.requestTimeout);
    const auto& head = parser_->get();
    path_ = RequestPathOf(head.target());
    // Counted before any of the body is parsed: a trailer would add fields.
    headerFields_ = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
    // What of the body came with the header is parsed first: only a body
    // still to come is worth an interim answer.
    parser_->eager(true);
    if (const error_code failed = parseBuffered()) {
      readFailed(failed);
      return false;
    }
    const auto expect = head.find(http::field::expect);
    if (expect == head.end() || !beast::iequals(expect->value(), "100-continue") ||
        parser_->is_done()) {
      return true;
    }
    // The client waits for this before it sends the body.
    interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    const std::size_t sent = socket_.write_some(asio::buffer(interim_), ec);
    if (!ec && sent == interim_.size()) return true;
    if (ec && !wouldBlock(ec)) {
      close();
      return false;
    }
    drained_ = false;
    asio::async_write(socket_, asio::buffer(interim_.data() + sent, interim_.size() - sent),
                      [self = shared_from_this()](error_code failed, std::size_t) {
                        self->run(&RequestSession::onInterimWritten, failed);
                      });
    return false;
  }

  void onInterimWritten(error_code ec) REQUIRES(loop_) {
    if (closed_) return;
    if (ec) return close();
    readOn();
  }

  void readFailed(error_code ec) REQUIRES(loop_) {
    // The request could not be read: its version is not known, and the
    // connection closes after the answer.
    const Reply reply = Reply::Closing();
    if (ec == http::error::header_limit) {
      return write(reply.error(http::status::request_header_fields_too_large,
                               "the request's header is too large"));
    }
    if (ec == http::error::body_limit) {
      return write(reply.error(http::status::payload_too_large, "the request's body is too large"));
    }
    if (ec == http::error::buffer_overflow) {
      return write(reply.error(http::status::bad_request,
                               "a chunk's header line or the trailer is too large"));
    }
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset || !parser_->got_some()) {
      return close();
    }
    write(reply.error(http::status::bad_request, "the request is not valid HTTP/1.1"));
  }

  void onRequest() REQUIRES(loop_) {
    const auto& head = parser_->get();
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) != headerFields_) {
      // A trailer's fields would join the header after it was checked.
      return write(Reply{head.version(), false}.error(http::status::bad_request,
                                                      "trailer fields are not accepted"));
    }
    Request request = parser_->release();
    // Read before the Api decides to hold a page (and says so): a batch
    // that ends after this releases the page.
    const std::uint64_t releases = registry_->releases.load();
    Outcome outcome = server_.api_->handle(request);
    if (auto* response = std::get_if<Response>(&outcome)) return write(std::move(*response));
    if (auto* commands = std::get_if<RunCommands>(&outcome)) {
      return awaitBatch(std::move(*commands));
    }
    if (auto* events = std::get_if<StartEvents>(&outcome)) return startEvents(std::move(*events));
    if (auto* hold = std::get_if<HoldPage>(&outcome)) return holdPage(std::move(*hold), releases);
  }

  // Writes the answer's bytes at once as far as the socket takes them, the
  // rest asynchronously. Written at once, `answeredAtOnce_` says so, and
  // whoever called on (readOn(), settle()) reads the next request.
  void write(const Response& response) REQUIRES(loop_) {
    if (closed_) return;
    server_.api_->requests().count(path_, response.result_int());
    keepAlive_ = response.keep_alive() && !server_.stopping_;
    out_.clear();
    if (keepAlive_ == response.keep_alive()) {
      appendAnswer(out_, response);
    } else {
      Response closing = response;
      closing.keep_alive(false);
      appendAnswer(out_, closing);
    }
    answering_ = true;
    error_code ec;
    const std::size_t sent = socket_.write_some(asio::buffer(out_), ec);
    if (!ec && sent == out_.size()) {
      answeredAtOnce_ = true;
      return;
    }
    if (ec && !wouldBlock(ec)) return close();
    // A client that does not take its answer within the request time is
    // gone or too slow: the sweep closes the connection.
    drained_ = false;
    deadline_.after(server_.limits_.requestTimeout);
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this()](error_code failed, std::size_t) {
                        self->run(&RequestSession::onWritten, failed);
                      });
  }

  void onWritten(error_code ec) REQUIRES(loop_) {
    if (closed_) return;
    if (ec) return close();
    if (afterAnswer()) readOn();
  }

  // The answer is written: the next request, or the close. False when the
  // connection closed.
  bool afterAnswer() REQUIRES(loop_) {
    answering_ = false;
    if (out_.capacity() > kKeptAnswerBuffer) std::string().swap(out_);
    if (!keepAlive_) {
      close();
      return false;
    }
    return startRequest();
  }

  // --- The answer of a command batch, awaited.

  void awaitBatch(RunCommands commands) REQUIRES(loop_) {
    deadline_.never();
    drained_ = false;
    const Reply reply = commands.reply;
    pending_ = PendingAnswer{shared_from_this(), AwaitedBatch{reply}};
    const Executor executor = loop_.executor();
    std::weak_ptr<RequestSession> weak = weak_from_this();
    auto handoff = std::make_shared<BatchHandoff>();
    server_.runBatch_(std::move(commands.body), [handoff, executor, weak](BatchResult result) {
      {
        // Finished before runBatch_ returned (it ran on this thread, say):
        // answered below on the loop, with no hand-off.
        tools::MutexLock lock(handoff->mutex);
        if (handoff->submitting) {
          handoff->result = std::move(result);
          return;
        }
      }
      asio::post(executor, [weak, result = std::move(result)] {
        if (auto self = weak.lock()) self->run(&RequestSession::answerBatchPosted, result);
      });
    });
    std::optional<BatchResult> result;
    {
      tools::MutexLock lock(handoff->mutex);
      handoff->submitting = false;
      result.swap(handoff->result);
    }
    if (result) answerBatch(*result);
  }

  void answerBatch(const BatchResult& result) REQUIRES(loop_) {
    // The last reference may be the pending answer's: kept until the
    // answer is under way.
    const std::optional<PendingAnswer> answered = std::exchange(pending_, std::nullopt);
    if (!answered) return;  // closed meanwhile
    const Reply reply = std::get<AwaitedBatch>(answered->awaited).reply;
    write(server_.api_->commandsAnswer(result, reply));
  }

  void answerBatchPosted(const BatchResult& result) REQUIRES(loop_) {
    answerBatch(result);
    settle();
  }

  // --- A page held until the next command batch has run.

  // `releasesBefore`: the count of releases before the request was handled.
  void holdPage(HoldPage hold, std::uint64_t releasesBefore) REQUIRES(loop_) {
    deadline_.never();
    drained_ = false;
    pending_ = PendingAnswer{shared_from_this(), HeldPage{std::move(hold)}};
    bool waits = false;
    {
      tools::MutexLock lock(registry_->mutex);
      auto& held = registry_->held;
      std::erase_if(held, [](const std::weak_ptr<RequestSession>& weak) { return weak.expired(); });
      if (registry_->releases.load() == releasesBefore) {
        held.push_back(weak_from_this());
        waits = true;
      }
    }
    // A batch ended between the decision to hold and now: the page it
    // would have released goes now.
    if (!waits) return releasePage();
    watchHeldClient();
  }

  bool holdsPage() const REQUIRES(loop_) {
    return pending_ && std::holds_alternative<HeldPage>(pending_->awaited);
  }

  // While its page is held, a client that hangs up ends the connection at
  // once. What it sends meanwhile (its next request) is kept for later,
  // as far as the read buffer holds it.
  void watchHeldClient() REQUIRES(loop_) {
    if (closed_ || !holdsPage() || buffer_.size() >= buffer_.max_size()) return;
    watchingClient_ = true;
    const std::size_t room = std::min(kHeldReadPiece, buffer_.max_size() - buffer_.size());
    socket_.async_read_some(buffer_.prepare(room),
                            [self = shared_from_this()](error_code ec, std::size_t got) {
                              self->run(&RequestSession::onHeldClientRead, ec, got);
                            });
  }

  void onHeldClientRead(error_code ec, std::size_t got) REQUIRES(loop_) {
    watchingClient_ = false;
    buffer_.commit(got);
    if (closed_) return;
    if (holdsPage()) {
      if (ec) return close();
      return watchHeldClient();
    }
    // Released meanwhile: reading goes on now if it waited for this.
    if (std::exchange(resumeAfterWatch_, false)) readOn();
  }

  void releasePage() REQUIRES(loop_) {
    if (closed_ || !holdsPage()) return;
    // The last reference may be the pending answer's: kept until the
    // answer is under way.
    const PendingAnswer released = *std::exchange(pending_, std::nullopt);
    if (watchingClient_) {
      // The watch's read ends (aborted); the next request is read once it
      // did (readStep() waits for it).
      error_code ignored;
      socket_.cancel(ignored);
    }
    const HoldPage& hold = std::get<HeldPage>(released.awaited).hold;
    write(server_.api_->nextPage(hold.job, hold.reply));
  }

  void releasePosted() REQUIRES(loop_) {
    releasePage();
    settle();
  }

  // --- The hand-over to an event stream.

  // Hands the socket over to an event-stream session on the streams' loop;
  // refused (503) while as many streams are open as may be.
  void startEvents(StartEvents events) REQUIRES(loop_);

  void close() REQUIRES(loop_) {
    if (closed_) return;
    closed_ = true;
    answeredAtOnce_ = false;
    // The place is free at once, whoever still holds the session.
    place_.release();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // The last reference may be the pending answer's: released last.
    const std::optional<PendingAnswer> keep = std::exchange(pending_, std::nullopt);
  }

  ConnectionLoop loop_;                       // the connection's loop; the members below are its
  HttpServer& server_;                        // the limits, the Api, the batches, the stop
  const std::shared_ptr<Registry> registry_;  // where the connection is listed and counted
  Socket socket_ GUARDED_BY(loop_);           // non-blocking once begun
  Place place_ GUARDED_BY(loop_);  // the connection's place, until closed or handed over
  // What was read and not yet parsed: at most the header limit and kReadSlack.
  beast::flat_buffer buffer_ GUARDED_BY(loop_);
  // The request being read.
  std::optional<http::request_parser<http::string_body>> parser_ GUARDED_BY(loop_);
  bool headerSeen_ GUARDED_BY(loop_) = false;  // the request's header was looked at
  std::size_t headerFields_ GUARDED_BY(loop_) = 0;  // the header's fields, before any trailer
  RequestPath path_ GUARDED_BY(loop_) = RequestPath::Other;  // the request's, for the counts
  // The last read took all the socket had, and the loop has not run since
  // without this session waiting to read: nothing is there until it wakes.
  bool drained_ GUARDED_BY(loop_) = false;
  std::string interim_ GUARDED_BY(loop_);  // "100 Continue" while it is written
  std::string out_ GUARDED_BY(loop_);      // the answer's bytes while they are written
  bool keepAlive_ GUARDED_BY(loop_) = false;       // the connection stays after the answer
  bool answering_ GUARDED_BY(loop_) = false;       // an answer is being written
  bool answeredAtOnce_ GUARDED_BY(loop_) = false;  // an answer was written whole, not yet settled
  std::optional<PendingAnswer> pending_ GUARDED_BY(loop_);  // an answer awaited from elsewhere
  bool watchingClient_ GUARDED_BY(loop_) = false;   // a held page's client is read, for its end
  bool resumeAfterWatch_ GUARDED_BY(loop_) = false;  // reading waits for that read to end
  bool closed_ GUARDED_BY(loop_) = false;  // closed, or handed over: nothing more happens
};

// The streams that have frames to write, woken together: the log's fan-out
// reaches many streams with one event, and the streams' loop is woken once
// for all of them rather than once for each (each stream is listed at most
// once at a time: its queue's `posted` says so).
class HttpServer::StreamWakeups : public std::enable_shared_from_this<StreamWakeups> {
 public:
  explicit StreamWakeups(Executor loop) : loop_(std::move(loop)) {}

  // Any thread: `stream` writes what came, soon, on the streams' loop.
  void wake(std::weak_ptr<EventStreamSession> stream) EXCLUDES(mutex_) {
    bool post = false;
    {
      tools::MutexLock lock(mutex_);
      woken_.push_back(std::move(stream));
      post = !posted_;
      posted_ = true;
    }
    if (post) asio::post(loop_, [self = shared_from_this()] { self->drain(); });
  }

 private:
  // On the streams' loop: flushes every stream woken so far.
  void drain() EXCLUDES(mutex_);

  const Executor loop_;
  tools::Mutex mutex_;
  // At most two for each stream: its flush, and once the end of its backlog.
  std::vector<std::weak_ptr<EventStreamSession>> woken_ GUARDED_BY(mutex_);
  bool posted_ GUARDED_BY(mutex_) = false;  // a drain is posted and has not taken them yet
};

// A connection in event-stream mode, on the streams' loop: takes the socket
// over from the request session whose request asked for GET /api/events,
// and writes, in order, the answer's head with the state, the retained
// events a chunk at a time as the client reads, then the live events as
// the log gives them, with a keep-alive comment every
// limits_.eventKeepAlive. It reads nothing of the client but its hanging
// up. Each write is made at once as far as the socket takes it; only the
// rest is written asynchronously, under the request time's deadline.
//
// Lifetime: made by a request session (start() once, right after); holds
// itself (`self_`) from its beginning until close(), which a hang-up, a
// client that does not keep up, endStreams() or closeAll() brings.
class HttpServer::EventStreamSession final
    : public HttpServer::Connection,
      public std::enable_shared_from_this<EventStreamSession> {
 public:
  EventStreamSession(Socket&& socket, HttpServer& server, Place place, Place streamPlace)
      : loop_(socket.get_executor()),
        server_(server),
        registry_(server.registry_),
        socket_(std::move(socket)),
        place_(std::move(place)),
        streamPlace_(std::move(streamPlace)),
        keepAliveTimer_(loop_.executor()) {}

  ~EventStreamSession() override {
    tools::MutexLock lock(registry_->mutex);
    registry_->connections.erase(this);
  }

  // Any thread, once: subscribes to the log on the streams' loop and begins
  // to write. Replays the retained events after `after` (all without it).
  void start(std::optional<std::uint64_t> after) {
    asio::dispatch(loop_.executor(), [self = shared_from_this(), after] {
      self->run(&EventStreamSession::begin, after);
    });
  }

  // A stream stays through the shutdown phases, which it carries.
  void postShutdown() override {}
  void postClose() override { post(&EventStreamSession::close); }
  void postEndStream() override { post(&EventStreamSession::endStream); }
  void postTimeout() override { post(&EventStreamSession::timedOut); }

  // On the streams' loop: writes what came (the wake-ups call it).
  void flushWoken() { run(&EventStreamSession::flushFrames); }

 private:
  void begin(std::optional<std::uint64_t> after) REQUIRES(loop_) {
    if (closed_) return;  // closed before it began
    error_code ignored;
    socket_.non_blocking(true, ignored);
    frames_ = std::make_shared<FrameQueue>();
    std::weak_ptr<EventStreamSession> weak = weak_from_this();
    frames_->wake = [wakeups = server_.wakeups_, weak] { wakeups->wake(weak); };
    std::shared_ptr<FrameQueue> queue = frames_;
    const std::size_t limit = server_.limits_.maxEventBacklog;
    EventLog::Subscription subscription =
        server_.log_.subscribe(after, [queue, limit](const std::string& frame) {
          push(*queue, frame, limit);
        });
    subscription_ = subscription.handle;
    replayNext_ = subscription.replayFrom;
    replayTo_ = subscription.replayTo;
    head_ = Api::EventStreamHead() + subscription.initial;
    self_ = shared_from_this();
    // A stream gets no request after this one; reading finds its end.
    watchForClose();
    tick();
    flushFrames();
  }

  // Runs one step on the connection's loop, as RequestSession::run does.
  template <class... Params, class... Args>
  void run(void (EventStreamSession::*step)(Params...), Args&&... args) noexcept {
    try {
      loop_.check();
    } catch (const std::logic_error& e) {
      server_.connectionFailed(e.what());
      postClose();
      return;
    }
    try {
      (this->*step)(std::forward<Args>(args)...);
    } catch (const std::exception& e) {
      server_.connectionFailed(e.what());
      close();
    } catch (...) {
      server_.connectionFailed("an unknown exception");
      close();
    }
  }
  void post(void (EventStreamSession::*step)()) {
    asio::post(loop_.executor(), [self = shared_from_this(), step] { self->run(step); });
  }

  void timedOut() REQUIRES(loop_) {
    if (!closed_ && deadline_.passed(Clock::now())) close();
  }

  // The server stops: closes once nothing is left to write.
  void endStream() REQUIRES(loop_) {
    endAfterFlush_ = true;
    flushFrames();
  }

  // Takes what is to be written next, in order: the answer's head with the
  // state, the retained events a chunk at a time, then what came since.
  void takeNext() REQUIRES(loop_) {
    writing_.clear();
    written_ = 0;
    for (;;) {
      if (!head_.empty()) {
        writing_.swap(head_);
      } else if (replayNext_ <= replayTo_) {
        EventLog::Chunk chunk = server_.log_.replay(replayNext_, replayTo_, kReplayChunk);
        replayNext_ = chunk.next;
        if (chunk.frames.empty()) continue;  // the rest was dropped from the log
        writing_ = std::move(chunk.frames);
      } else {
        tools::MutexLock lock(frames_->mutex);
        frames_->posted = false;
        // Too far behind: the client reconnects with Last-Event-ID.
        if (frames_->overflow) tooFarBehind_ = true;
        writing_.swap(frames_->pending);
        frames_->pending.clear();
      }
      return;
    }
  }

  // Writes what there is, at once as far as the socket takes it.
  void flushFrames() REQUIRES(loop_) {
    if (closed_ || !frames_) return;
    if (writingFrames_) {
      // A backlog over its bound ends the stream now, not once the write
      // that its client does not take is done (or timed out): its place and
      // what it holds are free at once.
      if (overflowed()) close();
      return;
    }
    for (unsigned writes = 0;; ++writes) {
      if (writes == kStreamWritesInARow) {
        // The loop's other streams first; this one goes on after them.
        return post(&EventStreamSession::flushFrames);
      }
      takeNext();
      if (tooFarBehind_) return close();
      if (writing_.empty()) {
        if (endAfterFlush_) close();
        return;  // the next frame wakes this again
      }
      error_code ec;
      written_ = socket_.write_some(asio::buffer(writing_), ec);
      if (!ec && written_ == writing_.size()) continue;
      if (ec && !wouldBlock(ec)) return close();
      break;
    }
    // The rest once the socket takes it. A client that does not take a
    // write within the request time is gone or too slow: the sweep closes
    // the stream.
    writingFrames_ = true;
    deadline_.after(server_.limits_.requestTimeout);
    asio::async_write(socket_, asio::buffer(writing_.data() + written_, writing_.size() - written_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->run(&EventStreamSession::onFramesWritten, ec);
                      });
  }

  bool overflowed() const REQUIRES(loop_) {
    tools::MutexLock lock(frames_->mutex);
    return frames_->overflow;
  }

  void onFramesWritten(error_code ec) REQUIRES(loop_) {
    writingFrames_ = false;
    if (ec) return close();
    deadline_.never();
    flushFrames();
  }

  void watchForClose() REQUIRES(loop_) {
    socket_.async_read_some(asio::buffer(sink_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->run(&EventStreamSession::onClientRead, ec);
                            });
  }

  void onClientRead(error_code ec) REQUIRES(loop_) {
    if (ec) return close();
    watchForClose();
  }

  void tick() REQUIRES(loop_) {
    keepAliveTimer_.expires_after(server_.limits_.eventKeepAlive);
    keepAliveTimer_.async_wait([self = shared_from_this()](error_code ec) {
      self->run(&EventStreamSession::onTick, ec);
    });
  }

  void onTick(error_code ec) REQUIRES(loop_) {
    if (ec || closed_) return;
    push(*frames_, ": keep-alive\n\n", server_.limits_.maxEventBacklog);
    tick();
  }

  void close() REQUIRES(loop_) {
    if (closed_) return;
    closed_ = true;
    // The places are free at once, whoever still holds the session.
    place_.release();
    if (frames_) server_.log_.unsubscribe(subscription_);
    streamPlace_.release();
    keepAliveTimer_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // The last reference may be this one: released last.
    const std::shared_ptr<EventStreamSession> keep = std::move(self_);
  }

  ConnectionLoop loop_;                       // the streams' loop; the members below are its
  HttpServer& server_;                        // the limits, the log
  const std::shared_ptr<Registry> registry_;  // where the connection is listed and counted
  Socket socket_ GUARDED_BY(loop_);           // the socket, taken over; non-blocking once begun
  Place place_ GUARDED_BY(loop_);             // the connection's place, until closed
  Place streamPlace_ GUARDED_BY(loop_);       // its place among the streams, until closed
  HttpServer::Timer keepAliveTimer_ GUARDED_BY(loop_);  // the next keep-alive comment
  std::shared_ptr<FrameQueue> frames_;  // the live frames, shared with the log; set by begin()
  std::size_t subscription_ GUARDED_BY(loop_) = 0;  // the log's handle of the subscription
  std::string head_ GUARDED_BY(loop_);  // the answer's head and first state, still to write
  std::uint64_t replayNext_ GUARDED_BY(loop_) = 1;  // the next retained event to write
  std::uint64_t replayTo_ GUARDED_BY(loop_) = 0;    // the last retained event to write
  std::string writing_ GUARDED_BY(loop_);           // the frames being written
  std::size_t written_ GUARDED_BY(loop_) = 0;       // of `writing_`, written at once
  bool writingFrames_ GUARDED_BY(loop_) = false;    // a write of the rest is under way
  bool tooFarBehind_ GUARDED_BY(loop_) = false;     // the backlog overflowed: the stream ends
  bool endAfterFlush_ GUARDED_BY(loop_) = false;    // the server stops: end once all is written
  std::array<char, 512> sink_ GUARDED_BY(loop_){};  // what the client sends, never looked at
  std::shared_ptr<EventStreamSession> self_ GUARDED_BY(loop_);  // alive from begin() to close()
  bool closed_ GUARDED_BY(loop_) = false;
};

void HttpServer::StreamWakeups::drain() {
  std::vector<std::weak_ptr<EventStreamSession>> taken;
  {
    tools::MutexLock lock(mutex_);
    taken.swap(woken_);
    posted_ = false;
  }
  for (const auto& weak : taken) {
    if (auto stream = weak.lock()) stream->flushWoken();
  }
}

void HttpServer::RequestSession::startEvents(StartEvents events) {
  if (registry_->streams.fetch_add(1) >= server_.streamCap()) {
    registry_->streams.fetch_sub(1);
    Response refused = events.reply.error(http::status::service_unavailable,
                                          "too many event streams are open; retry later");
    refused.set(http::field::retry_after, kStreamRetryAfterSeconds);
    return write(refused);
  }
  Place streamPlace(registry_, &Registry::streams);
  // The socket moves to the streams' loop: no operation of it is under way.
  error_code ec;
  const tcp protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return close();
  Socket moved(server_.streamLoop_.get_executor());
  const Socket::native_handle_type handle = socket_.release(ec);
  if (ec) return close();
  moved.assign(protocol, handle, ec);
  if (ec) {
    ::close(handle);
    return close();
  }
  server_.api_->requests().count(path_, 200);
  // From here on the socket and the connection's place are the stream's;
  // this session does nothing more.
  closed_ = true;
  auto stream = std::make_shared<EventStreamSession>(std::move(moved), server_, std::move(place_),
                                                     std::move(streamPlace));
  server_.enlist(stream);
  stream->start(events.after);
}

namespace {

// Every tenth of the shorter time limit, within bounds.
std::chrono::milliseconds sweepPeriod(const ServerLimits& limits) {
  const auto shorter = std::min(limits.idleTimeout, limits.requestTimeout);
  return std::clamp(shorter / 10, kSweepAtLeast, kSweepAtMost);
}

}  // namespace

HttpServer::HttpServer(std::vector<asio::io_context*> requestLoops, asio::io_context& controlLoop,
                       asio::io_context& streamLoop, const tcp::endpoint& endpoint, EventLog& log,
                       RunBatch runBatch, ServerLimits limits, Warn warn)
    : loops_(std::move(requestLoops)),
      streamLoop_(streamLoop),
      acceptor_(controlLoop.get_executor()),
      sweep_(controlLoop.get_executor()),
      deadlines_(controlLoop.get_executor()),
      acceptRetry_(controlLoop.get_executor()),
      sweepEvery_(sweepPeriod(limits)),
      log_(log),
      runBatch_(std::move(runBatch)),
      limits_(limits),
      warn_(std::move(warn)),
      registry_(std::make_shared<Registry>()),
      wakeups_(std::make_shared<StreamWakeups>(streamLoop.get_executor())) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
}

HttpServer::~HttpServer() = default;

void HttpServer::start(Api& api) {
  api_ = &api;
  asio::dispatch(acceptor_.get_executor(), [this] {
    accept();
    sweepJobs();
    sweepDeadlines();
  });
}

void HttpServer::sweepJobs() {
  sweep_.expires_after(limits_.jobSweep);
  sweep_.async_wait([this](error_code ec) {
    if (ec || stopping_) return;
    api_->expireJobs(Jobs::Clock::now());
    sweepJobs();
  });
}

void HttpServer::sweepDeadlines() {
  deadlines_.expires_after(sweepEvery_);
  deadlines_.async_wait([this](error_code ec) {
    if (ec || closing_) return;
    const Clock::time_point now = Clock::now();
    std::vector<std::shared_ptr<Connection>> late;
    {
      tools::MutexLock lock(registry_->mutex);
      for (const auto& [pointer, weak] : registry_->connections) {
        if (!pointer->deadline().passed(now)) continue;
        if (auto connection = weak.lock()) late.push_back(std::move(connection));
      }
    }
    for (const auto& connection : late) connection->postTimeout();
    sweepDeadlines();
  });
}

void HttpServer::accept() {
  // The connections go to the request loops in turn.
  asio::io_context& loop = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  acceptor_.async_accept(loop.get_executor(), [this](error_code ec, Socket socket) {
    if (ec == asio::error::operation_aborted || stopping_) return;
    if (ec) {
      // Out of file descriptors, say: try again a little later rather
      // than at once and for ever.
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](error_code failed) {
        if (!failed && !stopping_) accept();
      });
      return;
    }
    if (registry_->live.load() >= limits_.maxConnections) {
      // One short answer, then the connection is closed.
      auto refused = std::make_shared<Socket>(std::move(socket));
      asio::async_write(*refused,
                        asio::buffer(kTooManyConnections.data(), kTooManyConnections.size()),
                        [refused](error_code, std::size_t) {
                          error_code ignored;
                          refused->shutdown(tcp::socket::shutdown_both, ignored);
                          refused->close(ignored);
                        });
    } else {
      registry_->live.fetch_add(1);
      Place place(registry_, &Registry::live);
      // Every answer goes out in one write: nothing gains from Nagle's
      // waiting for an acknowledgement first.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<RequestSession>(std::move(socket), *this, std::move(place));
      enlist(session);
      session->start();
    }
    accept();
  });
}

void HttpServer::enlist(const std::shared_ptr<Connection>& connection) {
  tools::MutexLock lock(registry_->mutex);
  registry_->connections.emplace(connection.get(), connection);
}

std::size_t HttpServer::connections() const { return registry_->live.load(); }

void HttpServer::connectionFailed(const char* what) {
  if (warned_.exchange(true) || !warn_) return;
  warn_(std::string("an HTTP connection failed (") + what +
        ") and was closed; the server goes on (later such failures are not told)");
}

std::size_t HttpServer::streams() const { return registry_->streams.load(); }

std::size_t HttpServer::streamCap() const {
  return std::min(limits_.maxStreams, limits_.maxConnections / 2);
}

namespace {

// Calls `each` on every open connection of `registry`, outside its lock;
// the pages held are forgotten (their sessions close or answer).
template <typename Connection, typename Registry, typename Each>
void forEachConnection(Registry& registry, Each each) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    tools::MutexLock lock(registry.mutex);
    for (const auto& [pointer, weak] : registry.connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    registry.held.clear();
  }
  for (const auto& connection : open) each(*connection);
}

}  // namespace

void HttpServer::stopAccepting() {
  if (stopping_.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
    sweep_.cancel();
  });
  forEachConnection<Connection>(*registry_,
                                [](Connection& connection) { connection.postShutdown(); });
}

void HttpServer::endStreams() {
  forEachConnection<Connection>(*registry_,
                                [](Connection& connection) { connection.postEndStream(); });
}

void HttpServer::closeAll() {
  stopAccepting();
  if (!closing_.exchange(true)) {
    asio::post(acceptor_.get_executor(), [this] { deadlines_.cancel(); });
  }
  forEachConnection<Connection>(*registry_, [](Connection& connection) { connection.postClose(); });
}

void HttpServer::releaseHeldPages() {
  std::vector<std::weak_ptr<RequestSession>> held;
  {
    tools::MutexLock lock(registry_->mutex);
    registry_->releases.fetch_add(1);
    held.swap(registry_->held);
  }
  for (const auto& weak : held) {
    if (auto session = weak.lock()) session->postRelease();
  }
}

}  // namespace zelvo::lumet::raxas::host::serve
