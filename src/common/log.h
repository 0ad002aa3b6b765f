#pragma once

#include <string_view>

namespace cvn {

// The process logger: one line on standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 "). Lines from several threads never interleave.
// Never pass a password, plain or sealed.
void Log(std::string_view line);

}  // namespace cvn
