// A tunnel on a slow link, with OpenSSH's client beside it as the reference.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>

#include "tunnel_fixture.h"

extern char** environ;

namespace cvn::tunneltest {
namespace {

using Clock = std::chrono::steady_clock;

// Throttles the bed's loopback: 4 Mbit/s with a short queue, as a home or mobile link. The MTU
// goes first, else loopback's 64 KiB segments exceed the bucket and are all dropped.
class ThrottledLoopback {
 public:
  ThrottledLoopback() {
    std::ifstream("/sys/class/net/lo/mtu") >> mtu_;
    ok_ = std::system("ip link set lo mtu 1500") == 0 &&
          std::system("tc qdisc add dev lo root tbf rate 4mbit burst 64kb limit 256kb") == 0;
  }
  ~ThrottledLoopback() {
    (void)std::system("tc qdisc del dev lo root 2>/dev/null");
    (void)std::system(("ip link set lo mtu " + std::to_string(mtu_)).c_str());
  }
  bool ok() const { return ok_; }

 private:
  int mtu_ = 65536;
  bool ok_ = false;
};

// OpenSSH's client forwarding port to the bed's web server, its keep-alive at 3 s x 3.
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
        std::to_string(port) + ":127.0.0.1:" + std::to_string(testbed::kHttpPort),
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

// One HTTP connection through a tunnel: a small request shows its channel is open, then a
// queue of 1 MiB requests keeps it downloading; it notes how much came and when the last came.
struct Download {
  Fd fd;
  std::uint64_t bytes = 0;
  Clock::time_point last{};
  bool ended = false;  // closed or reset by the tunnel

  // True once the small reply has come whole, within limit.
  bool Open(std::chrono::milliseconds limit) {
    const std::string request = "GET /small HTTP/1.1\r\nHost: bed\r\n\r\n";
    if (!SendAll(fd.get(), request.data(), request.size())) return false;
    std::string got;
    auto deadline = Clock::now() + limit;
    while (got.find(testbed::kSmallBody) == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
      if (r <= 0) return false;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got.find(testbed::kSmallBody) != std::string::npos;
  }

  // Asks for more than the link can carry in the time, then reads until `until`.
  void Run(Clock::time_point until) {
    std::string requests;
    for (int i = 0; i < 32; ++i) requests += "GET /1mib HTTP/1.1\r\nHost: bed\r\n\r\n";
    if (!SendAll(fd.get(), requests.data(), requests.size())) {
      ended = true;
      return;
    }
    std::vector<char> buf(64 * 1024);
    while (Clock::now() < until) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t r = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (r <= 0) {
        ended = true;
        return;
      }
      bytes += static_cast<std::uint64_t>(r);
      last = Clock::now();
    }
  }
  // Still carrying data at the end.
  bool Lasted(Clock::time_point end) const { return !ended && bytes > 0 && end - last < 3s; }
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
  ASSERT_TRUE(link.ok()) << "cannot throttle the bed's loopback";
  ReferenceClient reference(kReferencePort);
  auto t = Start(Record(kLocalPort, testbed::kHttpPort));
  ASSERT_TRUE(t);

  // Every connection is open before the downloads fill the link.
  std::vector<Download> ours(kDownloads), theirs(kDownloads);
  for (auto& d : ours) d.fd = Connect(kLocalPort);
  for (auto& d : theirs) d.fd = ConnectWhenListening(kReferencePort, 20s);
  for (int i = 0; i < kDownloads; ++i) {
    ASSERT_TRUE(ours[i].fd && ours[i].Open(10s)) << "our tunnel, download " << i;
    ASSERT_TRUE(theirs[i].fd && theirs[i].Open(10s)) << "reference, download " << i;
  }
  const auto end = Clock::now() + kRun;
  std::vector<std::thread> readers;
  for (auto* set : {&ours, &theirs}) {
    for (auto& d : *set) readers.emplace_back([&d, end] { d.Run(end); });
  }
  for (auto& r : readers) r.join();
  const bool referenceRunning = reference.Running();

  auto report = [&](const char* who, const std::vector<Download>& set) {
    bool all = true;
    for (int i = 0; i < kDownloads; ++i) {
      std::cout << who << " download " << i << ": " << set[i].bytes << " bytes, "
                << (set[i].Lasted(end) ? "lasted to the end" : "dropped") << "\n";
      all = all && set[i].Lasted(end);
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
}  // namespace cvn::tunneltest
