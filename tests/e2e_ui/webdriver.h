#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace cvn::e2e {

using Json = nlohmann::json;

// What a WebDriver command answered: the value, or the error name and message.
struct Reply {
  int status = 0;
  Json value;
  bool ok() const { return status == 200; }
  std::string error() const;  // "no such element: ...", empty when ok
};

// A running WebKitWebDriver on 127.0.0.1:port; its output goes to logFile. Ended by process id.
class DriverProcess {
 public:
  DriverProcess(std::uint16_t port, const std::string& logFile);
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// An element reference of the W3C protocol.
struct Element {
  std::string id;
  Json ref() const;
};

// One W3C WebDriver session over plain HTTP on 127.0.0.1.
class WebDriver {
 public:
  explicit WebDriver(std::uint16_t port) : port_(port) {}
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Launches binary (no arguments) as the browser; waits until the driver listens.
  Reply Start(const std::string& binary, std::chrono::seconds limit);
  void End();
  bool started() const { return !session_.empty(); }

  Reply Command(const std::string& method, const std::string& path, const Json& body = nullptr);

  std::vector<Element> FindAll(const std::string& xpath);
  std::optional<Element> Find(const std::string& xpath);
  Reply Click(const Element& e);
  Reply Type(const Element& e, const std::string& text);
  std::string Text(const Element& e);
  Reply Execute(const std::string& script, const Json& args = Json::array());
  // Runs script as an async function body; its resolved value is the reply's value.
  Reply ExecuteAsync(const std::string& script, const Json& args = Json::array());
  // Moves the mouse over the centre of e.
  Reply Hover(const Element& e);
  Reply PressKeys(const std::vector<std::string>& keys);

 private:
  std::uint16_t port_;
  std::string session_;
};

// The WebDriver key code of a named key (W3C "Normalized key value" table).
inline constexpr const char* kKeyBackspace = "\xee\x80\x83";  // U+E003
inline constexpr const char* kKeyControl = "\xee\x80\x89";    // U+E009
inline constexpr const char* kKeyEscape = "\xee\x80\x8c";     // U+E00C

}  // namespace cvn::e2e
