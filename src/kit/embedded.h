#pragma once

#include <span>
#include <string_view>

namespace cvn::kit {

// One file built into the executable; path starts with "/".
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

}  // namespace cvn::kit
