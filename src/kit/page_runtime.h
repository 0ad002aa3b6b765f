#pragma once

#include <string_view>

namespace cvn::kit {

// The page runtime (runtime.js), built into the executable.
std::string_view PageRuntimeScript();

}  // namespace cvn::kit
