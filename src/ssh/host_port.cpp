#include "ssh/host_port.h"

#include <charconv>

namespace cvn::ssh {

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](const char* why) { return Error("address " + std::string(address) + ": " + why); };
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port");
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons");
    port = address.substr(colon + 1);
  }
  // Decimal digits only: from_chars alone would take a sign or stop early.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return bad("invalid port");
  }
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value > 65535) return bad("invalid port");
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace cvn::ssh
