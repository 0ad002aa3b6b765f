// The user's paths through the real program: add, start, use, copy, stop, edit and delete a
// service, a failed start, and the automatic restart when the server side drops the tunnel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "e2e_ui/http.h"
#include "e2e_ui/program_fixture.h"

namespace cvn::e2e {
namespace {

using testbed::kEchoPort;
using testbed::kHttpPort;
using testbed::kSmallBody;
using testbed::kSshPort2;

const std::vector<std::string> kIdleActions = {"启动服务", "编辑自定义服务", "删除自定义服务"};
const std::vector<std::string> kRunningActions = {"停止服务", "拷贝地址", "浏览器打开",
                                                  "编辑自定义服务", "删除自定义服务"};

class UiFlow : public ProgramTest {
 protected:
  // The far side's page, fetched through the service's local port.
  bool PageReachable(std::uint16_t localPort) { return Fetch(localPort, "/small") == kSmallBody; }
  bool PortClosed(std::uint16_t localPort) {
    return !HttpRequest(localPort, "GET", "/small", "", 2s).has_value();
  }
  std::vector<pid_t> Sessions() {
    auto pids = testbed::SessionPids(kSshPort2);
    std::sort(pids.begin(), pids.end());
    return pids;
  }
};

TEST_F(UiFlow, AddStartUseCopyStopEditDelete) {
  // A new user sees the prompt instead of a list.
  auto prompt = driver().Find("//*[normalize-space(.)='请先添加转发自定服务信息']");
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(Rows()->empty());

  ASSERT_NO_FATAL_FAILURE(
      AddService("web", Command(kSshPort2, 18080, kHttpPort), testbed::Password()));
  EXPECT_EQ(Rows(),
            (std::vector<ShownRow>{{"web", ":8080 => 127.0.0.1:18080", "idle", kIdleActions}}));

  ASSERT_NO_FATAL_FAILURE(PressRowAction("web", "启动服务"));
  ASSERT_TRUE(WaitForStatus("web", "running")) << ::testing::PrintToString(Rows());
  EXPECT_EQ(RowNamed("web")->actions, kRunningActions);
  EXPECT_TRUE(PageReachable(18080));

  ASSERT_NO_FATAL_FAILURE(PressRowAction("web", "拷贝地址"));
  EXPECT_TRUE(WaitUntil([] { return ClipboardText() == "http://127.0.0.1:18080/"; }, 10s))
      << "clipboard: " << ClipboardText().value_or("(none)");

  ASSERT_NO_FATAL_FAILURE(PressRowAction("web", "停止服务"));
  ASSERT_TRUE(WaitForStatus("web", "idle"));
  EXPECT_EQ(RowNamed("web")->actions, kIdleActions);
  EXPECT_TRUE(WaitUntil([&] { return PortClosed(18080); }, 20s)) << "still listening after stop";

  // A second service below it, so that the edited row has a place to keep.
  ASSERT_NO_FATAL_FAILURE(
      AddService("echo", Command(kSshPort2, 17777, kEchoPort), testbed::Password()));

  ASSERT_NO_FATAL_FAILURE(PressRowAction("web", "编辑自定义服务"));
  ASSERT_TRUE(WaitUntil([&] { return Field("代理命令").has_value(); }, 10s));
  EXPECT_NE(driver().Text(*Dialog()).find("修改自定义服务"), std::string::npos);
  auto value = [&](const std::string& label) {
    Reply r = driver().Command("GET", "/element/" + Field(label)->id + "/property/value");
    return r.value.is_string() ? r.value.get<std::string>() : "";
  };
  EXPECT_EQ(value("标签"), "web");
  EXPECT_EQ(value("代理命令"), Command(kSshPort2, 18080, kHttpPort));
  EXPECT_EQ(value("ssh密码"), testbed::Password());
  ASSERT_NO_FATAL_FAILURE(ReplaceText(*Field("标签"), "web2"));
  ASSERT_NO_FATAL_FAILURE(ReplaceText(*Field("代理命令"), Command(kSshPort2, 18081, kHttpPort)));
  ASSERT_NO_FATAL_FAILURE(PressDialogButton("更新"));
  ASSERT_TRUE(WaitForNoDialog());
  ASSERT_TRUE(WaitUntil([&] { return RowNamed("web2").has_value(); }, 10s));
  EXPECT_EQ(Rows(), (std::vector<ShownRow>{
                        {"web2", ":8080 => 127.0.0.1:18081", "idle", kIdleActions},
                        {"echo", ":7777 => 127.0.0.1:17777", "idle", kIdleActions},
                    }));

  // The new values reach the back end: the edited service forwards from its new port.
  ASSERT_NO_FATAL_FAILURE(PressRowAction("web2", "启动服务"));
  ASSERT_TRUE(WaitForStatus("web2", "running"));
  EXPECT_TRUE(PageReachable(18081));

  // Deleting a running service ends its forward, and nothing starts it again.
  ASSERT_NO_FATAL_FAILURE(PressRowAction("web2", "删除自定义服务"));
  ASSERT_TRUE(WaitUntil([&] { return !RowNamed("web2").has_value(); }, 10s));
  EXPECT_EQ(Rows(),
            (std::vector<ShownRow>{{"echo", ":7777 => 127.0.0.1:17777", "idle", kIdleActions}}));
  EXPECT_TRUE(WaitUntil([&] { return PortClosed(18081); }, 20s));
  ASSERT_NO_FATAL_FAILURE(PressRowAction("echo", "删除自定义服务"));
  EXPECT_TRUE(WaitUntil([&] { return Rows() && Rows()->empty(); }, 10s));
  EXPECT_TRUE(driver().Find("//*[normalize-space(.)='请先添加转发自定服务信息']"));
  EXPECT_TRUE(CallBackend(2, Json::array()).empty());
}

TEST_F(UiFlow, FailedStartShowsTheBackEndsText) {
  ASSERT_NO_FATAL_FAILURE(
      AddService("web", Command(kSshPort2, 18080, kHttpPort), "not-the-password"));
  ASSERT_NO_FATAL_FAILURE(PressRowAction("web", "启动服务"));

  std::optional<Element> text;
  ASSERT_TRUE(WaitUntil(
      [&] {
        text = driver().Find(
            "//*[@role='dialog'][.//header[normalize-space(.)='出错了']]"
            "//*[local-name()='svg']/following-sibling::span");
        return text.has_value();
      },
      60s))
      << "no error dialog";
  // The same start, asked of the back end directly, answers what the dialog shows.
  Json list = CallBackend(2, Json::array());
  ASSERT_EQ(list.size(), 1u);
  Json reply = CallBackend(3, Json::array({list[0]["id"]}));
  ASSERT_TRUE(reply.is_string());
  EXPECT_NE(reply, "success");
  EXPECT_EQ(driver().Text(*text), reply.get<std::string>());

  // The spinner is gone, and the service is not running or retried.
  EXPECT_EQ(RowNamed("web")->status, "idle");
  EXPECT_EQ(RowNamed("web")->actions, kIdleActions);
  EXPECT_TRUE(PortClosed(18080));

  ASSERT_TRUE(driver().PressKeys({kKeyEscape}).ok());
  EXPECT_TRUE(WaitForNoDialog()) << "Escape did not close the error dialog";
}

TEST_F(UiFlow, RestartsByItselfWhenTheServerDropsTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(
      AddService("web", Command(kSshPort2, 18080, kHttpPort), testbed::Password()));
  ASSERT_NO_FATAL_FAILURE(PressRowAction("web", "启动服务"));
  ASSERT_TRUE(WaitForStatus("web", "running"));
  ASSERT_TRUE(PageReachable(18080));

  // The first drop after the user's start is restarted at once, later ones after a delay.
  for (int drop = 1; drop <= 2; ++drop) {
    SCOPED_TRACE("drop " + std::to_string(drop));
    auto before = Sessions();
    ASSERT_FALSE(before.empty());
    ASSERT_GT(testbed::SignalSessions(kSshPort2, SIGKILL), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto now = Sessions();
          bool fresh = !now.empty() && std::none_of(now.begin(), now.end(), [&](pid_t p) {
            return std::find(before.begin(), before.end(), p) != before.end();
          });
          return fresh && PageReachable(18080);
        },
        60s))
        << "the page did not come back through a new connection";
    EXPECT_TRUE(WaitForStatus("web", "running"));
  }
}

