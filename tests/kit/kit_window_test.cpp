// The kit with a real WebKit web view under a private X server: a test page (page/) calls the
// bound operations and the runtime and reports what it saw.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/bridge.h"
#include "kit/display.h"
#include "kit/kit.h"

namespace cvn::embedded {
std::span<const kit::EmbeddedFile> kit_test_page();
}

namespace cvn::kit {
namespace {

using namespace std::chrono_literals;
using Fn1 = std::function<std::string(std::string)>;

// What one run of the kit saw. The kit's callbacks hold it too: a task of the kit may still be
// running when Run has returned and the test is over.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> scenarios;  // answered to the page's Scenario calls, in order
  std::size_t scenarioCalls = 0;
  nlohmann::json result;
  int barrierArrived = 0;
  bool newArrived = false, oldReturned = false;
  bool holdStarted = false, holdReleased = false, holdReturned = false;
  bool domReadyReturned = false;
  std::vector<std::string> lifecycle;
  std::thread::id startupThread, domReadyThread, shutdownThread;
  int beforeCloseCalls = 0;
};

Options TestOptions(std::shared_ptr<Seen> run) {
  Options o;
  o.title = "kit test";
  o.assets = embedded::kit_test_page();
  o.buildType = "debug";
  // Deliberately not in name order: the page calls them by their sorted position.
  o.bound = {
      Bind("Slow", Fn1([run](std::string tag) {
             std::unique_lock lock(run->mu);
             if (tag == "old") {
               run->cv.wait_for(lock, 30s, [&] { return run->newArrived; });
               run->oldReturned = true;
               run->cv.notify_all();
             } else if (tag == "hold") {
               run->holdStarted = true;
               run->cv.notify_all();
               run->cv.wait_for(lock, 30s, [&] { return run->holdReleased; });
               run->holdReturned = true;
               run->cv.notify_all();
             } else if (tag == "new") {
               run->newArrived = true;
               run->cv.notify_all();
               run->cv.wait_for(lock, 30s, [&] { return run->oldReturned; });
               lock.unlock();
               // Let the old page's answer be handed to the GTK thread first.
               std::this_thread::sleep_for(200ms);
             } else if (tag == "after-ready") {
               // The page quits once this returns; what runs on DOM ready runs on a task of its
               // own and would otherwise still be going when the run is over.
               run->cv.wait_for(lock, 30s, [&] { return run->domReadyReturned; });
             }
             return "echo " + tag;
           })),
      Bind("Report", std::function<std::string(std::string, std::string)>(
                         [run](std::string, std::string json) {
                           std::lock_guard lock(run->mu);
                           run->result = nlohmann::json::parse(json);
                           return std::string("ok");
                         })),
      Bind("Barrier", Fn1([run](std::string) {
             // Answers "together" only when all five calls are in here at once.
             std::unique_lock lock(run->mu);
             ++run->barrierArrived;
             run->cv.notify_all();
             bool all = run->cv.wait_for(lock, 20s, [&] { return run->barrierArrived >= 5; });
             return std::string(all ? "together" : "alone");
           })),
      Bind("Scenario", std::function<std::string()>([run] {
             std::lock_guard lock(run->mu);
             auto i = std::min(run->scenarioCalls++, run->scenarios.size() - 1);
             return run->scenarios[i];
           })),
      Bind("Emit", Fn1([](std::string) { return std::string(); })),
  };
  o.onStartup = [run](const KitContext&) {
    std::lock_guard lock(run->mu);
    run->lifecycle.push_back("startup");
    run->startupThread = std::this_thread::get_id();
  };
  o.onDomReady = [run](const KitContext& ctx) {
    {
      std::lock_guard lock(run->mu);
      run->lifecycle.push_back("domReady");
      run->domReadyThread = std::this_thread::get_id();
    }
    WindowShow(ctx);
    std::lock_guard lock(run->mu);
    run->domReadyReturned = true;
    run->cv.notify_all();
  };
  o.onBeforeClose = [run](const KitContext&) {
    std::lock_guard lock(run->mu);
    run->lifecycle.push_back("beforeClose");
    return false;
  };
  o.onShutdown = [run](const KitContext&) {
    std::lock_guard lock(run->mu);
    run->lifecycle.push_back("shutdown");
    run->shutdownThread = std::this_thread::get_id();
  };
  return o;
}

class KitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One X server for the process: GTK keeps its first display open for good.
    static testing::PrivateDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not available";
    setenv("NO_AT_BRIDGE", "1", 1);
  }
};

