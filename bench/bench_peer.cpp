// Both ends of the tunnel benchmark: the target services behind the tunnel, and the clients
// that measure through it.
//
//   bench_peer serve PORT                        -> one port for all: a first byte 'G' starts
//                                                   HTTP, 'D' or 'U' bulk, anything else echo
//   bench_peer bulk PORT up|down BYTES          -> "MiB/s <value>"
//   bench_peer rtt PORT COUNT SIZE               -> "median_us <v> p99_us <v>"
//   bench_peer connect PORT COUNT                -> "rps <v> median_us <v> p99_us <v>"
//   bench_peer http PORT CONNS SECONDS           -> "rps <v> p50_us <v> p99_us <v>" (steady state)
//   bench_peer stall PORT CONNS SECONDS MODE     -> holds CONNS connections for SECONDS;
//                                                   MODE idle: nothing sent; stalled: each asks
//                                                   for endless data and never reads
//
// Bulk protocol (no half-close crosses the tunnel, so ends are marked in-band): the client sends
// 'D' or 'U' and 8 bytes of length. 'D': the server sends that many bytes. 'U': the server
// reads that many bytes and answers one byte.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> Echo(tcp::socket s, std::string first) {
  auto [fec, fw] = co_await asio::async_write(s, asio::buffer(first), use_tuple);
  if (fec) co_return;
  std::array<char, 65536> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> Bulk(tcp::socket s, std::string first) {
  std::array<char, 9> head;
  std::size_t have = std::min(first.size(), head.size());
  std::memcpy(head.data(), first.data(), have);
  auto [ec, n] =
      co_await asio::async_read(s, asio::buffer(head.data() + have, head.size() - have), use_tuple);
  if (ec) co_return;
  std::uint64_t len = 0;
  std::memcpy(&len, head.data() + 1, 8);
  std::vector<char> buf(256 * 1024, 'x');
  std::uint64_t early = first.size() - have;  // upload bytes that came with the head
  if (head[0] == 'D') {
    while (len > 0) {
      std::size_t chunk = std::min<std::uint64_t>(len, buf.size());
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), chunk), use_tuple);
      if (wec) co_return;
      len -= chunk;
    }
  } else {
    len -= std::min(len, early);
    while (len > 0) {
      std::size_t chunk = std::min<std::uint64_t>(len, buf.size());
      auto [rec, r] = co_await s.async_read_some(asio::buffer(buf.data(), chunk), use_tuple);
      if (rec) co_return;
      len -= r;
    }
    char ack = 'k';
    co_await asio::async_write(s, asio::buffer(&ack, 1), use_tuple);
  }
  // Wait for the client to hang up.
  co_await s.async_read_some(asio::buffer(buf), use_tuple);
}

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
// Keep-alive HTTP/1.1 with one fixed small body, or 1 MiB for a path that starts with /1m:
// enough for wrk.
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world\n";
const std::string& LargeReply() {
  static const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
      "1048576\r\n\r\n" +
      std::string(1 << 20, 'x');
  return reply;
}

asio::awaitable<void> Http(tcp::socket s, std::string in) {
  std::array<char, 8192> buf;
  for (bool first = true;; first = false) {
    if (!first) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      in.append(buf.data(), n);
    }
    std::string out;
    for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
      out += in.starts_with("GET /1m") ? std::string_view(LargeReply()) : kReply;
      in.erase(0, end + 4);
    }
    if (!out.empty()) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), use_tuple);
      if (wec) co_return;
    }
  }
}

asio::awaitable<void> Dispatch(tcp::socket s) {
  std::array<char, 8192> buf;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
  if (ec) co_return;
  std::string first(buf.data(), n);
  if (first[0] == 'G') {
    co_await Http(std::move(s), std::move(first));
  } else if (first[0] == 'D' || first[0] == 'U') {
    co_await Bulk(std::move(s), std::move(first));
  } else {
    co_await Echo(std::move(s), std::move(first));
  }
}

asio::awaitable<void> Listen(unsigned short port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), port});
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(use_tuple);
    if (ec) continue;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(ex, Dispatch(std::move(s)), asio::detached);
  }
}

int Serve(unsigned short port) {
  asio::io_context io;
  asio::co_spawn(io, Listen(port), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

tcp::socket Connect(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  s.set_option(tcp::no_delay(true));
  return s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

int BulkClient(unsigned short port, bool up, std::uint64_t bytes) {
  asio::io_context io;
  auto s = Connect(io, port);
  std::array<char, 9> head{up ? 'U' : 'D'};
  std::memcpy(head.data() + 1, &bytes, 8);
  auto start = Clock::now();
  asio::write(s, asio::buffer(head));
  std::vector<char> buf(256 * 1024, 'y');
  std::uint64_t left = bytes;
  if (up) {
    while (left > 0) {
      std::size_t chunk = std::min<std::uint64_t>(left, buf.size());
      asio::write(s, asio::buffer(buf.data(), chunk));
      left -= chunk;
    }
    asio::read(s, asio::buffer(buf.data(), 1));
  } else {
    while (left > 0)
      left -= s.read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(left, buf.size())));
  }
  double secs = Seconds(Clock::now() - start);
  std::printf("MiB/s %.1f\n", static_cast<double>(bytes) / (1024.0 * 1024.0) / secs);
  return 0;
}

int RttClient(unsigned short port, int count, std::size_t size) {
  asio::io_context io;
  auto s = Connect(io, port);
  std::vector<char> out(size, 'r'), in(size);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count + 100; ++i) {
    auto start = Clock::now();
    asio::write(s, asio::buffer(out));
    asio::read(s, asio::buffer(in));
    if (i >= 100) us.push_back(Seconds(Clock::now() - start) * 1e6);  // first 100 warm up
  }
  std::printf("median_us %.1f p99_us %.1f\n", Percentile(us, 0.5), Percentile(us, 0.99));
  return 0;
}

