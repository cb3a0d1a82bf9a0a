#include "http_server.h"

#include <array>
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
  std::mutex mutex;
  std::map<Session*, std::weak_ptr<Session>> sessions;
  std::vector<std::weak_ptr<Session>> held;
  // Counts releaseHeldPages(); changed under `mutex`.
  std::atomic<std::uint64_t> releases{0};
};

// One connection. Every member runs on the connection's strand, except
// where it says otherwise.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer& server)
      : stream_(std::move(socket)),
        server_(server),
        registry_(server.registry_),
        timer_(stream_.get_executor()) {}

  ~Session() {
    registry_->live.fetch_sub(1);
    std::lock_guard lock(registry_->mutex);
    registry_->sessions.erase(this);
  }

  // Any thread.
  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }
  void postClose() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  void postRelease() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->releasePage(); });
  }

 private:
  void readHeader() {
    if (closed_) return;
    if (server_.stopping_) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits_.headerLimit));
    parser_->body_limit(server_.limits_.bodyLimit);
    stream_.expires_after(server_.limits_.idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(error_code ec) {
    if (closed_) return;
    if (ec) return readFailed(ec);
    stream_.expires_after(server_.limits_.requestTimeout);
    // What of the body came with the header is parsed first: only a body
    // still to come is worth an interim answer.
    if (const error_code failed = parseBuffered()) return readFailed(failed);
    const auto& head = parser_->get();
    const auto expect = head.find(http::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue") &&
        !parser_->is_done()) {
      // The client waits for this before it sends the body.
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(interim_),
                        [self = shared_from_this()](error_code failed, std::size_t) {
                          if (failed) return self->close();
                          self->readBody();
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
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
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
    Request request = parser_->release();
    // Read before the Api decides to hold a page (and says so): a batch
    // that ends after this releases the page.
    const std::uint64_t releases = registry_->releases.load();
    Outcome outcome = server_.api_->handle(request);
    if (auto* response = std::get_if<Response>(&outcome)) return write(std::move(*response));
    if (auto* run = std::get_if<RunCommands>(&outcome)) return runCommands(std::move(*run));
    if (auto* events = std::get_if<StartEvents>(&outcome)) return startEvents(events->after);
    if (auto* hold = std::get_if<HoldPage>(&outcome)) return holdPage(std::move(*hold), releases);
  }

  void write(Response response) {
    if (closed_) return;
    if (server_.stopping_) response.keep_alive(false);
    response_ = std::make_shared<Response>(std::move(response));
    stream_.expires_after(server_.limits_.requestTimeout);
    http::async_write(stream_, *response_,
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->onWrite(ec);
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
        if (auto self = weak.lock()) self->answerCommands(result, keepAlive, version);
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
    write(server_.api_->commandsAnswer(result, keepAlive, version));
  }

  // `releasesBefore`: the count of releases before the request was handled.
  void holdPage(HoldPage hold, std::uint64_t releasesBefore) {
    stream_.expires_never();
    held_ = std::move(hold);
    pendingSelf_ = shared_from_this();
    {
      std::lock_guard lock(registry_->mutex);
      if (registry_->releases.load() == releasesBefore) {
        registry_->held.push_back(weak_from_this());
        return;
      }
    }
    // A batch ended between the decision to hold and now: the page it
    // would have released goes now.
    releasePage();
  }

  void releasePage() {
    if (closed_ || !held_) return;
    HoldPage hold = std::move(*held_);
    held_.reset();
    pendingSelf_.reset();
    write(server_.api_->nextPage(hold.job, hold.keepAlive, hold.version));
  }

  void startEvents(std::optional<std::uint64_t> after) {
    streaming_ = true;
    stream_.expires_never();
    frames_ = std::make_shared<FrameQueue>();
    auto executor = stream_.get_executor();
    std::weak_ptr<Session> weak = weak_from_this();
    frames_->wake = [executor, weak] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->flushFrames();
      });
    };
    std::shared_ptr<FrameQueue> queue = frames_;
    const std::size_t limit = server_.limits_.maxEventBacklog;
    EventLog::Subscription subscription =
        server_.log_.subscribe(after, [queue, limit](const std::string& frame) {
          push(*queue, frame, limit);
        });
    subscription_ = subscription.handle;
    push(*frames_, Api::EventStreamHead() + subscription.initial, std::string::npos);
    pendingSelf_ = shared_from_this();
    // A stream gets no request after this one; reading finds its end.
    watchForClose();
    tick();
  }

  static void push(FrameQueue& queue, const std::string& frame, std::size_t limit) {
    bool wake = false;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.overflow) return;
      if (limit != std::string::npos && queue.pending.size() + frame.size() > limit) {
        queue.overflow = true;
        queue.pending.clear();
      } else {
        queue.pending += frame;
      }
      if (!queue.posted) queue.posted = wake = true;
    }
    if (wake) queue.wake();
  }

  void flushFrames() {
    if (closed_ || writingFrames_) return;
    {
      std::lock_guard lock(frames_->mutex);
      frames_->posted = false;
      if (frames_->overflow) {
        // Too far behind: the client reconnects with Last-Event-ID.
        closeLater_ = true;
      }
      writing_.swap(frames_->pending);
      frames_->pending.clear();
    }
    if (closeLater_) return close();
    if (writing_.empty()) return;
    writingFrames_ = true;
    asio::async_write(stream_.socket(), asio::buffer(writing_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writingFrames_ = false;
                        self->writing_.clear();
                        if (ec) return self->close();
                        self->flushFrames();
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
      push(*self->frames_, ": keep-alive\n\n", self->server_.limits_.maxEventBacklog);
      self->tick();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (streaming_) server_.log_.unsubscribe(subscription_);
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
  std::shared_ptr<Response> response_;
  std::string interim_;
  bool closed_ = false;
  // Set while an answer is awaited from elsewhere (a batch, a held page,
  // the event stream): the session must live until then.
  std::shared_ptr<Session> pendingSelf_;
  std::optional<HoldPage> held_;
  bool streaming_ = false;
  std::size_t subscription_ = 0;
  std::shared_ptr<FrameQueue> frames_;
  std::string writing_;
  bool writingFrames_ = false;
  bool closeLater_ = false;
  std::array<char, 512> sink_{};
};

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& endpoint, EventLog& log,
                       RunBatch runBatch, ServerLimits limits)
    : io_(io),
      acceptor_(asio::make_strand(io)),
      sweep_(asio::make_strand(io)),
      acceptRetry_(acceptor_.get_executor()),
      log_(log),
      runBatch_(std::move(runBatch)),
      limits_(limits),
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

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
  });
  asio::post(sweep_.get_executor(), [this] { sweep_.cancel(); });
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& [pointer, weak] : registry_->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    registry_->held.clear();
  }
  for (const auto& session : open) session->postClose();
}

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
