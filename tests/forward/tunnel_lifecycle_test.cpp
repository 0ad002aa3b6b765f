/*
 * Drives real tunnels through the test bed's SSH server, first under parallel load and then
 * through the ways they can end: Close, cancellation of the parent context, and unanswered
 * keep-alives. Start hands the tunnel the fixture's stop recorder, so the tests wait on that
 * callback before they look at the port, the local connection or the loop. TearDown cancels the
 * root context and expects one stop per started tunnel, which a stop already seen in the test body
 * satisfies.
 */
#include <signal.h>

#include <atomic>
#include <thread>

#include "forward/forward_tunnel.h"
#include "forward/forward_tunnel_loop.h"
#include "forward/tunnel_fixture.h"

namespace cvn::forward::test {
namespace {

TEST_F(TunnelTest, CarriesManyParallelConnectionsApart) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  constexpr int kConnections = 64;
  std::vector<Fd> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(Connect(kLocalPort));
    ASSERT_TRUE(conns.back());
  }
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      // Each connection gets its own seed, 100 to 163, so bytes delivered to the wrong connection
      // change the hash.
      if (EchoesIntact(conns[i].get(), RandomBytes(512 * 1024, 100 + i))) ++intact;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(intact, kConnections);
}

TEST_F(TunnelTest, CloseWhileIdleStopsOnceAndFreesThePort) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  t->Close();
  ASSERT_TRUE(stops.WaitFor(1, kTeardown));
  EXPECT_EQ(stops.lastId(), t->record->id);
  EXPECT_FALSE(Connect(kLocalPort));
  t->Close();
  t->Close();
  // A repeated stop callback would come from another thread, so it gets time to show before the
  // count is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops.calls(), 1);
}

TEST_F(TunnelTest, CloseWhileForwardingClosesTheLocalConnection) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  Fd c = Connect(kLocalPort);
  ASSERT_TRUE(c);
  // Reading the whole echo leaves no bytes pending, which ClosedWithoutData below would take for
  // data.
  ASSERT_TRUE(EchoesIntact(c.get(), RandomBytes(4096, 3)));
  t->Close();
  ASSERT_TRUE(stops.WaitFor(1, kTeardown));
  EXPECT_TRUE(ClosedWithoutData(c.get(), kTeardown));
  EXPECT_EQ(stops.calls(), 1);
}

TEST_F(TunnelTest, EndsWhenTheServiceContextEnds) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  // The tunnel's context is a child of root, so this ends it without a call to Close.
  root->Cancel();
  ASSERT_TRUE(stops.WaitFor(1, kTeardown));
  EXPECT_FALSE(Connect(kLocalPort));
}

TEST_F(TunnelTest, CloseWhileAChannelOpenWaitsStopsOnlyAfterTheOpenHasReturned) {
  // sshd answers the open only once its connect to the target completes; a full accept queue
  // drops the SYNs, so the open waits past our 10 s limit.
  SilentTarget silent(kSilentPort);
  ASSERT_TRUE(silent.ok());
  auto t = Start(Record(kLocalPort, kSilentPort));
  ASSERT_TRUE(t);
  auto opened = std::chrono::steady_clock::now();
  Fd c = Connect(kLocalPort);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(1s);
  auto before = std::chrono::steady_clock::now();
  t->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "Close must not wait";
  // Close comes about 1 s after the connect, so this watches until about 6 s, well before the
  // open's 10 s limit.
  EXPECT_FALSE(stops.WaitFor(1, 5s)) << "the teardown must wait for the pending open";
  ASSERT_TRUE(stops.WaitFor(1, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);
  EXPECT_TRUE(ClosedWithoutData(c.get(), kTeardown));
}

TEST_F(TunnelTest, KeepAliveFailureTearsDownLikeClose) {
  auto t = Start(Record(kLocalPort, testbed::kEchoPort));
  ASSERT_TRUE(t);
  Fd c = Connect(kLocalPort);
  ASSERT_TRUE(c);
  ASSERT_TRUE(EchoesIntact(c.get(), RandomBytes(4096, 4)));
  // A frozen server answers nothing: three keep-alives in a row go unanswered.
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGSTOP), 0);
  bool stopped = stops.WaitFor(1, 20s);
  // Resumes the sessions before the assertion, which would otherwise return early and leave them
  // frozen.
  testbed::SignalSessions(testbed::kSshPort, SIGCONT);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(t->ctx->Done());
  EXPECT_FALSE(Connect(kLocalPort));
  EXPECT_TRUE(ClosedWithoutData(c.get(), kTeardown));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stops.calls(), 1);
}

TEST_F(TunnelTest, ItsThreadEndsAfterTheTeardown) {
  // Weak, so that the test's own handle does not keep the loop alive.
  std::weak_ptr<forward::TunnelLoop> loop;
  {
    auto t = Start(Record(kLocalPort, testbed::kEchoPort));
    ASSERT_TRUE(t);
    loop = t->loop;
    t->Close();
    ASSERT_TRUE(stops.WaitFor(1, kTeardown));
  }
  // The keep-alive ends within its three ticks of the closed client; then the thread lets go.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!loop.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(loop.expired());
}

}  // namespace
}  // namespace cvn::forward::test
