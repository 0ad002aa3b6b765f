#include "forward/forward_tunnel_loop.h"

namespace cvn::forward {

void TunnelLoop::Start() {
  std::lock_guard lock(mu_);
  thread_ = std::thread([self = shared_from_this()]() mutable {
    self->io_.run();
    self.reset();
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