TEST_F(KitWindowTest, BridgeAnswersEveryCallAndServesTheEmbeddedFiles) {
  auto run = std::make_shared<Seen>();
  run->scenarios = {"bridge"};
  Options o = TestOptions(run);
  std::string clipboard;
  auto beforeClose = o.onBeforeClose;
  o.onBeforeClose = [&](const KitContext& ctx) {
    // On the GTK thread: what the page put on the clipboard.
    if (char* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
      clipboard = text;
      g_free(text);
    }
    return beforeClose(ctx);
  };
  ASSERT_TRUE(kit::Run(std::move(o)).ok());
  const auto& r = run->result;
  ASSERT_TRUE(r.is_object()) << "the page never reported";

  EXPECT_EQ(r["unknownIndex"]["error"], "no bound operation with index 42");
  EXPECT_EQ(r["negativeIndex"]["error"], "no bound operation with index -1");
  EXPECT_EQ(r["tooFewArgs"]["error"], "Report: takes 2 argument(s), got 1");
  EXPECT_EQ(r["wrongType"]["error"], "Report: argument 1: expected a string, got number");
  // Refused before anything copies the arguments; the call after it is answered.
  EXPECT_EQ(r["tooDeep"]["error"], kTooDeepText);
  EXPECT_EQ(r["echo"]["ok"], "echo quick");

  EXPECT_EQ(r["data"]["status"], 200);
  EXPECT_EQ(r["data"]["type"], "application/json");
  EXPECT_EQ(r["data"]["body"], "{\"served\": true}\n");
  EXPECT_EQ(r["script"], "text/javascript; charset=utf-8");
  EXPECT_EQ(r["missing"]["status"], 404);

  EXPECT_EQ(r["clipboard"]["ok"], true);
  EXPECT_EQ(clipboard, "copied 地址");
  EXPECT_EQ(r["env"]["platform"], "linux");
  EXPECT_EQ(r["env"]["buildType"], "debug");
  EXPECT_FALSE(r["env"]["arch"].get<std::string>().empty());
  EXPECT_EQ(r["hasRuntime"],
            nlohmann::json({"BrowserOpenURL", "ClipboardSetText", "Environment", "EventsOnMultiple",
                            "LogInfo", "Quit", "WindowMinimise"}));
}

TEST_F(KitWindowTest, CallsRunAtTheSameTime) {
  auto run = std::make_shared<Seen>();
  run->scenarios = {"concurrent"};
  ASSERT_TRUE(kit::Run(TestOptions(run)).ok());
  std::vector<nlohmann::json> expected(5, {{"ok", "together"}});
  EXPECT_EQ(run->result, nlohmann::json(expected));
}

TEST_F(KitWindowTest, ListenersGetEventsFromAnyThreadWithTheirCounts) {
  auto run = std::make_shared<Seen>();
  run->scenarios = {"events"};
  Options o = TestOptions(run);
  std::vector<std::thread> emitters;
  std::mutex emittersMu;
  KitContext kit;
  auto startup = o.onStartup;
  o.onStartup = [&](const KitContext& ctx) {
    startup(ctx);
    std::lock_guard lock(emittersMu);
    kit = ctx;
  };
  // Emit: three ticks with data through the kit, then "done" through the context tree the
  // back end gets, all from a thread of its own.
  for (auto& m : o.bound) {
    if (m.name != "Emit") continue;
    m = Bind("Emit", Fn1([&](std::string name) {
               std::lock_guard lock(emittersMu);
               emitters.emplace_back([kit, name] {
                 for (int n = 1; n <= 3; ++n) EventsEmit(kit, name, Json::array({n}));
                 cvn::EventsEmit(*kit.context->WithCancel(), "done");
               });
               return std::string();
             }));
  }
  ASSERT_TRUE(kit::Run(std::move(o)).ok());
  for (auto& t : emitters) t.join();
  EXPECT_EQ(run->result["once"], nlohmann::json({1}));
  EXPECT_EQ(run->result["twice"], nlohmann::json({1, 2}));
  EXPECT_EQ(run->result["always"], nlohmann::json({1, 2, 3}));
  EXPECT_EQ(run->result["removed"], nlohmann::json::array());
}

TEST_F(KitWindowTest, RunReturnsWithoutWaitingForACallStillRunning) {
  auto run = std::make_shared<Seen>();
  run->scenarios = {"quit-while-calling"};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(kit::Run(TestOptions(run)).ok());
  const auto took = std::chrono::steady_clock::now() - started;
  std::unique_lock lock(run->mu);
  EXPECT_FALSE(run->holdReturned) << "the run waited for the call";
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(run->cv.wait_for(lock, 10s, [&] { return run->holdStarted; }));
  // The call goes on by itself; let it end before what it uses goes away.
  run->holdReleased = true;
  run->cv.notify_all();
  EXPECT_TRUE(run->cv.wait_for(lock, 10s, [&] { return run->holdReturned; }));
}

TEST_F(KitWindowTest, AnswerForAReloadedPageIsDropped) {
  auto run = std::make_shared<Seen>();
  run->scenarios = {"reload", "reload-2"};
  ASSERT_TRUE(kit::Run(TestOptions(run)).ok());
  // Had the old page's answer reached the new page, its call 1 would read "echo old".
  EXPECT_EQ(run->result, nlohmann::json({{"ok", "echo new"}}));
}

