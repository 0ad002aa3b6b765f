/*
 * Drives a tunnel through the test bed's sshd: data echoed over IPv4 and IPv6 targets, a local
 * port already taken, a refused password and a target where nothing listens. Tests that need a
 * working tunnel get it from Start; the two startup failures call Run themselves to look at the
 * status it returns. Those two also expect no stop callback, so a failed start is reported once,
 * through the status.
 */
#include "forward/forward_tunnel.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include "forward/forward_tunnel_loop.h"
#include "tunnel/tunnel_fixture.h"

namespace cvn::tunneltest {
namespace {

TEST_F(TunnelTest, CarriesSixtyFourMiBEachWayIntact) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  Fd c = Connect(kLocalPort);
  ASSERT_TRUE(c);
  EXPECT_TRUE(EchoesIntact(c.get(), RandomBytes(64 << 20, 1)));
  EXPECT_EQ(stops.calls(), 0);
}

TEST_F(TunnelTest, CarriesToAnIpv6Target) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort, "::1"));
  ASSERT_TRUE(t);
  Fd c = Connect(kLocalPort);
  ASSERT_TRUE(c);
  EXPECT_TRUE(EchoesIntact(c.get(), RandomBytes(1 << 20, 2)));
}

TEST_F(TunnelTest, LocalPortInUseFailsWithTheFixedTextAfterClosingTheConnection) {
  // Has to be held before Run and stay in scope, since it is what makes the tunnel's own listen
  // fail.
  Fd taken = Listen(kLocalPort, 8);
  ASSERT_TRUE(taken);
  auto t = MakeTunnel(root, Record(kLocalPort, testbed::kEchoPort), dir.path());
  auto status = t->Run(stops.Callback());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), forward::kListenFailedText);
  t->Close();
  // The SSH connection was made (sshd forked a session for it) and is closed again.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The session's processes may outlive Close for a moment, so this polls for up to 10 s. The loop
  // can also end on the deadline, hence the check after it.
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
  auto status = t->Run(stops.Callback());
  ASSERT_FALSE(status.ok());
  // Only the beginning is compared, so the message may carry further detail after the fixed text.
  EXPECT_EQ(status.error().message().rfind(forward::kProxyConnectFailedText, 0), 0u)
      << status.error().message();
  EXPECT_FALSE(Connect(kLocalPort));
  EXPECT_EQ(stops.calls(), 0);
}

TEST_F(TunnelTest, ClosesEachConnectionAtOnceWhenNothingListensAtTheTarget) {
  auto t = Start(Record(kLocalPort, kClosedPort));
  ASSERT_TRUE(t);
  // Repeated so that one failed target connection is shown not to stop the listener from accepting
  // the next.
  for (int i = 0; i < 3; ++i) {
    Fd c = Connect(kLocalPort);
    ASSERT_TRUE(c);
    EXPECT_TRUE(ClosedWithoutData(c.get(), 5s)) << "connection " << i;
  }
  // Still up: it accepts and carries again, and it has not ended.
  EXPECT_TRUE(Connect(kLocalPort));
  EXPECT_EQ(stops.calls(), 0);
  EXPECT_FALSE(t->ctx->Done());
}

}  // namespace
}  // namespace cvn::tunneltest
