#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/codecs.h"
#include "app/open_database.h"
#include "app/project_info.h"
#include "app/temp_dir.h"
#include "app/user_dir.h"
#include "common/open_files.h"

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

// Runs body in a child process, which may change its own limits; its exit status is the answer.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardLimitAndThoseFilesOpen) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max != RLIM_INFINITY && ours.rlim_max < 2048) {
    GTEST_SKIP() << "the hard limit is only " << ours.rlim_max;
  }
  // 1: cannot lower, 2: the raise failed, 3: the soft limit is not the hard one, 4: the files
  // past the old soft limit do not open.
  EXPECT_EQ(InChild([] {
              rlimit low{};
              getrlimit(RLIMIT_NOFILE, &low);
              low.rlim_cur = 256;
              if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
              if (!RaiseOpenFileLimit()) return 2;
              rlimit now{};
              getrlimit(RLIMIT_NOFILE, &now);
              if (now.rlim_cur != now.rlim_max) return 3;
              for (int i = 0; i < 1500; ++i) {
                if (open("/dev/null", O_RDONLY) < 0) return 4;
              }
              return 0;
            }),
            0);
  // Soft and hard limit already equal: nothing to do, and no error.
  EXPECT_EQ(InChild([] {
              rlimit same{300, 300};
              if (setrlimit(RLIMIT_NOFILE, &same) != 0) return 1;
              if (!RaiseOpenFileLimit()) return 2;
              rlimit now{};
              getrlimit(RLIMIT_NOFILE, &now);
              return now.rlim_cur == 300 && now.rlim_max == 300 ? 0 : 3;
            }),
            0);
}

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
  // second copy of the program would. The future holds the error text, or nothing when the
  // second open wrongly succeeds.
  auto second = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    auto db = OpenDatabase(dir_.path().string());
    if (db) return std::nullopt;
    return db.error().message();
  });
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "the open must give up";
  EXPECT_EQ(second.get(), std::optional<std::string>(store::kTimeoutText));
}

TEST_F(OpenDatabaseTest, FolderThatCannotBeMadeFailsTheOpen) {
  const fs::path file = dir_.path() / "plain-file";
  { std::ofstream(file) << "x"; }
  auto db = OpenDatabase(file.string());
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().message().empty());
}

}  // namespace
}  // namespace cvn::app
