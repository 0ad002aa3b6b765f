#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ssh/dial_ssh.h"
#include "ssh/host_port.h"
#include "testbed/testbed.h"

namespace cvn::ssh::test {

using namespace std::chrono_literals;
using asio::ip::tcp;
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Until the known-hosts store is wired in: accept every key, remembering the last call.
struct SeenKey {
  std::string hostname, remote;
  HostKey key;
  int calls = 0;
};

inline SshSettings BedSettings(std::shared_ptr<SeenKey> seen = nullptr) {
  SshSettings s;
  s.password = testbed::Password();
  s.host_key_callback = [seen](const std::string& hostname, const std::string& remote,
                               const HostKey& key) {
    if (seen) *seen = SeenKey{hostname, remote, key, seen->calls + 1};
    return Status{};
  };
  return s;
}

inline std::string ProxyAddress(std::uint16_t port) {
  return JoinHostPort(testbed::ProxyHost(), port);
}

// A future of a coroutine's result; works for results without a default constructor.
template <class T>
std::future<T> Spawn(asio::io_context& io, asio::awaitable<T> a) {
  auto promise = std::make_shared<std::promise<T>>();
  auto f = promise->get_future();
  asio::co_spawn(
      io,
      [promise, a = std::move(a)]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await std::move(a));
      },
      asio::detached);
  return f;
}

// Runs a coroutine on io from the test thread until it finishes.
template <class T>
T RunOn(asio::io_context& io, asio::awaitable<T> a) {
  auto f = Spawn(io, std::move(a));
  io.restart();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one();
  return f.get();
}

// An io_context on a thread of its own, as a tunnel runs one.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  template <class T>
  T Run(asio::awaitable<T> a) {
    return Spawn(io_, std::move(a)).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

inline std::shared_ptr<SshClient> MustDial(asio::io_context& io,
                                           std::uint16_t port = testbed::kSshPort) {
  auto r = RunOn(io, DialSSH(io.get_executor(), ProxyAddress(port), BedSettings()));
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? r.value() : nullptr;
}

// 64-bit FNV-1a over a stream.
struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void Add(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  }
};

// Open file descriptors of this process, to show that failures leave nothing open.
inline int OpenFds() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

}  // namespace cvn::ssh::test
