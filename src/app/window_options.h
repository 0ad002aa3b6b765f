#pragma once

#include "app/app.h"
#include "app/project_info.h"
#include "kit/kit.h"

namespace cvn::app {

// The window and kit settings of the program, fixed at build time.
kit::Options WindowOptions(App& app, const ProjectInfo& info);

}  // namespace cvn::app
