// DialThroughSSH and Pipe through the bed's sshd: a small forwarder of our own accepts local
// connections and carries each over a new channel, as a tunnel does.
#include <signal.h>

#include <random>

#include "ssh/dial_through_ssh.h"
#include "ssh/pipe.h"
#include "ssh_test_util.h"

namespace cvn::ssh::test {
namespace {

using Clock = std::chrono::steady_clock;

class MiniForward {
 public:
  MiniForward(asio::io_context& io, std::shared_ptr<SshClient> client, std::string target)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        client_(std::move(client)),
        target_(std::move(target)) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  ~MiniForward() { acceptor_.close(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::vector<std::string> errors;

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, local] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      auto remote = co_await DialThroughSSH(client_, "tcp", target_, 10s);
      if (!remote) {
        errors.push_back(remote.error().message());
        continue;  // local closes here
      }
      asio::co_spawn(acceptor_.get_executor(), Pipe(std::move(local), std::move(remote.value())),
                     asio::detached);
    }
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<SshClient> client_;
  std::string target_;
};

// A target service of the test's own on 127.0.0.1, running handler per connection.
class Target {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
  Target(asio::io_context& io, Handler handler)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(handler)) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted = 0;

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), handler_(std::move(s)), asio::detached);
    }
  }
  tcp::acceptor acceptor_;
  Handler handler_;
};

// Reads until the peer ends the stream; what was read and how it ended.
asio::awaitable<std::pair<std::string, asio::error_code>> ReadAll(tcp::socket& s) {
  std::string all;
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    all.append(buf, n);
    if (ec) co_return std::make_pair(all, ec);
  }
}

class ForwardTest : public testbed::BedTest {
 protected:
  void SetUp() override {
    BedTest::SetUp();
    if (IsSkipped()) return;
    client = MustDial(io);
    ASSERT_TRUE(client);
  }
  void TearDown() override { testbed::SignalSessions(testbed::kSshPort, SIGCONT); }

  tcp::socket Connect(const MiniForward& f) {
    tcp::socket s(io);
    s.connect(f.endpoint());
    return s;
  }

  asio::io_context io;
  std::shared_ptr<SshClient> client;
};

asio::awaitable<std::uint64_t> SendRandom(tcp::socket& s, std::size_t total) {
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> chunk(8192);
  Fnv h;
  for (std::size_t sent = 0; sent < total;) {
    for (auto& w : chunk) w = rng();
    auto n = std::min(total - sent, chunk.size() * sizeof(std::uint64_t));
    h.Add(reinterpret_cast<const char*>(chunk.data()), n);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), kNoThrow);
    if (ec) break;
    sent += n;
  }
  co_return h.h;
}

asio::awaitable<std::pair<std::uint64_t, std::size_t>> ReceiveHashed(tcp::socket& s,
                                                                     std::size_t total) {
  std::vector<char> buf(65536);
  Fnv h;
  std::size_t got = 0;
  while (got < total) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    h.Add(buf.data(), n);
    got += n;
    if (ec) break;
  }
  co_return std::make_pair(h.h, got);
}

