#include "ssh/dial_ssh.h"

#include <poll.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "ssh/hand_over.h"
#include "ssh/host_port.h"
#include "ssh/ssh_session.h"

namespace cvn::ssh {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The connect task's resolver and socket, which the caller closes when it gives up.
struct Connecting {
  explicit Connecting(asio::any_io_executor ex) : resolver(ex), socket(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
};

asio::awaitable<Result<tcp::socket>> Connect(std::shared_ptr<Connecting> c, std::string host,
                                             std::uint16_t port) {
  auto [rec, endpoints] = co_await c->resolver.async_resolve(host, std::to_string(port), kNoThrow);
  if (rec) co_return Error(rec.message());
  auto [cec, ep] = co_await asio::async_connect(c->socket, endpoints, kNoThrow);
  if (cec) co_return Error(cec.message());
  co_return std::move(c->socket);
}

// TCP connect with one limit for resolution and connect together. At the limit the socket is
// closed, so its connect ends at once instead of retrying SYNs for two minutes on the tunnel's
// thread. A resolution under way can't be interrupted; it ends on its own and yields nothing.
asio::awaitable<Result<tcp::socket>> ConnectWithin(asio::any_io_executor ex, const HostPort& hp,
                                                   const std::string& address,
                                                   std::chrono::milliseconds limit) {
  auto deadline = asio::steady_timer::clock_type::now() + limit;
  auto slot = std::make_shared<HandOver<Result<tcp::socket>>>(ex);
  auto connecting = std::make_shared<Connecting>(ex);
  asio::co_spawn(
      ex,
      [connecting, slot, hp]() -> asio::awaitable<void> {
        Result<tcp::socket> r = co_await Connect(connecting, hp.host, hp.port);
        slot->Put(r);
      },
      asio::detached);
  auto got = co_await slot->Take(deadline);
  if (!got) {
    connecting->resolver.cancel();
    asio::error_code ignored;
    connecting->socket.close(ignored);
    co_return Error("connecting to " + address + " timed out");
  }
  co_return std::move(*got);
}

// Waits for the server's first byte; false when limit passed first.
asio::awaitable<bool> WaitFirstByte(std::shared_ptr<tcp::socket> socket,
                                    std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket->get_executor(), limit);
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait([socket, timed_out](asio::error_code ec) {
    if (ec) return;
    *timed_out = true;
    asio::error_code ignored;
    socket->cancel(ignored);
  });
  co_await socket->async_wait(tcp::socket::wait_read, kNoThrow);
  timer.cancel();
  co_return !*timed_out;
}

bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
}

// Waits for what a libssh call that returned SSH_AGAIN needs from the socket; false when the
// deadline came first.
asio::awaitable<bool> WaitIo(ssh_session s, asio::posix::stream_descriptor& fd,
                             asio::steady_timer::time_point deadline) {
  const bool write = (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) != 0;
  if (Ready(fd.native_handle(), write ? POLLOUT : POLLIN)) co_return true;
  asio::steady_timer timer(fd.get_executor(), deadline);
  auto woke = co_await (fd.async_wait(write ? fd.wait_write : fd.wait_read, kNoThrow) ||
                        timer.async_wait(kNoThrow));
  co_return woke.index() == 0;
}

// The deadline of a handshake that must keep hearing from the server: it moves on with every
// byte libssh reads.
class Silence {
 public:
  Silence(const ssh_counter_struct& bytes, std::chrono::milliseconds limit)
      : bytes_(bytes), limit_(limit), seen_(bytes.in_bytes) {}
  asio::steady_timer::time_point Deadline() {
    if (bytes_.in_bytes != seen_) {
      seen_ = bytes_.in_bytes;
      last_ = asio::steady_timer::clock_type::now();
    }
    return last_ + limit_;
  }

 private:
  const ssh_counter_struct& bytes_;
  std::chrono::milliseconds limit_;
  std::uint64_t seen_;
  asio::steady_timer::time_point last_ = asio::steady_timer::clock_type::now();
};

// "ssh-rsa" keys are also signed with SHA-2, which current servers insist on.
std::string OfferedHostKeys(const std::vector<std::string>& algorithms) {
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    for (auto& have : names) {
      if (have == n) return;
    }
    names.push_back(n);
  };
  for (auto& a : algorithms) {
    if (a == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    }
    add(a);
  }
  std::string joined;
  for (auto& n : names) joined += (joined.empty() ? "" : ",") + n;
  return joined;
}

Result<HostKey> ServerHostKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return Error(ssh_get_error(s));
  HostKey out;
  enum ssh_keytypes_e type = ssh_key_type(key);
  const char* name = nullptr;
  if (type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 ||
      type == SSH_KEYTYPE_ECDSA_P521) {
    name = ssh_pki_key_ecdsa_name(key);
  } else {
    name = ssh_key_type_to_char(type);
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK || name == nullptr) {
    ssh_string_free_char(b64);
    return Error("cannot read the server's host key");
  }
  out.type = name;
  out.base64 = b64;
  ssh_string_free_char(b64);
  return out;
}

