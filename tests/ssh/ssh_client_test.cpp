// DialSSH and the client against the test bed's sshd and small misbehaving servers of our own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "ssh/dial_through_ssh.h"
#include "ssh/handshake_relay.h"
#include "ssh_test_util.h"

namespace cvn::ssh::test {
namespace {

// Takes the second field of an OpenSSH .pub file; the algorithm name before it is read only to be
// skipped. A file that cannot be opened gives an empty string, not an error.
std::string PublicKeyBase64(const std::string& type) {
  std::ifstream in(testbed::Dir() + "/host_" + type + ".pub");
  std::string alg, b64;
  in >> alg >> b64;
  return b64;
}

// Nothing spawned on io moves unless the test runs it, through RunOn or run_for. Servers that are
// given this io therefore share the test's thread and need no locks around their counters.
class DialSshTest : public testbed::BedTest {
 protected:
  asio::io_context io;
};

TEST_F(DialSshTest, LogsInWithPasswordOnBothPorts) {
  for (auto port : {testbed::kSshPort, testbed::kSshPort2}) {
    auto seen = std::make_shared<SeenKey>();
    auto r = RunOn(io, DialSSH(io.get_executor(), ProxyAddress(port), BedSettings(seen)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r.value()->IsOpen());
    // The callback from BedSettings adds one to the previous count, so with a fresh SeenKey for
    // each port, 1 means that the host key was checked once in this dial.
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->hostname, ProxyAddress(port));
    EXPECT_EQ(seen->remote, "127.0.0.1:" + std::to_string(port));
    // libssh's default choice among the bed's keys.
    EXPECT_EQ(seen->key.type, "ssh-ed25519");
    EXPECT_EQ(seen->key.base64, PublicKeyBase64("ed25519"));
    r.value()->Close();
  }
}

TEST_F(DialSshTest, Ipv6ProxyAddressInBrackets) {
  auto seen = std::make_shared<SeenKey>();
  auto r = RunOn(io, DialSSH(io.get_executor(), "[::1]:2222", BedSettings(seen)));
  ASSERT_TRUE(r) << r.error().message();
  // The brackets have to survive in both strings: the name as it was dialled and the numeric
  // address of the peer.
  EXPECT_EQ(seen->hostname, "[::1]:2222");
  EXPECT_EQ(seen->remote, "[::1]:2222");
}

TEST_F(DialSshTest, OffersOnlyTheGivenHostKeyAlgorithms) {
  struct Case {
    std::vector<std::string> offered;
    std::string type, file;
  };
  const Case cases[] = {
      // A recorded ssh-rsa key must still work against a server refusing SHA-1 signatures.
      {{"ssh-rsa"}, "ssh-rsa", "rsa"},
      {{"ecdsa-sha2-nistp256"}, "ecdsa-sha2-nistp256", "ecdsa"},
      {{"ecdsa-sha2-nistp256", "ssh-ed25519"}, "ecdsa-sha2-nistp256", "ecdsa"},
      {{"ssh-ed25519"}, "ssh-ed25519", "ed25519"},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<SeenKey>();
    auto settings = BedSettings(seen);
    // The order of the list counts: with ecdsa ahead of ed25519 the ecdsa key is expected,
    // although ed25519 is what the default choice gives in the login test above.
    settings.host_key_algorithms = c.offered;
    auto r = RunOn(io, DialSSH(io.get_executor(), ProxyAddress(22), settings));
    ASSERT_TRUE(r) << c.type << ": " << r.error().message();
    EXPECT_EQ(seen->key.type, c.type);
    EXPECT_EQ(seen->key.base64, PublicKeyBase64(c.file)) << c.type;
  }
}

TEST_F(DialSshTest, HandshakeFailuresNameTheAddressAndTheCause) {
  struct Case {
    const char* name;
    std::function<void(SshSettings&)> change;
    std::string cause;
  };
  const Case cases[] = {
      {"wrong password", [](SshSettings& s) { s.password = "not-the-password"; },
       "password authentication refused"},
      {"empty password", [](SshSettings& s) { s.password.clear(); },
       "password authentication refused"},
      {"host key refused",
       [](SshSettings& s) {
         // The callback's own error text has to come through in the message of the dial.
         s.host_key_callback = [](const std::string&, const std::string&, const HostKey&) {
           return Status(Error("host key mismatch for test"));
         };
       },
       "host key mismatch for test"},
      {"unknown algorithm", [](SshSettings& s) { s.host_key_algorithms = {"no-such-algorithm"}; },
       "host-key algorithms no-such-algorithm not supported"},
      {"no algorithm in common",
       [](SshSettings& s) { s.host_key_algorithms = {"ecdsa-sha2-nistp521"}; }, ""},
  };
  (void)RunOn(
      io, DialSSH(io.get_executor(), "127.0.0.1:1", BedSettings()));  // resolver's own descriptors
  // Counted only after the warm-up dial. Counted before it, descriptors that are opened once and
  // then kept would look like a leak at the end.
  int fds = OpenFds();
  for (const auto& c : cases) {
    auto settings = BedSettings();
    c.change(settings);
    auto r = RunOn(io, DialSSH(io.get_executor(), ProxyAddress(2222), settings));
    ASSERT_FALSE(r) << c.name;
    const std::string prefix = "SSH handshake with " + ProxyAddress(2222) + " failed: ";
    // rfind with position 0 can match only at the very start, so this is a starts-with check.
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.cause), std::string::npos)
        << c.name << ": " << r.error().message();
    // The prefix alone is not enough: some cause has to follow the colon.
    EXPECT_GT(r.error().message().size(), prefix.size()) << c.name;
  }
  // RunOn returns as soon as the result is there, so teardown may still be queued on io. It gets
  // its chance to run before the descriptors are counted.
  io.run_for(50ms);
  EXPECT_EQ(OpenFds(), fds) << "a failed dial left a descriptor open";
}

