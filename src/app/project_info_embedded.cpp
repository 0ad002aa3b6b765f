#include "app/project_info.h"
#include "kit/embedded.h"

namespace cvn::embedded {
std::span<const kit::EmbeddedFile> project_info();
}

namespace cvn::app {

std::string_view EmbeddedProjectInfo() { return embedded::project_info().front().data; }

}  // namespace cvn::app
