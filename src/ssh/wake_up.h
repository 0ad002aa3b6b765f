#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace cvn::ssh {

// A condition to wait on within one executor: Notify() wakes every coroutine waiting now.
// Waiters re-check what they wait for; nothing is lost because checking and waiting happen
// without a suspension in between.
class WakeUp {
 public:
  explicit WakeUp(asio::any_io_executor ex)
      : timer_(std::move(ex), asio::steady_timer::time_point::max()) {}

  // False when the waiting coroutine itself was cancelled (e.g. the losing side of `||`).
  asio::awaitable<bool> Wait() {
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace cvn::ssh
