#include "forward/forward_tunnel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/build_config.h"
#include "common/open_files.h"
#include "forward/forward_tunnel_loop.h"
#include "forward/tunnel_fixture.h"
#include "ssh/dial_ssh.h"
#include "ssh/handshake_relay.h"
#include "ssh/host_port.h"

namespace cvn::forward::test {
// While set, every accept in this process fails as with a full descriptor table, and leaves the
// connection queued as the kernel does. A table that is really full fails the sanitizers' own
// checks on the tunnel's thread as well (they open a pipe to test whether memory is readable).
std::atomic<bool> acceptOutOfFiles{false};
}  // namespace cvn::forward::test

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto next = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
  if (cvn::forward::test::acceptOutOfFiles) {
    errno = EMFILE;
    return -1;
  }
  return next(fd, addr, len);
}

namespace cvn::forward::test {
namespace {

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TunnelTest, CarriesSixtyFourMiBEachWayIntact) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  Fd c = Connect(kLocalPort);
  ASSERT_TRUE(c);
  EXPECT_TRUE(EchoesIntact(c.get(), RandomBytes(64 << 20, 1)));
  EXPECT_EQ(stops.calls(), 0);
}

TEST_F(TunnelTest, ElevenHundredConnectionsAtOnceAreAllServedFromADesktopsSoftLimit) {
  // A desktop session hands the program a soft limit of 1024 open files; start-up raises it.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 4096) GTEST_SKIP() << "hard limit";
  rlimit desktop = saved;
  desktop.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &desktop), 0);
  ASSERT_TRUE(RaiseOpenFileLimit());

  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  constexpr int kConnections = 1100;
  std::vector<Fd> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(Connect(kLocalPort));
    ASSERT_TRUE(conns.back()) << i;
  }
  // All open at once, then each one answered.
  for (int i = 0; i < kConnections; ++i) {
    std::string hello = "connection " + std::to_string(i) + ".";
    ASSERT_TRUE(SendAll(conns[i].get(), hello.data(), hello.size())) << i;
  }
  // One left in the listen queue would wait for ever; all share one deadline.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int served = 0;
  for (int i = 0; i < kConnections; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                      10ms));
    timeval limit{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(conns[i].get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string hello = "connection " + std::to_string(i) + ".";
    std::string echo(hello.size(), '\0');
    if (RecvExact(conns[i].get(), echo.data(), echo.size()) && echo == hello) ++served;
  }
  EXPECT_EQ(served, kConnections);
  EXPECT_EQ(stops.calls(), 0);
  conns.clear();
  setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(TunnelTest, CarriesToAnIpv6Target) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort, "::1"));
  ASSERT_TRUE(t);
  Fd c = Connect(kLocalPort);
  ASSERT_TRUE(c);
  EXPECT_TRUE(EchoesIntact(c.get(), RandomBytes(1 << 20, 2)));
}

TEST_F(TunnelTest, LocalPortInUseFailsWithTheFixedTextAfterClosingTheConnection) {
  Fd taken = Listen(kLocalPort, 8);
  ASSERT_TRUE(taken);
  auto t = MakeTunnel(root, Record(kLocalPort, testbed::kEchoPort), dir.path());
  testing::internal::CaptureStderr();
  auto status = t->Run(stops.Callback());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), forward::kListenFailedText);
  EXPECT_EQ(Occurrences(log, "cannot listen on 127.0.0.1:18080: Address already in use"), 1u)
      << log;
  t->Close();
  // The SSH connection was made (sshd forked a session for it) and is closed again.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!testbed::SessionPids(testbed::kSshPort).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(testbed::SessionPids(testbed::kSshPort).empty());
  EXPECT_EQ(stops.calls(), 0);
}

TEST_F(TunnelTest, WrongPasswordFailsBeforeAnyListener) {
  auto record = Record(kLocalPort, testbed::kEchoPort);
  record.password = "not-the-password";
  auto t = MakeTunnel(root, record, dir.path());
  testing::internal::CaptureStderr();
  auto status = t->Run(stops.Callback());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().rfind(forward::kProxyConnectFailedText, 0), 0u)
      << status.error().message();
  // The log line gives the address and the cause that the reply carries, never the password.
  const std::string cause =
      status.error().message().substr(std::string(forward::kProxyConnectFailedText).size());
  const std::string address = ssh::JoinHostPort(kProxyHost, record.port);
  EXPECT_EQ(Occurrences(log, "connection to the SSH proxy " + address + " failed: " + cause), 1u)
      << log;
  EXPECT_EQ(log.find(record.password), std::string::npos) << log;
  EXPECT_FALSE(Connect(kLocalPort));
  EXPECT_EQ(stops.calls(), 0);
}

TEST_F(TunnelTest, ClosesEachConnectionAtOnceWhenNothingListensAtTheTarget) {
  auto t = Start(Record(kLocalPort, kClosedPort));
  ASSERT_TRUE(t);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    Fd c = Connect(kLocalPort);
    ASSERT_TRUE(c);
    EXPECT_TRUE(ClosedWithoutData(c.get(), 5s)) << "connection " << i;
  }
  std::string log = testing::internal::GetCapturedStderr();
  // One line per connection, with the target first, then the far side's refusal.
  EXPECT_EQ(Occurrences(log, "cannot open a channel to 127.0.0.1:7999: "), 3u) << log;
  // Still up: it accepts and carries again, and it has not ended.
  EXPECT_TRUE(Connect(kLocalPort));
  EXPECT_EQ(stops.calls(), 0);
  EXPECT_FALSE(t->ctx->Done());
}

