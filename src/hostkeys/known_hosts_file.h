#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "ssh/host_key.h"

namespace cvn::hostkeys {

// Splits "host:port" or "[host]:port" (the bracketed form for IPv6) into host and port.
Result<std::pair<std::string, std::string>> SplitAddress(std::string_view address);

// The known_hosts entry of an address: the host alone for port 22 (an address without a port
// counts as port 22), otherwise "[host]:port".
std::string HostEntry(std::string_view address);

enum class KnownHostsMarker { kNone, kRevoked, kCertAuthority };

// One key line of a known_hosts file.
struct KnownHostsLine {
  KnownHostsMarker marker = KnownHostsMarker::kNone;
  std::string hosts;  // the host field: a comma list of patterns, or one |1|salt|hash name
  ssh::HostKey key;
  std::string blob;  // the key's wire form, decoded from key.base64
  std::string file;
  int line = 0;
};

// Whether the line's host field matches a host entry (as made by HostEntry), by OpenSSH's rules:
// comma-separated patterns with * and ?, a matching !pattern excludes the host, hashed names are
// HMAC-SHA1 of the entry, and names compare without regard to case.
bool MatchesHost(const KnownHostsLine& line, std::string_view hostEntry);

// The key lines of known_hosts text; blank lines and comments are skipped. An error names the
// file and the line.
Result<std::vector<KnownHostsLine>> ParseKnownHosts(std::string_view text, const std::string& file);

// A host's recorded key with the place it was found.
struct KnownKey {
  ssh::HostKey key;
  std::string file;
  int line = 0;
};

// The answer of a lookup.
struct HostKeyVerdict {
  enum class Status {
    kOk,        // the host's first line for the key's algorithm holds this key
    kRevoked,   // the file marks the key as revoked
    kKeyError,  // known is empty: the host is not recorded; otherwise it is, with other keys
    kError,     // the address cannot be split into host and port
  };
  Status status = Status::kError;
  std::vector<KnownKey> known;  // kKeyError: the key of the first matching line per algorithm
  std::string message;          // kRevoked and kError
};

// The check against a known_hosts file as it was read. Records nothing; immutable once read.
class KnownHostsLookup {
 public:
  static Result<KnownHostsLookup> Read(const std::string& path);
  explicit KnownHostsLookup(std::vector<KnownHostsLine> lines) : lines_(std::move(lines)) {}

  // hostname and remote are host:port; remote counts only when hostname is empty.
  HostKeyVerdict Check(const std::string& hostname, const std::string& remote,
                       const ssh::HostKey& key) const;

  const std::vector<KnownHostsLine>& lines() const { return lines_; }

 private:
  std::vector<KnownHostsLine> lines_;
};

// Standard Base64 (RFC 4648 section 4) with padding.
std::string EncodeBase64(std::string_view bytes);
// Empty on anything but well-formed padded Base64.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace cvn::hostkeys
