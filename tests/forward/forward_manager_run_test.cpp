/*
 * Runs real tunnels through the forward service and checks four things from outside: the reply,
 * the running flag, whether the local port answers, and how many stop notices were sent. The
 * service emits notices through the root context, whose callback passes them to Events, where
 * tests wait for a count. Tests that must act during a start send the SSH connection through a
 * delaying relay. A notice arrives on another thread, so a test waits for it before it checks the
 * port or counts notices.
 */
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "forward/delayed_relay.h"
#include "forward/forward_manager.h"
#include "forward/tunnel_fixture.h"
#include "store/store_fixture.h"

namespace cvn::forward::test {
namespace {

constexpr std::uint16_t kRelayPort = 2200;  // sshd behind a relay that holds new connections
// Long against the 300 ms that tests sleep after launching a start: at that point the connection
// is still held for about another 1200 ms.
constexpr auto kRelayDelay = 1500ms;

// The stop notices the service emits, in order. Shared with the emitter, so that a tunnel
// that ends after the test still finds it.
class Events {
 public:
  // The hook is copied under the lock and called without it, so a hook may use this object or take
  // its time without blocking waiters. The name is counted after the hook returns, so once WaitFor
  // sees a notice, the hook for that notice has run.
  void Add(const std::string& name) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(name);
    std::lock_guard lock(mu_);
    names_.push_back(name);
    cv_.notify_all();
  }
  // Runs on the emitting thread at each notice, before it is counted.
  void SetHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // Waits until name has been emitted n times.
  bool WaitFor(const std::string& name, int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The count covers the whole test and is checked before sleeping, so a notice that came
    // earlier satisfies the wait at once. Waiting for a second notice of the same name therefore
    // needs n = 2. Returns false when the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return CountLocked(name) >= n; });
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return CountLocked(name);
  }

 private:
  // The caller must hold mu_.
  int CountLocked(const std::string& name) {
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::function<void(const std::string&)> hook_;
};

class ManagerTest : public testbed::BedTest {
 protected:
  void SetUp() override {
    BedTest::SetUp();
    // A skipped bed leaves service null, which TearDown takes as nothing to shut down.
    if (IsSkipped()) return;
    std::filesystem::create_directory(dir.File(std::string(hostkeys::kKnownHostsDirName)));
    db = store::testing::OpenWithKeyFile(dir.File("forward.db"));
    ASSERT_TRUE(db);
    service = forward::NewForwardService(ctx, *db, dir.File(""));
  }

