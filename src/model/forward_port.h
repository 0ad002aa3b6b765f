#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace cvn::model {

// One custom service. Plain data: once cached by the service it is never changed in place.
struct ForwardPort {
  std::string id;
  std::int64_t port = 0;
  std::string password;
  std::string name;
  std::string bindAddr;
  std::int64_t localPort = 0;
  std::int64_t directPort = 0;
  std::int64_t created_at = 0;

  bool operator==(const ForwardPort&) const = default;
};

using ForwardPortPtr = std::shared_ptr<const ForwardPort>;

// A record with its running state, the element of ListForwardPort's reply.
struct ForwardPortResult {
  ForwardPortPtr record;  // shared with the service's cache, never null
  bool isRunning = false;
};

}  // namespace cvn::model
