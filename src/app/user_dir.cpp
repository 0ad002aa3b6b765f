#include "app/user_dir.h"

#include <cstdlib>

namespace cvn::app {

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG path is invalid and ignored, as the XDG base directory rules ask.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

}  // namespace cvn::app
