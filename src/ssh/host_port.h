#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cvn::ssh {

// host:port, with a host that contains a colon (IPv6) put in square brackets. The port is written
// as given, so an out-of-range one fails where it is used instead of wrapping to another port.
std::string JoinHostPort(std::string_view host, std::int64_t port);

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

// Splits host:port or [host]:port. The port must be a decimal number from 0 to 65535.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace cvn::ssh
