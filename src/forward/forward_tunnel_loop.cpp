#include "forward/forward_tunnel_loop.h"

#include <malloc.h>

namespace cvn::forward {

void TunnelLoop::Start() {
  std::lock_guard lock(mu_);
  thread_ = std::thread([self = shared_from_this()]() mutable {
    self->io_.run();
    self.reset();
    // A tunnel's buffers are free now; hand the pages back instead of keeping them for a
    // tunnel that may never come.
    malloc_trim(0);
  });
}

TunnelLoop::~TunnelLoop() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace cvn::forward
