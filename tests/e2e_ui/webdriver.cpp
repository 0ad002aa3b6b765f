/*
 * Runs a WebKitWebDriver process and speaks the W3C protocol to it as JSON over HTTP. Start polls
 * until the driver answers, then keeps the session id that Command puts into the path of later
 * requests. The element, script and input methods build a body and go through Command. A request
 * that gets no answer comes back as a Reply with status 0, and FindAll and Text turn failures into
 * empty results.
 */
#include "e2e_ui/webdriver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "e2e_ui/http.h"
#include "e2e_ui/processes.h"
#include "testbed/testbed.h"

extern char** environ;

namespace cvn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The W3C name of an element reference in a reply.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A command that hangs would hang the test: every one gets a generous bound.
constexpr auto kCommandLimit = 60s;

}  // namespace

// A failed reply without an "error" member falls back to its number, for example "HTTP status
// 500".
std::string Reply::error() const {
  if (ok()) return "";
  if (value.is_object() && value.contains("error")) {
    return value.value("error", "") + ": " + value.value("message", "");
  }
  return "HTTP status " + std::to_string(status);
}

// A one-member object under the protocol's fixed key, the form in which an element is passed
// inside a request body, as Hover does for its origin.
Json Element::ref() const { return Json{{kElementKey, id}}; }

DriverProcess::DriverProcess(std::uint16_t port, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Comes after the open of descriptor 1, so that stderr shares the log file with stdout; the
  // actions run in the order they were added.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string portArg = "--port=" + std::to_string(port);
  const char* argv[] = {"WebKitWebDriver", portArg.c_str(), "--host=local", nullptr};
  if (posix_spawnp(&pid_, "WebKitWebDriver", &actions, nullptr, const_cast<char**>(argv),
                   environ) != 0) {
    // After a failed spawn the content of pid_ is unspecified; -1 makes ok() false and the
    // destructor return early.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

DriverProcess::~DriverProcess() {
  if (pid_ <= 0) return;
  // The program under test is the driver's child: end it first, so that nothing outlives us.
  auto children = testbed::Descendants(pid_);
  // The children were listed while the driver still lived: once it has exited they get another
  // parent and can't be found from pid_.
  kill(pid_, SIGTERM);
  if (!WaitExit(pid_, 5s)) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5s);
  }
  for (pid_t child : children) kill(child, SIGKILL);
}

WebDriver::~WebDriver() { End(); }

Reply WebDriver::Start(const std::string& binary, std::chrono::seconds limit) {
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array()}}}}}}}};
  const auto until = Clock::now() + limit;
  Reply reply;
  // The driver takes a moment to listen; until then the connection is refused.
  while (Clock::now() < until) {
    auto answer = HttpRequest(port_, "GET", "/status", "", 2s);
    if (answer && answer->status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  // The session request gets what is left of limit, but at least one second. With a limit of 30 s
  // and 12 s spent polling it gets 18 s; with the limit used up it is still tried for 1000 ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  auto answer = HttpRequest(port_, "POST", "/session", caps.dump(), std::max(left, 1000ms));
  if (!answer) return Reply{0, Json{{"error", "no answer"}, {"message", "POST /session"}}};
  reply.status = answer->status;
  reply.value = Json::parse(answer->body, nullptr, false).value("value", Json());
  // session_ stays empty when the start fails, so started() is false and End() sends nothing.
  if (reply.ok()) session_ = reply.value.value("sessionId", "");
  return reply;
}

void WebDriver::End() {
  // Makes a second call do nothing, such as the destructor's after an explicit End().
  if (session_.empty()) return;
  Command("DELETE", "");
  session_.clear();
}

Reply WebDriver::Command(const std::string& method, const std::string& path, const Json& body) {
  // The protocol wants a JSON object as the body of every POST, so a missing one becomes "{}";
  // other methods then send an empty body.
  std::string text = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump();
  auto answer = HttpRequest(port_, method, "/session/" + session_ + path, text, kCommandLimit);
  if (!answer) {
    return Reply{0, Json{{"error", "no answer"}, {"message", method + " " + path}}};
  }
  // With exceptions off, a malformed body parses to a discarded value, which is not an object: the
  // reply keeps its HTTP status and carries a null value.
  Json parsed = Json::parse(answer->body, nullptr, false);
  return Reply{answer->status, parsed.is_object() ? parsed.value("value", Json()) : Json()};
}

std::vector<Element> WebDriver::FindAll(const std::string& xpath) {
  Reply r = Command("POST", "/elements", {{"using", "xpath"}, {"value", xpath}});
  std::vector<Element> out;
  // A failed command and an xpath without matches look the same to the caller.
  if (!r.ok() || !r.value.is_array()) return out;
  for (const auto& e : r.value) out.push_back(Element{e.value(kElementKey, "")});
  return out;
}

std::optional<Element> WebDriver::Find(const std::string& xpath) {
  auto all = FindAll(xpath);
  if (all.empty()) return std::nullopt;
  return all.front();
}

Reply WebDriver::Click(const Element& e) { return Command("POST", "/element/" + e.id + "/click"); }

Reply WebDriver::Type(const Element& e, const std::string& text) {
  return Command("POST", "/element/" + e.id + "/value", {{"text", text}});
}

std::string WebDriver::Text(const Element& e) {
  Reply r = Command("GET", "/element/" + e.id + "/text");
  return r.ok() && r.value.is_string() ? r.value.get<std::string>() : "";
}

Reply WebDriver::Execute(const std::string& script, const Json& args) {
  return Command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

// The script sees its arguments as args, without the callback: for [3] the page gets [3, callback]
// and the script [3]. A rejected promise ends the command normally with {thrown: ...}, so ok() can
// hold and a caller has to look for "thrown".
Reply WebDriver::ExecuteAsync(const std::string& script, const Json& args) {
  // The last argument of an async script is the callback that ends it.
  std::string wrapped =
      "const done = arguments[arguments.length - 1];"
      "(async (...args) => {" +
      script +
      "})(...Array.from(arguments).slice(0, -1))"
      ".then(done, (e) => done({thrown: String(e)}));";
  return Command("POST", "/execute/async", {{"script", wrapped}, {"args", args}});
}

Reply WebDriver::Hover(const Element& e) {
  Json move = {{"type", "pointerMove"}, {"duration", 0}, {"origin", e.ref()}, {"x", 0}, {"y", 0}};
  Json actions = {{"actions", Json::array({{{"type", "pointer"},
                                            {"id", "mouse"},
                                            {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", Json::array({move})}}})}};
  return Command("POST", "/actions", actions);
}

// Keys go down in the given order and up in reverse, so a modifier is held around the rest:
// {Control, "a"} becomes Control down, a down, a up, Control up.
Reply WebDriver::PressKeys(const std::vector<std::string>& keys) {
  Json down = Json::array(), up = Json::array();
  for (const auto& k : keys) down.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    up.push_back({{"type", "keyUp"}, {"value", *it}});
  }
  for (auto& u : up) down.push_back(u);
  Json actions = {
      {"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", down}}})}};
  return Command("POST", "/actions", actions);
}

}  // namespace cvn::e2e
