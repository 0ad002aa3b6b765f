#include "ssh/dial_through_ssh.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "ssh/hand_over.h"
#include "ssh/host_port.h"

namespace cvn::ssh {

asio::awaitable<Result<std::unique_ptr<SshChannel>>> DialThroughSSH(
    std::shared_ptr<SshClient> client, std::string network, std::string address,
    std::chrono::milliseconds timeout) {
  if (network != "tcp") co_return Error("unsupported network " + network);
  auto target = SplitHostPort(address);
  if (!target) co_return target.error();

  using Dialed = Result<std::unique_ptr<SshChannel>>;
  auto deadline = asio::steady_timer::clock_type::now() + timeout;
  auto ex = client->executor();
  auto slot = std::make_shared<HandOver<Dialed>>(ex);
  asio::co_spawn(
      ex,
      [client, slot, host = target->host, port = target->port]() -> asio::awaitable<void> {
        Dialed r = co_await client->OpenDirectTcpip(host, port);
        // Late: the caller has gone with the time-out, so the channel is closed unused.
        slot->Put(r);
      },
      asio::detached);
  auto got = co_await slot->Take(deadline);
  if (!got) co_return Error("opening a channel to " + address + " timed out");
  co_return std::move(*got);
}

}  // namespace cvn::ssh
