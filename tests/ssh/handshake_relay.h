#pragma once

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

namespace cvn::ssh::test {

// A relay in front of sshd, on a thread of its own, that rations what the server sends: it
// passes the server's first `stall_after` bytes and then holds the rest for ever, and in the
// meantime passes at most `chunk` bytes per `gap`. It notes how many server bytes it had passed
// when the client last sent something (for a login: the password request), and whether the
// client closed its end.
class HandshakeRelay {
 public:
  struct Rationing {
    std::size_t stall_after = std::numeric_limits<std::size_t>::max();
    std::size_t chunk = 64 * 1024;
    std::chrono::milliseconds gap{0};
  };

  HandshakeRelay(std::uint16_t target, Rationing r)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), target_(target), r_(r) {
    asio::co_spawn(io_, Serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  HandshakeRelay(const HandshakeRelay&) = delete;
  HandshakeRelay& operator=(const HandshakeRelay&) = delete;
  ~HandshakeRelay() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  std::atomic<std::size_t> server_bytes{0};            // passed to the client
  std::atomic<std::size_t> server_bytes_at_client{0};  // ... when the client last sent
  std::atomic<bool> client_closed{false};

 private:
  using tcp = asio::ip::tcp;
  static constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

  asio::awaitable<void> ClientToServer(tcp::socket& client, tcp::socket& server) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) {
        client_closed = true;
        co_return;
      }
      server_bytes_at_client = server_bytes.load();
      auto [wec, w] = co_await asio::async_write(server, asio::buffer(buf, n), kNoThrow);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> ServerToClient(tcp::socket& server, tcp::socket& client) {
    char buf[16384];
    asio::steady_timer gap(io_);
    for (;;) {
      const std::size_t room = r_.stall_after - server_bytes.load();
      if (room == 0) {
        gap.expires_at(asio::steady_timer::time_point::max());
        co_await gap.async_wait(kNoThrow);
        co_return;
      }
      const std::size_t want = std::min({sizeof buf, r_.chunk, room});
      auto [ec, n] = co_await server.async_read_some(asio::buffer(buf, want), kNoThrow);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(client, asio::buffer(buf, n), kNoThrow);
      if (wec) co_return;
      server_bytes += n;
      if (r_.gap.count() > 0) {
        gap.expires_after(r_.gap);
        co_await gap.async_wait(kNoThrow);
      }
    }
  }

  asio::awaitable<void> Relay(tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket server(io_);
    auto [cec] =
        co_await server.async_connect({asio::ip::make_address("127.0.0.1"), target_}, kNoThrow);
    if (cec) co_return;
    // Ends when the client goes; a held server stream does not keep the client's end open.
    co_await (ClientToServer(client, server) || ServerToClient(server, client));
  }

  // One connection at a time is what the tests make; the counts are the relay's.
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      asio::co_spawn(io_, Relay(std::move(client)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t target_;
  Rationing r_;
  std::thread thread_;
};

}  // namespace cvn::ssh::test
