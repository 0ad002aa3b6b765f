#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "common/result.h"
#include "ssh/wake_up.h"

namespace cvn::ssh {

// libssh 0.10 closes a socket given to it only on some errors, never on disconnect: after
// freeing the session, close the fd if it is still the same socket.
struct SocketIdentity {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  static SocketIdentity Of(int fd);
  void CloseIfOpen() const;
};

// What one channel shares with the session's pump. Its address is the libssh callbacks' user
// data, so it lives in a shared_ptr held by the session while the callbacks are set.
struct ChannelState {
  explicit ChannelState(asio::any_io_executor ex) : wake(std::move(ex)) {}

  ssh_channel channel = nullptr;  // null once freed (by us or by the session's end)
  ssh_channel_callbacks_struct callbacks{};
  WakeUp wake;                 // data, end of stream or close arrived
  std::size_t buffered = 0;    // bytes libssh holds for us (its data callback says)
  std::unique_ptr<char[]> in;  // bytes drained from libssh that did not fit the reader's buffer
  std::size_t in_len = 0;
  std::size_t in_pos = 0;
  bool open = false;
  bool remote_eof = false;
  bool remote_closed = false;
  bool closed = false;  // closed by us
};

// One libssh session after its handshake, driven on one executor: a pump reads packets for all
// channels whenever the socket is readable and flushes libssh's output whenever it is pending.
// Everything but Close() and IsOpen() runs on the executor.
class SshSession : public std::enable_shared_from_this<SshSession> {
 public:
  // Takes over session (non-blocking, handshake done) and the descriptor of its socket, which
  // libssh owns and closes.
  SshSession(asio::any_io_executor ex, ssh_session session, asio::posix::stream_descriptor socket,
             std::string remote);
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  ~SshSession();

  void Start();  // starts the pump; once, after construction
  const asio::any_io_executor& executor() const { return ex_; }
  ssh_session raw() const { return session_; }
  const std::string& remote() const { return remote_; }

  // Connected and not closed.
  bool Alive() const { return alive_.load(); }
  // Why the session is no longer usable, for errors.
  std::string DeadReason() const;

  // Packets libssh has read from the server so far, by whichever call read them.
  std::uint64_t PacketsReceived() const { return counter_.in_packets; }

  // Waits until packets were processed, output flushed, or the session ended. False when the
  // waiting coroutine was cancelled.
  asio::awaitable<bool> WaitProgress() { return progress_.Wait(); }
  // To be called after every libssh call: flushes what it queued and drains what it left
  // unread in the socket (the reactor would not report it again).
  void AfterCall();

  // Before a call that sends. libssh sends every packet as it makes it; with many channels
  // that is one TCP segment (and one wake-up of sshd) per packet. This holds the session's
  // output (TCP_CORK) until the handlers queued now have run, then lets it go in one piece.
  void HoldOutput();

  // Registers a new channel's state and sets its callbacks.
  std::shared_ptr<ChannelState> AddChannel(ssh_channel channel);
  // Removes the callbacks, then closes (when open) and frees the channel.
  void CloseChannel(ChannelState& state);
  // Removes the callbacks and frees a channel whose open failed (closing it would end the session).
  void DropChannel(ChannelState& state);

  // Closes now on the executor, else posts the close there; any thread, any number of times.
  void Close();

  bool global_request_busy = false;

 private:
  asio::awaitable<void> ReadPump();
  asio::awaitable<void> WritePump();
  enum class Round { kDead, kDrained, kMore };
  Round PumpOnce();           // one non-blocking round of libssh's poll
  bool WritePending() const;  // libssh holds output it has not sent
  void NoteProgress();
  void Broken();
  void CloseNow();
  void Release();  // frees libssh objects and the fd
  void WakeAll();
  void SendHeld();

  asio::any_io_executor ex_;
  ssh_session session_;
  ssh_event event_ = nullptr;
  asio::posix::stream_descriptor socket_;
  std::string remote_;
  std::atomic<bool> alive_{true};
  bool closed_ = false;
  bool released_ = false;
  bool holding_ = false;                 // TCP_CORK is on until SendHeld runs
  ssh_counter_struct counter_{};         // libssh counts the packets it reads
  ssh_counter_struct socket_counter_{};  // and the bytes it reads from the socket
  std::uint64_t seen_packets_ = 0;
  std::uint64_t pumped_in_bytes_ = 0;  // socket bytes read so far that the read pump knows of
  WakeUp progress_;
  WakeUp write_kick_;
  std::unordered_set<std::shared_ptr<ChannelState>> channels_;
};

}  // namespace cvn::ssh
