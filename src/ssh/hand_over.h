#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

namespace cvn::ssh {

// A one-slot hand-over between a task and a caller that waits for it until a deadline. Once the
// caller has given up, Put refuses the value and the task disposes of it: a result is either
// taken or refused, never both. Both sides run on the same executor.
template <class T>
class HandOver {
 public:
  explicit HandOver(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // False when the caller has already given up; value is then destroyed by the caller of Put.
  bool Put(T& value) {
    if (abandoned_) return false;
    value_.emplace(std::move(value));
    timer_.cancel();
    return true;
  }

  // The value, or nothing once the deadline has passed (or the waiting coroutine was cancelled).
  asio::awaitable<std::optional<T>> Take(asio::steady_timer::time_point deadline) {
    if (!value_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (!value_) abandoned_ = true;
    co_return std::move(value_);
  }

 private:
  asio::steady_timer timer_;
  std::optional<T> value_;
  bool abandoned_ = false;
};

}  // namespace cvn::ssh
