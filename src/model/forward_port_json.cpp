/*
 * Turns ForwardPort records into JSON and back, checking the kind of each known field on the way
 * in. The three readers end in one FromJson template, so ordered, unordered and text input follow
 * the same rules. A missing or null field keeps its default, unknown keys are ignored, and a wrong
 * kind gives an error naming the key. On the way out AppendRecord writes into the object it is
 * given, so a result is one flat object with isRunning beside the record's fields.
 */
#include "model/forward_port_json.h"

#include <cstdint>
#include <limits>
#include <string>

namespace cvn::model {
namespace {

const char* KindName(const nlohmann::json::value_t kind) {
  using K = nlohmann::json::value_t;
  switch (kind) {
    case K::null:
      return "null";
    case K::object:
      return "an object";
    case K::array:
      return "an array";
    case K::string:
      return "text";
    case K::boolean:
      return "a boolean";
    // The parser stores a whole number too large for 64 bits as a float, so that case ends up here
    // too.
    case K::number_float:
      return "a number with a fraction, an exponent or beyond 64 bits";
    case K::number_integer:
    case K::number_unsigned:
      return "a number";
    case K::binary:
      return "binary data";
    case K::discarded:
      break;
  }
  return "an invalid value";
}

Error WrongKind(const char* key, const char* want, nlohmann::json::value_t got) {
  return Error(std::string("invalid ForwardPort: \"") + key + "\" must be " + want + ", not " +
               KindName(got));
}

template <class Json>
Status ReadText(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return WrongKind(key, "text", it->type());
  out = it->template get<std::string>();
  return {};
}

template <class Json>
Status ReadInt(const Json& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // nlohmann keeps non-negative numbers as unsigned and would convert floats silently: look
  // at the stored kind ourselves.
  if (it->is_number_unsigned()) {
    // Compared before the cast: 9223372036854775808 is one too many and would turn negative.
    auto value = it->template get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Error(std::string("invalid ForwardPort: \"") + key +
                   "\" is outside the signed 64-bit range");
    }
    out = static_cast<std::int64_t>(value);
    return {};
  }
  // Must come second, because is_number_integer is also true for unsigned values and would let
  // them past the range check.
  if (it->is_number_integer()) {
    out = it->template get<std::int64_t>();
    return {};
  }
  return WrongKind(key, "a whole number", it->type());
}

template <class Json>
Result<ForwardPort> FromJson(const Json& value) {
  if (!value.is_object()) {
    return Error(std::string("invalid ForwardPort: expected an object, not ") +
                 KindName(value.type()));
  }
  ForwardPort r;
  // The list is built before the loop begins, so all the reads run even if one fails. The first
  // failure in this order is returned: with both id and port wrong, the error names id.
  for (Status s :
       {ReadText(value, "id", r.id), ReadInt(value, "port", r.port),
        ReadText(value, "password", r.password), ReadText(value, "name", r.name),
        ReadText(value, "bindAddr", r.bindAddr), ReadInt(value, "localPort", r.localPort),
        ReadInt(value, "directPort", r.directPort), ReadInt(value, "created_at", r.created_at)}) {
    if (!s) return s.error();
  }
  return r;
}

// id, port and password are written even when empty or zero. The others are left out at their
// defaults, which FromJson restores.
void AppendRecord(nlohmann::ordered_json& out, const ForwardPort& r) {
  out["id"] = r.id;
  out["port"] = r.port;
  out["password"] = r.password;
  if (!r.name.empty()) out["name"] = r.name;
  if (!r.bindAddr.empty()) out["bindAddr"] = r.bindAddr;
  if (r.localPort != 0) out["localPort"] = r.localPort;
  if (r.directPort != 0) out["directPort"] = r.directPort;
  if (r.created_at != 0) out["created_at"] = r.created_at;
}

}  // namespace

nlohmann::ordered_json ToJson(const ForwardPort& record) {
  auto out = nlohmann::ordered_json::object();
  AppendRecord(out, record);
  return out;
}

nlohmann::ordered_json ToJson(const ForwardPortResult& result) {
  auto out = nlohmann::ordered_json::object();
  if (result.record) AppendRecord(out, *result.record);
  if (result.isRunning) out["isRunning"] = true;
  return out;
}

nlohmann::ordered_json ToJson(const std::vector<ForwardPortResult>& results) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& r : results) out.push_back(ToJson(r));
  return out;
}

Result<ForwardPort> ForwardPortFromJson(const nlohmann::json& value) { return FromJson(value); }

Result<ForwardPort> ForwardPortFromJson(const nlohmann::ordered_json& value) {
  return FromJson(value);
}

Result<ForwardPort> ForwardPortFromJsonText(std::string_view text) {
  // With exceptions off, bad text comes back as a discarded value that must be tested before use.
  auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error("invalid ForwardPort: not valid JSON");
  return FromJson(value);
}

}  // namespace cvn::model
