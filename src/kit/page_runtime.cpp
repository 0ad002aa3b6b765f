/*
 * Returns the first embedded runtime file's bytes uncopied; that list must not be empty.
 */
#include "kit/page_runtime.h"

#include "kit/embedded.h"

namespace cvn::embedded {
std::span<const kit::EmbeddedFile> kit_runtime();
}

namespace cvn::kit {

std::string_view PageRuntimeScript() { return embedded::kit_runtime().front().data; }

}  // namespace cvn::kit