TEST_F(KitWindowTest, LifecycleRunsInOrderOnItsOwnTasks) {
  auto run = std::make_shared<Seen>();
  run->scenarios = {"after-ready"};
  ASSERT_TRUE(kit::Run(TestOptions(run)).ok());
  ASSERT_EQ(run->lifecycle.size(), 4u);
  EXPECT_EQ(run->lifecycle[2], "beforeClose");
  EXPECT_EQ(run->lifecycle[3], "shutdown");
  EXPECT_NE(run->startupThread, std::this_thread::get_id());
  EXPECT_NE(run->domReadyThread, std::this_thread::get_id());
  EXPECT_EQ(run->shutdownThread, std::this_thread::get_id());
}

// Where the window is once it is shown (by its title), or nothing.
std::optional<testing::TopWindow> Shown(const std::string& title) {
  for (int i = 0; i < 400; ++i) {
    for (auto& w : testing::TopWindows()) {
      if (w.title == title && w.mapped) return w;
    }
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

TEST_F(KitWindowTest, PressAndMoveOnTheDragAreaMovesTheWindowAPressAloneClicks) {
  auto run = std::make_shared<Seen>();
  run->scenarios = {"drag"};
  Options o = TestOptions(run);
  std::optional<testing::TopWindow> before, afterClick, afterDrag;
  auto settle = [] { std::this_thread::sleep_for(300ms); };
  for (auto& m : o.bound) {
    if (m.name != "Slow") continue;
    m = Bind("Slow", Fn1([&](std::string) {
               before = Shown("kit test");
               if (!before) return std::string();
               const int x = before->x + 100, y = before->y + 30;  // on the header
               testing::MovePointer(x, y);
               settle();
               testing::PrimaryButton(true);
               testing::PrimaryButton(false);
               settle();
               afterClick = Shown("kit test");

               // Past the double-click time: a second press soon after is part of a double click.
               std::this_thread::sleep_for(700ms);
               testing::PrimaryButton(true);
               settle();
               for (int step = 1; step <= 10; ++step) {
                 testing::MovePointer(x + 20 * step, y + 10 * step);
                 std::this_thread::sleep_for(30ms);
               }
               testing::PrimaryButton(false);
               settle();
               afterDrag = Shown("kit test");
               return std::string();
             }));
  }
  ASSERT_TRUE(kit::Run(std::move(o)).ok());
  ASSERT_TRUE(before && afterClick && afterDrag);
  EXPECT_EQ(run->result["clicks"], 1) << "a press without a move is a click";
  EXPECT_EQ(afterClick->x, before->x);
  EXPECT_EQ(afterClick->y, before->y);
  EXPECT_GT(afterDrag->x, before->x + 100) << "the window follows the pointer";
  EXPECT_GT(afterDrag->y, before->y + 50);
}

TEST_F(KitWindowTest, WindowIsHiddenUntilTheDocumentIsReady) {
  auto run = std::make_shared<Seen>();
  run->scenarios = {"after-ready"};
  Options o = TestOptions(run);
  auto find = [] {
    std::vector<testing::TopWindow> ours;
    for (auto& w : testing::TopWindows()) {
      if (w.title == "kit test") ours.push_back(w);
    }
    return ours;
  };
  // Each look runs on a task of its own; they take turns, and the page stays open until the
  // last one is done.
  std::vector<testing::TopWindow> atStartup, atReady, afterShow;
  std::optional<testing::TopWindow> shown;
  bool startupLooked = false;
  auto startup = o.onStartup;
  o.onStartup = [&](const KitContext& ctx) {
    auto seen = find();
    startup(ctx);
    std::lock_guard lock(run->mu);
    atStartup = std::move(seen);
    startupLooked = true;
    run->cv.notify_all();
  };
  o.onDomReady = [&](const KitContext& ctx) {
    {
      std::unique_lock lock(run->mu);
      run->cv.wait_for(lock, 30s, [&] { return startupLooked; });
    }
    auto before = find();
    WindowShow(ctx);
    auto mapped = Shown("kit test");
    auto after = find();
    std::lock_guard lock(run->mu);
    atReady = std::move(before);
    shown = std::move(mapped);
    afterShow = std::move(after);
    run->domReadyReturned = true;
    run->cv.notify_all();
  };
  ASSERT_TRUE(kit::Run(std::move(o)).ok());
  std::unique_lock lock(run->mu);
  ASSERT_TRUE(run->cv.wait_for(lock, 30s, [&] { return run->domReadyReturned; }));
  ASSERT_EQ(atStartup.size(), 1u);
  EXPECT_FALSE(atStartup[0].mapped);
  ASSERT_EQ(atReady.size(), 1u);
  EXPECT_FALSE(atReady[0].mapped) << "shown before the document was ready";
  ASSERT_TRUE(shown) << "not shown once the document was ready";
  EXPECT_EQ(afterShow.size(), 1u);
  EXPECT_EQ(shown->width, 1024);
  EXPECT_EQ(shown->height, 512);
  EXPECT_EQ(shown->depth, 32) << "a translucent window has an RGBA visual";
}

}  // namespace
}  // namespace cvn::kit
