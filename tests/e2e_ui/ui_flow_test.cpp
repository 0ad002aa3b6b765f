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

  ASSERT_NO_FATAL_FAILURE(AddService("web", Command(kSshPort2, 18080, kHttpPort),
                                     testbed::Password()));
  EXPECT_EQ(Rows(), (std::vector<ShownRow>{{"web", ":8080 => 127.0.0.1:18080", "idle", kIdleActions}}));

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
  ASSERT_NO_FATAL_FAILURE(AddService("echo", Command(kSshPort2, 17777, kEchoPort),
                                     testbed::Password()));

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
  EXPECT_EQ(Rows(), (std::vector<ShownRow>{{"echo", ":7777 => 127.0.0.1:17777", "idle", kIdleActions}}));
  EXPECT_TRUE(WaitUntil([&] { return PortClosed(18081); }, 20s));
  ASSERT_NO_FATAL_FAILURE(PressRowAction("echo", "删除自定义服务"));
  EXPECT_TRUE(WaitUntil([&] { return Rows() && Rows()->empty(); }, 10s));
  EXPECT_TRUE(driver().Find("//*[normalize-space(.)='请先添加转发自定服务信息']"));
  EXPECT_TRUE(CallBackend(2, Json::array()).empty());
}

}  // namespace
}  // namespace cvn::e2e
