#include "ssh/pipe.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

namespace cvn::ssh {
namespace {

using asio::ip::tcp;
using Marks = asio::experimental::channel<void(asio::error_code, bool)>;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Each copy puts one mark when it ends; the signal has a slot for both, so neither waits.
asio::awaitable<void> Downstream(std::shared_ptr<SshChannel> from, std::shared_ptr<tcp::socket> to,
                                 std::shared_ptr<Marks> marks) {
  std::vector<char> buf(kPipeBufferSize);
  for (;;) {
    auto n = co_await from->ReadSome(asio::buffer(buf));
    if (!n) break;
    // Most replies fit the local socket at once: write them without a trip through the loop,
    // and wait for room only for what is left.
    asio::error_code ec;
    std::size_t done = to->write_some(asio::buffer(buf.data(), n.value()), ec);
    if (ec == asio::error::would_block) ec = {};
    if (ec) break;
    if (done < n.value()) {
      auto [wec, written] = co_await asio::async_write(
          *to, asio::buffer(buf.data() + done, n.value() - done), kNoThrow);
      if (wec) break;
    }
  }
  marks->try_send(asio::error_code{}, true);
}

asio::awaitable<void> Upstream(std::shared_ptr<tcp::socket> from, std::shared_ptr<SshChannel> to,
                               std::shared_ptr<Marks> marks) {
  std::vector<char> buf(kPipeBufferSize);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    if (!co_await to->Write(asio::buffer(buf.data(), n))) break;
  }
  marks->try_send(asio::error_code{}, true);
}

}  // namespace

asio::awaitable<void> Pipe(tcp::socket local, std::unique_ptr<SshChannel> remote) {
  auto ex = co_await asio::this_coro::executor;
  auto l = std::make_shared<tcp::socket>(std::move(local));
  std::shared_ptr<SshChannel> r = std::move(remote);
  asio::error_code ec;
  l->set_option(tcp::no_delay(true), ec);
  l->non_blocking(true, ec);  // Downstream's first write attempt must not block the loop
  auto marks = std::make_shared<Marks>(ex, 2);
  asio::co_spawn(ex, Downstream(r, l, marks), asio::detached);
  asio::co_spawn(ex, Upstream(l, r, marks), asio::detached);
  co_await marks->async_receive(kNoThrow);
  // The channel first, then the local connection; the other copy fails on its closed end.
  r->Close();
  l->shutdown(tcp::socket::shutdown_both, ec);
  l->close(ec);
}

}  // namespace cvn::ssh
