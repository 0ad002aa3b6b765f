#pragma once

#include <string_view>

namespace cvn {

// The process logger: one line on standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 "). Lines from several threads never interleave. Control characters
// of line (line ends, tabs, escapes, DEL) are written as \n, \r, \t or \xHH, so that one call
// is always one line.
// Never pass a password, plain or sealed.
void Log(std::string_view line);

}  // namespace cvn
