#include "ssh/ssh_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

namespace cvn::ssh {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// Rounds of packet processing before the pump lets other coroutines run.
constexpr int kPumpRounds = 64;
// libssh 0.10 reads the socket this much at a time: a shorter read emptied it.
constexpr std::uint64_t kLibsshReadSize = 4096;

// sshd leaves Nagle on for a session without a terminal, so a small packet of its own (an open
// confirmation after a channel close, say) waits for our acknowledgement of the one before,
// which Linux would delay by 40 ms: after reading, acknowledge at once.
void AckNow(int fd) {
  int quick = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

// libssh callbacks: record and wake, never call back into libssh.
int OnData(ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* user) {
  if (is_stderr) return static_cast<int>(len);  // direct-tcpip carries none; drop it
  auto* st = static_cast<ChannelState*>(user);
  // Left in libssh's buffer (it then opens the window only as far as that allows); the reader
  // drains it all at once, so libssh 0.10's window regrowth in ssh_channel_read stays bounded.
  st->buffered = len;
  st->wake.Notify();
  return 0;
}

void OnEof(ssh_session, ssh_channel, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  st->remote_eof = true;
  st->wake.Notify();
}

void OnClose(ssh_session, ssh_channel, void* user) {
  auto* st = static_cast<ChannelState*>(user);
  st->remote_closed = true;
  st->remote_eof = true;
  st->wake.Notify();
}

}  // namespace

SocketIdentity SocketIdentity::Of(int fd) {
  SocketIdentity id;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) id = {fd, st.st_dev, st.st_ino};
  return id;
}

void SocketIdentity::CloseIfOpen() const {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::close(fd);
}

SshSession::SshSession(asio::any_io_executor ex, ssh_session session,
                       asio::posix::stream_descriptor socket, std::string remote)
    : ex_(ex),
      session_(session),
      socket_(std::move(socket)),
      remote_(std::move(remote)),
      progress_(ex),
      write_kick_(ex) {
  ssh_set_counters(session_, &socket_counter_, &counter_);
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) alive_ = false;
}

SshSession::~SshSession() { Release(); }

void SshSession::Start() {
  asio::co_spawn(ex_, ReadPump(), asio::detached);
  asio::co_spawn(ex_, WritePump(), asio::detached);
}

std::string SshSession::DeadReason() const {
  if (closed_ || released_) return "SSH connection closed";
  const char* err = ssh_get_error(session_);
  return err && *err ? std::string("SSH connection lost: ") + err : "SSH connection lost";
}

SshSession::Round SshSession::PumpOnce() {
  const std::uint64_t before = socket_counter_.in_bytes;
  int rc = ssh_event_dopoll(event_, 0);
  if (rc == SSH_ERROR || ssh_is_connected(session_) == 0 ||
      (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    Broken();
    return Round::kDead;
  }
  // The socket is drained when the round read less than libssh asks for: no extra poll.
  const std::uint64_t read = socket_counter_.in_bytes - before;
  return read < kLibsshReadSize ? Round::kDrained : Round::kMore;
}

bool SshSession::WritePending() const {
  return (ssh_get_status(session_) & SSH_WRITE_PENDING) != 0;
}

asio::awaitable<void> SshSession::ReadPump() {
  auto self = shared_from_this();
  bool drained = false;
  while (!closed_ && alive_) {
    // Asio's reactor is edge-triggered: only wait once a round emptied the socket.
    if (drained) {
      co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
      if (closed_) co_return;
    }
    drained = false;
    for (int round = 0; round < kPumpRounds && !drained; ++round) {
      Round r = PumpOnce();
      if (r == Round::kDead) co_return;
      drained = r == Round::kDrained;
    }
    pumped_in_bytes_ = socket_counter_.in_bytes;
    AckNow(socket_.native_handle());
    NoteProgress();
    if (WritePending()) write_kick_.Notify();
    if (!drained) co_await asio::post(ex_, asio::use_awaitable);  // let the others run
  }
}

// What libssh could not send at once (a full socket, or a call that queues without flushing,
// such as a window adjust) goes out here.
asio::awaitable<void> SshSession::WritePump() {
  auto self = shared_from_this();
  const int fd = socket_.native_handle();
  while (!closed_ && alive_) {
    if (!WritePending()) {
      co_await write_kick_.Wait();
      continue;
    }
    if (PumpOnce() == Round::kDead) co_return;
    AckNow(fd);
    AfterCall();  // the round may have read packets, and left some unread
    if (WritePending()) {
      // Still queued after a poll: the socket is full.
      co_await socket_.async_wait(asio::posix::stream_descriptor::wait_write, kNoThrow);
      if (closed_) co_return;
    }
  }
}

std::shared_ptr<ChannelState> SshSession::AddChannel(ssh_channel channel) {
  auto st = std::make_shared<ChannelState>(ex_);
  st->channel = channel;
  st->callbacks.userdata = st.get();
  st->callbacks.channel_data_function = OnData;
  st->callbacks.channel_eof_function = OnEof;
  st->callbacks.channel_close_function = OnClose;
  ssh_callbacks_init(&st->callbacks);
  ssh_set_channel_callbacks(channel, &st->callbacks);
  channels_.insert(st);
  return st;
}

void SshSession::CloseChannel(ChannelState& st) {
  if (st.channel != nullptr) {
    ssh_remove_channel_callbacks(st.channel, &st.callbacks);
    if (st.open) ssh_channel_close(st.channel);
    ssh_channel_free(st.channel);
    st.channel = nullptr;
    AfterCall();
  }
  st.closed = true;
  st.in.reset();
  st.in_len = st.in_pos = 0;
  st.wake.Notify();
  progress_.Notify();  // a write waiting for window on this channel
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (it->get() == &st) {
      channels_.erase(it);
      break;
    }
  }
}

