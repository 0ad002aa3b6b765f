#pragma once

#include <optional>
#include <string_view>

#include "kit/embedded.h"

namespace cvn::kit {

struct Asset {
  std::string_view data;
  std::string_view contentType;
};

// The file served for a request path of the page's scheme: "/" is the index document, a query
// or fragment is ignored; nothing for an unknown path.
std::optional<Asset> FindAsset(EmbeddedFiles files, std::string_view path);

// The content type by the file name's extension; unknown extensions are served as bytes.
std::string_view ContentType(std::string_view path);

}  // namespace cvn::kit