TEST_F(ForwardTest, CarriesSixtyFourMebibytesEachWayIntact) {
  constexpr std::size_t kTotal = 64u << 20;
  MiniForward fwd(io, client, "127.0.0.1:" + std::to_string(testbed::kEchoPort));
  auto s = Connect(fwd);
  auto sent = Spawn(io, SendRandom(s, kTotal));
  auto received = Spawn(io, ReceiveHashed(s, kTotal));
  io.restart();
  while (received.wait_for(0s) != std::future_status::ready) io.run_one();
  auto [hash, count] = received.get();
  ASSERT_EQ(sent.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(count, kTotal);
  EXPECT_EQ(hash, sent.get());
  EXPECT_TRUE(fwd.errors.empty());
}

// Several channels that all wait for window at once must all be woken as it opens.
TEST_F(ForwardTest, ParallelTransfersEachWayStayIntact) {
  constexpr std::size_t kEach = 4u << 20;
  constexpr int kConnections = 16;
  MiniForward fwd(io, client, "127.0.0.1:" + std::to_string(testbed::kEchoPort));
  std::vector<tcp::socket> sockets;
  std::vector<std::future<std::uint64_t>> sent;
  std::vector<std::future<std::pair<std::uint64_t, std::size_t>>> received;
  for (int i = 0; i < kConnections; ++i) sockets.push_back(Connect(fwd));
  for (auto& s : sockets) {
    sent.push_back(Spawn(io, SendRandom(s, kEach)));
    received.push_back(Spawn(io, ReceiveHashed(s, kEach)));
  }
  io.restart();
  for (auto& r : received) {
    while (r.wait_for(0s) != std::future_status::ready) io.run_one();
  }
  for (int i = 0; i < kConnections; ++i) {
    auto [hash, count] = received[i].get();
    EXPECT_EQ(count, kEach) << i;
    EXPECT_EQ(hash, sent[i].get()) << i;
  }
}

asio::awaitable<std::string> Get(tcp::endpoint ep, std::string path) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(ep, kNoThrow);
  if (cec) co_return "connect: " + cec.message();
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), kNoThrow);
  auto [all, ec] = co_await ReadAll(s);
  auto body = all.find("\r\n\r\n");
  co_return body == std::string::npos ? all : all.substr(body + 4);
}

TEST_F(ForwardTest, ManyParallelConnectionsOnOneClient) {
  MiniForward fwd(io, client, "127.0.0.1:" + std::to_string(testbed::kHttpPort));
  auto big = testbed::Pattern(testbed::kBigBodySize);
  const std::string want(big.begin(), big.end());
  std::vector<std::future<std::string>> gets;
  for (int i = 0; i < 64; ++i)
    gets.push_back(Spawn(io, Get(fwd.endpoint(), i % 2 ? "/1mib" : "/small")));
  io.restart();
  for (auto& g : gets) {
    while (g.wait_for(0s) != std::future_status::ready) io.run_one();
  }
  for (int i = 0; i < 64; ++i) {
    auto body = gets[i].get();
    if (i % 2) {
      EXPECT_TRUE(body == want) << i << ": " << body.size() << " bytes";
    } else {
      EXPECT_EQ(body, testbed::kSmallBody) << i;
    }
  }
  EXPECT_TRUE(fwd.errors.empty());
}

asio::awaitable<int> OpenMany(std::shared_ptr<SshClient> client, int n) {
  std::vector<std::future<Result<std::unique_ptr<SshChannel>>>> opens;
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Result<std::unique_ptr<SshChannel>>>> results;
  int pending = n;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  for (int i = 0; i < n; ++i) {
    auto slot = std::make_shared<Result<std::unique_ptr<SshChannel>>>(Error("not yet"));
    results.push_back(slot);
    asio::co_spawn(
        ex,
        [client, slot, &pending, &done]() -> asio::awaitable<void> {
          *slot = co_await DialThroughSSH(client, "tcp", "127.0.0.1:7777", 10s);
          if (--pending == 0) done.cancel();
        },
        asio::detached);
  }
  // An open the server answers quickly completes inside its own spawn, before this line: all of
  // them may be done already, and their cancel then found no wait to end.
  while (pending > 0) co_await done.async_wait(kNoThrow);
  int ok = 0;
  for (auto& r : results) ok += r->ok() ? 1 : 0;
  co_return ok;
}

TEST_F(ForwardTest, HundredChannelOpensInFlightAtOnce) {
  EXPECT_EQ(RunOn(io, OpenMany(client, 100)), 100);
}

