#include "forward/ssh_channel.h"

#include <algorithm>
#include <cstring>

#include "forward/ssh_session.h"

namespace cvn::forward {
namespace {

const char* kClosedText = "channel closed";
const char* kEofText = "end of stream";
const char* kCancelledText = "operation cancelled";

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
    if (st.in_pos < st.in.size()) {
      std::size_t n = std::min(buf.size(), st.in.size() - st.in_pos);
      std::memcpy(buf.data(), st.in.data() + st.in_pos, n);
      st.in_pos += n;
      if (st.in_pos == st.in.size()) {
        st.in.clear();
        st.in.shrink_to_fit();
        st.in_pos = 0;
      }
      co_return n;
    }
    if (st.buffered > 0 && st.channel != nullptr) {
      // Take everything libssh holds in one read: each read reopens the window in full.
      std::size_t want = st.buffered;
      char* dest = static_cast<char*>(buf.data());
      if (want > buf.size()) {
        st.in.resize(want);
        dest = st.in.data();
      }
      int rc = ssh_channel_read(st.channel, dest, static_cast<uint32_t>(want), 0);
      session_->AfterCall();
      if (rc < 0) {
        st.in.clear();
        co_return Error(ssh_get_error(session_->raw()));
      }
      auto got = static_cast<std::size_t>(rc);
      st.buffered = got >= st.buffered ? 0 : st.buffered - got;
      if (dest == buf.data()) {
        if (got > 0) co_return got;
        continue;
      }
      st.in.resize(got);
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

}  // namespace cvn::forward
