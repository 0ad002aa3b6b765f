#include "forward/uuid.h"

#include <uuid/uuid.h>

namespace cvn::forward {

std::string NewUuid() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace cvn::forward
