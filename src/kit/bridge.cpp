#include "kit/bridge.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace cvn::kit {

Methods::Methods(std::vector<Method> methods) : methods_(std::move(methods)) {
  std::sort(methods_.begin(), methods_.end(),
            [](const Method& a, const Method& b) { return a.name < b.name; });
}

Result<Json> Methods::Call(std::int64_t index, const Json& args) const {
  if (index < 0 || static_cast<std::size_t>(index) >= methods_.size()) {
    return Error("no bound operation with index " + std::to_string(index));
  }
  return methods_[static_cast<std::size_t>(index)].call(args);
}

namespace {

Result<std::uint64_t> Id(const Json& msg) {
  auto it = msg.find("id");
  if (it == msg.end() || !it->is_number_unsigned()) return Error("message without an id");
  return it->get<std::uint64_t>();
}

Json Args(Json& msg) {
  auto it = msg.find("args");
  return it == msg.end() ? Json::array() : std::move(*it);
}

// Whether value nests deeper than limit levels; walks with its own stack, so any depth is safe.
bool DeeperThan(const Json& value, int limit) {
  std::vector<std::pair<const Json*, int>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& item : *v) todo.emplace_back(&item, depth + 1);
  }
  return false;
}

}  // namespace

Result<PageMessage> ParseMessage(std::string_view text) {
  Json msg = Json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return Error("a message that is not a JSON object");
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return Error("a message without a kind");
  const std::string k = kind->get<std::string>();
  if (DeeperThan(msg, kMaxMessageDepth)) {
    auto id = Id(msg);
    if (!id) return Error(kTooDeepText);
    return PageMessage{RefusedMessage{id.value(), kTooDeepText}};
  }
  if (k == "ready") return PageMessage{ReadyMessage{}};
  if (k == "drag") return PageMessage{DragMessage{}};
  if (k == "call") {
    auto id = Id(msg);
    if (!id) return id.error();
    auto index = msg.find("index");
    if (index == msg.end() || !index->is_number_integer()) return Error("a call without an index");
    return PageMessage{CallMessage{id.value(), index->get<std::int64_t>(), Args(msg)}};
  }
  if (k == "runtime") {
    auto fn = msg.find("function");
    if (fn == msg.end() || !fn->is_string()) return Error("a runtime message without a function");
    std::uint64_t id = 0;
    if (msg.contains("id")) {
      auto r = Id(msg);
      if (!r) return r.error();
      id = r.value();
    }
    return PageMessage{RuntimeMessage{id, fn->get<std::string>(), Args(msg)}};
  }
  return Error("a message of unknown kind " + k);
}

bool IsWebAddress(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return !authority.empty() && authority.front() != ':';
}

std::string ToScriptJson(const Json& value) {
  // Invalid UTF-8 from a peer must not make the reply throw; it is replaced instead.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string ReplyScript(std::uint64_t id, const Result<Json>& reply) {
  std::string script = "window.__cvnKit&&window.__cvnKit.reply(" + std::to_string(id) + ",";
  if (reply) {
    script += "true," + ToScriptJson(reply.value());
  } else {
    script += "false," + ToScriptJson(reply.error().message());
  }
  return script + ");";
}

std::string EventScript(const std::string& name, const Json& data) {
  return "window.__cvnKit&&window.__cvnKit.emit(" + ToScriptJson(name) + "," +
         ToScriptJson(data.is_array() ? data : Json::array()) + ");";
}

}  // namespace cvn::kit
