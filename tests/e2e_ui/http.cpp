#include "e2e_ui/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace cvn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int MsLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, MsLeft(until)) == 1;
}

// The answer in raw so far: nothing while its head or its announced body is incomplete. An
// answer without Content-Length is complete only at the peer's close (atClose).
std::optional<HttpResponse> Parse(const std::string& raw, bool atClose) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  HttpResponse r;
  bool sized = false;
  auto space = raw.find(' ');
  r.status = std::atoi(raw.c_str() + space + 1);
  std::string head = raw.substr(0, end);
  std::string body = raw.substr(end + 4);
  // Content-Length when given; chunked answers are not expected from our peers.
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;
       pos = head.find("\r\n", pos + 2)) {
    auto line = head.substr(pos + 2, head.find("\r\n", pos + 2) - pos - 2);
    if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      auto n = static_cast<std::size_t>(std::strtoull(line.c_str() + 15, nullptr, 10));
      if (body.size() < n) return std::nullopt;
      body.resize(n);
      sized = true;
    }
  }
  if (!sized && !atClose) return std::nullopt;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<HttpResponse> HttpRequest(std::uint16_t port, const std::string& method,
                                        const std::string& path, const std::string& body,
                                        std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !WaitFor(fd.get(), POLLOUT, until)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::nullopt;
  }
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    if (!WaitFor(fd.get(), POLLOUT, until)) return std::nullopt;
    ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return std::nullopt;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[16384];
  while (true) {
    if (auto parsed = Parse(raw, false)) return parsed;
    if (!WaitFor(fd.get(), POLLIN, until)) return std::nullopt;
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) return Parse(raw, true);
    if (n < 0 && errno != EAGAIN) return std::nullopt;
    if (n > 0) raw.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace cvn::e2e
