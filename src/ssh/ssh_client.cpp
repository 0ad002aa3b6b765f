#include "ssh/ssh_client.h"

#include "ssh/ssh_session.h"

namespace cvn::ssh {

SshClient::SshClient(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}

SshClient::~SshClient() { session_->Close(); }

asio::any_io_executor SshClient::executor() const { return session_->executor(); }

void SshClient::Close() { session_->Close(); }

bool SshClient::IsOpen() const { return session_->Alive(); }

std::uint64_t SshClient::PacketsReceived() const { return session_->PacketsReceived(); }

asio::awaitable<Result<std::unique_ptr<SshChannel>>> SshClient::OpenDirectTcpip(
    std::string host, std::uint16_t port) {
  if (!session_->Alive()) co_return Error(session_->DeadReason());
  ssh_channel ch = ssh_channel_new(session_->raw());
  if (ch == nullptr) co_return Error(ssh_get_error(session_->raw()));
  auto st = session_->AddChannel(ch);
  for (;;) {
    int rc = ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
    session_->AfterCall();
    if (rc == SSH_OK) {
      st->open = true;
      co_return std::make_unique<SshChannel>(session_, st);
    }
    if (rc == SSH_ERROR) {
      std::string err = ssh_get_error(session_->raw());
      session_->DropChannel(*st);
      co_return Error(err);
    }
    // Pending: a pending open can't be abandoned, so this waits for the answer or the end.
    co_await session_->WaitProgress();
    if (st->channel == nullptr) co_return Error(session_->DeadReason());
    if (!session_->Alive()) {
      session_->DropChannel(*st);
      co_return Error(session_->DeadReason());
    }
  }
}

asio::awaitable<Status> SshClient::SendKeepAlive() {
  if (!session_->Alive()) co_return Error(session_->DeadReason());
  if (session_->global_request_busy) co_return Error("another global request is waiting");
  session_->global_request_busy = true;
  Status result;
  for (;;) {
    // A want-reply global request whose answer libssh lets us see; OpenSSH refuses it.
    int rc = ssh_channel_cancel_forward(session_->raw(), "", 0);
    session_->AfterCall();
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) {
      if (!session_->Alive() || ssh_is_connected(session_->raw()) == 0) {
        result = Error(session_->DeadReason());
      } else if (ssh_get_error_code(session_->raw()) != SSH_REQUEST_DENIED) {
        result = Error(ssh_get_error(session_->raw()));
      }
      break;
    }
    co_await session_->WaitProgress();
    if (!session_->Alive()) {
      result = Error(session_->DeadReason());
      break;
    }
  }
  session_->global_request_busy = false;
  co_return result;
}

}  // namespace cvn::ssh
