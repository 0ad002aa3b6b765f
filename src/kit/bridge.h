#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "kit/bind.h"

namespace cvn::kit {

// The bound operations, numbered in ascending order of their names as the page calls them.
class Methods {
 public:
  explicit Methods(std::vector<Method> methods);

  // Runs the operation with that index; an unknown index is an error, never a crash.
  Result<Json> Call(std::int64_t index, const Json& args) const;
  const std::vector<Method>& sorted() const { return methods_; }

 private:
  std::vector<Method> methods_;
};

// What the page's runtime sends, one JSON object per message.
struct CallMessage {  // ObfuscatedCall(index, args)
  std::uint64_t id;
  std::int64_t index;
  Json args;
};
struct RuntimeMessage {  // a window.runtime function; id is 0 when nothing waits for an answer
  std::uint64_t id;
  std::string function;
  Json args;
};
struct ReadyMessage {};  // the document is ready
struct DragMessage {};   // a press on a drag area followed by a move
// A call or runtime message that is not run; the caller's promise (id, when not 0) rejects.
struct RefusedMessage {
  std::uint64_t id;
  std::string error;
};

using PageMessage =
    std::variant<CallMessage, RuntimeMessage, ReadyMessage, DragMessage, RefusedMessage>;

// How deep a message may nest, counting the message object itself: a call with a list of
// records is 3 levels. Copying, decoding and writing a value recurse once per level, so a
// deeper message is refused before any of that runs.
inline constexpr int kMaxMessageDepth = 16;
inline constexpr const char* kTooDeepText = "the message is nested too deeply";

Result<PageMessage> ParseMessage(std::string_view text);

// Scripts evaluated in the page: the answer to call `id`, and an event for the listeners.
std::string ReplyScript(std::uint64_t id, const Result<Json>& reply);
std::string EventScript(const std::string& name, const Json& data);

// Whether BrowserOpenURL may hand url to the user's browser: http or https with a host, and no
// spaces or control characters. Anything else (file:, a custom scheme, a command) is refused.
bool IsWebAddress(std::string_view url);

// JSON text safe to place in a script, whatever bytes the strings hold.
std::string ToScriptJson(const Json& value);

}  // namespace cvn::kit
