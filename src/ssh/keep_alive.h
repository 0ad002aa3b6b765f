#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "ssh/one_shot_signal.h"
#include "ssh/ssh_client.h"

namespace cvn::ssh {

// Raised once the keep-alive has failed `limit` times in a row (the client is then closed).
using KeepAliveFailed = OneShotSignal;

inline constexpr std::chrono::milliseconds kKeepAliveInterval{3000};
inline constexpr int kKeepAliveLimit = 3;

// Starts KeepAliveLoop on the client's executor and returns its signal at once. Callable from
// any thread. The loop keeps the client alive until it ends.
std::shared_ptr<KeepAliveFailed> StartKeepAlive(
    std::shared_ptr<SshClient> client, std::chrono::milliseconds interval = kKeepAliveInterval,
    int limit = kKeepAliveLimit);

// Every interval sends a global request; a reply (accepted or refused) resets the failure
// count, and so does any packet received since the last tick. An error adds one, and so does
// a request still unanswered at a tick when nothing at all arrived in the interval before it.
// At `limit` failures in a row it closes the client, raises `failed` and ends. It watches
// nothing else: after the client is closed elsewhere it ends within limit * interval.
asio::awaitable<void> KeepAliveLoop(std::chrono::milliseconds interval,
                                    std::shared_ptr<SshClient> client, int limit,
                                    std::shared_ptr<KeepAliveFailed> failed);

}  // namespace cvn::ssh
