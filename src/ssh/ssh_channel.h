#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <cstddef>
#include <memory>

#include "common/result.h"

namespace cvn::ssh {

class SshSession;
struct ChannelState;

// The byte stream of one open direct-tcpip channel, returned by DialThroughSSH. All calls run
// on the executor of the SshClient it was opened on; ReadSome and Write may wait at the same
// time (one of each). Destroying it closes the channel.
class SshChannel {
 public:
  SshChannel(std::shared_ptr<SshSession> session, std::shared_ptr<ChannelState> state);
  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;
  ~SshChannel();

  // Reads at least one byte into buf. The far side's end of stream, a closed channel or a
  // closed client give an error; a waiting read ends with an error when Close() is called.
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf);
  // Writes all of buf (as the far side's window allows), then returns. Errors as for ReadSome.
  asio::awaitable<Status> Write(asio::const_buffer buf);
  // Closes the channel without a half-close; waiting reads and writes fail at once. A second
  // call does nothing.
  void Close();
  bool IsOpen() const;

 private:
  std::shared_ptr<SshSession> session_;
  std::shared_ptr<ChannelState> state_;
};

}  // namespace cvn::ssh
