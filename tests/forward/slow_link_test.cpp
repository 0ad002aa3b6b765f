// A tunnel on a slow link, with OpenSSH's client beside it as the reference.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>

#include "forward/tunnel_fixture.h"

extern char** environ;

namespace cvn::forward::test {
namespace {

using Clock = std::chrono::steady_clock;

// Throttles the SSH connections on the bed's loopback to 4 Mbit/s with a short queue, as a home
// or mobile link between the user and the server; the local side of a forward and the server's
// own connection to its target stay fast, as they are for a user. The MTU goes first, before
// anything connects, else loopback's 64 KiB segments exceed the bucket and are all dropped; the
// rate comes with Throttle().
class ThrottledLoopback {
 public:
  ThrottledLoopback() {
    std::ifstream("/sys/class/net/lo/mtu") >> mtu_;
    ok_ = Run("ip link set lo mtu 1500");
  }
  ~ThrottledLoopback() {
    (void)Run("tc qdisc del dev lo root 2>/dev/null");
    (void)Run("ip link set lo mtu " + std::to_string(mtu_));
  }
  bool ok() const { return ok_; }
  bool Throttle() {
    const std::string port = std::to_string(testbed::kSshPort);
    // Class 1:10 carries the SSH port both ways through the bucket; the rest takes 1:20.
    return Run("tc qdisc add dev lo root handle 1: htb default 20") &&
           Run("tc class add dev lo parent 1: classid 1:10 htb rate 10gbit quantum 60000") &&
           Run("tc class add dev lo parent 1: classid 1:20 htb rate 10gbit quantum 60000") &&
           Run("tc qdisc add dev lo parent 1:10 handle 10: tbf rate 4mbit burst 64kb limit "
               "256kb") &&
           Run("tc filter add dev lo parent 1: protocol ip u32 match ip sport " + port +
               " 0xffff flowid 1:10") &&
           Run("tc filter add dev lo parent 1: protocol ip u32 match ip dport " + port +
               " 0xffff flowid 1:10");
  }

 private:
  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }
  int mtu_ = 65536;
  bool ok_ = false;
};

// OpenSSH's client forwarding port to the bed's endless source, its keep-alive at 3 s x 3.
class ReferenceClient {
 public:
  explicit ReferenceClient(std::uint16_t port) {
    const std::string dir = testbed::Dir();
    std::vector<std::string> args = {
        "ssh",
        "-F",
        "/dev/null",
        "-o",
        "UserKnownHostsFile=" + dir + "/known_hosts",
        "-o",
        "StrictHostKeyChecking=yes",
        "-o",
        "ExitOnForwardFailure=yes",
        "-o",
        "ServerAliveInterval=3",
        "-o",
        "ServerAliveCountMax=3",
        "-p",
        std::to_string(testbed::kSshPort),
        "-N",
        "-L",
        std::to_string(port) + ":127.0.0.1:" + std::to_string(testbed::kSourcePort),
        "root@" + testbed::ProxyHost()};
    std::vector<std::string> env = {"SSH_ASKPASS=" + dir + "/askpass", "SSH_ASKPASS_REQUIRE=force",
                                    "DISPLAY=none"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, "ssh", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ReferenceClient() {
    if (pid_ <= 0) return;
    if (Running()) ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Running() {
    if (pid_ <= 0 || exited_) return false;
    exited_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Connects until something listens on port, for at most limit.
Fd ConnectWhenListening(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (Fd fd = Connect(port)) return fd;
    if (Clock::now() >= deadline) return {};
    std::this_thread::sleep_for(100ms);
  }
}

// One connection to the bed's endless source through a tunnel.
struct Download {
  Fd fd;
  std::uint64_t bytes = 0;  // until the end of the run
  bool ended = false;       // closed or reset by the tunnel
  bool lasted = false;      // still receiving after the end of the run

  // Reads until `until`, then until the next bytes, at most `grace` longer: on this link one
  // TCP connection may sit out seconds of retransmission back-off, which is no drop.
  void Run(Clock::time_point until, Clock::duration grace) {
    std::vector<char> buf(64 * 1024);
    while (!ended && Clock::now() < until + grace) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t r = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (r <= 0) {
        ended = true;
        return;
      }
      if (grace > Clock::duration::zero() && Clock::now() >= until) {
        lasted = true;
        return;
      }
      bytes += static_cast<std::uint64_t>(r);
    }
  }
};

class SlowLinkTest : public TunnelTest {};

// Four downloads through each client for 40 s over the same throttled link. The server's
// data fills the link, so replies to keep-alive requests arrive seconds late; the data itself
// shows the server is alive.
TEST_F(SlowLinkTest, FourDownloadsLastFortySecondsBesideTheReference) {
  constexpr std::uint16_t kReferencePort = 18081;
  constexpr int kDownloads = 4;
  constexpr auto kRun = 40s;

  ThrottledLoopback link;
  ASSERT_TRUE(link.ok()) << "cannot set the bed's MTU";
  ReferenceClient reference(kReferencePort);
  auto t = Start(Record(kLocalPort, testbed::kSourcePort));
  ASSERT_TRUE(t);

  // Every channel is open and carrying before the link slows down.
  std::vector<Download> ours(kDownloads), theirs(kDownloads);
  for (auto& d : ours) d.fd = Connect(kLocalPort);
  for (auto& d : theirs) d.fd = ConnectWhenListening(kReferencePort, 20s);
  for (int i = 0; i < kDownloads; ++i) {
    ASSERT_TRUE(ours[i].fd) << "our tunnel, download " << i;
    ASSERT_TRUE(theirs[i].fd) << "reference, download " << i;
    ours[i].Run(Clock::now(), 10s);
    theirs[i].Run(Clock::now(), 10s);
    ASSERT_TRUE(ours[i].lasted) << "our tunnel, download " << i;
    ASSERT_TRUE(theirs[i].lasted) << "reference, download " << i;
  }
  ASSERT_TRUE(link.Throttle()) << "cannot throttle the bed's loopback";
  // What the fast link left in buffers is read first and not counted.
  auto readAll = [&](Clock::time_point until, Clock::duration grace) {
    std::vector<std::thread> readers;
    for (auto* set : {&ours, &theirs}) {
      for (auto& d : *set) readers.emplace_back([&d, until, grace] { d.Run(until, grace); });
    }
    for (auto& r : readers) r.join();
  };
  readAll(Clock::now() + 5s, 0s);
  for (auto* set : {&ours, &theirs}) {
    for (auto& d : *set) d = Download{std::move(d.fd), 0, d.ended};
  }
  const auto end = Clock::now() + kRun;
  readAll(end, 15s);
  const bool referenceRunning = reference.Running();

  auto report = [&](const char* who, const std::vector<Download>& set) {
    bool all = true;
    for (int i = 0; i < kDownloads; ++i) {
      std::cout << who << " download " << i << ": " << set[i].bytes << " bytes, "
                << (set[i].lasted  ? "lasted to the end"
                    : set[i].ended ? "closed"
                                   : "nothing more within 15 s")
                << "\n";
      all = all && set[i].lasted;
    }
    return all;
  };
  const bool oursLasted = report("ours", ours);
  const bool theirsLasted = report("reference", theirs);
  ASSERT_TRUE(theirsLasted && referenceRunning)
      << "reference dropped: the link is too harsh for both clients";
  EXPECT_TRUE(oursLasted);
  EXPECT_EQ(stops.calls(), 0) << "the tunnel tore down on a link the reference carries";
}

}  // namespace
}  // namespace cvn::forward::test
