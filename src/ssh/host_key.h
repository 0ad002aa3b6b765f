#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace cvn::ssh {

// A server's public host key as it stands in a known_hosts line.
struct HostKey {
  std::string type;    // key type name, e.g. "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
  std::string base64;  // the public key blob in Base64
  bool operator==(const HostKey&) const = default;
};

// Called during the handshake. hostname is the dial address in host:port form (IPv6 hosts in
// brackets); remote is the peer's address in the same form. An error refuses the connection.
using HostKeyCallback = std::function<Status(const std::string& hostname, const std::string& remote,
                                             const HostKey& key)>;

}  // namespace cvn::ssh
