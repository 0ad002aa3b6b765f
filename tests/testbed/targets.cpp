// Target services of the test bed, on 127.0.0.1 and ::1: an HTTP server, an echo server, an
// endless source and a sink. Runs until killed.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testbed/testbed_ports.h"

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(use_awaitable);

awaitable<void> Echo(tcp::socket s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kNoThrow);
    if (wec) co_return;
  }
}

awaitable<void> Source(tcp::socket s) {
  std::vector<char> buf =
      cvn::testbed::Pattern(251 * 256);  // whole periods: the stream stays continuous
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), kNoThrow);
    if (ec) co_return;
  }
}

awaitable<void> Sink(tcp::socket s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return;
  }
}

// HTTP/1.1 with keep-alive: GET /small and GET /1mib; anything else is 404.
awaitable<void> Http(tcp::socket s) {
  static const std::string small = cvn::testbed::kSmallBody;
  static const std::vector<char> big = cvn::testbed::Pattern(cvn::testbed::kBigBodySize);
  std::string in;
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", kNoThrow);
    if (ec) co_return;
    std::string head = in.substr(0, n);
    in.erase(0, n);
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    bool close = head.find("Connection: close") != std::string::npos;
    asio::const_buffer body;
    std::string status = "200 OK";
    if (path == "/small") {
      body = asio::buffer(small);
    } else if (path == "/1mib") {
      body = asio::buffer(big);
    } else {
      status = "404 Not Found";
    }
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                        (close ? "Connection: close\r\n" : "") + "\r\n";
    std::vector<asio::const_buffer> out{asio::buffer(reply), body};
    auto [wec, wn] = co_await asio::async_write(s, out, kNoThrow);
    if (wec || close) co_return;
  }
}

template <class Handler>
awaitable<void> Listen(tcp::endpoint ep, Handler handler) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  if (ep.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true));
  acceptor.bind(ep);
  acceptor.listen(1024);
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kNoThrow);
    if (ec) continue;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(ex, handler(std::move(s)), asio::detached);
  }
}

}  // namespace

int main() {
  namespace tb = cvn::testbed;
  asio::io_context io;
  for (auto addr : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
    asio::co_spawn(io, Listen({addr, tb::kHttpPort}, Http), asio::detached);
    asio::co_spawn(io, Listen({addr, tb::kEchoPort}, Echo), asio::detached);
    asio::co_spawn(io, Listen({addr, tb::kSourcePort}, Source), asio::detached);
    asio::co_spawn(io, Listen({addr, tb::kSinkPort}, Sink), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
