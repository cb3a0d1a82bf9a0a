// SPDX-License-Identifier: Apache-2.0
// A bare HTTP/1.1 server on Boost.Beast, the peer that bench/serve-peers.sh
// measures raxas-host serve beside: every GET is answered with the bytes of
// one file, as text/xml, on keep-alive connections; nothing else is done.
// It is written the way Beast's own asynchronous example server is (a
// session per connection on a strand, a tcp_stream with a timeout, a
// flat_buffer, async_read and async_write of a string_body response), so
// that it shows what Beast alone costs per request.
//
//   beast_peer FILE [PORT=0] [THREADS=2]
//
// Listens on 127.0.0.1 only and prints "listening PORT" on standard output
// once it does; runs until SIGINT or SIGTERM.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const std::string& body) : stream_(std::move(socket)), body_(body) {}
  void run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    request_ = {};
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->onRead(ec);
                     });
  }
  void onRead(beast::error_code ec) {
    if (ec) return close();
    response_ = {};
    response_.version(request_.version());
    response_.keep_alive(request_.keep_alive());
    if (request_.method() == http::verb::get) {
      response_.result(http::status::ok);
      response_.set(http::field::server, "beast-peer");
      response_.set(http::field::content_type, "text/xml; charset=utf-8");
      response_.body() = body_;
    } else {
      response_.result(http::status::method_not_allowed);
    }
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code failed, std::size_t) {
                        if (failed || !self->response_.keep_alive()) return self->close();
                        self->read();
                      });
  }
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  const std::string& body_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

class Listener {
 public:
  Listener(asio::io_context& io, unsigned short port, const std::string& body)
      : io_(io), acceptor_(asio::make_strand(io)), body_(body) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), body_)->run();
      }
      accept();
    });
  }
  void stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  const std::string& body_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: beast_peer FILE [PORT=0] [THREADS=2]\n");
    return 64;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "beast_peer: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string body((std::istreambuf_iterator<char>(file)), {});
  const auto port = static_cast<unsigned short>(argc > 2 ? std::atoi(argv[2]) : 0);
  const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  asio::io_context io(threads);
  Listener listener(io, port, body);
  listener.accept();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    listener.stop();
    io.stop();
  });
  std::printf("listening %u\n", static_cast<unsigned>(listener.port()));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (std::thread& thread : pool) thread.join();
  return 0;
}