// The libssh session during the handshake; ends it and its socket unless handed on.
class Handshake {
 public:
  explicit Handshake(asio::posix::stream_descriptor fd) : fd_(std::move(fd)), s_(ssh_new()) {}
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() {
    if (s_ == nullptr) return;
    if (fd_given_) {
      SocketIdentity id = SocketIdentity::Of(fd_.release());
      ssh_disconnect(s_);
      ssh_free(s_);
      id.CloseIfOpen();
    } else {
      ssh_free(s_);  // fd_ closes its own
    }
  }

  ssh_session session() const { return s_; }
  asio::posix::stream_descriptor& fd() { return fd_; }

  Status Configure(const HostPort& hp, const SshSettings& settings) {
    if (s_ == nullptr) return Error("out of memory");
    int fd = fd_.native_handle();
    if (ssh_options_set(s_, SSH_OPTIONS_FD, &fd) != SSH_OK) return Error(ssh_get_error(s_));
    fd_given_ = true;
    unsigned port = hp.port;
    int no = 0;
    // Only our own settings: no OpenSSH configuration or known_hosts files steer libssh.
    if (ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_HOST, hp.host.c_str()) != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(s_, SSH_OPTIONS_USER, settings.user.c_str()) != SSH_OK) {
      return Error(ssh_get_error(s_));
    }
    if (!settings.host_key_algorithms.empty()) {
      std::string offered = OfferedHostKeys(settings.host_key_algorithms);
      if (ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, offered.c_str()) != SSH_OK) {
        return Error("host-key algorithms " + offered + " not supported");
      }
    }
    ssh_set_blocking(s_, 0);
    ssh_set_counters(s_, &bytes_, nullptr);
    return {};
  }

  // What libssh has read from the socket so far.
  const ssh_counter_struct& bytes() const { return bytes_; }

  // Hands the session and its socket over.
  std::shared_ptr<SshSession> Release(asio::any_io_executor ex, std::string remote) {
    auto session = std::make_shared<SshSession>(ex, s_, std::move(fd_), std::move(remote));
    s_ = nullptr;
    return session;
  }

 private:
  asio::posix::stream_descriptor fd_;
  ssh_session s_;
  bool fd_given_ = false;
  ssh_counter_struct bytes_{};  // the session's own counters replace it at the hand-over
};

asio::awaitable<Status> RunHandshake(Handshake& h, const std::string& address,
                                     const std::string& remote, const SshSettings& settings) {
  ssh_session s = h.session();
  Silence silence(h.bytes(), settings.handshake_idle_timeout);
  for (;;) {
    int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) co_return Error(ssh_get_error(s));
    if (!co_await WaitIo(s, h.fd(), silence.Deadline())) co_return Error(kHandshakeStalledText);
  }
  auto key = ServerHostKey(s);
  if (!key) co_return key.error();
  if (!settings.host_key_callback) co_return Error("no host-key check configured");
  if (Status st = settings.host_key_callback(address, remote, key.value()); !st) co_return st;
  for (;;) {
    int rc = ssh_userauth_password(s, nullptr, settings.password.c_str());
    if (rc == SSH_AUTH_SUCCESS) co_return Status{};
    if (rc == SSH_AUTH_DENIED) co_return Error("password authentication refused");
    if (rc == SSH_AUTH_PARTIAL) co_return Error("the server asks for more than a password");
    if (rc == SSH_AUTH_ERROR) co_return Error(ssh_get_error(s));
    if (!co_await WaitIo(s, h.fd(), silence.Deadline())) co_return Error(kHandshakeStalledText);
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<SshClient>>> DialSSH(asio::any_io_executor ex,
                                                            std::string address,
                                                            SshSettings settings) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto connected = co_await ConnectWithin(ex, hp.value(), address, settings.connect_timeout);
  if (!connected) co_return connected.error();

  auto failed = [&](const std::string& cause) {
    return Error("SSH handshake with " + address + " failed: " + cause);
  };
  auto socket = std::make_shared<tcp::socket>(std::move(connected.value()));
  asio::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);  // libssh sets it only on sockets it connects
  auto peer = socket->remote_endpoint(ec);
  std::string remote = ec ? address : JoinHostPort(peer.address().to_string(), peer.port());
  if (!co_await WaitFirstByte(socket, settings.first_read_timeout))
    co_return failed(kFirstReadTimeoutText);

  // libssh reads and writes the socket itself from here on.
  int native = socket->release(ec);
  if (ec) co_return failed(ec.message());
  asio::posix::stream_descriptor fd(ex);
  fd.assign(native, ec);
  if (ec) {
    ::close(native);
    co_return failed(ec.message());
  }
  Handshake handshake(std::move(fd));
  if (Status st = handshake.Configure(hp.value(), settings); !st)
    co_return failed(st.error().message());
  if (Status st = co_await RunHandshake(handshake, address, remote, settings); !st) {
    co_return failed(st.error().message());
  }
  auto session = handshake.Release(ex, remote);
  session->Start();
  co_return std::make_shared<SshClient>(std::move(session));
}

}  // namespace cvn::ssh