  void TearDown() override {
    if (!service) return;
    service->Shutdown();
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Tunnels end on their own threads, so entries may outlast the Shutdown call; the poll gives
    // them up to 15 seconds.
    while (AnyRunning() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(AnyRunning());
  }

  // Adds a record and returns its id.
  std::string Add(model::ForwardPort r) {
    EXPECT_EQ(service->AddForwardPort(r), forward::kSuccess);
    // This is the id as sent, so the record must bring its own; one that the service assigns to an
    // empty id would not be seen here.
    return r.id;
  }

  // Also false for an id that is not listed, so tests of a delete check the list as well.
  bool IsRunning(const std::string& id) {
    for (const auto& r : service->ListForwardPort()) {
      if (r.record->id == id) return r.isRunning;
    }
    return false;
  }
  bool AnyRunning() {
    for (const auto& r : service->ListForwardPort()) {
      if (r.isRunning) return true;
    }
    return false;
  }
  static std::string Stop(const std::string& id) { return "forwardStop:" + id; }

  // Adds a record whose SSH connection goes through a relay that holds it for kRelayDelay, so
  // that a start of it is still connecting for a while.
  std::string AddBehindRelay(std::uint16_t localPort) {
    relay.emplace(kRelayPort, testbed::kSshPort, kRelayDelay);
    auto record = Record(localPort, testbed::kEchoPort);
    record.port = kRelayPort;
    return Add(record);
  }
  std::optional<DelayedRelay> relay;

  // Declared before ctx, whose initializer copies this pointer into the emitter.
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Context> ctx =
      Context::Root([events = events](const std::string& name) { events->Add(name); });
  store::testing::TempDir dir;
  // Members are destroyed in reverse order: the service goes before the store it was given, and
  // the store before the directory that holds its file.
  std::unique_ptr<store::Store> db;
  std::shared_ptr<forward::ForwardService> service;
};

TEST_F(ManagerTest, StartAndStopAnswerSuccessAndSendOneNotice) {
  auto id = Add(Record(18081, testbed::kEchoPort));
  // Capturing begins before the start, which writes the first of the two expected lines, and ends
  // after the notice, by when the second must have been written.
  testing::internal::CaptureStderr();
  ASSERT_EQ(service->StartForward(id), forward::kSuccess);
  EXPECT_TRUE(IsRunning(id));
  Fd c = Connect(18081);
  ASSERT_TRUE(c);
  EXPECT_TRUE(EchoesIntact(c.get(), RandomBytes(1 << 16, 5)));

  EXPECT_EQ(service->StopForward(id), forward::kSuccess);
  EXPECT_FALSE(IsRunning(id)) << "the entry leaves before the teardown";
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 5s));
  // One line at the start with the proxy's SSH port, one when the tunnel has stopped.
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("starting a forward through the SSH proxy on port 22\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("forward " + id + " stopped\n"), std::string::npos) << log;
  EXPECT_FALSE(Connect(18081));
  EXPECT_EQ(service->StopForward(id), forward::kSuccess);
  // WaitFor proves at least one notice. The pause gives a surplus one, from the second stop for
  // instance, time to arrive before the exact count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->Count(Stop(id)), 1);
}

TEST_F(ManagerTest, UnknownIdsAndFailedStartsChangeNothing) {
  EXPECT_EQ(service->StartForward("no-such-id"), forward::kRecordNotFoundText);
  EXPECT_EQ(service->StopForward("no-such-id"), forward::kSuccess);

  auto record = Record(18082, testbed::kEchoPort);
  record.password = "wrong";
  auto id = Add(record);
  auto reply = service->StartForward(id);
  // Finding the text at position 0 is a prefix test: the cause of the failure follows the fixed
  // text.
  EXPECT_EQ(reply.rfind(forward::kProxyConnectFailedText, 0), 0u) << reply;
  EXPECT_FALSE(IsRunning(id));
  EXPECT_EQ(service->StopForward(id), forward::kSuccess);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->Count(Stop(id)), 0);
}

TEST_F(ManagerTest, StartOfARunningIdMakesNoSecondConnection) {
  auto id = Add(Record(18083, testbed::kEchoPort));
  ASSERT_EQ(service->StartForward(id), forward::kSuccess);
  // Counted once the first tunnel is up, so its session is included and a second connection would
  // raise the number.
  auto sessions = testbed::SessionPids(testbed::kSshPort).size();
  testing::internal::CaptureStderr();
  EXPECT_EQ(service->StartForward(id), forward::kSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing is logged either";
  EXPECT_EQ(testbed::SessionPids(testbed::kSshPort).size(), sessions);
  service->StopForward(id);
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->Count(Stop(id)), 1);
}

TEST_F(ManagerTest, StopWhileAStartConnectsLeavesThatStartAlone) {
  auto id = AddBehindRelay(18084);
  auto start = std::async(std::launch::async, [&] { return service->StartForward(id); });
  std::this_thread::sleep_for(300ms);
  // The start has no running entry yet, so the stop finds nothing to cancel and still answers
  // success.
  EXPECT_EQ(service->StopForward(id), forward::kSuccess);
  EXPECT_FALSE(IsRunning(id));
  EXPECT_EQ(start.get(), forward::kSuccess);
  EXPECT_TRUE(IsRunning(id));
  EXPECT_TRUE(Connect(18084));
}

TEST_F(ManagerTest, TwoOverlappingStartsRunOneTunnel) {
  auto id = AddBehindRelay(18085);
  // Neither start has an entry while the relay holds both, so both go on to connect. They then
  // want the same local port, and the one that listens second fails.
  auto a = std::async(std::launch::async, [&] { return service->StartForward(id); });
  auto b = std::async(std::launch::async, [&] { return service->StartForward(id); });
  std::vector<std::string> replies{a.get(), b.get()};
  // Which start wins is not fixed, so both lists are sorted and compared without regard to order.
  std::sort(replies.begin(), replies.end());
  std::vector<std::string> expected{forward::kListenFailedText, forward::kSuccess};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(replies, expected);
  EXPECT_TRUE(IsRunning(id));
  service->StopForward(id);
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->Count(Stop(id)), 1) << "the failed start sends none";
}

