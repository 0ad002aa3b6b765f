#include "kit/display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace cvn::testing {

PrivateDisplay::PrivateDisplay() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    // Xvfb ends with the test process, also when a sanitizer aborts it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], 3);  // Xvfb writes the display number it picked here once it accepts clients
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // -noreset: a server left without clients resets and refuses the next one for a moment.
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
  // No session bus for what runs on this display: GLib would otherwise start one through X.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cvn-test-bus", 1);
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A window may be gone by the time it is asked about; Xlib's default handler would end the
// process. Errors arrive during the round trips, so the guard outlives the display it covers.
class IgnoreXErrors {
 public:
  IgnoreXErrors() : previous_(XSetErrorHandler(Ignore)) {}
  IgnoreXErrors(const IgnoreXErrors&) = delete;
  IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;
  ~IgnoreXErrors() { XSetErrorHandler(previous_); }

 private:
  static int Ignore(Display*, XErrorEvent*) { return 0; }
  XErrorHandler previous_;
};

std::string TextProperty(Display* d, Window w, Atom property, Atom type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (actual == type && format == 8) out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

}  // namespace

std::vector<TopWindow> TopWindows() {
  IgnoreXErrors ignore;
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(nullptr));
  std::vector<TopWindow> out;
  if (!d) return out;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d.get(), DefaultRootWindow(d.get()), &root, &parent, &children, &n)) return out;
  const Atom netName = XInternAtom(d.get(), "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d.get(), "UTF8_STRING", False);
  for (unsigned int i = 0; i < n; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(d.get(), children[i], &hint)) continue;
    TopWindow w;
    w.id = children[i];
    w.className = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    w.title = TextProperty(d.get(), children[i], netName, utf8);
    if (w.title.empty()) w.title = TextProperty(d.get(), children[i], XA_WM_NAME, XA_STRING);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d.get(), children[i], &attrs)) {
      w.mapped = attrs.map_state == IsViewable;
      w.x = attrs.x;
      w.y = attrs.y;
      w.width = attrs.width;
      w.height = attrs.height;
      w.depth = attrs.depth;
    }
    out.push_back(std::move(w));
  }
  if (children) XFree(children);
  return out;
}

void MovePointer(int x, int y) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(nullptr));
  if (!d) return;
  XTestFakeMotionEvent(d.get(), DefaultScreen(d.get()), x, y, 0);
  XSync(d.get(), False);
}

void PrimaryButton(bool press) {
  std::unique_ptr<Display, DisplayClose> d(XOpenDisplay(nullptr));
  if (!d) return;
  XTestFakeButtonEvent(d.get(), 1, press ? True : False, 0);
  XSync(d.get(), False);
}

}  // namespace cvn::testing

// Fontconfig and JavaScriptCore keep caches for the life of the process: not our leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
