#include "forward/forward_tunnel.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "common/build_config.h"
#include "common/log.h"
#include "forward/forward_tunnel_loop.h"
#include "ssh/dial_ssh.h"
#include "ssh/dial_through_ssh.h"
#include "ssh/host_port.h"
#include "ssh/keep_alive.h"
#include "ssh/one_shot_signal.h"
#include "ssh/pipe.h"
#include "ssh/ssh_client.h"

namespace cvn::forward {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr const char* kListenHost = "127.0.0.1";
// After an accept error other than the closed listener (say, out of descriptors) the loop
// waits before it tries again, doubling up to the limit, so a lasting error does not spin.
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryLimit{1000};

// What the tasks of a running tunnel share; lives on the tunnel's thread only.
struct TunnelState {
  TunnelState(asio::any_io_executor ex, tcp::acceptor acceptor)
      : listener(std::move(acceptor)), acceptDone(ex), ctxDone(ex), acceptRetry(ex) {}

  model::ForwardPortPtr record;
  std::function<void()> cancel;
  ForwardTunnel::StopCallback stopCallback;
  std::shared_ptr<ssh::SshClient> client;
  std::shared_ptr<ssh::KeepAliveFailed> keepAliveFailed;
  tcp::acceptor listener;
  std::string listenAddress;
  std::string target;
  ssh::OneShotSignal acceptDone;
  ssh::OneShotSignal ctxDone;
  asio::steady_timer acceptRetry;
  DoneRegistration ctxWatch;
};

Result<tcp::acceptor> Listen(asio::any_io_executor ex, std::int64_t port) {
  tcp::acceptor acceptor(ex);
  asio::error_code ec;
  if (port < 0 || port > 65535) return Error("port " + std::to_string(port) + " out of range");
  tcp::endpoint endpoint(asio::ip::make_address_v4(kListenHost), static_cast<std::uint16_t>(port));
  if (acceptor.open(endpoint.protocol(), ec); ec) return Error(ec.message());
  // Lets a restarted forward bind while connections of the previous one sit in TIME_WAIT; a
  // second listener on the port is still refused.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return Error(ec.message());
  if (acceptor.bind(endpoint, ec); ec) return Error(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return Error(ec.message());
  return acceptor;
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<TunnelState> s) {
  auto ex = co_await asio::this_coro::executor;
  auto retry = kAcceptRetryFirst;
  for (;;) {
    auto [ec, local] = co_await s->listener.async_accept(use_tuple);
    if (ec && !s->listener.is_open()) break;  // the closed listener: the normal end
    if (ec) {
      Log("accept on " + s->listenAddress + " failed: " + ec.message());
      s->acceptRetry.expires_after(retry);
      co_await s->acceptRetry.async_wait(use_tuple);
      retry = std::min(retry * 2, kAcceptRetryLimit);
      if (!s->listener.is_open()) break;
      continue;
    }
    retry = kAcceptRetryFirst;
    auto remote =
        co_await ssh::DialThroughSSH(s->client, "tcp", s->target, ssh::kChannelDialTimeout);
    if (!remote) {
      Log("cannot open a channel to " + s->target + ": " + remote.error().message());
      local.close(ec);
      continue;
    }
    asio::co_spawn(ex, ssh::Pipe(std::move(local), std::move(remote).value()), asio::detached);
  }
  s->cancel();
  s->acceptDone.Raise();
}

asio::awaitable<void> WatchTunnel(std::shared_ptr<TunnelState> s) {
  co_await (s->ctxDone.Wait() || s->keepAliveFailed->Wait());
  asio::error_code ignored;
  s->listener.close(ignored);
  s->acceptRetry.cancel();
  co_await s->acceptDone.Wait();
  s->client->Close();
  // The close is queued on this loop; let it run, so every channel has ended before the
  // callback reports the end.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  s->ctxWatch.Reset();
  // Released before the call so that nothing the callback holds stays alive with the state.
  auto stopCallback = std::exchange(s->stopCallback, nullptr);
  stopCallback(*s->record);
}

struct StartArgs {
  std::string proxyAddress;
  ssh::SshSettings settings;
  model::ForwardPortPtr record;
  std::shared_ptr<cvn::Context> ctx;
  std::function<void()> cancel;
  ForwardTunnel::StopCallback stopCallback;
  std::weak_ptr<TunnelLoop> loop;
};

asio::awaitable<Status> StartTunnel(StartArgs a) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await ssh::DialSSH(ex, a.proxyAddress, std::move(a.settings));
  if (!client) {
    Log("connection to the SSH proxy " + a.proxyAddress + " failed: " + client.error().message());
    co_return Error(kProxyConnectFailedText + client.error().message());
  }
  auto keepAliveFailed = ssh::StartKeepAlive(client.value());
  auto listener = Listen(ex, a.record->localPort);
  std::string listenAddress = ssh::JoinHostPort(kListenHost, a.record->localPort);
  if (!listener) {
    Log("cannot listen on " + listenAddress + ": " + listener.error().message());
    client.value()->Close();
    co_return Error(kListenFailedText);
  }

  auto s = std::make_shared<TunnelState>(ex, std::move(listener).value());
  s->record = std::move(a.record);
  s->cancel = std::move(a.cancel);
  s->stopCallback = std::move(a.stopCallback);
  s->client = std::move(client).value();
  s->keepAliveFailed = std::move(keepAliveFailed);
  s->listenAddress = std::move(listenAddress);
  s->target = ssh::JoinHostPort(s->record->bindAddr, s->record->directPort);
  // The context ends on whatever thread cancels it; the watcher hears of it on this one. The
  // wake-up holds the loop only while posting and the state not at all, so neither outlives
  // the tunnel because of it.
  s->ctxWatch = a.ctx->OnDone([loop = a.loop, state = std::weak_ptr<TunnelState>(s)] {
    if (auto l = loop.lock()) {
      asio::post(l->executor(), [state] {
        if (auto st = state.lock()) st->ctxDone.Raise();
      });
    }
  });
  asio::co_spawn(ex, AcceptLoop(s), asio::detached);
  asio::co_spawn(ex, WatchTunnel(s), asio::detached);
  co_return Status{};
}

}  // namespace

Status ForwardTunnel::Run(StopCallback stopCallback) {
  if (loop) return Error("a tunnel runs only once");
  std::string proxyAddress = ssh::JoinHostPort(kProxyHost, record->port);
  auto hostKeys = BuildHostKeyCallback();
  if (!hostKeys) return hostKeys.error();

  ssh::SshSettings settings;
  settings.password = record->password;
  settings.host_key_algorithms =
      hostkeys::HostKeyAlgorithms(*hostKeys->knownHostsLookup, proxyAddress);
  settings.host_key_callback = std::move(hostKeys->knownHostsCallback);

  loop = std::make_shared<TunnelLoop>();
  auto started = asio::co_spawn(loop->executor(),
                                StartTunnel({std::move(proxyAddress), std::move(settings), record,
                                             ctx, cancel, std::move(stopCallback), loop}),
                                asio::use_future);
  loop->Start();
  try {
    return started.get();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

void ForwardTunnel::Close() {
  if (cancel) cancel();
}

Result<hostkeys::KnownHostsCheck> ForwardTunnel::BuildHostKeyCallback() const {
  return hostkeys::BuildHostKeyCallback(dataDir);
}

}  // namespace cvn::forward