TEST_F(ManagerTest, AStartWhoseTunnelGivesWayToAnotherStartsTunnelSendsNoNotice) {
  // An edit between the two starts moves the local port, so both tunnels come up; the later
  // one finds the earlier one running the record and is torn down.
  auto id = AddBehindRelay(18098);
  auto first = std::async(std::launch::async, [&] { return service->StartForward(id); });
  std::this_thread::sleep_for(300ms);
  auto edited = service->ListForwardPort().at(0).record;
  // Listed records are shared snapshots, so the edit is made on a copy.
  auto moved = *edited;
  moved.localPort = 18099;
  ASSERT_EQ(service->AddForwardPort(moved), forward::kSuccess);
  // Launched about 300 ms after the first and held equally long, so the first tunnel should come
  // up at about 1500 ms and this one at about 1800 ms. It reads the edited record and so listens
  // on 18099.
  auto second = std::async(std::launch::async, [&] { return service->StartForward(id); });
  EXPECT_EQ(first.get(), forward::kSuccess);
  EXPECT_EQ(second.get(), forward::kSuccess) << "the record runs";
  EXPECT_TRUE(IsRunning(id));
  EXPECT_TRUE(Connect(18098)) << "the first start's tunnel runs";
  // The second tunnel's teardown is over once its port no longer answers.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Connect(18099) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(Connect(18099));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events->Count(Stop(id)), 0) << "nothing stopped that the page should restart";

  EXPECT_EQ(service->StopForward(id), forward::kSuccess);
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->Count(Stop(id)), 1);
  EXPECT_FALSE(Connect(18098));
}

TEST_F(ManagerTest, DeleteOfARunningRecordStopsItsTunnel) {
  auto id = Add(Record(18086, testbed::kEchoPort));
  ASSERT_EQ(service->StartForward(id), forward::kSuccess);
  EXPECT_EQ(service->DeleteForwardPort(id), forward::kSuccess);
  EXPECT_TRUE(service->ListForwardPort().empty());
  // The record leaves the list at once, but the tunnel ends on its own thread, so the port is
  // probed after the notice.
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 5s));
  EXPECT_FALSE(Connect(18086));
}

TEST_F(ManagerTest, DeleteWhileStartingLeavesNoTunnelUp) {
  auto id = AddBehindRelay(18087);
  auto start = std::async(std::launch::async, [&] { return service->StartForward(id); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service->DeleteForwardPort(id), forward::kSuccess);
  // The start finds its record gone once the tunnel is up, so it answers with the not-found text
  // instead of taking an entry.
  EXPECT_EQ(start.get(), forward::kRecordNotFoundText);
  EXPECT_TRUE(service->ListForwardPort().empty());
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 5s)) << "the tunnel came up, so it reports its end";
  EXPECT_FALSE(Connect(18087));
}

TEST_F(ManagerTest, AStartWhoseTunnelEndedMeanwhileAddsNoEntry) {
  auto id = AddBehindRelay(18088);
  auto start = std::async(std::launch::async, [&] { return service->StartForward(id); });
  std::this_thread::sleep_for(300ms);
  ctx->Cancel();  // the kit context ends while the start connects
  EXPECT_EQ(start.get(), forward::kEndedWhileStartingText);
  EXPECT_FALSE(IsRunning(id));
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 5s));
  // Checked again after the notice, so that an entry added late would show too.
  EXPECT_FALSE(IsRunning(id));
  EXPECT_FALSE(Connect(18088));
}

TEST_F(ManagerTest, ShutdownCancelsEveryTunnelAndEachSendsItsNotice) {
  std::vector<std::string> ids;
  for (std::uint16_t port : {18091, 18092, 18093}) {
    ids.push_back(Add(Record(port, testbed::kEchoPort)));
    ASSERT_EQ(service->StartForward(ids.back()), forward::kSuccess);
  }
  service->Shutdown();
  for (const auto& id : ids) EXPECT_TRUE(events->WaitFor(Stop(id), 1, 5s)) << id;
  EXPECT_FALSE(AnyRunning());
  for (std::uint16_t port : {18091, 18092, 18093}) EXPECT_FALSE(Connect(port)) << port;
}