TEST_F(DialSshTest, ConnectErrorsComeBackUnchanged) {
  // Asks the resolver itself for the expected text, as the wording of a failed lookup depends on
  // the system.
  auto resolve_error = [&](const std::string& host) {
    asio::error_code ec;
    tcp::resolver(io).resolve(host, "22", ec);
    return ec.message();
  };
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {"no-such-host.invalid:22", resolve_error("no-such-host.invalid")},
      {"127.0.0.1:1", asio::error_code(asio::error::connection_refused).message()},
      {"[::1]:1", asio::error_code(asio::error::connection_refused).message()},
  };
  (void)RunOn(
      io, DialSSH(io.get_executor(), "127.0.0.1:1", BedSettings()));  // resolver's own descriptors
  int fds = OpenFds();
  for (const auto& c : cases) {
    auto r = RunOn(io, DialSSH(io.get_executor(), c.address, BedSettings()));
    ASSERT_FALSE(r) << c.address;
    // The whole message is compared, so a connect error must not get the prefix that handshake
    // failures carry.
    EXPECT_EQ(r.error().message(), c.error) << c.address;
  }
  EXPECT_EQ(OpenFds(), fds);
}

// A listener whose queue is full: the kernel drops further SYNs, so connects hang.
TEST_F(DialSshTest, ConnectGivesUpAtItsLimit) {
  tcp::acceptor full(io, {asio::ip::make_address("127.0.0.1"), 0});
  // With a backlog of 0 Linux still queues one finished connection, so a single filler would be
  // too few to rely on; four leave a margin.
  full.listen(0);
  auto port = full.local_endpoint().port();
  // Non-blocking connects fill the queue; later SYNs go unanswered.
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    // SOCK_NONBLOCK makes connect return at once. A blocking connect would hang the test itself as
    // soon as the queue is full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The socket object takes ownership of fd. The fillers stay open until the vector is destroyed
    // at the end of the test, so they are part of the count taken below.
    fillers.emplace_back(io, tcp::v4(), fd);
  }
  auto settings = BedSettings();
  settings.connect_timeout = 500ms;
  auto address = "127.0.0.1:" + std::to_string(port);
  int fds = OpenFds();
  auto start = std::chrono::steady_clock::now();
  auto r = RunOn(io, DialSSH(io.get_executor(), address, settings));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connecting to " + address + " timed out");
  // The lower bound leaves 50 ms of slack under the 500 ms limit. The upper one is loose but still
  // far below the time the kernel goes on repeating SYNs, so passing shows that the configured
  // limit ended the connect.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  // The abandoned connect neither keeps its socket nor holds the loop (a tunnel's thread).
  io.restart();
  // The restart before this clears a stopped state left by the dial. run_for then returns either
  // when its time is up or when no work is left, and only the second leaves io stopped, which the
  // next check relies on.
  io.run_for(200ms);
  EXPECT_TRUE(io.stopped()) << "the connect still runs after its limit";
  EXPECT_EQ(OpenFds(), fds) << "the connect's socket stays open";
}

