#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

namespace cvn::ssh {

// A signal raised at most once that wakes every waiter, also one that starts waiting after
// it was raised. Raise() and Wait() run on the executor given at construction; Raised() may
// be read from any thread. A waiting Wait() can be cancelled (e.g. by `||`).
class OneShotSignal {
 public:
  explicit OneShotSignal(asio::any_io_executor ex);

  void Raise();
  bool Raised() const { return raised_.load(); }
  asio::awaitable<void> Wait();

 private:
  asio::steady_timer timer_;
  std::atomic<bool> raised_{false};
};

}  // namespace cvn::ssh
