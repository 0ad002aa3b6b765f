// KeepAliveLoop against the bed's sshd: refused requests, killed and stopped servers.
#include "ssh/keep_alive.h"

#include <signal.h>

#include "ssh_test_util.h"

namespace cvn::ssh::test {
namespace {

using Clock = std::chrono::steady_clock;

class KeepAliveTest : public testbed::BedTest {
 protected:
  void TearDown() override { testbed::SignalSessions(testbed::kSshPort, SIGCONT); }

  // Runs io until the signal is raised or limit passes; the time it took, or nothing.
  std::optional<Clock::duration> WaitRaised(KeepAliveFailed& failed, Clock::duration limit) {
    auto start = Clock::now();
    while (!failed.Raised() && Clock::now() - start < limit) {
      io.restart();
      io.run_for(20ms);
    }
    if (!failed.Raised()) return std::nullopt;
    return Clock::now() - start;
  }
  void RunFor(Clock::duration d) {
    io.restart();
    io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  }

  asio::io_context io;
};

// OpenSSH refuses the request it is sent; a refusal is a sign of life.
TEST_F(KeepAliveTest, RefusingServerStaysUp) {
  auto client = MustDial(io);
  ASSERT_TRUE(client);
  EXPECT_TRUE(RunOn(io, client->SendKeepAlive()));
  auto failed = StartKeepAlive(client, 50ms, 3);
  RunFor(1s);
  EXPECT_FALSE(failed->Raised());
  EXPECT_TRUE(client->IsOpen());
}

// With the real interval and limit.
TEST_F(KeepAliveTest, KilledServerRaisesTheSignalWithinNineSeconds) {
  auto client = MustDial(io);
  ASSERT_TRUE(client);
  auto failed = StartKeepAlive(client);
  RunFor(500ms);
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGKILL), 0);
  auto took = WaitRaised(*failed, 15s);
  ASSERT_TRUE(took) << "not raised";
  EXPECT_LE(*took, 9s);
  EXPECT_GE(*took, 5s) << "three ticks are needed";
  EXPECT_FALSE(client->IsOpen());
}

// A server that stops answering behind an open connection: the request waits for ever, and the
// ticks that find it still waiting, with nothing else come in, count as failures.
TEST_F(KeepAliveTest, StoppedServerRaisesTheSignalWithinAboutTwelveSeconds) {
  auto client = MustDial(io);
  ASSERT_TRUE(client);
  auto failed = StartKeepAlive(client);
  RunFor(500ms);
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGSTOP), 0);
  auto took = WaitRaised(*failed, 20s);
  ASSERT_TRUE(took) << "a silent server keeps the tunnel up for ever";
  EXPECT_LE(*took, 12s);
  EXPECT_GE(*took, 8s);
  EXPECT_FALSE(client->IsOpen());
}

// Two failures, then a reply: the count starts again, and two more failures end nothing.
TEST_F(KeepAliveTest, AReplyRestartsTheCount) {
  constexpr auto kTick = 400ms;
  auto client = MustDial(io);
  ASSERT_TRUE(client);
  auto start = Clock::now();
  auto failed = StartKeepAlive(client, kTick, 3);
  auto at = [&](double ticks) {
    auto until = start + std::chrono::duration_cast<Clock::duration>(kTick * ticks);
    RunFor(until - Clock::now());
  };
  // Each window: the request of tick n waits, ticks n+1 and n+2 count two failures, then the
  // reply comes before tick n+3.
  for (double from : {1.5, 5.5}) {
    at(from);
    ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGSTOP), 0);
    at(from + 3.0);
    testbed::SignalSessions(testbed::kSshPort, SIGCONT);
    EXPECT_FALSE(failed->Raised()) << "window from tick " << from;
  }
  at(10.5);
  EXPECT_FALSE(failed->Raised());
  EXPECT_TRUE(client->IsOpen());
  // And three in a row still end it.
  testbed::SignalSessions(testbed::kSshPort, SIGSTOP);
  EXPECT_TRUE(WaitRaised(*failed, kTick * 6));
}

// After the tunnel closed the client itself, the loop ends by itself with its third failure.
TEST_F(KeepAliveTest, EndsAfterTheClientIsClosed) {
  auto client = MustDial(io);
  ASSERT_TRUE(client);
  auto failed = StartKeepAlive(client, 100ms, 3);
  RunFor(250ms);
  client->Close();
  auto took = WaitRaised(*failed, 2s);
  ASSERT_TRUE(took);
  EXPECT_LE(*took, 400ms);
  std::weak_ptr<SshClient> weak = client;
  client.reset();
  io.run_for(100ms);
  EXPECT_TRUE(weak.expired()) << "the loop still holds the client";
}

// Waiting on the signal wakes when raised, and at once after it was raised.
TEST(OneShotSignal, WakesEveryWaiterAlsoLateOnes) {
  asio::io_context io;
  auto signal = std::make_shared<OneShotSignal>(io.get_executor());
  int woken = 0;
  auto wait = [&]() -> asio::awaitable<void> {
    co_await signal->Wait();
    ++woken;
  };
  asio::co_spawn(io, wait(), asio::detached);
  asio::co_spawn(io, wait(), asio::detached);
  io.run_for(50ms);
  EXPECT_EQ(woken, 0);
  signal->Raise();
  signal->Raise();
  io.run_for(50ms);
  EXPECT_EQ(woken, 2);
  asio::co_spawn(io, wait(), asio::detached);
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(woken, 3);
}

}  // namespace
}  // namespace cvn::ssh::test