// Accepts connections and never sends a byte; tells when a connection is closed by the peer.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which address() reads back. Serve() works on this
  // object's members, so io must not be run after the server is destroyed.
  explicit SilentServer(asio::io_context& io)
      : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted = 0;
  int closed_by_peer = 0;

 private:
  // Handles one connection at a time: the next is accepted only once the current one has ended.
  // That is enough for tests that dial once.
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      ++accepted;
      char byte;
      auto [rec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), kNoThrow);
      // The client sends its version line first; wait for the end.
      while (!rec) std::tie(rec, n) = co_await s.async_read_some(asio::buffer(&byte, 1), kNoThrow);
      // An orderly close arrives as eof, an abrupt one as a reset; both count as closed by the
      // peer, other errors do not.
      if (rec == asio::error::eof || rec == asio::error::connection_reset) ++closed_by_peer;
    }
  }
  tcp::acceptor acceptor_;
};

TEST_F(DialSshTest, SilentServerEndsWithTheFirstByteError) {
  SilentServer server(io);
  auto settings = BedSettings();
  settings.first_read_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunOn(io, DialSSH(io.get_executor(), server.address(), settings));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "SSH handshake with " + server.address() +
                                     " failed: " + std::string(kFirstReadTimeoutText));
  EXPECT_GE(took, 280ms);
  EXPECT_LT(took, 5s);
  // The dial's result can be ready before the server's read has seen the close, so io runs a
  // little longer. No restart is needed, because the server's pending read or accept keeps io from
  // running out of work.
  io.run_for(200ms);
  EXPECT_EQ(server.accepted, 1);
  EXPECT_EQ(server.closed_by_peer, 1) << "the TCP connection stays open";
}

