#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "ssh/ssh_channel.h"

namespace cvn::ssh {

inline constexpr std::size_t kPipeBufferSize = 32 * 1024;

// Copies bytes both ways between a local TCP connection and a channel, one 32 KiB buffer per
// direction, each write finished before the next read. When either direction ends (end of
// stream or error, both dropped) it closes the channel, then the local connection, and
// returns; the other copy then fails and ends by itself. No half-close is passed on. Must be
// awaited on the channel's executor; local must be bound to the same executor.
asio::awaitable<void> Pipe(asio::ip::tcp::socket local, std::unique_ptr<SshChannel> remote);

}  // namespace cvn::ssh
