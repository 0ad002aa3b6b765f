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
#include "app/open_database.h"
#include "app/project_info.h"
#include "app/user_dir.h"
#include "forward/forward_manager.h"
#include "kit/bridge.h"

namespace cvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProjectInfoTest, DecodesWhatItCanAndIgnoresTheRest) {
  struct Case {
    const char* doc;
    const char* name;
    const char* company;
    const char* copyright;
    const char* version;
  } cases[] = {
      {R"({"name":"Corvane小工具","outputfilename":"CVNTools","info":{"productName":"CVNTools",
          "companyName":"C","copyright":"(c) C","productVersion":"1.0.4"}})",
       "Corvane小工具", "C", "(c) C", "1.0.4"},
      {"not json", "", "", "", ""},
      {"", "", "", "", ""},
      {R"({"name":"x")", "", "", "", ""},
      {R"(["name"])", "", "", "", ""},
      {R"({"name":7,"info":{"productVersion":"2"}})", "", "", "", "2"},
      {R"({"name":"t","info":"none"})", "t", "", "", ""},
      {R"({"name":"t","info":{"companyName":null,"copyright":5}})", "t", "", "", ""},
  };
  for (const auto& c : cases) {
    ProjectInfo info = DecodeProjectInfo(c.doc);
    EXPECT_EQ(info.Name, c.name) << c.doc;
    EXPECT_EQ(info.Info.CompanyName, c.company) << c.doc;
    EXPECT_EQ(info.Info.Copyright, c.copyright) << c.doc;
    EXPECT_EQ(info.Info.ProductVersion, c.version) << c.doc;
  }
}

// Sets or clears environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserConfigDirTest, FromTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* dir;  // nullptr: an error
  } cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {"/x/config", nullptr, "/x/config"},
      {nullptr, "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {"relative/dir", "/home/u", "/home/u/.config"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"relative/dir", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = UserConfigDir();
    std::string label =
        std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)");
    if (c.dir == nullptr) {
      ASSERT_FALSE(dir) << label;
      EXPECT_EQ(dir.error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(dir) << label;
      EXPECT_EQ(dir.value(), c.dir) << label;
    }
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cvn-app-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t Mode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Key file sealing: these tests must not depend on a Secret Service being around.
class OpenDatabaseTest : public ::testing::Test {
 protected:
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cvn-test-bus"};
  TempDir dir_;
};

TEST_F(OpenDatabaseTest, CreatesTheFolderAndFileOnFirstRunAndReusesThem) {
  const fs::path dataDir = dir_.path() / "missing" / "parent";
  {
    auto db = OpenDatabase(dataDir.string());
    ASSERT_TRUE(db) << db.error().message();
    model::ForwardPort record;
    record.id = "a";
    record.port = 22;
    record.password = "pw";
    ASSERT_TRUE(db.value()->Save(record));
  }
  const fs::path folder = dataDir / kAppFolderName;
  EXPECT_EQ(Mode(folder), 0755u);
  EXPECT_EQ(Mode(dataDir), 0755u) << "missing parents are made the same way";
  EXPECT_EQ(Mode(folder / kDatabaseFileName), 0600u);

  auto again = OpenDatabase(dataDir.string());
  ASSERT_TRUE(again) << again.error().message();
  auto records = again.value()->List();
  ASSERT_TRUE(records);
  ASSERT_EQ(records.value().size(), 1u);
  EXPECT_EQ(records.value()[0].id, "a");
}

TEST_F(OpenDatabaseTest, SecondOpenGivesUpWithTheTimeOut) {
  auto first = OpenDatabase(dir_.path().string());
  ASSERT_TRUE(first);
  // The lock is per open file description, so a second open in this process meets it as a
  // second copy of the program would.
  auto second = std::async(std::launch::async, [&] { return OpenDatabase(dir_.path().string()); });
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "the open must give up";
  auto result = second.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), store::kTimeoutText);
}

TEST_F(OpenDatabaseTest, FolderThatCannotBeMadeFailsTheOpen) {
  const fs::path file = dir_.path() / "plain-file";
  { std::ofstream(file) << "x"; }
  auto db = OpenDatabase(file.string());
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().message().empty());
}

class AppTest : public OpenDatabaseTest {
 protected:
  std::unique_ptr<App> MakeApp(ServiceFactory factory = {}) {
    auto db = OpenDatabase(dir_.path().string());
    EXPECT_TRUE(db) << db.error().message();
    return std::make_unique<App>(std::move(db).value(), dir_.path().string(), std::move(factory));
  }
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
