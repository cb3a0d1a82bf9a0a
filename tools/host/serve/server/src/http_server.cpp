// SPDX-License-Identifier: Apache-2.0
#include "http_server.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "thread_annotations.h"

namespace zelvo::lumet::raxas::host::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// How long a failed accept (out of file descriptors, say) waits before the
// next try, rather than trying again at once and for ever.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// What a held page's client may send meanwhile is read this much at a time.
constexpr std::size_t kHeldReadPiece = 4096;
// What an event stream's client is told to wait, in seconds, when too many
// streams are open.
constexpr const char* kStreamRetryAfterSeconds = "5";
// The one answer to a connection over maxConnections, after which it closes.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
    "Content-Length: 28\r\nConnection: close\r\n\r\ntoo many connections; retry\n";

// A connection's strand, as a capability: what only the connection's
// handlers may touch is GUARDED_BY it, and each handler checks first that it
// runs there; the analysis then takes the strand as held.
class CAPABILITY("strand") ConnectionStrand {
 public:
  explicit ConnectionStrand(Strand strand) : strand_(std::move(strand)) {}

  // Throws std::logic_error when the calling thread is not running the
  // strand's handlers.
  void check() const ASSERT_CAPABILITY(this) {
    if (!strand_.running_in_this_thread()) {
      throw std::logic_error("a handler of the connection ran off its strand");
    }
  }
  const Strand& executor() const { return strand_; }

 private:
  Strand strand_;
};

// What the event log hands frames to: kept apart from the session so that a
// frame never holds the session alive, nor runs its destructor, under the
// log's lock.
struct FrameQueue {
  tools::Mutex mutex;
  std::string pending GUARDED_BY(mutex);  // frames not yet taken by the session
  bool posted GUARDED_BY(mutex) = false;  // a flush is posted and has not taken them yet
  bool overflow GUARDED_BY(mutex) = false;  // the backlog went over its bound: the stream ends
  std::function<void()> wake;  // posts a flush to the session's strand; set before the first frame
};