TEST_F(UiFlow, StopDuringARestartLeavesTheServiceStopped) {
  ASSERT_NO_FATAL_FAILURE(
      AddService("web", Command(kSshPort2, 18080, kHttpPort), testbed::Password()));
  ASSERT_NO_FATAL_FAILURE(PressRowAction("web", "启动服务"));
  ASSERT_TRUE(WaitForStatus("web", "running"));

  // A frozen listener takes the restart's connection into its backlog and never greets it, so
  // the restart waits; the user stops the service meanwhile.
  const pid_t listener = testbed::SshdPid(kSshPort2);
  ASSERT_EQ(kill(listener, SIGSTOP), 0);
  ASSERT_GT(testbed::SignalSessions(kSshPort2, SIGKILL), 0);
  ASSERT_TRUE(WaitForStatus("web", "starting")) << ::testing::PrintToString(Rows());
  ASSERT_NO_FATAL_FAILURE(PressRowAction("web", "停止服务"));
  ASSERT_TRUE(WaitForStatus("web", "idle"));

  // Ending the listener resets the waiting connection: the restart fails. Any further attempt
  // would now reach a listener of ours on the same port, within the page's 5 s retry delay.
  ASSERT_EQ(kill(listener, SIGKILL), 0);
  int fd = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kSshPort2);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0) {
          return true;
        }
        close(fd);
        return false;
      },
      10s));
  int attempts = 0;
  std::set<std::string> shown;
  const auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      ++attempts;
      close(conn);
    }
    if (auto row = RowNamed("web")) shown.insert(row->status);
    std::this_thread::sleep_for(100ms);
  }
  close(fd);
  EXPECT_EQ(attempts, 0) << "the stopped service was started again";
  EXPECT_EQ(shown, std::set<std::string>{"idle"}) << "the row showed another state";
  Json list = CallBackend(2, Json::array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].value("isRunning", false));
  EXPECT_EQ(RowNamed("web")->actions, kIdleActions);
}