TEST_F(ForwardTest, NothingListeningAtTheTarget) {
  auto r = RunOn(io, DialThroughSSH(client, "tcp", "127.0.0.1:1", 10s));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Channel opening failure"), std::string::npos)
      << r.error().message();
  // Every local connection is closed without data; the client goes on.
  MiniForward fwd(io, client, "127.0.0.1:1");
  for (int i = 0; i < 3; ++i) {
    auto s = Connect(fwd);
    auto [data, ec] = RunOn(io, ReadAll(s));
    EXPECT_EQ(data, "");
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  EXPECT_EQ(fwd.errors.size(), 3u);
  EXPECT_TRUE(client->IsOpen());
  EXPECT_TRUE(RunOn(io, DialThroughSSH(client, "tcp", "127.0.0.1:7777", 10s)));
}

TEST_F(ForwardTest, Ipv6Target) {
  MiniForward fwd(io, client, "[::1]:" + std::to_string(testbed::kEchoPort));
  auto s = Connect(fwd);
  const std::string hello = "over IPv6\n";
  asio::write(s, asio::buffer(hello));
  std::string back(hello.size(), '\0');
  auto n = RunOn(io, [](tcp::socket& sock, std::string& into) -> asio::awaitable<std::size_t> {
    auto [ec, got] = co_await asio::async_read(sock, asio::buffer(into), kNoThrow);
    co_return got;
  }(s, back));
  EXPECT_EQ(n, hello.size());
  EXPECT_EQ(back, hello);
}

// Malformed addresses fail at once, without a request: even a stopped server doesn't delay them.
TEST_F(ForwardTest, BadAddressesFailAtOnceWithoutARequest) {
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGSTOP), 0);
  const char* bad[] = {"127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:8O",
                       "::1:80",          "[::1]",        "127.0.0.1",     "127.0.0.1:"};
  for (const char* address : bad) {
    auto start = Clock::now();
    auto r = RunOn(io, DialThroughSSH(client, "tcp", address, 5s));
    ASSERT_FALSE(r) << address;
    EXPECT_NE(r.error().message().find(address), std::string::npos) << r.error().message();
    EXPECT_LT(Clock::now() - start, 1s) << address;
  }
  auto r = RunOn(io, DialThroughSSH(client, "udp", "127.0.0.1:53", 5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported network udp");
}

// A stopped server answers the open only after the time-out: the late channel is closed at once.
TEST_F(ForwardTest, TimedOutOpenIsClosedWhenItArrivesLate) {
  bool target_closed = false;
  Target target(io, [&](tcp::socket s) -> asio::awaitable<void> {
    auto [data, ec] = co_await ReadAll(s);
    target_closed = true;
  });
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGSTOP), 0);
  auto start = Clock::now();
  auto r = RunOn(io, DialThroughSSH(client, "tcp", target.address(), 300ms));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "opening a channel to " + target.address() + " timed out");
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2s);
  testbed::SignalSessions(testbed::kSshPort, SIGCONT);
  auto deadline = Clock::now() + 5s;
  io.restart();
  while (!target_closed && Clock::now() < deadline) io.run_for(20ms);
  EXPECT_EQ(target.accepted, 1) << "the open never reached the server";
  EXPECT_TRUE(target_closed) << "the late channel stays open";
  EXPECT_TRUE(RunOn(io, DialThroughSSH(client, "tcp", target.address(), 5s)));
}

TEST_F(ForwardTest, CloseEndsAPendingDialAtOnce) {
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGSTOP), 0);
  auto dial = Spawn(io, DialThroughSSH(client, "tcp", "127.0.0.1:7777", 10s));
  io.restart();
  io.run_for(200ms);
  client->Close();
  auto start = Clock::now();
  while (dial.wait_for(0s) != std::future_status::ready && Clock::now() - start < 5s)
    io.run_for(10ms);
  ASSERT_EQ(dial.wait_for(0s), std::future_status::ready);
  auto r = dial.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_LT(Clock::now() - start, 1s);
}

