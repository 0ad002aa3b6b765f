#pragma once

#include "common/result.h"

namespace cvn {

// Raises the soft limit on open files to the hard limit. Every forwarded connection holds a
// socket, and the usual soft limit of 1024 leaves a busy tunnel refusing connections.
Status RaiseOpenFileLimit();

}  // namespace cvn