TEST_F(TunnelTest, AKnownHostsFileThatCannotBeOpenedFailsTheStartWithItsOwnError) {
  std::string dataDir = dir.path() + "/no-such-folder";
  auto t = MakeTunnel(root, Record(kLocalPort, testbed::kEchoPort), dataDir);
  auto status = t->Run(stops.Callback());
  ASSERT_FALSE(status.ok());
  auto expected = hostkeys::BuildHostKeyCallback(dataDir);
  ASSERT_FALSE(expected.ok());
  EXPECT_EQ(status.error().message(), expected.error().message());
  EXPECT_TRUE(testbed::SessionPids(testbed::kSshPort).empty()) << "no connection is made";
}

int OpenFds() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

int Threads() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// Waits until the failed tunnel's thread has let its loop go; false after limit.
bool LoopEnds(std::shared_ptr<forward::ForwardTunnel>& t, std::chrono::milliseconds limit) {
  std::weak_ptr<forward::TunnelLoop> loop = t->loop;
  t.reset();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!loop.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return loop.expired();
}

// With the real limits: a proxy whose connect hangs, and one that falls silent during the
// handshake. Each start fails at its limit with an error naming the address, and lets go of
// its socket and its thread at once.
TEST_F(TunnelTest, AStartThatHangsFailsAtItsLimitAndKeepsNothing) {
  SilentTarget hanging(kSilentPort);
  ASSERT_TRUE(hanging.ok());
  ssh::test::HandshakeRelay stalling(testbed::kSshPort, {.stall_after = 1});
  struct Proxy {
    const char* what;
    std::uint16_t port;
    std::string error;
  };
  const std::string host = kProxyHost;
  const Proxy cases[] = {
      {"connect", kSilentPort,
       "connecting to " + ssh::JoinHostPort(host, kSilentPort) + " timed out"},
      {"handshake", stalling.port(),
       "SSH handshake with " + ssh::JoinHostPort(host, stalling.port()) +
           " failed: " + ssh::kHandshakeStalledText},
  };
  for (const auto& c : cases) {
    const int fds = OpenFds(), threads = Threads();
    auto record = Record(kLocalPort, testbed::kEchoPort);
    record.port = c.port;
    auto t = MakeTunnel(root, record, dir.path());
    auto start = std::chrono::steady_clock::now();
    auto status = t->Run(stops.Callback());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error().message(), forward::kProxyConnectFailedText + c.error) << c.what;
    EXPECT_GE(took, 15s) << c.what;
    EXPECT_LT(took, 17s) << c.what;
    EXPECT_TRUE(LoopEnds(t, 1s)) << c.what << ": the tunnel's thread still runs";
    std::this_thread::sleep_for(50ms);  // the thread's exit after it let go
    EXPECT_EQ(Threads(), threads) << c.what;
    EXPECT_EQ(OpenFds(), fds) << c.what;
  }
  EXPECT_FALSE(Connect(kLocalPort));
  EXPECT_EQ(stops.calls(), 0);
}

// The bed's own known_hosts line of the given key type for the proxy host on port 22.
std::string BedHostLine(const std::string& type) {
  std::ifstream in(testbed::Dir() + "/known_hosts");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(testbed::ProxyHost() + " " + type + " ", 0) == 0) return line;
  }
  return "";
}

void WriteKnownHosts(const std::string& dataDir, const std::string& line) {
  std::ofstream(hostkeys::KnownHostsFile(dataDir)) << line << "\n";
}

std::string ReadKnownHosts(const std::string& dataDir) {
  std::ifstream in(hostkeys::KnownHostsFile(dataDir));
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST_F(TunnelTest, OffersOnlyTheKeyTypeRecordedForTheProxy) {
  // sshd would present its ed25519 key if offered the default set, and that key is not the
  // recorded one: the start succeeds only if just the recorded ECDSA type is offered.
  std::string line = BedHostLine("ecdsa-sha2-nistp256");
  ASSERT_FALSE(line.empty());
  WriteKnownHosts(dir.path(), line);
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  EXPECT_EQ(ReadKnownHosts(dir.path()), line + "\n") << "a known key records nothing";
}

TEST_F(TunnelTest, AChangedHostKeyFailsTheStart) {
  const std::string other =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII8lSfx3PoLYQ+/SfsGdwfCNcuoSzcf/qijkx+UTMlHZ";
  WriteKnownHosts(dir.path(), testbed::ProxyHost() + " " + other);
  auto t = MakeTunnel(root, Record(kLocalPort, testbed::kEchoPort), dir.path());
  auto status = t->Run(stops.Callback());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().rfind(forward::kProxyConnectFailedText, 0), 0u)
      << status.error().message();
  EXPECT_NE(status.error().message().find(testbed::ProxyHost()), std::string::npos)
      << status.error().message();
  EXPECT_FALSE(Connect(kLocalPort));
  EXPECT_EQ(ReadKnownHosts(dir.path()), testbed::ProxyHost() + " " + other + "\n");
}

TEST_F(TunnelTest, AnAcceptErrorBacksOffAndTheTunnelGoesOn) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  testing::internal::CaptureStderr();
  // No descriptor for the accepted connection: every accept fails until descriptors are back.
  acceptOutOfFiles = true;
  Fd c = Connect(kLocalPort);
  std::this_thread::sleep_for(1500ms);
  acceptOutOfFiles = false;
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c);

  const std::size_t failures = Occurrences(log, "accept on");
  EXPECT_GE(failures, 2u) << log;
  EXPECT_LE(failures, 20u) << "the loop must wait between attempts";
  // The waiting connection is taken once descriptors are back, and carried.
  EXPECT_TRUE(EchoesIntact(c.get(), RandomBytes(4096, 7)));
  EXPECT_EQ(stops.calls(), 0);
}

}  // namespace
}  // namespace cvn::forward::test
