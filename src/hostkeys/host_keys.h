#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "hostkeys/known_hosts_file.h"
#include "ssh/host_key.h"

namespace cvn::hostkeys {

// The program's own folder under the data directory: start-up creates it, this unit never
// creates folders. Must stay equal to the folder the database lives in.
inline constexpr std::string_view kKnownHostsDirName = "CVNTools";
inline constexpr std::string_view kKnownHostsFileName = "known_hosts";

// Joins the non-empty elements with '/' and cleans the result: repeated slashes and "."
// elements go, ".." removes the element before it. Empty when every element is empty.
std::string JoinSlashPath(std::initializer_list<std::string_view> elements);

// The known_hosts path under a data directory, built anew on every call.
std::string KnownHostsFile(std::string_view dataDir);

// What a tunnel start needs: the callback for the handshake and the plain lookup it is bound to.
struct KnownHostsCheck {
  ssh::HostKeyCallback knownHostsCallback;
  std::shared_ptr<const KnownHostsLookup> knownHostsLookup;
};

// Creates the known_hosts file (0600) when missing and reads it. The folder must exist.
Result<KnownHostsCheck> BuildHostKeyCallback(std::string_view dataDir);

// Trust on first use: accepts the recorded key, records the key of a host not yet recorded and
// refuses everything else.
Status KnownHostsCallback(const KnownHostsLookup& lookup, const std::string& knownHostsFile,
                          const std::string& hostname, const std::string& remote,
                          const ssh::HostKey& key);

// Appends the host's line once per process run (addedHostLines) and logs the outcome. A failed
// append is logged, not returned: the key is accepted all the same.
void RecordHostKey(const std::string& knownHostsFile, const std::string& hostname,
                   const std::string& remote, const ssh::HostKey& key);

// Appends "<host entry>[,<peer entry>] <type> <base64>\n" with one write, led by a line feed
// when the file's last line has none.
Status AppendKnownHost(const std::string& knownHostsFile, const std::string& hostname,
                       const std::string& remote, const ssh::HostKey& key);

// The algorithms of the keys recorded for address (host:port), in file order, each once; empty
// when the host is not recorded.
std::vector<std::string> HostKeyAlgorithms(const KnownHostsLookup& lookup,
                                           const std::string& address);

}  // namespace cvn::hostkeys
