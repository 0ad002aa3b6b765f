#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/result.h"
#include "ssh/ssh_client.h"

namespace cvn::ssh {

// Text of the error when the server sends nothing within the first-read limit.
inline constexpr const char* kFirstReadTimeoutText =
    "the server sent nothing within the time limit";

// Text of the error when the server falls silent during key exchange or login.
inline constexpr const char* kHandshakeStalledText =
    "the server stopped answering during the handshake";

// Connects to address (host:port) within settings.connect_timeout, name resolution included
// (a connect error is returned unchanged), waits at most settings.first_read_timeout for the
// server's first byte and then runs the handshake, which may take as long as the server keeps
// sending, but fails once it has sent nothing for settings.handshake_idle_timeout: host-key
// check through the callback (hostname = address), password login as settings.user. A
// handshake error is "SSH handshake with <address> failed: <cause>". Nothing is left open
// after a failure.
// Must be awaited on ex, which the returned client is bound to (see SshClient).
asio::awaitable<Result<std::shared_ptr<SshClient>>> DialSSH(asio::any_io_executor ex,
                                                            std::string address,
                                                            SshSettings settings);

}  // namespace cvn::ssh
