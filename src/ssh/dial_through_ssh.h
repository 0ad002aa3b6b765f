#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "ssh/ssh_channel.h"
#include "ssh/ssh_client.h"

namespace cvn::ssh {

inline constexpr std::chrono::milliseconds kChannelDialTimeout{10000};

// Opens a direct-tcpip channel to address (host:port, IPv6 host in brackets) through client.
// network must be "tcp". A malformed address or a port outside 0-65535 fails at once without
// a request; a refusal gives the library's error; when timeout passes first the error is
// "opening a channel to <address> timed out" and a channel that opens later is closed at once.
// Returns no later than timeout after the call. Must be awaited on the client's executor.
asio::awaitable<Result<std::unique_ptr<SshChannel>>> DialThroughSSH(
    std::shared_ptr<SshClient> client, std::string network, std::string address,
    std::chrono::milliseconds timeout);

}  // namespace cvn::ssh
