#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/forward_port.h"

namespace cvn::forward {

// The back end's one service, in slot order. Every text reply is "success" or an error text
// for the user.
class ForwardService {
 public:
  virtual ~ForwardService() = default;
  virtual std::string AddForwardPort(model::ForwardPort record) = 0;
  virtual std::string DeleteForwardPort(const std::string& id) = 0;
  virtual std::vector<model::ForwardPortResult> ListForwardPort() = 0;
  virtual void Shutdown() = 0;
  virtual std::string StartForward(const std::string& id) = 0;
  virtual std::string StopForward(const std::string& id) = 0;
};

inline constexpr const char* kSuccess = "success";

}  // namespace cvn::forward