void SshSession::DropChannel(ChannelState& st) {
  st.open = false;
  CloseChannel(st);
}

// One wake-up per turn, and only after packets arrived, for what waits on window, opens or
// replies: whoever processed them (the pump or another channel's call into libssh).
void SshSession::NoteProgress() {
  if (released_ || counter_.in_packets == seen_packets_) return;
  seen_packets_ = counter_.in_packets;
  progress_.Notify();
}

void SshSession::HoldOutput() {
  if (holding_ || released_) return;
  int on = 1;
  if (::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) return;
  holding_ = true;
  asio::post(ex_, [self = shared_from_this()] { self->SendHeld(); });
}

void SshSession::SendHeld() {
  if (!holding_) return;
  holding_ = false;
  if (released_) return;
  int off = 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

void SshSession::AfterCall() {
  if (released_) return;
  // A call that hit a dead socket tells before the pump does.
  if (alive_ && (ssh_is_connected(session_) == 0 ||
                 (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0)) {
    Broken();
    return;
  }
  NoteProgress();
  if (WritePending()) write_kick_.Notify();
  // Only a call that read from the socket can have left data there the reactor will not report,
  // and only when its reads came to a full one: a shorter read emptied the socket.
  const std::uint64_t read = socket_counter_.in_bytes - pumped_in_bytes_;
  pumped_in_bytes_ = socket_counter_.in_bytes;
  if (read >= kLibsshReadSize && Ready(socket_.native_handle(), POLLIN)) {
    asio::error_code ec;
    socket_.cancel(ec);
  }
}

void SshSession::Close() {
  // At once when called on the executor, so a caller there sees every channel ended.
  asio::dispatch(ex_, [self = shared_from_this()] { self->CloseNow(); });
}

void SshSession::Broken() {
  alive_ = false;
  WakeAll();
}

void SshSession::WakeAll() {
  progress_.Notify();
  write_kick_.Notify();
  for (auto& st : channels_) st->wake.Notify();
}

void SshSession::CloseNow() {
  if (closed_) return;
  closed_ = true;
  alive_ = false;
  Release();
  WakeAll();
  channels_.clear();
}

void SshSession::Release() {
  if (released_) return;
  released_ = true;
  // libssh frees its channels with the session: forget them first.
  for (auto& st : channels_) {
    if (st->channel != nullptr) ssh_remove_channel_callbacks(st->channel, &st->callbacks);
    st->channel = nullptr;
    st->closed = true;
  }
  asio::error_code ec;
  socket_.cancel(ec);
  SocketIdentity id = SocketIdentity::Of(socket_.release());
  if (event_ != nullptr) {
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  id.CloseIfOpen();
}

}  // namespace cvn::ssh
