#include "e2e_ui/program_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/build_config.h"
#include "e2e_ui/http.h"
#include "e2e_ui/processes.h"

namespace cvn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Inside the bed's own network namespace any port is ours.
constexpr std::uint16_t kDriverPort = 4444;

// Reads the list from the page as it is drawn: null while a spinner stands in for it.
constexpr const char* kRowsScript = R"js(
  const box = document.querySelector('[aria-label="forwards actions"]');
  if (!box) return null;
  // A row: its status box, then its two lines, then its actions.
  return Array.from(box.querySelectorAll('[role="option"]')).map((option) => {
    const status = option.querySelector('[data-status]');
    const lines = status?.nextElementSibling?.children ?? [];
    return {
      name: (lines[0]?.textContent ?? '').replace(/^ /, ''),
      ports: lines[1]?.textContent ?? '',
      status: status?.getAttribute('data-status') ?? '',
      actions: Array.from(option.querySelectorAll('button')).map((b) => b.getAttribute('aria-label')),
    };
  });
)js";

std::string RowXPath(const std::string& name) {
  return "//*[@aria-label='forwards actions']//*[@role='option'][.//span[text()=' " + name + "']]";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

void PrintTo(const ShownRow& row, std::ostream* os) {
  *os << "{" << row.name << " | " << row.ports << " | " << row.status << " |";
  for (const auto& a : row.actions) *os << " " << a;
  *os << "}";
}

void ProgramTest::SetUp() {
  BedTest::SetUp();
  if (IsSkipped()) return;
  const char* session = std::getenv("CVN_E2E_SESSION");
  ASSERT_TRUE(session != nullptr && std::string(session) == "1") << "not inside session.sh";
  display_ = std::make_unique<testing::PrivateDisplay>();
  ASSERT_TRUE(display_->ok()) << "no Xvfb";
  setenv("CVNTOOLS_AUTOMATION", "1", 1);
  driverLog_ = std::string(std::getenv("HOME")) + "/driver.log";
  process_ = std::make_unique<DriverProcess>(kDriverPort, driverLog_);
  ASSERT_TRUE(process_->ok()) << "cannot start WebKitWebDriver";
  driver_ = std::make_unique<WebDriver>(kDriverPort);
  Reply started = driver_->Start(CVNTOOLS_PATH, 60s);
  ASSERT_TRUE(started.ok()) << "no session: " << started.error();
  // A start through the bridge takes as long as its connection attempt.
  ASSERT_TRUE(driver_->Command("POST", "/timeouts", {{"script", 120000}}).ok());
  // The page is up once the header and the list (or its empty prompt) are drawn.
  ASSERT_TRUE(WaitUntil([&] { return Rows().has_value(); }, 30s)) << "the list never appeared";
}

void ProgramTest::TearDown() {
  if (HasFailure() && driver_ && driver_->started()) {
    Reply text = driver_->Execute("return document.body.innerText;");
    std::cerr << "---- the page's text ----\n" << text.value.dump() << "\n";
  }
  if (HasFailure() && !driverLog_.empty()) {
    std::cerr << "---- program and driver output ----\n" << ReadFile(driverLog_) << "----\n";
  }
  clipboardOwners_.clear();
  if (driver_) driver_->End();
  driver_.reset();
  process_.reset();
  display_.reset();
}

bool ProgramTest::WaitUntil(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    if (check()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string ProgramTest::Command(std::uint16_t sshPort, std::uint16_t localPort,
                                 std::uint16_t targetPort) {
  return "ssh -p " + std::to_string(sshPort) + " root@" + kProxyHost + " -CNg -L " +
         std::to_string(localPort) + ":127.0.0.1:" + std::to_string(targetPort);
}

std::optional<std::vector<ShownRow>> ProgramTest::Rows() {
  Reply r = driver_->Execute(kRowsScript);
  if (!r.ok() || !r.value.is_array()) return std::nullopt;
  std::vector<ShownRow> rows;
  for (const auto& v : r.value) {
    ShownRow row{v.value("name", ""), v.value("ports", ""), v.value("status", ""), {}};
    for (const auto& a : v["actions"])
      row.actions.push_back(a.is_string() ? a.get<std::string>() : "");
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<ShownRow> ProgramTest::RowNamed(const std::string& name) {
  auto rows = Rows();
  if (!rows) return std::nullopt;
  for (auto& row : *rows) {
    if (row.name == name) return row;
  }
  return std::nullopt;
}

bool ProgramTest::WaitForStatus(const std::string& name, const std::string& status,
                                std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        auto row = RowNamed(name);
        return row && row->status == status;
      },
      limit);
}

void ProgramTest::PressRowAction(const std::string& name, const std::string& action) {
  std::optional<Element> button;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The actions show only while the pointer is over the row. A closing dialog's backdrop
        // can swallow the pointer's arrival, so it comes in again from the header each time.
        auto header = driver_->Find("//header");
        auto row = driver_->Find(RowXPath(name));
        if (!header || !row || !driver_->Hover(*header).ok() || !driver_->Hover(*row).ok()) {
          return false;
        }
        button = driver_->Find(RowXPath(name) + "//button[@aria-label='" + action + "']");
        if (!button) return false;
        Reply shown = driver_->Command("GET", "/element/" + button->id + "/displayed");
        return shown.ok() && shown.value == true;
      },
      10s))
      << "no visible action " << action << " on " << name;
  Reply clicked = driver_->Click(*button);
  ASSERT_TRUE(clicked.ok()) << action << " on " << name << ": " << clicked.error();
}

