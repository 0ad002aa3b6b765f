#pragma once

#include <string>

#include "common/result.h"

namespace cvn::app {

// The per-user application data directory: $XDG_CONFIG_HOME when it holds an absolute path,
// else $HOME/.config. An error when neither is set.
Result<std::string> UserConfigDir();

}  // namespace cvn::app