// Queues `frame` for a stream whose backlog may hold `limit` bytes; wakes the
// stream when no flush is posted yet. Called under the log's lock.
void push(FrameQueue& queue, const std::string& frame, std::size_t limit) {
  bool wake = false;
  {
    tools::MutexLock lock(queue.mutex);
    if (queue.overflow) return;
    if (queue.pending.size() + frame.size() > limit) {
      queue.overflow = true;
      queue.pending.clear();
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
// server's stop asks of it.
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
};

// A connection in request/response mode: reads a request within the limits,
// hands it to the Api and carries out the outcome: writes its answer, or
// awaits the answer of a command batch or a held page, or hands the socket
// over to an EventStreamSession. After an answer that keeps the connection
// alive it reads the next request.
//
// Lifetime: made by the server once accepted, always owned by a shared
// pointer: the asynchronous operations under way hold it, and so does the
// pending answer (`pending_`) while one is awaited. close() ends it at once,
// whoever still holds it; after a hand-over it does nothing more and ends
// when its last handler returns.
class HttpServer::RequestSession final : public HttpServer::Connection,
                                         public std::enable_shared_from_this<RequestSession> {
 public:
  RequestSession(tcp::socket&& socket, Strand strand, HttpServer& server, Place place)
      : strand_(std::move(strand)),
        server_(server),
        registry_(server.registry_),
        stream_(std::move(socket)),
        place_(std::move(place)),
        buffer_(server.limits_.headerLimit + kReadSlack) {}

  ~RequestSession() override {
    tools::MutexLock lock(registry_->mutex);
    registry_->connections.erase(this);
  }

  // Any thread; called once, after the session is listed.
  void start() {
    asio::dispatch(strand_.executor(),
                   [self = shared_from_this()] { self->run(&RequestSession::readHeader); });
  }
  void postShutdown() override { post(&RequestSession::shutdown); }
  void postClose() override { post(&RequestSession::close); }
  void postEndStream() override {}
  // Any thread. Answers the held page now (a command batch ran).
  void postRelease() { post(&RequestSession::releasePage); }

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

  // Runs one step on the connection's strand: checks that it runs there, and
  // stops at the connection's boundary what the step throws (the connection
  // closes; nothing else does).
  template <class... Params, class... Args>
  void run(void (RequestSession::*step)(Params...), Args&&... args) noexcept {
    try {
      strand_.check();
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
  // Posts a step to the strand, from any thread.
  void post(void (RequestSession::*step)()) {
    asio::post(strand_.executor(), [self = shared_from_this(), step] { self->run(step); });
  }

  // The server stops: only a connection whose answer is being written or
  // whose batch is to be answered stays (it closes after its answer, which
  // the stopping server sends without keep-alive).
  void shutdown() REQUIRES(strand_) {
    if (response_ || (pending_ && std::holds_alternative<AwaitedBatch>(pending_->awaited))) return;
    close();
  }

  void readHeader() REQUIRES(strand_) {
    if (closed_) return;
    if (server_.stopping_) return close();
    parser_.emplace();
    path_ = RequestPath::Other;
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits_.headerLimit));
    parser_->body_limit(server_.limits_.bodyLimit);
    stream_.expires_after(server_.limits_.idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->run(&RequestSession::onHeader, ec);
                            });
  }

  void onHeader(error_code ec) REQUIRES(strand_) {
    if (closed_) return;
    if (ec) return readFailed(ec);
    stream_.expires_after(server_.limits_.requestTimeout);
    const auto& head = parser_->get();
    path_ = RequestPathOf(head.target());
    // Counted before any of the body is parsed: a trailer would add fields.
    headerFields_ = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
    // What of the body came with the header is parsed first: only a body
    // still to come is worth an interim answer.
    if (const error_code failed = parseBuffered()) return readFailed(failed);
    const auto expect = head.find(http::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue") &&
        !parser_->is_done()) {
      // The client waits for this before it sends the body.
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(interim_),
                        [self = shared_from_this()](error_code failed, std::size_t) {
                          self->run(&RequestSession::onInterimWritten, failed);
                        });
      return;
    }
    readBody();
  }

  void onInterimWritten(error_code ec) REQUIRES(strand_) {
    if (ec) return close();
    readBody();
  }

  // Parses what the buffer holds of the request; an error only when it is
  // not valid (a frame cut short waits for the rest).
  error_code parseBuffered() REQUIRES(strand_) {
    parser_->eager(true);
    while (!parser_->is_done() && buffer_.size() != 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) return ec;
    }
    return {};
  }

  void readBody() REQUIRES(strand_) {
    if (closed_) return;
    // A request without a body, or whose body came with its header, is
    // complete without reading: parsed here and handled at once, rather
    // than through an asynchronous read that completes by posting (a hand-off
    // to the io_context, and a wake-up of another of its threads).
    if (const error_code failed = parseBuffered()) return readFailed(failed);
    if (parser_->is_done()) return onRead({});
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->run(&RequestSession::onRead, ec);
                     });
  }

  void readFailed(error_code ec) REQUIRES(strand_) {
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
      // Only a chunk's header line or a trailer can outgrow the buffer.
      return write(reply.error(http::status::bad_request,
                               "a chunk's header line or the trailer is too large"));
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset || !parser_->got_some()) {
      return close();
    }
    write(reply.error(http::status::bad_request, "the request is not valid HTTP/1.1"));
  }

  void onRead(error_code ec) REQUIRES(strand_) {
    if (closed_) return;
    if (ec) return readFailed(ec);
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

  void write(Response response) REQUIRES(strand_) {
    if (closed_) return;
    server_.api_->requests().count(path_, response.result_int());
    if (server_.stopping_) response.keep_alive(false);
    response_ = std::make_shared<Response>(std::move(response));
    stream_.expires_after(server_.limits_.requestTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->run(&RequestSession::onWrite, ec);
    });
  }

  void onWrite(error_code ec) REQUIRES(strand_) {
    if (closed_) return;
    const bool keepAlive = response_ && response_->keep_alive();
    response_.reset();
    if (ec || !keepAlive) return close();
    readHeader();
  }

  // --- The answer of a command batch, awaited.

  void awaitBatch(RunCommands commands) REQUIRES(strand_) {
    stream_.expires_never();
    const Reply reply = commands.reply;
    pending_ = PendingAnswer{shared_from_this(), AwaitedBatch{reply}};
    const Strand executor = strand_.executor();
    std::weak_ptr<RequestSession> weak = weak_from_this();
    auto handoff = std::make_shared<BatchHandoff>();
    server_.runBatch_(std::move(commands.body), [handoff, executor, weak](BatchResult result) {
      {
        // Finished before runBatch_ returned (it ran on this thread, say):
        // answered below on the strand, with no hand-off.
        tools::MutexLock lock(handoff->mutex);
        if (handoff->submitting) {
          handoff->result = std::move(result);
          return;
        }
      }
      asio::post(executor, [weak, result = std::move(result)] {
        if (auto self = weak.lock()) self->run(&RequestSession::answerBatch, result);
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

  void answerBatch(const BatchResult& result) REQUIRES(strand_) {
    // The last reference may be the pending answer's: kept until the
    // answer is under way.
    const std::optional<PendingAnswer> answered = std::exchange(pending_, std::nullopt);
    if (!answered) return;  // closed meanwhile
    const Reply reply = std::get<AwaitedBatch>(answered->awaited).reply;
    write(server_.api_->commandsAnswer(result, reply));
  }

  // --- A page held until the next command batch has run.

  // `releasesBefore`: the count of releases before the request was handled.
  void holdPage(HoldPage hold, std::uint64_t releasesBefore) REQUIRES(strand_) {
    stream_.expires_never();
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

  bool holdsPage() const REQUIRES(strand_) {
    return pending_ && std::holds_alternative<HeldPage>(pending_->awaited);
  }

  // While its page is held, a client that hangs up ends the connection at
  // once. What it sends meanwhile (its next request) is kept for later,
  // as far as the read buffer holds it.
  void watchHeldClient() REQUIRES(strand_) {
    if (closed_ || !holdsPage() || buffer_.size() >= buffer_.max_size()) return;
    watchingClient_ = true;
    const std::size_t room = std::min(kHeldReadPiece, buffer_.max_size() - buffer_.size());
    stream_.socket().async_read_some(buffer_.prepare(room), [self = shared_from_this()](
                                                                error_code ec, std::size_t got) {
      self->run(&RequestSession::onHeldClientRead, ec, got);
    });
  }

  void onHeldClientRead(error_code ec, std::size_t got) REQUIRES(strand_) {
    watchingClient_ = false;
    buffer_.commit(got);
    if (closed_ || !holdsPage()) return;  // released meanwhile
    if (ec) return close();
    watchHeldClient();
  }

  void releasePage() REQUIRES(strand_) {
    if (closed_ || !holdsPage()) return;
    // The last reference may be the pending answer's: kept until the
    // answer is under way.
    const PendingAnswer released = *std::exchange(pending_, std::nullopt);
    if (watchingClient_) {
      // The watch's read ends (aborted) before the answer's write is begun.
      error_code ignored;
      stream_.socket().cancel(ignored);
    }
    const HoldPage& hold = std::get<HeldPage>(released.awaited).hold;
    write(server_.api_->nextPage(hold.job, hold.reply));
  }

  // --- The hand-over to an event stream.

  // Hands the socket over to an event-stream session; refused (503) while
  // as many streams are open as may be.
  void startEvents(StartEvents events) REQUIRES(strand_);

  void close() REQUIRES(strand_) {
    if (closed_) return;
    closed_ = true;
    // The place is free at once, whoever still holds the session.
    place_.release();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // The last reference may be the pending answer's: released last.
    const std::optional<PendingAnswer> keep = std::exchange(pending_, std::nullopt);
  }

  ConnectionStrand strand_;                   // the connection's strand; the members below are its
  HttpServer& server_;                        // the limits, the Api, the batches, the stop
  const std::shared_ptr<Registry> registry_;  // where the connection is listed and counted
  beast::tcp_stream stream_ GUARDED_BY(strand_);  // the socket, with its read and write timeouts
  Place place_ GUARDED_BY(strand_);  // the connection's place, until closed or handed over
  // What was read and not yet parsed: at most the header limit and kReadSlack.
  beast::flat_buffer buffer_ GUARDED_BY(strand_);
  // The request being read.
  std::optional<http::request_parser<http::string_body>> parser_ GUARDED_BY(strand_);
  std::size_t headerFields_ GUARDED_BY(strand_) = 0;  // the header's fields, before any trailer
  RequestPath path_ GUARDED_BY(strand_) = RequestPath::Other;  // the request's, for the counts
  std::string interim_ GUARDED_BY(strand_);               // "100 Continue" while it is written
  std::shared_ptr<Response> response_ GUARDED_BY(strand_);  // the answer while it is written
  std::optional<PendingAnswer> pending_ GUARDED_BY(strand_);  // an answer awaited from elsewhere
  bool watchingClient_ GUARDED_BY(strand_) = false;  // a held page's client is read, for its end
  bool closed_ GUARDED_BY(strand_) = false;  // closed, or handed over: nothing more happens
};

// A connection in event-stream mode: takes the socket over from the request
// session whose request asked for GET /api/events, and writes, in order, the
// answer's head with the state, the retained events a chunk at a time as the
// client reads, then the live events as the log gives them, with a
// keep-alive comment every limits_.eventKeepAlive. It reads nothing of the
// client but its hanging up.
//
// Lifetime: made by a request session (start() once, on the strand, right
// after); holds itself (`self_`) from start() until close(), which a
// hang-up, a client that does not keep up, endStreams() or closeAll() brings.
class HttpServer::EventStreamSession final
    : public HttpServer::Connection,
      public std::enable_shared_from_this<EventStreamSession> {
 public:
  EventStreamSession(beast::tcp_stream&& stream, Strand strand, HttpServer& server, Place place,
                     Place streamPlace)
      : strand_(std::move(strand)),
        server_(server),
        registry_(server.registry_),
        stream_(std::move(stream)),
        place_(std::move(place)),
        streamPlace_(std::move(streamPlace)),
        keepAliveTimer_(strand_.executor()) {}

  ~EventStreamSession() override {
    tools::MutexLock lock(registry_->mutex);
    registry_->connections.erase(this);
  }

  // On the connection's strand, once: subscribes to the log and begins to
  // write. Replays the retained events after `after` (all without it).
  void start(std::optional<std::uint64_t> after) { run(&EventStreamSession::begin, after); }

  // A stream stays through the shutdown phases, which it carries.
  void postShutdown() override {}
  void postClose() override { post(&EventStreamSession::close); }
  void postEndStream() override { post(&EventStreamSession::endStream); }

 private:
  void begin(std::optional<std::uint64_t> after) REQUIRES(strand_) {
    stream_.expires_never();
    frames_ = std::make_shared<FrameQueue>();
    const Strand executor = strand_.executor();
    std::weak_ptr<EventStreamSession> weak = weak_from_this();
    frames_->wake = [executor, weak] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->run(&EventStreamSession::flushFrames);
      });
    };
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

  // Runs one step on the connection's strand, as RequestSession::run does.
  template <class... Params, class... Args>
  void run(void (EventStreamSession::*step)(Params...), Args&&... args) noexcept {
    try {
      strand_.check();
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
    asio::post(strand_.executor(), [self = shared_from_this(), step] { self->run(step); });
  }

  // The server stops: closes once nothing is left to write.
  void endStream() REQUIRES(strand_) {
    endAfterFlush_ = true;
    flushFrames();
  }

  // Writes, in order: the answer's head with the state, the retained events
  // a chunk at a time, then what came since.
  void flushFrames() REQUIRES(strand_) {
    if (closed_ || writingFrames_) return;
    writing_.clear();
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
      break;
    }
    if (tooFarBehind_) return close();
    if (writing_.empty()) {
      if (endAfterFlush_) close();
      return;  // the next frame wakes this again
    }
    writingFrames_ = true;
    // A client that does not take a write within the request time is
    // gone or too slow: the timeout closes the stream.
    stream_.expires_after(server_.limits_.requestTimeout);
    asio::async_write(stream_, asio::buffer(writing_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->run(&EventStreamSession::onFramesWritten, ec);
                      });
  }

  void onFramesWritten(error_code ec) REQUIRES(strand_) {
    writingFrames_ = false;
    if (ec) return close();
    stream_.expires_never();
    flushFrames();
  }

  void watchForClose() REQUIRES(strand_) {
    stream_.socket().async_read_some(asio::buffer(sink_),
                                     [self = shared_from_this()](error_code ec, std::size_t) {
                                       self->run(&EventStreamSession::onClientRead, ec);
                                     });
  }

  void onClientRead(error_code ec) REQUIRES(strand_) {
    if (ec) return close();
    watchForClose();
  }

  void tick() REQUIRES(strand_) {
    keepAliveTimer_.expires_after(server_.limits_.eventKeepAlive);
    keepAliveTimer_.async_wait([self = shared_from_this()](error_code ec) {
      self->run(&EventStreamSession::onTick, ec);
    });
  }

  void onTick(error_code ec) REQUIRES(strand_) {
    if (ec || closed_) return;
    push(*frames_, ": keep-alive\n\n", server_.limits_.maxEventBacklog);
    tick();
  }

  void close() REQUIRES(strand_) {
    if (closed_) return;
    closed_ = true;
    // The places are free at once, whoever still holds the session.
    place_.release();
    server_.log_.unsubscribe(subscription_);
    streamPlace_.release();
    keepAliveTimer_.cancel();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // The last reference may be this one: released last.
    const std::shared_ptr<EventStreamSession> keep = std::move(self_);
  }

  ConnectionStrand strand_;                   // the connection's strand; the members below are its
  HttpServer& server_;                        // the limits, the log
  const std::shared_ptr<Registry> registry_;  // where the connection is listed and counted
  beast::tcp_stream stream_ GUARDED_BY(strand_);  // the socket, taken over
  Place place_ GUARDED_BY(strand_);               // the connection's place, until closed
  Place streamPlace_ GUARDED_BY(strand_);         // its place among the streams, until closed
  asio::steady_timer keepAliveTimer_ GUARDED_BY(strand_);  // the next keep-alive comment
  std::shared_ptr<FrameQueue> frames_;  // the live frames, shared with the log; set by start()
  std::size_t subscription_ GUARDED_BY(strand_) = 0;  // the log's handle of the subscription
  std::string head_ GUARDED_BY(strand_);  // the answer's head and first state, still to write
  std::uint64_t replayNext_ GUARDED_BY(strand_) = 1;  // the next retained event to write
  std::uint64_t replayTo_ GUARDED_BY(strand_) = 0;    // the last retained event to write
  std::string writing_ GUARDED_BY(strand_);           // the frames being written
  bool writingFrames_ GUARDED_BY(strand_) = false;    // a write of `writing_` is under way
  bool tooFarBehind_ GUARDED_BY(strand_) = false;     // the backlog overflowed: the stream ends
  bool endAfterFlush_ GUARDED_BY(strand_) = false;    // the server stops: end once all is written
  std::array<char, 512> sink_ GUARDED_BY(strand_){};  // what the client sends, never looked at
  std::shared_ptr<EventStreamSession> self_ GUARDED_BY(strand_);  // alive from start() to close()
  bool closed_ GUARDED_BY(strand_) = false;
};

void HttpServer::RequestSession::startEvents(StartEvents events) {
  if (registry_->streams.fetch_add(1) >= server_.streamCap()) {
    registry_->streams.fetch_sub(1);
    Response refused = events.reply.error(http::status::service_unavailable,
                                          "too many event streams are open; retry later");
    refused.set(http::field::retry_after, kStreamRetryAfterSeconds);
    return write(std::move(refused));
  }
  Place streamPlace(registry_, &Registry::streams);
  server_.api_->requests().count(path_, 200);
  // From here on the socket and the connection's place are the stream's;
  // this session does nothing more.
  closed_ = true;
  auto stream = std::make_shared<EventStreamSession>(std::move(stream_), strand_.executor(),
                                                     server_, std::move(place_),
                                                     std::move(streamPlace));
  server_.enlist(stream);
  stream->start(events.after);
}

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, EventLog& log,
                       RunBatch runBatch, ServerLimits limits, Warn warn)
    : io_(io),
      acceptor_(asio::make_strand(io)),
      sweep_(asio::make_strand(io)),
      acceptRetry_(acceptor_.get_executor()),
      log_(log),
      runBatch_(std::move(runBatch)),
      limits_(limits),
      warn_(std::move(warn)),
      registry_(std::make_shared<Registry>()) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
}

HttpServer::~HttpServer() = default;

void HttpServer::start(Api& api) {
  api_ = &api;
  asio::dispatch(acceptor_.get_executor(), [this] { accept(); });
  asio::dispatch(sweep_.get_executor(), [this] { sweepJobs(); });
}

void HttpServer::sweepJobs() {
  sweep_.expires_after(limits_.jobSweep);
  sweep_.async_wait([this](error_code ec) {
    if (ec || stopping_) return;
    api_->expireJobs(Jobs::Clock::now());
    sweepJobs();
  });
}

void HttpServer::accept() {
  // Each connection gets a strand of its own.
  Strand strand = asio::make_strand(io_.get_executor());
  acceptor_.async_accept(strand, [this, strand](error_code ec, tcp::socket socket) {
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
      auto refused = std::make_shared<tcp::socket>(std::move(socket));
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
      auto session = std::make_shared<RequestSession>(std::move(socket), strand, *this,
                                                      std::move(place));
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
  });
  asio::post(sweep_.get_executor(), [this] { sweep_.cancel(); });
  forEachConnection<Connection>(*registry_,
                                [](Connection& connection) { connection.postShutdown(); });
}

void HttpServer::endStreams() {
  forEachConnection<Connection>(*registry_,
                                [](Connection& connection) { connection.postEndStream(); });
}

void HttpServer::closeAll() {
  stopAccepting();
  forEachConnection<Connection>(*registry_, [](Connection& connection) { connection.postClose(); });
}

void HttpServer::stop() { closeAll(); }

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
