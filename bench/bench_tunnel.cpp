// The benchmark's tunnel: one ForwardTunnel started as the service starts it, held until
// SIGINT or SIGTERM, then closed.
//
//   bench_tunnel LOCAL_PORT SSH_PORT TARGET_HOST TARGET_PORT
//
// The password comes from CVN_TESTBED_PASSWORD. Prints "ready" once the tunnel stands.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include "common/context.h"
#include "forward/forward_tunnel.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_tunnel LOCAL_PORT SSH_PORT TARGET_HOST TARGET_PORT\n");
    return 2;
  }
  // Blocked before the tunnel's thread exists, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string dataDir = (std::filesystem::temp_directory_path() / "cvn-bench-XXXXXX").string();
  if (!mkdtemp(dataDir.data())) return 1;
  std::filesystem::create_directory(std::filesystem::path(dataDir) /
                                    cvn::hostkeys::kKnownHostsDirName);

  auto record = std::make_shared<cvn::model::ForwardPort>();
  record->id = "bench";
  record->localPort = std::stoll(argv[1]);
  record->port = std::stoll(argv[2]);
  record->bindAddr = argv[3];
  record->directPort = std::stoll(argv[4]);
  if (const char* p = std::getenv("CVN_TESTBED_PASSWORD")) record->password = p;

  auto root = cvn::Context::Root(nullptr);
  cvn::forward::ForwardTunnel tunnel;
  tunnel.record = record;
  tunnel.ctx = root->WithCancel();
  tunnel.cancel = [ctx = tunnel.ctx] { ctx->Cancel(); };
  tunnel.dataDir = dataDir;

  std::promise<void> stopped;
  auto status = tunnel.Run([&](const cvn::model::ForwardPort&) { stopped.set_value(); });
  if (!status) {
    std::fprintf(stderr, "bench_tunnel: %s\n", status.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  tunnel.Close();
  stopped.get_future().wait();
  std::error_code ec;
  std::filesystem::remove_all(dataDir, ec);
  return 0;
}