TEST_F(DialSshTest, SilentServerWithTheRealLimit) {
  SilentServer server(io);
  auto start = std::chrono::steady_clock::now();
  auto r = RunOn(io, DialSSH(io.get_executor(), server.address(), BedSettings()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(kFirstReadTimeoutText), std::string::npos);
  // first_read_timeout is left at its default here, which these bounds place at about 15 seconds.
  EXPECT_GE(took, 14900ms);
  EXPECT_LT(took, 20s);
}

// Relays to sshd, holding the server's first bytes back for a while, then the rest of what the
// server sends for another while: after the first byte only a longer silence would count.
class SlowStartProxy {
 public:
  SlowStartProxy(asio::io_context& io, std::chrono::milliseconds first,
                 std::chrono::milliseconds then)
      : io_(io),
        acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        first_(first),
        then_(then) {
    asio::co_spawn(io, Serve(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  // Copies one direction until a read or write fails, then shuts down only the sending half, so
  // the other direction can go on. The sockets are shared by both directions and close when the
  // last copy lets go of them.
  static asio::awaitable<void> Copy(std::shared_ptr<tcp::socket> from,
                                    std::shared_ptr<tcp::socket> to,
                                    std::chrono::milliseconds before_first,
                                    std::chrono::milliseconds after_first) {
    char buf[16384];
    asio::steady_timer t(from->get_executor(), before_first);
    co_await t.async_wait(kNoThrow);
    for (bool first = true;; first = false) {
      // One byte first, so the client sees the server's first byte alone.
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buf, first ? 1 : sizeof buf), kNoThrow);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf, n), kNoThrow);
      if (wec) break;
      if (first) {
        // Pauses once, after the single first byte. From then on data passes as it arrives, up to
        // 16384 bytes at a time.
        t.expires_after(after_first);
        co_await t.async_wait(kNoThrow);
      }
    }
    // Given an error code, shutdown does not throw when the socket is already disconnected.
    asio::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  asio::awaitable<void> Serve() {
    auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
    if (ec) co_return;
    auto client = std::make_shared<tcp::socket>(std::move(s));
    auto server = std::make_shared<tcp::socket>(io_);
    server->connect({asio::ip::make_address("127.0.0.1"), testbed::kSshPort});
    // Both directions must run side by side, as the handshake needs bytes from each end. Only the
    // server's direction is delayed.
    asio::co_spawn(io_, Copy(client, server, 0ms, 0ms), asio::detached);
    co_await Copy(server, client, first_, then_);
  }
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::chrono::milliseconds first_, then_;
};

TEST_F(DialSshTest, FirstByteWithinTheLimitThenASlowHandshakeSucceeds) {
  // The first byte comes after 700 ms, inside the 1000 ms limit, but the pause of 1500 ms after it
  // is longer than that limit. The dial succeeds only if the limit no longer applies once a byte
  // has arrived. The two delays add up to the 2200 ms checked below.
  SlowStartProxy proxy(io, 700ms, 1500ms);
  auto settings = BedSettings();
  settings.first_read_timeout = 1000ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunOn(io, DialSSH(io.get_executor(), proxy.address(), settings));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r.value()->IsOpen());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2200ms);
}

// A server that falls silent after its first byte, at any point of the key exchange or the
// login, fails the dial once it has been silent for the limit, and leaves nothing open.
TEST_F(DialSshTest, HandshakeThatStallsFailsAfterTheIdleLimit) {
  constexpr auto kIdle = 400ms;
  std::size_t before_login = 0;
  {
    // Where the login starts: the server bytes passed when the client sent its password.
    ssh::test::HandshakeRelay relay(testbed::kSshPort, {});
    auto r = RunOn(io, DialSSH(io.get_executor(), relay.address(), BedSettings()));
    ASSERT_TRUE(r) << r.error().message();
    before_login = relay.server_bytes_at_client;
    // Keeps the measured point well beyond the 100 bytes used for the key exchange, so that the
    // cases stall in different places.
    ASSERT_GT(before_login, 200u);
  }
  struct Case {
    const char* where;
    std::size_t stall_after;
  };
  const Case cases[] = {
      {"in the version line", 1},
      {"in the key exchange", 100},
      {"in the login", before_login},
  };
  (void)RunOn(io, DialSSH(io.get_executor(), "127.0.0.1:1", BedSettings()));
  int fds = OpenFds();
  for (const auto& c : cases) {
    {
      ssh::test::HandshakeRelay relay(testbed::kSshPort, {.stall_after = c.stall_after});
      auto settings = BedSettings();
      settings.handshake_idle_timeout = kIdle;
      auto start = std::chrono::steady_clock::now();
      auto r = RunOn(io, DialSSH(io.get_executor(), relay.address(), settings));
      auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r) << c.where;
      EXPECT_EQ(r.error().message(), "SSH handshake with " + relay.address() +
                                         " failed: " + std::string(kHandshakeStalledText))
          << c.where;
      EXPECT_GE(took, kIdle) << c.where;
      EXPECT_LT(took, 5s) << c.where;
      // A smaller count would mean that the dial failed before it reached the intended stall
      // point.
      EXPECT_EQ(relay.server_bytes, c.stall_after) << c.where;
      // Allows up to 50 times 10 ms, half a second, for the relay to notice the close. io is not
      // run meanwhile, so the dial must have closed its connection by the time it returned.
      for (int i = 0; i < 50 && !relay.client_closed; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(relay.client_closed) << c.where << ": the TCP connection stays open";
    }
    // The relay went with the inner block, so its own sockets are not counted; anything above the
    // baseline was left by the dial.
    EXPECT_EQ(OpenFds(), fds) << c.where;
  }
}

