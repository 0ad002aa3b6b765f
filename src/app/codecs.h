#pragma once

#include <vector>

#include "kit/bind.h"
#include "model/forward_port.h"
#include "model/forward_port_json.h"

// How the records cross the bridge: a record the page sends that cannot be read rejects the
// call before it reaches the service.
namespace cvn::kit {

template <>
struct Codec<model::ForwardPort> {
  static Result<model::ForwardPort> Decode(const Json& j) { return model::ForwardPortFromJson(j); }
};

template <>
struct Codec<std::vector<model::ForwardPortResult>> {
  static Json Encode(const std::vector<model::ForwardPortResult>& list) {
    return model::ToJson(list);
  }
};

}  // namespace cvn::kit