// The pictures of the README: the list with a running and a stopped service, and the dialog.
// They go to $CVN_E2E_SCREENSHOT_DIR, else to the test's working folder.
TEST_F(UiFlow, ReadmeScreenshots) {
  const char* dir = std::getenv("CVN_E2E_SCREENSHOT_DIR");
  const std::filesystem::path out = dir ? dir : std::filesystem::current_path();
  ASSERT_NO_FATAL_FAILURE(
      AddService("Image generation UI", Command(kSshPort2, 7860, 7860), testbed::Password()));
  ASSERT_NO_FATAL_FAILURE(
      AddService("Notebook server", Command(kSshPort2, 8888, 8888), testbed::Password()));
  ASSERT_NO_FATAL_FAILURE(PressRowAction("Image generation UI", "启动服务"));
  ASSERT_TRUE(WaitForStatus("Image generation UI", "running"));
  ASSERT_EQ(RowNamed("Notebook server")->status, "idle");
  // The pointer rests on the running row, so that its actions show.
  auto header = driver().Find("//header");
  auto row = driver().Find("//*[@role='option'][.//span[text()=' Image generation UI']]");
  ASSERT_TRUE(header && row && driver().Hover(*header).ok() && driver().Hover(*row).ok());
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto actions = driver().Find(
            "//*[@role='option'][.//span[text()=' Image generation UI']]"
            "//*[@data-testid='row-actions']");
        return actions &&
               driver().Command("GET", "/element/" + actions->id + "/displayed").value == true;
      },
      10s));
  EXPECT_TRUE(SaveWindow((out / "list.png").string()));

  auto add = driver().Find("//header//button[@aria-label='添加自定义服务']");
  ASSERT_TRUE(add && driver().Click(*add).ok());
  ASSERT_TRUE(WaitUntil([&] { return Field("代理命令").has_value(); }, 10s));
  ASSERT_TRUE(driver().Type(*Field("标签"), "Node editor").ok());
  ASSERT_NO_FATAL_FAILURE(PasteInto(*Field("代理命令"), Command(kSshPort2, 8188, 8188)));
  ASSERT_TRUE(driver().Type(*Field("ssh密码"), testbed::Password()).ok());
  ASSERT_TRUE(WaitUntil([&] { return DialogSettled(); }, 10s));
  EXPECT_TRUE(SaveWindow((out / "dialog.png").string()));
}

}  // namespace
}  // namespace cvn::e2e
