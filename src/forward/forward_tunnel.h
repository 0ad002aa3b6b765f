#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "hostkeys/host_keys.h"
#include "model/forward_port.h"

namespace cvn::forward {

class TunnelLoop;

// Error texts of a failed start.
inline constexpr const char* kProxyConnectFailedText = "cannot connect to the SSH proxy: ";
inline constexpr const char* kListenFailedText =
    "cannot open the local port: it is in use or not allowed";

// One running SSH local port forward for one record: 127.0.0.1:localPort is carried over the
// tunnel's own SSH connection to bindAddr:directPort on the far side. Built by the service
// for each start; Run is called once, and a tunnel is never restarted.
struct ForwardTunnel {
  using StopCallback = std::function<void(const model::ForwardPort& record)>;

  model::ForwardPortPtr record;       // read during Run only; handed to the stop callback
  std::shared_ptr<cvn::Context> ctx;  // the tunnel ends when it ends
  std::function<void()> cancel;       // cancels ctx; any thread, any number of times
  std::string dataDir;                // where the known-hosts file lives

  // Connects, opens the listener and starts AcceptLoop and WatchTunnel. Blocks until the
  // tunnel stands (no error) or a step has failed. After success stopCallback is called
  // exactly once, on the tunnel's own thread, when the tunnel has torn down; after an error
  // never. Never cancels ctx. Call it at most once, holding no lock.
  Status Run(StopCallback stopCallback);

  // Makes a running tunnel tear down. Returns at once; harmless when repeated or late.
  void Close();

  // The host-key check of this tunnel's connection and the plain known-hosts lookup.
  Result<hostkeys::KnownHostsCheck> BuildHostKeyCallback() const;

  // The io_context and thread of this tunnel, made by Run.
  std::shared_ptr<TunnelLoop> loop;

  // Set by the service, under its lock, when this tunnel's start found another start's tunnel
  // running the record: it is torn down without a stop notice, which would make the page
  // restart a record that runs. Read under the same lock.
  bool superseded = false;
};

}  // namespace cvn::forward