// A server that sends its handshake in dribs, each within the idle limit, gets there however
// long the whole takes.
TEST_F(DialSshTest, SlowHandshakeThatKeepsSendingSucceeds) {
  constexpr auto kIdle = 400ms;
  // Each gap of 150 ms is well under the idle limit of 400 ms, while the whole must take over 4 *
  // 400 = 1600 ms, more than ten gaps. A limit on the total time, or one not renewed by new bytes,
  // would fail this dial.
  ssh::test::HandshakeRelay relay(testbed::kSshPort, {.chunk = 100, .gap = 150ms});
  auto settings = BedSettings();
  settings.handshake_idle_timeout = kIdle;
  auto start = std::chrono::steady_clock::now();
  auto r = RunOn(io, DialSSH(io.get_executor(), relay.address(), settings));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r.value()->IsOpen());
  EXPECT_GT(took, 4 * kIdle) << "the handshake was not slow";
}

// The buffer lives in the coroutine frame and so stays valid while the read is suspended. The
// channel is held by reference only and must outlive the read.
asio::awaitable<Result<std::size_t>> ReadOnce(SshChannel& ch) {
  char buf[10];
  co_return co_await ch.ReadSome(asio::buffer(buf));
}

// Channels are released on their executor.
asio::awaitable<int> Release(std::unique_ptr<SshChannel> ch, std::shared_ptr<SshClient> client) {
  // The channel goes before this reference to the client. The int result exists because Spawn
  // passes a value to its promise, which a coroutine returning void could not supply.
  ch.reset();
  client.reset();
  co_return 0;
}

// Close ends what waits on the client, from any thread, any number of times.
TEST_F(DialSshTest, CloseEndsWaitingOperations) {
  // The loop needs its own thread here: the test blocks on futures while the operations wait, and
  // calls Close from outside that thread.
  IoThread t;
  auto r = t.Run(DialSSH(t.io().get_executor(), ProxyAddress(22), BedSettings()));
  ASSERT_TRUE(r) << r.error().message();
  auto client = r.value();
  auto channel = t.Run(DialThroughSSH(client, "tcp", "127.0.0.1:7777", 5s));
  ASSERT_TRUE(channel) << channel.error().message();
  auto ch = std::move(channel.value());

  // Stopped server: the keep-alive request and a channel open stay unanswered.
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGSTOP), 0);
  auto read = Spawn(t.io(), ReadOnce(*ch));
  auto request = Spawn(t.io(), client->SendKeepAlive());
  auto open = Spawn(t.io(), client->OpenDirectTcpip("127.0.0.1", testbed::kEchoPort));
  // One wait of 300 ms serves all three operations; the checks with 0 ms only poll.
  EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(request.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(open.wait_for(0ms), std::future_status::timeout);

  client->Close();
  client->Close();
  EXPECT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(request.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(open.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(read.get());
  EXPECT_FALSE(request.get());
  EXPECT_FALSE(open.get());
  EXPECT_FALSE(client->IsOpen());
  // Afterwards everything fails at once.
  EXPECT_FALSE(t.Run(client->SendKeepAlive()));
  EXPECT_FALSE(t.Run(DialThroughSSH(client, "tcp", "127.0.0.1:7777", 5s)));
  // The server is still stopped at this point, so releasing the channel and the client must finish
  // without an answer from it.
  t.Run(Release(std::move(ch), std::move(client)));
  testbed::SignalSessions(testbed::kSshPort, SIGCONT);
}

}  // namespace
}  // namespace cvn::ssh::test
