#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "forward/forward_tunnel.h"
#include "model/forward_port.h"
#include "testbed/testbed.h"

namespace cvn::forward::test {

using namespace std::chrono_literals;

// A socket descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A blocking TCP connection to 127.0.0.1:port; empty when refused.
inline Fd Connect(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A listener on 127.0.0.1:port with the given backlog; empty on failure.
inline Fd Listen(std::uint16_t port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (::listen(fd.get(), backlog) != 0) return {};
  return fd;
}

// A listener whose accept queue is full: the SYNs of later connects are dropped, so a channel
// open that sshd forwards there waits past our 10 s limit.
class SilentTarget {
 public:
  explicit SilentTarget(std::uint16_t port) : listener_(Listen(port, 0)) {
    for (int i = 0; i < 4; ++i) {
      Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(f.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(std::move(f));
    }
  }
  bool ok() const { return static_cast<bool>(listener_); }

 private:
  Fd listener_;
  std::vector<Fd> fillers_;
};

inline bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool RecvExact(int fd, char* data, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// True when the peer closes (end of stream or reset) within limit, without sending data.
inline bool ClosedWithoutData(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Reproducible bytes that do not repeat, so a lost or shifted block shows.
inline std::vector<char> RandomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<char> v(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t x = gen();
    std::memcpy(&v[i], &x, 8);
  }
  return v;
}

// FNV-1a, enough to tell two 64 MiB streams apart.
class Hash {
 public:
  void Add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      h_ = (h_ ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

// Counts stop callbacks and lets a test wait for them.
class StopRecorder {
 public:
  forward::ForwardTunnel::StopCallback Callback() {
    return [this](const model::ForwardPort& record) {
      std::lock_guard lock(mu_);
      ++calls_;
      lastId_ = record.id;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string lastId() {
    std::lock_guard lock(mu_);
    return lastId_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::string lastId_;
};

// A private data directory with the program's folder (where known_hosts goes) in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cvn-tunnel-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directory(std::filesystem::path(path_) / hostkeys::kKnownHostsDirName);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline model::ForwardPort Record(std::int64_t localPort, std::int64_t directPort,
                                 std::string bindAddr = "127.0.0.1") {
  model::ForwardPort r;
  r.id = "rec-" + std::to_string(localPort);
  r.port = testbed::kSshPort;
  r.password = testbed::Password();
  r.name = "test";
  r.bindAddr = std::move(bindAddr);
  r.localPort = localPort;
  r.directPort = directPort;
  return r;
}

// A tunnel filled in as the service fills it: its own child context and cancel.
inline std::shared_ptr<forward::ForwardTunnel> MakeTunnel(const std::shared_ptr<Context>& parent,
                                                          model::ForwardPort record,
                                                          const std::string& dataDir) {
  auto t = std::make_shared<forward::ForwardTunnel>();
  t->record = std::make_shared<const model::ForwardPort>(std::move(record));
  t->ctx = parent->WithCancel();
  t->cancel = [ctx = t->ctx] { ctx->Cancel(); };
  t->dataDir = dataDir;
  return t;
}

constexpr std::uint16_t kLocalPort = 18080;
constexpr std::uint16_t kClosedPort = 7999;  // nothing listens there
constexpr std::uint16_t kSilentPort = 7998;  // a listener whose queue is full: SYNs are dropped
constexpr auto kTeardown = 5s;               // generous: an idle teardown takes milliseconds

// A tunnel test inside the bed, with its own data directory and stop recorder.
class TunnelTest : public testbed::BedTest {
 protected:
  std::shared_ptr<forward::ForwardTunnel> Start(model::ForwardPort record) {
    auto t = MakeTunnel(root, std::move(record), dir.path());
    auto status = t->Run(stops.Callback());
    EXPECT_TRUE(status.ok()) << status.error().message();
    if (!status.ok()) return nullptr;
    ++started;
    return t;
  }

  // Ends what a test left running before the recorder goes.
  void TearDown() override {
    root->Cancel();
    EXPECT_TRUE(stops.WaitFor(started, 15s));
  }

  std::shared_ptr<Context> root = Context::Root(nullptr);
  TempDir dir;
  StopRecorder stops;
  int started = 0;
};

// Sends data through the connection and reads the echo back concurrently; true when the
// echoed bytes hash the same as the sent ones.
inline bool EchoesIntact(int fd, const std::vector<char>& data) {
  Hash sent, received;
  sent.Add(data.data(), data.size());
  std::atomic<bool> wrote{false};
  std::thread writer([&] { wrote = SendAll(fd, data.data(), data.size()); });
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), data.size() - got), 0);
    if (r <= 0) break;
    received.Add(buf.data(), static_cast<std::size_t>(r));
    got += static_cast<std::size_t>(r);
  }
  writer.join();
  return wrote && got == data.size() && sent.value() == received.value();
}

}  // namespace cvn::forward::test
