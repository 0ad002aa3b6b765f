#include "ssh/ssh_channel.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "ssh/ssh_session.h"

namespace cvn::ssh {
namespace {

const char* kClosedText = "channel closed";
const char* kEofText = "end of stream";
const char* kCancelledText = "operation cancelled";

// Takes everything libssh holds for the channel: what fits into buf, the rest into st.in.
// libssh 0.10 reopens the window in full after every read without counting what it still
// holds, so reading less than all of it would let it buffer without bound for a slow reader.
// libssh handles no packets during a read that finds data, so afterwards it holds nothing
// for the channel. Returns the bytes put into buf.
Result<std::size_t> Drain(ssh_session session, ChannelState& st, asio::mutable_buffer buf) {
  const std::size_t held = std::exchange(st.buffered, 0);
  const std::size_t direct = std::min(held, buf.size());
  int rc = ssh_channel_read(st.channel, buf.data(), static_cast<uint32_t>(direct), 0);
  if (rc < 0) return Error(ssh_get_error(session));
  const auto got = static_cast<std::size_t>(rc);
  if (got == direct && held > direct) {
    const std::size_t rest = held - direct;
    auto in = std::make_unique_for_overwrite<char[]>(rest);
    rc = ssh_channel_read(st.channel, in.get(), static_cast<uint32_t>(rest), 0);
    if (rc < 0) return Error(ssh_get_error(session));
    if (rc > 0) {
      st.in = std::move(in);
      st.in_len = static_cast<std::size_t>(rc);
      st.in_pos = 0;
    }
  }
  return got;
}

}  // namespace

SshChannel::SshChannel(std::shared_ptr<SshSession> session, std::shared_ptr<ChannelState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

SshChannel::~SshChannel() { Close(); }

bool SshChannel::IsOpen() const {
  return !state_->closed && !state_->remote_closed && session_->Alive();
}

void SshChannel::Close() {
  if (state_->closed) return;
  session_->CloseChannel(*state_);
}

asio::awaitable<Result<std::size_t>> SshChannel::ReadSome(asio::mutable_buffer buf) {
  ChannelState& st = *state_;
  for (;;) {
    if (st.closed) co_return Error(kClosedText);
    if (buf.size() == 0) co_return std::size_t{0};
    if (st.in_pos < st.in_len) {
      std::size_t n = std::min(buf.size(), st.in_len - st.in_pos);
      std::memcpy(buf.data(), st.in.get() + st.in_pos, n);
      st.in_pos += n;
      if (st.in_pos == st.in_len) {
        st.in.reset();
        st.in_len = st.in_pos = 0;
      }
      co_return n;
    }
    if (st.buffered > 0 && st.channel != nullptr) {
      auto got = Drain(session_->raw(), st, buf);
      session_->AfterCall();
      if (!got) co_return got.error();
      if (got.value() > 0) co_return got.value();
      continue;
    }
    if (st.remote_eof) co_return Error(kEofText);
    if (!session_->Alive()) co_return Error(session_->DeadReason());
    if (!co_await st.wake.Wait()) co_return Error(kCancelledText);
  }
}

asio::awaitable<Status> SshChannel::Write(asio::const_buffer buf) {
  ChannelState& st = *state_;
  const char* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    if (st.closed || st.channel == nullptr) co_return Error(kClosedText);
    if (st.remote_closed) co_return Error("channel closed by the far side");
    if (!session_->Alive()) co_return Error(session_->DeadReason());
    session_->HoldOutput();
    int rc = ssh_channel_write(st.channel, p, static_cast<uint32_t>(left));
    session_->AfterCall();
    if (rc < 0) co_return Error(ssh_get_error(session_->raw()));
    if (rc > 0) {
      p += rc;
      left -= static_cast<std::size_t>(rc);
      continue;
    }
    // The far side's window is used up (or a re-key runs): wait for packets.
    if (!co_await session_->WaitProgress()) co_return Error(kCancelledText);
  }
  co_return Status{};
}

}  // namespace cvn::ssh
