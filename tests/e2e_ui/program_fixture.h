#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_ui/processes.h"
#include "e2e_ui/webdriver.h"
#include "kit/display.h"
#include "testbed/testbed.h"

namespace cvn::e2e {

using namespace std::chrono_literals;

// A row of the list as the user sees it.
struct ShownRow {
  std::string name;                  // the first line without its leading space
  std::string ports;                 // the second line, ":<directPort> => <bindAddr>:<localPort>"
  std::string status;                // "idle", "starting" or "running", from the status box
  std::vector<std::string> actions;  // the labels of the row's buttons, in order
  bool operator==(const ShownRow&) const = default;
};
void PrintTo(const ShownRow& row, std::ostream* os);

// The real program, started by WebKitWebDriver under a private X server inside the test bed, as
// a fresh desktop user (session.sh), driven through its page.
class ProgramTest : public testbed::BedTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  WebDriver& driver() { return *driver_; }

  // Polls check every 100 ms until it holds; false after limit.
  static bool WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit = 30s);

  // The proxy command for a forward of localPort to targetPort on the far side, via sshPort.
  static std::string Command(std::uint16_t sshPort, std::uint16_t localPort,
                             std::uint16_t targetPort);

  // The list as shown; nothing while the page shows its spinner instead.
  std::optional<std::vector<ShownRow>> Rows();
  std::optional<ShownRow> RowNamed(const std::string& name);
  // Waits until the row named name shows status.
  bool WaitForStatus(const std::string& name, const std::string& status,
                     std::chrono::milliseconds limit = 30s);
  // Points at the row named name, then presses its button labelled action.
  void PressRowAction(const std::string& name, const std::string& action);

  // Opens the add dialog from the header, fills it and presses "添加". The command is pasted
  // from the clipboard, as a user copies it from the platform's page.
  void AddService(const std::string& label, const std::string& command,
                  const std::string& password);
  // The open dialog: its header, and the value of the field labelled label.
  std::optional<Element> Dialog();
  std::optional<Element> Field(const std::string& label);
  void PasteInto(const Element& field, const std::string& text);
  void ReplaceText(const Element& field, const std::string& text);
  void PressDialogButton(const std::string& text);
  bool WaitForNoDialog();
  // The open dialog has finished its opening animation.
  bool DialogSettled();

  // A bound operation called through the page's bridge, as the page calls it.
  Json CallBackend(int index, const Json& args);

  // GET path through 127.0.0.1:port: the body, or nothing when nothing answered.
  static std::optional<std::string> Fetch(std::uint16_t port, const std::string& path);
  // The text of the X clipboard, read by another client of the display.
  static std::optional<std::string> ClipboardText();

  // Writes the program's window as a PNG.
  bool SaveWindow(const std::string& path);

  std::string driverLog_;

 private:
  std::unique_ptr<testing::PrivateDisplay> display_;
  std::unique_ptr<DriverProcess> process_;
  std::unique_ptr<WebDriver> driver_;
  std::vector<std::unique_ptr<Background>> clipboardOwners_;
};

}  // namespace cvn::e2e
