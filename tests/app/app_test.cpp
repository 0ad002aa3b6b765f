#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/codecs.h"
#include "app/temp_dir.h"
#include "forward/forward_manager.h"
#include "kit/bridge.h"

namespace cvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The store opened with the key file directly: libsecret's GLib threads are not built for
// ThreadSanitizer, which runs this suite.
class AppTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> MakeApp(ServiceFactory factory = {}) {
    store::OpenOptions options;
    options.sealer = store::SealerKind::kKeyFile;
    auto db = store::Store::Open((dir_.path() / "forward.db").string(), options);
    EXPECT_TRUE(db) << db.error().message();
    EXPECT_TRUE(db.value()->Init());
    return std::make_unique<App>(std::move(db).value(), dir_.path().string(), std::move(factory));
  }
  TempDir dir_;
  kit::KitContext ctx_{cvn::Context::Root({}), nullptr};
};

TEST_F(AppTest, CallBeforeStartupWaitsForTheService) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> serviceMade = false;
  auto app = MakeApp([&](std::shared_ptr<cvn::Context> c, store::Store& db, std::string dir) {
    released.wait();
    serviceMade = true;
    return forward::NewForwardService(std::move(c), db, std::move(dir));
  });
  auto list = std::async(std::launch::async, [&] {
    auto records = app->ListForwardPort();
    return std::make_pair(serviceMade.load(), records.size());
  });
  std::thread startup([&] { app->startup(ctx_); });
  EXPECT_EQ(list.wait_for(200ms), std::future_status::timeout) << "answered without a service";
  release.set_value();
  startup.join();
  ASSERT_EQ(list.wait_for(30s), std::future_status::ready);
  auto [madeFirst, count] = list.get();
  EXPECT_TRUE(madeFirst);
  EXPECT_EQ(count, 0u);
}

TEST_F(AppTest, ShutdownBeforeStartupReturnsAndTheLateServiceIsShutDown) {
  std::atomic<int> shutdowns = 0;
  struct Counting : forward::ForwardService {
    std::shared_ptr<forward::ForwardService> real;
    std::atomic<int>* shutdowns;
    std::string AddForwardPort(model::ForwardPort r) override { return real->AddForwardPort(r); }
    std::string DeleteForwardPort(const std::string& id) override {
      return real->DeleteForwardPort(id);
    }
    std::vector<model::ForwardPortResult> ListForwardPort() override {
      return real->ListForwardPort();
    }
    void Shutdown() override {
      ++*shutdowns;
      real->Shutdown();
    }
    std::string StartForward(const std::string& id) override { return real->StartForward(id); }
    std::string StopForward(const std::string& id) override { return real->StopForward(id); }
  };
  auto app = MakeApp([&](std::shared_ptr<cvn::Context> c, store::Store& db, std::string dir) {
    auto s = std::make_shared<Counting>();
    s->real = forward::NewForwardService(std::move(c), db, std::move(dir));
    s->shutdowns = &shutdowns;
    return s;
  });
  app->shutdown(ctx_);  // no service yet: nothing to stop
  EXPECT_EQ(shutdowns, 0);
  app->startup(ctx_);
  EXPECT_EQ(shutdowns, 1) << "a service made after shutdown must not keep tunnels";
}

TEST_F(AppTest, BoundOperationsThroughTheKitTable) {
  auto app = MakeApp();
  app->startup(ctx_);
  kit::Methods methods(app->Bindings());
  const char* names[] = {"AddForwardPort", "DeleteForwardPort", "ListForwardPort", "StartForward",
                         "StopForward"};
  ASSERT_EQ(methods.sorted().size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(methods.sorted()[i].name, names[i]);

  auto empty = methods.Call(2, kit::Json::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value().dump(), "[]");

  // Records that cannot be read are rejected before the service sees them.
  for (const char* bad : {R"(["not a record"])", R"([{"port":"22"}])", R"([{"localPort":1.5}])",
                          R"([{"id":7}])", R"([])", R"([{}, {}])"}) {
    EXPECT_FALSE(methods.Call(0, kit::Json::parse(bad))) << bad;
  }
  EXPECT_EQ(methods.Call(2, kit::Json::array()).value().dump(), "[]");

  auto added = methods.Call(0, kit::Json::parse(R"([{"port":22,"password":"pw",
      "bindAddr":"127.0.0.1","directPort":7860,"name":"web"}])"));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added.value(), "success");
  auto list = methods.Call(2, kit::Json::array()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(list[0]["localPort"], 7860);
  EXPECT_GT(list[0]["created_at"].get<std::int64_t>(), 0);
  EXPECT_FALSE(list[0].contains("isRunning"));

  auto id = list[0]["id"].get<std::string>();
  EXPECT_EQ(methods.Call(1, kit::Json::array({id})).value(), "success");
  EXPECT_EQ(methods.Call(2, kit::Json::array()).value().dump(), "[]");
  app->shutdown(ctx_);
}

}  // namespace
}  // namespace cvn::app