// How each end of a forwarded connection ends the other.
TEST_F(ForwardTest, EitherEndClosesBoth) {
  struct Seen {
    std::string data;
    bool closed = false;
  };
  auto seen = std::make_shared<Seen>();
  // Reads what comes, answers "reply" once after the first bytes, and notes the end.
  Target target(io, [seen](tcp::socket s) -> asio::awaitable<void> {
    char buf[4096];
    bool answered = false;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      seen->data.append(buf, n);
      if (ec) break;
      if (!answered) {
        answered = true;
        co_await asio::async_write(s, asio::buffer(std::string("reply")), kNoThrow);
      }
    }
    seen->closed = true;
  });
  auto wait_closed = [&] {
    auto deadline = Clock::now() + 3s;
    io.restart();
    while (!seen->closed && Clock::now() < deadline) io.run_for(10ms);
    return seen->closed;
  };
  MiniForward fwd(io, client, target.address());

  // A client that connects and closes without a byte: the far side sees its channel closed.
  {
    auto s = Connect(fwd);
    s.close();
    EXPECT_TRUE(wait_closed());
    EXPECT_EQ(seen->data, "");
  }
  // Bytes sent while the channel still opens are carried once it is open.
  *seen = {};
  {
    auto s = Connect(fwd);
    asio::write(s, asio::buffer(std::string("early")));
    std::string reply(5, '\0');
    RunOn(io, [](tcp::socket& sock, std::string& into) -> asio::awaitable<int> {
      co_await asio::async_read(sock, asio::buffer(into), kNoThrow);
      co_return 0;
    }(s, reply));
    EXPECT_EQ(reply, "reply");
    EXPECT_EQ(seen->data, "early");
    // Shutting down the sending side ends the whole connection: no half-close is passed on.
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(wait_closed());
    auto [rest, ec] = RunOn(io, ReadAll(s));
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

TEST_F(ForwardTest, TargetThatAnswersAndClosesIsReadToTheEnd) {
  const std::string answer(300000, 'a');
  Target target(io, [&](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(answer), kNoThrow);
    s.close();
  });
  MiniForward fwd(io, client, target.address());
  auto s = Connect(fwd);
  auto [data, ec] = RunOn(io, ReadAll(s));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(data == answer) << data.size();
}

// A server that dies in the middle of a transfer ends the pipe and nothing else.
TEST_F(ForwardTest, ServerDyingMidTransferEndsThePipe) {
  MiniForward fwd(io, client, "127.0.0.1:" + std::to_string(testbed::kEchoPort));
  auto s = Connect(fwd);
  auto sent = Spawn(io, SendRandom(s, 1u << 30));
  auto received = Spawn(io, ReceiveHashed(s, 1u << 30));
  io.restart();
  io.run_for(300ms);
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGKILL), 0);
  auto deadline = Clock::now() + 10s;
  while ((sent.wait_for(0s) != std::future_status::ready ||
          received.wait_for(0s) != std::future_status::ready) &&
         Clock::now() < deadline) {
    io.run_for(10ms);
  }
  ASSERT_EQ(received.wait_for(0s), std::future_status::ready);
  EXPECT_LT(received.get().second, 1u << 30);
  for (auto until = Clock::now() + 1s; client->IsOpen() && Clock::now() < until;) io.run_for(10ms);
  EXPECT_FALSE(client->IsOpen());
}

// Closing the client ends every pipe of it; each closes its local connection.
TEST_F(ForwardTest, ClosedClientEndsEveryPipe) {
  MiniForward fwd(io, client, "127.0.0.1:" + std::to_string(testbed::kEchoPort));
  std::vector<tcp::socket> locals;
  for (int i = 0; i < 5; ++i) {
    locals.push_back(Connect(fwd));
    asio::write(locals.back(), asio::buffer(std::string("x")));
    std::string echoed(1, '\0');
    RunOn(io, [](tcp::socket& sock, std::string& into) -> asio::awaitable<int> {
      co_await asio::async_read(sock, asio::buffer(into), kNoThrow);
      co_return 0;
    }(locals.back(), echoed));
    ASSERT_EQ(echoed, "x");
  }
  client->Close();
  for (auto& s : locals) {
    auto [data, ec] = RunOn(io, ReadAll(s));
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

}  // namespace
}  // namespace cvn::ssh::test
