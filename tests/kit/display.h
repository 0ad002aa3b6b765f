#pragma once

#include <string>
#include <vector>

namespace cvn::testing {

// A private X server (Xvfb) for one test process; DISPLAY points at it while the object lives.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  int pid_ = -1;
  std::string name_;
};

// A top-level window of the display, as a window manager would see it.
struct TopWindow {
  unsigned long id = 0;
  std::string title;      // _NET_WM_NAME, else WM_NAME
  std::string className;  // the class part of WM_CLASS
  bool mapped = false;
  int x = 0, y = 0;  // relative to the root: there is no window manager to reparent
  int width = 0, height = 0;
  int depth = 0;
};

// Top-level windows of the display named by DISPLAY that carry a WM_CLASS.
std::vector<TopWindow> TopWindows();

// The user's mouse, through the XTest extension: move to a point of the screen, press or
// release the primary button.
void MovePointer(int x, int y);
void PrimaryButton(bool press);

}  // namespace cvn::testing