// One short HTTP request per new connection, as a browser without keep-alive would.
int ConnectClient(unsigned short port, int count) {
  asio::io_context io;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  std::array<char, 4096> buf;
  auto all = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto s = Connect(io, port);
    asio::write(s, asio::buffer(kRequest));
    std::size_t got = 0;
    while (got < kReply.size()) {
      asio::error_code ec;
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got += n;
    }
    s.close();
    us.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  double secs = Seconds(Clock::now() - all);
  std::printf("rps %.0f median_us %.1f p99_us %.1f\n", count / secs, Percentile(us, 0.5),
              Percentile(us, 0.99));
  return 0;
}

// CONNS keep-alive HTTP connections, each sending its next request when the reply is in, for
// SECONDS after every connection has had one warm-up reply: the steady state, without the
// start-up (wrk counts each slow first request many times over in its latency correction).
asio::awaitable<void> HttpLoop(tcp::socket s, Clock::time_point start, Clock::time_point end,
                               std::vector<double>& us) {
  std::array<char, 4096> buf;
  for (bool warm = false;; warm = true) {
    auto now = Clock::now();
    if (warm && now >= end) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(kRequest), use_tuple);
    if (wec) co_return;
    std::size_t got = 0;
    while (got < kReply.size()) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
      if (ec) co_return;
      got += n;
    }
    if (warm && now >= start) us.push_back(Seconds(Clock::now() - now) * 1e6);
  }
}

int HttpClient(unsigned short port, int conns, int seconds) {
  constexpr int kThreads = 4;
  std::vector<asio::io_context> ios(kThreads);
  std::vector<std::vector<double>> us(kThreads);
  std::vector<std::vector<tcp::socket>> socks(kThreads);
  for (int i = 0; i < conns; ++i) socks[i % kThreads].push_back(Connect(ios[i % kThreads], port));
  // Every connection's channel is open once each has answered: measure from a little later.
  auto start = Clock::now() + std::chrono::seconds(2);
  auto end = start + std::chrono::seconds(seconds);
  for (int t = 0; t < kThreads; ++t) {
    for (auto& s : socks[t])
      asio::co_spawn(ios[t], HttpLoop(std::move(s), start, end, us[t]), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { ios[t].run(); });
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  std::printf("rps %.0f p50_us %.1f p99_us %.1f\n", static_cast<double>(all.size()) / seconds,
              Percentile(all, 0.5), Percentile(all, 0.99));
  return 0;
}

int StallClient(unsigned short port, int conns, int seconds, bool stalled) {
  asio::io_context io;
  std::vector<tcp::socket> socks;
  for (int i = 0; i < conns; ++i) {
    auto s = Connect(io, port);
    // A small receive buffer keeps the kernel from soaking up what the tunnel sends.
    s.set_option(asio::socket_base::receive_buffer_size(4096));
    if (stalled) {
      std::array<char, 9> head{'D'};
      std::uint64_t endless = ~std::uint64_t{0} >> 1;
      std::memcpy(head.data() + 1, &endless, 8);
      asio::write(s, asio::buffer(head));
    }
    socks.push_back(std::move(s));
  }
  std::printf("holding %d\n", conns);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

unsigned short Port(const char* s) { return static_cast<unsigned short>(std::stoi(s)); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 2 && a[0] == "serve") return Serve(Port(argv[2]));
    if (a.size() == 4 && a[0] == "bulk")
      return BulkClient(Port(argv[2]), a[2] == "up", std::stoull(a[3]));
    if (a.size() == 4 && a[0] == "rtt")
      return RttClient(Port(argv[2]), std::stoi(a[2]), std::stoul(a[3]));
    if (a.size() == 3 && a[0] == "connect") return ConnectClient(Port(argv[2]), std::stoi(a[2]));
    if (a.size() == 4 && a[0] == "http")
      return HttpClient(Port(argv[2]), std::stoi(a[2]), std::stoi(a[3]));
    if (a.size() == 5 && a[0] == "stall")
      return StallClient(Port(argv[2]), std::stoi(a[2]), std::stoi(a[3]), a[4] == "stalled");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_peer: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: see the top of bench/bench_peer.cpp\n");
  return 2;
}
