#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "ssh/host_key.h"
#include "ssh/ssh_channel.h"

namespace cvn::ssh {

class SshSession;

// The SSH client settings a tunnel builds for DialSSH.
struct SshSettings {
  std::string user = "root";
  std::string password;  // the only authentication method; an empty one is still offered
  HostKeyCallback host_key_callback;  // required
  // Host-key algorithms to offer, in order; empty offers libssh's default set. "ssh-rsa" also
  // offers rsa-sha2-512 and rsa-sha2-256 (sshd refuses SHA-1 signatures).
  std::vector<std::string> host_key_algorithms;
  std::chrono::milliseconds connect_timeout{15000};     // TCP connect, name resolution included
  std::chrono::milliseconds first_read_timeout{15000};  // the server's first byte
  // After that, the longest the server may stay silent during key exchange and login.
  std::chrono::milliseconds handshake_idle_timeout{15000};
};

// One SSH connection (one libssh session) bound to one executor, shared by a tunnel's
// coroutines. The executor must be single-threaded (its own io_context run by one thread, or a
// strand): the owner of the io_context runs it and keeps it running until the client is closed
// and its coroutines have ended. Every member but Close() and IsOpen() must be called from that
// executor; several coroutines may wait in it at once (channel opens, channel traffic, one
// global request). Obtained from DialSSH and held in a shared_ptr by everything that uses it;
// releasing the last reference closes the connection, like Close().
class SshClient {
 public:
  explicit SshClient(std::shared_ptr<SshSession> session);
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;
  // Closes the connection.
  ~SshClient();

  asio::any_io_executor executor() const;

  // Opens a direct-tcpip channel to host:port on the far side. Waits for the server's answer
  // without a limit of its own (DialThroughSSH adds one); the library's error when refused,
  // an error at once when the client is closed.
  asio::awaitable<Result<std::unique_ptr<SshChannel>>> OpenDirectTcpip(std::string host,
                                                                       std::uint16_t port);

  // Sends one want-reply global request and waits for its outcome without a limit: success on
  // a reply (accepted or refused), an error when it cannot be sent or the connection ends
  // first, or when another global request is still waiting.
  asio::awaitable<Status> SendKeepAlive();

  // Packets received from the server so far; a count that moves shows the server is alive.
  std::uint64_t PacketsReceived() const;

  // Ends the connection: every channel and every waiting request fails with an error. Callable
  // from any thread and any number of times; returns at once. On the executor the connection
  // is closed when it returns; elsewhere the close is posted to the executor.
  void Close();
  // False once the client is closed or the connection has broken. Any thread.
  bool IsOpen() const;

 private:
  std::shared_ptr<SshSession> session_;
};

}  // namespace cvn::ssh
