#include "ssh/keep_alive.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>

namespace cvn::ssh {
namespace {

struct LoopState {
  explicit LoopState(asio::any_io_executor ex) : ticker(std::move(ex)) {}
  asio::steady_timer ticker;
  bool pending = false;  // a request waits for its outcome
  int failures = 0;
  bool done = false;
};

void Fail(LoopState& st, SshClient& client, int limit, KeepAliveFailed& failed) {
  if (st.done || ++st.failures < limit) return;
  st.done = true;
  client.Close();
  failed.Raise();
  st.ticker.cancel();
}

}  // namespace

std::shared_ptr<KeepAliveFailed> StartKeepAlive(std::shared_ptr<SshClient> client,
                                                std::chrono::milliseconds interval, int limit) {
  auto ex = client->executor();
  auto failed = std::make_shared<KeepAliveFailed>(ex);
  asio::co_spawn(ex, KeepAliveLoop(interval, std::move(client), limit, failed), asio::detached);
  return failed;
}

asio::awaitable<void> KeepAliveLoop(std::chrono::milliseconds interval,
                                    std::shared_ptr<SshClient> client, int limit,
                                    std::shared_ptr<KeepAliveFailed> failed) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<LoopState>(ex);
  auto next = asio::steady_timer::clock_type::now() + interval;
  std::uint64_t seen = client->PacketsReceived();
  while (!st->done) {
    st->ticker.expires_at(next);
    co_await st->ticker.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (st->done) break;
    // Missed ticks are not made up.
    auto now = asio::steady_timer::clock_type::now();
    while (next <= now) next += interval;
    // On a slow link the reply queues behind the server's data, which shows it alive as well.
    const std::uint64_t packets = client->PacketsReceived();
    const bool heard = packets != seen;
    seen = packets;
    if (heard) st->failures = 0;
    if (st->pending) {
      // Still unanswered and nothing else came: a silent server behind an open connection.
      if (!heard) Fail(*st, *client, limit, *failed);
      continue;
    }
    st->pending = true;
    asio::co_spawn(
        ex,
        [st, client, limit, failed]() -> asio::awaitable<void> {
          Status outcome = co_await client->SendKeepAlive();
          st->pending = false;
          if (outcome) {
            if (!st->done) st->failures = 0;
          } else {
            Fail(*st, *client, limit, *failed);
          }
        },
        asio::detached);
  }
}

}  // namespace cvn::ssh
