#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>

namespace cvn::forward {

// The one io_context of a tunnel and the one thread that runs it. Every libssh call, socket
// and timer of the tunnel lives here. The thread runs until the context has no work left (the
// tunnel has torn down and its keep-alive has ended) and keeps the loop alive until then, so
// the context is never destroyed under its own handlers.
class TunnelLoop : public std::enable_shared_from_this<TunnelLoop> {
 public:
  TunnelLoop() = default;
  TunnelLoop(const TunnelLoop&) = delete;
  TunnelLoop& operator=(const TunnelLoop&) = delete;
  // Joins the thread, which by then has finished its work; when the last owner is the thread
  // itself, it lets the thread go, as its last step.
  ~TunnelLoop();

  asio::any_io_executor executor() { return io_.get_executor(); }
  // Starts the thread; call once, after the first work has been queued.
  void Start();

 private:
  asio::io_context io_{1};
  std::mutex mu_;  // guards thread_ between Start and the destructor
  std::thread thread_;
};

}  // namespace cvn::forward
