#include "ssh/one_shot_signal.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace cvn::ssh {

OneShotSignal::OneShotSignal(asio::any_io_executor ex)
    : timer_(std::move(ex), asio::steady_timer::time_point::max()) {}

void OneShotSignal::Raise() {
  if (raised_.exchange(true)) return;
  timer_.cancel();
}

asio::awaitable<void> OneShotSignal::Wait() {
  if (Raised()) co_return;
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace cvn::ssh
