// SPDX-License-Identifier: Apache-2.0
#include "http_server.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zelvo::lumet::raxas::host::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// What the event log hands frames to: kept apart from the session so that a
// frame never holds the session alive, nor runs its destructor, under the
// log's lock.
struct FrameQueue {
  std::mutex mutex;
  std::string pending;
  bool posted = false;
  bool overflow = false;
  std::function<void()> wake;  // posts a flush to the session's strand
};

struct HttpServer::Registry {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> streams{0};
  std::mutex mutex;
  std::map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::weak_ptr<Session>> held;
  // Counts releaseHeldPages(); changed under `mutex`.
  std::atomic<std::uint64_t> releases{0};
};

// One connection. Every member runs on the connection's strand, except
// where it says otherwise. Every completion handler runs its work through
// guarded(): an exception closes this connection and nothing else.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer& server)
      : stream_(std::move(socket)),
        server_(server),
        registry_(server.registry_),
        timer_(stream_.get_executor()),
        buffer_(server.limits_.headerLimit + kReadSlack) {}

  ~Session() {
    if (!closed_) registry_->live.fetch_sub(1);
    std::lock_guard lock(registry_->mutex);
    registry_->sessions.erase(this);
  }

  // Any thread.
  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->guarded([&] { self->readHeader(); });
    });
  }
  void postClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  void postShutdown() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->shutdown(); });
  }
  void postEndStream() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->streaming_) return;
      self->endAfterFlush_ = true;
      self->guarded([&] { self->flushFrames(); });
    });
  }
  void postRelease() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->guarded([&] { self->releasePage(); });
    });
  }

 private:
  template <typename Work>
  void guarded(Work&& work) noexcept {
    try {
      work();
    } catch (const std::exception& e) {
      server_.connectionFailed(e.what());
      close();
    } catch (...) {
      server_.connectionFailed("an unknown exception");
      close();
    }
  }

  // The server stops: only an event stream and a connection whose batch is
  // to be answered stay (the latter closes after its answer, which the
  // stopping server sends without keep-alive).
  void shutdown() {
    if (awaitingBatch_ || response_ || streaming_) return;
    close();
  }

  void readHeader() {
    if (closed_) return;
    if (server_.stopping_) return close();
    parser_.emplace();
    path_ = RequestPath::Other;
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits_.headerLimit));
    parser_->body_limit(server_.limits_.bodyLimit);
    stream_.expires_after(server_.limits_.idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->guarded([&] { self->onHeader(ec); });
                            });
  }

  void onHeader(error_code ec) {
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
                          if (failed) return self->close();
                          self->guarded([&] { self->readBody(); });
                        });
      return;
    }
    readBody();
  }

  // Parses what the buffer holds of the request; an error only when it is
  // not valid (a frame cut short waits for the rest).
  error_code parseBuffered() {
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

  void readBody() {
    if (closed_) return;
    // A request without a body, or whose body came with its header, is
    // complete without reading: parsed here and handled at once, rather
    // than through an asynchronous read that completes by posting (a hand-off
    // to the io_context, and a wake-up of another of its threads).
    if (const error_code failed = parseBuffered()) return readFailed(failed);
    if (parser_->is_done()) return onRead({});
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->guarded([&] { self->onRead(ec); });
    });
  }

  void readFailed(error_code ec) {
    if (ec == http::error::header_limit) {
      return write(Api::Error(http::status::request_header_fields_too_large,
                              "the request's header is too large", false, 11));
    }
    if (ec == http::error::body_limit) {
      return write(Api::Error(http::status::payload_too_large, "the request's body is too large",
                              false, 11));
    }
    if (ec == http::error::buffer_overflow) {
      // Only a chunk's header line or a trailer can outgrow the buffer.
      return write(Api::Error(http::status::bad_request,
                              "a chunk's header line or the trailer is too large", false, 11));
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset || !parser_->got_some()) {
      return close();
    }
    write(Api::Error(http::status::bad_request, "the request is not valid HTTP/1.1", false, 11));
  }

  void onRead(error_code ec) {
    if (closed_) return;
    if (ec) return readFailed(ec);
    const auto& head = parser_->get();
    if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) != headerFields_) {
      // A trailer's fields would join the header after it was checked.
      return write(Api::Error(http::status::bad_request, "trailer fields are not accepted",
                              false, head.version()));
    }
    Request request = parser_->release();
    // Read before the Api decides to hold a page (and says so): a batch
    // that ends after this releases the page.
    const std::uint64_t releases = registry_->releases.load();
    Outcome outcome = server_.api_->handle(request);
    if (auto* response = std::get_if<Response>(&outcome)) return write(std::move(*response));
    if (auto* run = std::get_if<RunCommands>(&outcome)) return runCommands(std::move(*run));
    if (auto* events = std::get_if<StartEvents>(&outcome)) {
      return startEvents(events->after, request.keep_alive(), request.version());
    }
    if (auto* hold = std::get_if<HoldPage>(&outcome)) return holdPage(std::move(*hold), releases);
  }

  void write(Response response) {
    if (closed_) return;
    server_.api_->requests().count(path_, response.result_int());
    if (server_.stopping_) response.keep_alive(false);
    response_ = std::make_shared<Response>(std::move(response));
    stream_.expires_after(server_.limits_.requestTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->guarded([&] { self->onWrite(ec); });
    });
  }

  void onWrite(error_code ec) {
    if (closed_) return;
    const bool keepAlive = response_ && response_->keep_alive();
    response_.reset();
    if (ec || !keepAlive) return close();
    readHeader();
  }

  // The result of a batch, handed over by whichever thread finished it.
  struct BatchHandoff {
    std::mutex mutex;
    bool submitting = true;  // runBatch_ has not returned yet
    std::optional<BatchResult> result;
  };

  void runCommands(RunCommands run) {
    stream_.expires_never();
    awaitingBatch_ = true;
    const bool keepAlive = run.keepAlive;
    const unsigned version = run.version;
    auto executor = stream_.get_executor();
    std::weak_ptr<Session> weak = weak_from_this();
    auto handoff = std::make_shared<BatchHandoff>();
    // The session stays alive through the posted answer, or ends when closed.
    pendingSelf_ = shared_from_this();
    server_.runBatch_(std::move(run.body),
                      [handoff, executor, weak, keepAlive, version](BatchResult result) {
      {
        // Finished before runBatch_ returned (it ran on this thread, say):
        // answered below on the strand, with no hand-off.
        std::lock_guard lock(handoff->mutex);
        if (handoff->submitting) {
          handoff->result = std::move(result);
          return;
        }
      }
      asio::post(executor, [weak, keepAlive, version, result = std::move(result)] {
        if (auto self = weak.lock()) {
          self->guarded([&] { self->answerCommands(result, keepAlive, version); });
        }
      });
    });
    std::optional<BatchResult> result;
    {
      std::lock_guard lock(handoff->mutex);
      handoff->submitting = false;
      result.swap(handoff->result);
    }
    if (result) answerCommands(*result, keepAlive, version);
  }

  void answerCommands(const BatchResult& result, bool keepAlive, unsigned version) {
    // The last reference may be this one: kept until the answer is under way.
    const auto keep = std::move(pendingSelf_);
    awaitingBatch_ = false;
    write(server_.api_->commandsAnswer(result, keepAlive, version));
  }

  // `releasesBefore`: the count of releases before the request was handled.
  void holdPage(HoldPage hold, std::uint64_t releasesBefore) {
    stream_.expires_never();
    held_ = std::move(hold);
    pendingSelf_ = shared_from_this();
    bool waits = false;
    {
      std::lock_guard lock(registry_->mutex);
      auto& held = registry_->held;
      held.erase(std::remove_if(held.begin(), held.end(),
                                [](const std::weak_ptr<Session>& weak) { return weak.expired(); }),
                 held.end());
      if (registry_->releases.load() == releasesBefore) {
        held.push_back(weak_from_this());
        waits = true;
      }
    }
    // A batch ended between the decision to hold and now: the page it
    // would have released goes now.
    if (!waits) return releasePage();
    watchHeld();
  }

  // While its page is held, a client that hangs up ends the connection at
  // once. What it sends meanwhile (its next request) is kept for later,
  // as far as the read buffer holds it.
  void watchHeld() {
    if (closed_ || !held_ || buffer_.size() >= buffer_.max_size()) return;
    watchingHeld_ = true;
    const std::size_t room = std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
    stream_.socket().async_read_some(buffer_.prepare(room), [self = shared_from_this()](
                                                                error_code ec, std::size_t got) {
      self->watchingHeld_ = false;
      self->buffer_.commit(got);
      if (self->closed_ || !self->held_) return;  // released meanwhile
      if (ec) return self->close();
      self->guarded([&] { self->watchHeld(); });
    });
  }

  void releasePage() {
    if (closed_ || !held_) return;
    HoldPage hold = std::move(*held_);
    held_.reset();
    pendingSelf_.reset();
    if (watchingHeld_) {
      // The watch's read ends (aborted) before the answer's write is begun.
      error_code ignored;
      stream_.socket().cancel(ignored);
    }
    write(server_.api_->nextPage(hold.job, hold.keepAlive, hold.version));
  }

  void startEvents(std::optional<std::uint64_t> after, bool keepAlive, unsigned version) {
    if (registry_->streams.fetch_add(1) >= server_.streamCap()) {
      registry_->streams.fetch_sub(1);
      Response refused = Api::Error(http::status::service_unavailable,
                                    "too many event streams are open; retry later", keepAlive,
                                    version);
      refused.set(http::field::retry_after, "5");
      return write(std::move(refused));
    }
    streaming_ = true;
    server_.api_->requests().count(path_, 200);
    stream_.expires_never();
    frames_ = std::make_shared<FrameQueue>();
    auto executor = stream_.get_executor();
    std::weak_ptr<Session> weak = weak_from_this();
    frames_->wake = [executor, weak] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->guarded([&] { self->flushFrames(); });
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
    pendingSelf_ = shared_from_this();
    // A stream gets no request after this one; reading finds its end.
    watchForClose();
    tick();
    flushFrames();
  }

  static void push(FrameQueue& queue, const std::string& frame, std::size_t limit) {
    bool wake = false;
    {
      std::lock_guard lock(queue.mutex);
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

  // Writes, in order: the answer's head with the state, the retained events
  // a chunk at a time, then what came since.
  void flushFrames() {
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
        std::lock_guard lock(frames_->mutex);
        frames_->posted = false;
        // Too far behind: the client reconnects with Last-Event-ID.
        if (frames_->overflow) closeLater_ = true;
        writing_.swap(frames_->pending);
        frames_->pending.clear();
      }
      break;
    }
    if (closeLater_) return close();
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
                        self->writingFrames_ = false;
                        if (ec) return self->close();
                        self->stream_.expires_never();
                        self->guarded([&] { self->flushFrames(); });
                      });
  }

  void watchForClose() {
    stream_.socket().async_read_some(asio::buffer(sink_),
                                     [self = shared_from_this()](error_code ec, std::size_t) {
                                       if (ec) return self->close();
                                       self->watchForClose();
                                     });
  }

  void tick() {
    timer_.expires_after(server_.limits_.eventKeepAlive);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      self->guarded([&] {
        push(*self->frames_, ": keep-alive\n\n", self->server_.limits_.maxEventBacklog);
        self->tick();
      });
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // The place is free at once, whoever still holds the session.
    registry_->live.fetch_sub(1);
    if (streaming_) {
      server_.log_.unsubscribe(subscription_);
      registry_->streams.fetch_sub(1);
    }
    timer_.cancel();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // The last reference may be this one: release it last.
    auto keep = std::move(pendingSelf_);
    held_.reset();
  }

  beast::tcp_stream stream_;
  HttpServer& server_;
  const std::shared_ptr<Registry> registry_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t headerFields_ = 0;  // the fields the header had, before any trailer
  RequestPath path_ = RequestPath::Other;  // the request's, for the request counts
  std::shared_ptr<Response> response_;
  std::string interim_;
  bool closed_ = false;
  // Set while an answer is awaited from elsewhere (a batch, a held page,
  // the event stream): the session must live until then.
  std::shared_ptr<Session> pendingSelf_;
  bool awaitingBatch_ = false;
  std::optional<HoldPage> held_;
  bool watchingHeld_ = false;
  bool streaming_ = false;
  std::size_t subscription_ = 0;
  std::shared_ptr<FrameQueue> frames_;
  std::string head_;  // the stream's answer head and first state, still to write
  std::uint64_t replayNext_ = 1;
  std::uint64_t replayTo_ = 0;
  std::string writing_;
  bool writingFrames_ = false;
  bool closeLater_ = false;
  bool endAfterFlush_ = false;  // the server stops: close once nothing is left to write
  std::array<char, 512> sink_{};
};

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
  acceptor_.async_accept(asio::make_strand(io_), [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping_) return;
    if (ec) {
      // Out of file descriptors, say: try again a little later rather
      // than at once and for ever.
      acceptRetry_.expires_after(std::chrono::milliseconds(50));
      acceptRetry_.async_wait([this](error_code failed) {
        if (!failed && !stopping_) accept();
      });
      return;
    }
    if (registry_->live.load() >= limits_.maxConnections) {
      // One short answer, then the connection is closed.
      auto refused = std::make_shared<std::pair<tcp::socket, std::string>>(
          std::move(socket),
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
          "Content-Length: 28\r\nConnection: close\r\n\r\ntoo many connections; retry\n");
      asio::async_write(refused->first, asio::buffer(refused->second),
                        [refused](error_code, std::size_t) {
                          error_code ignored;
                          refused->first.shutdown(tcp::socket::shutdown_both, ignored);
                          refused->first.close(ignored);
                        });
    } else {
      registry_->live.fetch_add(1);
      // Every answer goes out in one write: nothing gains from Nagle's
      // waiting for an acknowledgement first.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(std::move(socket), *this);
      {
        std::lock_guard lock(registry_->mutex);
        registry_->sessions.emplace(session.get(), session);
      }
      session->start();
    }
    accept();
  });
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

template <typename Session, typename Registry, typename Each>
void forEachSession(Registry& registry, Each each) {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& [pointer, weak] : registry.sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    registry.held.clear();
  }
  for (const auto& session : open) each(*session);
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
  forEachSession<Session>(*registry_, [](Session& session) { session.postShutdown(); });
}

void HttpServer::endStreams() {
  forEachSession<Session>(*registry_, [](Session& session) { session.postEndStream(); });
}

void HttpServer::closeAll() {
  stopAccepting();
  forEachSession<Session>(*registry_, [](Session& session) { session.postClose(); });
}

void HttpServer::stop() { closeAll(); }

void HttpServer::releaseHeldPages() {
  std::vector<std::weak_ptr<Session>> held;
  {
    std::lock_guard lock(registry_->mutex);
    registry_->releases.fetch_add(1);
    held.swap(registry_->held);
  }
  for (const auto& weak : held) {
    if (auto session = weak.lock()) session->postRelease();
  }
}

}  // namespace zelvo::lumet::raxas::host::serve