std::optional<Element> ProgramTest::Dialog() { return driver_->Find("//*[@role='dialog']"); }

std::optional<Element> ProgramTest::Field(const std::string& label) {
  auto l = driver_->Find("//*[@role='dialog']//label[normalize-space(.)='" + label + "']");
  if (!l) return std::nullopt;
  Reply id = driver_->Command("GET", "/element/" + l->id + "/attribute/for");
  if (!id.ok() || !id.value.is_string()) return std::nullopt;
  return driver_->Find("//*[@id='" + id.value.get<std::string>() + "']");
}

void ProgramTest::PasteInto(const Element& field, const std::string& text) {
  // Another client of the display owns the clipboard, as the user's browser would.
  clipboardOwners_.push_back(std::make_unique<Background>(
      std::vector<std::string>{"xclip", "-selection", "clipboard", "-i", "-quiet"}, text));
  ASSERT_TRUE(WaitUntil([&] { return ClipboardText() == text; }, 10s)) << "clipboard not set";
  ASSERT_TRUE(driver_->Click(field).ok());
  Reply pasted = driver_->Type(field, std::string(kKeyControl) + "v");
  ASSERT_TRUE(pasted.ok()) << pasted.error();
}

void ProgramTest::ReplaceText(const Element& field, const std::string& text) {
  // WebKitWebDriver keeps a modifier down until its command ends, whatever follows, so the
  // selection and the new text are two commands.
  Reply selected = driver_->Type(field, std::string(kKeyControl) + "a");
  ASSERT_TRUE(selected.ok()) << selected.error();
  Reply typed = driver_->Type(field, kKeyBackspace + text);
  ASSERT_TRUE(typed.ok()) << typed.error();
}

void ProgramTest::PressDialogButton(const std::string& text) {
  auto button = driver_->Find("//*[@role='dialog']//button[normalize-space(.)='" + text + "']");
  ASSERT_TRUE(button) << "no button " << text;
  Reply clicked = driver_->Click(*button);
  ASSERT_TRUE(clicked.ok()) << text << ": " << clicked.error();
}

bool ProgramTest::WaitForNoDialog() {
  return WaitUntil([&] { return !Dialog().has_value(); }, 10s);
}

bool ProgramTest::DialogSettled() {
  Reply r = driver_->Execute(R"js(
    const d = document.querySelector('[role="dialog"]');
    if (!d) return false;
    const style = getComputedStyle(d);
    return style.opacity === '1' && (style.transform === 'none' ||
                                     style.transform === 'matrix(1, 0, 0, 1, 0, 0)');
  )js");
  return r.ok() && r.value == true;
}

void ProgramTest::AddService(const std::string& label, const std::string& command,
                             const std::string& password) {
  auto add = driver_->Find("//header//button[@aria-label='添加自定义服务']");
  ASSERT_TRUE(add);
  ASSERT_TRUE(driver_->Click(*add).ok());
  std::optional<Element> labelField, commandField, passwordField;
  ASSERT_TRUE(WaitUntil(
      [&] {
        labelField = Field("标签");
        commandField = Field("代理命令");
        passwordField = Field("ssh密码");
        return labelField && commandField && passwordField;
      },
      10s))
      << "the add dialog did not open";
  ASSERT_TRUE(driver_->Type(*labelField, label).ok());
  ASSERT_NO_FATAL_FAILURE(PasteInto(*commandField, command));
  ASSERT_TRUE(driver_->Type(*passwordField, password).ok());
  ASSERT_NO_FATAL_FAILURE(PressDialogButton("添加"));
  ASSERT_TRUE(WaitForNoDialog()) << "the dialog stayed open";
  ASSERT_TRUE(WaitUntil([&] { return RowNamed(label).has_value(); }, 10s))
      << "no row for " << label;
}

Json ProgramTest::CallBackend(int index, const Json& args) {
  Reply r = driver_->ExecuteAsync("return await window.ObfuscatedCall(args[0], args[1]);",
                                  Json::array({index, args}));
  EXPECT_TRUE(r.ok()) << r.error();
  return r.value;
}

std::optional<std::string> ProgramTest::Fetch(std::uint16_t port, const std::string& path) {
  auto answer = HttpRequest(port, "GET", path, "", 10s);
  if (!answer || answer->status != 200) return std::nullopt;
  return answer->body;
}

std::optional<std::string> ProgramTest::ClipboardText() {
  return RunCapture({"xclip", "-selection", "clipboard", "-o"}, "", 5s);
}

bool ProgramTest::SaveWindow(const std::string& path) {
  unsigned long id = 0;
  int width = 0, height = 0;
  for (const auto& w : testing::TopWindows()) {
    if (w.className == "CVNTools" && w.mapped && w.width > 100) {
      id = w.id;
      width = w.width;
      height = w.height;
    }
  }
  if (id == 0) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XImage* image = XGetImage(d, id, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  bool saved = false;
  if (image) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
        out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
        out[2] = static_cast<guchar>(p & image->blue_mask);
      }
    }
    saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) == TRUE;
    g_object_unref(pixbuf);
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return saved;
}

}  // namespace cvn::e2e