TEST_F(ManagerTest, EditOfARunningRecordAppliesAtTheNextStart) {
  auto record = Record(18094, testbed::kEchoPort);
  auto id = Add(record);
  ASSERT_EQ(service->StartForward(id), forward::kSuccess);
  auto edited = record;
  edited.localPort = 18095;
  edited.directPort = testbed::kHttpPort;
  // The running tunnel keeps the record it was started with; the edit changes what the next start
  // reads.
  ASSERT_EQ(service->AddForwardPort(edited), forward::kSuccess);
  EXPECT_TRUE(IsRunning(id));
  {
    Fd c = Connect(18094);
    ASSERT_TRUE(c);
    EXPECT_TRUE(EchoesIntact(c.get(), RandomBytes(4096, 6))) << "still the old target";
    EXPECT_FALSE(Connect(18095));
  }
  // A start of a running id answers success without connecting, so the edit takes effect only
  // after this stop.
  service->StopForward(id);
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 5s));
  ASSERT_EQ(service->StartForward(id), forward::kSuccess);
  Fd c = Connect(18095);
  ASSERT_TRUE(c);
  std::string get = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(SendAll(c.get(), get.data(), get.size()));
  // Twelve bytes hold exactly the status line up to its code. The old echo target would have sent
  // back "GET /small H" instead.
  std::string reply(12, '\0');
  ASSERT_TRUE(RecvExact(c.get(), reply.data(), reply.size()));
  EXPECT_EQ(reply, "HTTP/1.1 200");
}

TEST_F(ManagerTest, ANewTunnelsEntrySurvivesTheOldOnesNotice) {
  // The old tunnel's teardown waits for a channel open that sshd cannot answer in time.
  SilentTarget silent(kSilentPort);
  ASSERT_TRUE(silent.ok());
  auto id = Add(Record(18096, kSilentPort));
  ASSERT_EQ(service->StartForward(id), forward::kSuccess);
  Fd waiting = Connect(18096);
  ASSERT_TRUE(waiting);
  // Gives the tunnel time to accept the connection and ask for the channel, so that the stop finds
  // that request pending.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(service->StopForward(id), forward::kSuccess);
  ASSERT_EQ(service->StartForward(id), forward::kSuccess) << "the old listener is closed at once";
  // No notice yet means the old tunnel is still being torn down while the new one runs, which is
  // the overlap this test needs.
  EXPECT_EQ(events->Count(Stop(id)), 0);
  ASSERT_TRUE(events->WaitFor(Stop(id), 1, 15s));
  EXPECT_TRUE(IsRunning(id)) << "the old notice leaves the new entry";
  service->StopForward(id);
  ASSERT_TRUE(events->WaitFor(Stop(id), 2, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->Count(Stop(id)), 2) << "one notice per tunnel";
}

TEST_F(ManagerTest, ATunnelEndingOnItsOwnLeavesTheSetBeforeItsNotice) {
  auto id = Add(Record(18097, testbed::kEchoPort));
  ASSERT_EQ(service->StartForward(id), forward::kSuccess);
  // Seen from the notice itself: the entry must already be gone.
  std::atomic<int> runningAtNotice{-1};
  // The hook lists the records on the emitting thread, so the service must not hold a lock that
  // listing needs while it emits.
  events->SetHook([&](const std::string& name) {
    if (name == Stop(id)) runningAtNotice = IsRunning(id) ? 1 : 0;
  });
  // Stopped sessions keep their connections open but answer nothing, so the tunnel has to find out
  // by itself that the far side is silent.
  ASSERT_GT(testbed::SignalSessions(testbed::kSshPort, SIGSTOP), 0);
  EXPECT_TRUE(IsRunning(id)) << "reported running until the teardown is over";
  bool stopped = events->WaitFor(Stop(id), 1, 20s);
  // Comes before the assertion on the result, so that a failing test does not leave the sessions
  // frozen.
  testbed::SignalSessions(testbed::kSshPort, SIGCONT);
  // The hook refers to locals of this test, so it is removed before they go.
  events->SetHook(nullptr);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(runningAtNotice, 0);
  EXPECT_FALSE(IsRunning(id));
}

}  // namespace
}  // namespace cvn::forward::test
