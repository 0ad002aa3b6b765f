#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "common/result.h"
#include "model/forward_port.h"

namespace cvn::model {

// The JSON form of the records. Objects keep their keys in field order, so the encoders
// return ordered_json; dump() gives the wire and storage text.
//
// Keys "id", "port" and "password" are always written; "name" and "bindAddr" only when not
// empty; "localPort", "directPort" and "created_at" only when not 0; "isRunning" only when
// true.
nlohmann::ordered_json ToJson(const ForwardPort& record);
nlohmann::ordered_json ToJson(const ForwardPortResult& result);
// Always an array, never null, also when empty.
nlohmann::ordered_json ToJson(const std::vector<ForwardPortResult>& results);

// Reads a record from a JSON object. Unknown keys are ignored, missing keys (and null values)
// leave a field empty or 0. A value of another kind than its field's (text for a number, a
// number for text, a fraction, an exponent form, a number outside signed 64 bits) fails the
// read with an error naming the key.
Result<ForwardPort> ForwardPortFromJson(const nlohmann::json& value);
Result<ForwardPort> ForwardPortFromJson(const nlohmann::ordered_json& value);
// Parses text first; a syntax error fails the read too.
Result<ForwardPort> ForwardPortFromJsonText(std::string_view text);

}  // namespace cvn::model
