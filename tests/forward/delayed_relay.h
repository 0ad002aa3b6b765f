#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace cvn::forward::test {

// A relay in front of sshd that holds every new connection for a while before it passes bytes
// on, so that a test can act while a start is still connecting.
class DelayedRelay {
 public:
  DelayedRelay(std::uint16_t listenPort, std::uint16_t targetPort, std::chrono::milliseconds delay)
      : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), listenPort}),
        targetPort_(targetPort),
        delay_(delay) {
    // Queued before the thread starts, because run() returns at once when io_ has no work.
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DelayedRelay() {
    // Makes run() return even with connections open; the join then keeps the thread from using
    // members that are being destroyed.
    io_.stop();
    thread_.join();
  }

 private:
  using tcp = asio::ip::tcp;
  // Errors arrive as the first tuple value instead of being thrown, so a closed connection simply
  // ends its coroutine.
  static constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

  asio::awaitable<void> Copy(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buf(32768);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> Relay(tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(io_, delay_);
    co_await timer.async_wait(use_tuple);
    tcp::socket server(io_);
    auto [ec] = co_await server.async_connect({asio::ip::make_address_v4("127.0.0.1"), targetPort_},
                                              use_tuple);
    if (ec) co_return;
    // The first direction to end cancels the other, and both sockets close when Relay returns.
    co_await (Copy(client, server) || Copy(server, client));
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      // The coroutine owns the moved socket, and Accept doesn't wait for it, so delays overlap:
      // with 500 ms, connections made at 0 and 100 ms go on at 500 and 600 ms.
      asio::co_spawn(io_, Relay(std::move(client)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t targetPort_;
  std::chrono::milliseconds delay_;
  std::thread thread_;
};

}  // namespace cvn::forward::test
