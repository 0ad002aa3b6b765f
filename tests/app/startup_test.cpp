// The real executable under a private X server: how it starts and how it gives up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/display.h"
#include "store/store.h"

namespace cvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Corvane小工具";

// One run of a program with its own environment; standard error goes to a file.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& env, const fs::path& cwd,
          const fs::path& errFile)
      : errFile_(errFile) {
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the program has ended within the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (!status_ && Clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }
  bool Running() { return !Wait(0ms); }
  pid_t pid() const { return pid_; }
  std::string Stderr() const {
    std::ifstream in(errFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path errFile_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static testing::PrivateDisplay display;
    if (!display.ok()) GTEST_SKIP() << "Xvfb is not available";
    display_ = display.name();
    std::string tmpl = (fs::temp_directory_path() / "cvn-startup-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "cwd");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A minimal environment: no session bus (sealing falls back to the key file at once), no
  // accessibility bus, and HOME in the test's own folder unless told otherwise.
  std::vector<std::string> Env(bool withHome = true) const {
    std::vector<std::string> env = {"DISPLAY=" + display_, "NO_AT_BRIDGE=1",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/cvn-bus",
                                    "PATH=/usr/bin:/bin"};
    if (withHome) env.push_back("HOME=" + (root_ / "home").string());
    return env;
  }
  std::unique_ptr<Program> Start(const std::string& path, std::vector<std::string> env,
                                 const std::string& errName) {
    return std::make_unique<Program>(path, env, root_ / "cwd", root_ / errName);
  }

  // The mapped top-level windows of a program's class, waited for up to the limit.
  static std::vector<testing::TopWindow> MappedWindows(const std::string& className,
                                                       std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
      std::vector<testing::TopWindow> found;
      for (auto& w : testing::TopWindows()) {
        if (w.className == className && w.mapped) found.push_back(w);
      }
      if (!found.empty() || Clock::now() >= until) return found;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string display_;
  fs::path root_;
};

TEST_F(StartupTest, WithoutHomeOrConfigDirItSaysSoAndCreatesNothing) {
  auto p = Start(CVNTOOLS_PATH, Env(/*withHome=*/false), "err");
  auto status = p->Wait(30s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(p->Stderr(),
            "Cannot find the user's application data directory: neither $XDG_CONFIG_HOME nor "
            "$HOME are defined\n");
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
  EXPECT_TRUE(fs::is_empty(root_ / "home"));
  EXPECT_TRUE(MappedWindows("CVNTools", 0s).empty());
}

TEST_F(StartupTest, KitThatCannotRunIsReportedWithStatusZero) {
  auto env = Env();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  auto p = Start(CVNTOOLS_PATH, env, "err");
  auto status = p->Wait(30s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(p->Stderr(), "Error: cannot open the display\n");
}

TEST_F(StartupTest, SecondCopyGivesUpAfterAboutASecondAndTheFirstGoesOn) {
  auto first = Start(CVNTOOLS_PATH, Env(), "first");
  auto shown = MappedWindows("CVNTools", 60s);
  ASSERT_EQ(shown.size(), 1u) << first->Stderr();
  EXPECT_EQ(shown[0].title, kTitle);
  EXPECT_TRUE(fs::exists(root_ / "home/.config/CVNTools/forward.db"));

  auto started = Clock::now();
  auto second = Start(CVNTOOLS_PATH, Env(), "second");
  auto status = second->Wait(30s);
  ASSERT_TRUE(status) << "the second copy did not give up";
  EXPECT_GE(Clock::now() - started, 900ms) << "it waits for the lock before it gives up";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(second->Stderr(), std::string("Error: ") + store::kTimeoutText + "\n");
  EXPECT_EQ(MappedWindows("CVNTools", 0s).size(), 1u) << "no second window";
  EXPECT_TRUE(first->Running());
}

// The "Max open files" soft and hard limits of a running process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(StartupTest, RaisesItsOpenFileLimitToTheHardLimit) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max != RLIM_INFINITY && ours.rlim_max <= 512) GTEST_SKIP() << "hard limit too low";
  // The program inherits a low soft limit, as from a desktop session's default of 1024.
  rlimit low = ours;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto p = Start(CVNTOOLS_PATH, Env(), "err");
  setrlimit(RLIMIT_NOFILE, &ours);
  ASSERT_EQ(MappedWindows("CVNTools", 60s).size(), 1u) << p->Stderr();
  auto [soft, hard] = OpenFileLimits(p->pid());
  EXPECT_NE(soft, "512");
  EXPECT_EQ(soft, hard);
  EXPECT_FALSE(hard.empty());
}

TEST_F(StartupTest, UnreadableProjectInformationLeavesTheTitleEmpty) {
  auto p = Start(CVNTOOLS_BAD_INFO_PATH, Env(), "err");
  auto shown = MappedWindows("CVNToolsBadInfo", 60s);
  ASSERT_EQ(shown.size(), 1u) << "the window is shown all the same\n" << p->Stderr();
  EXPECT_EQ(shown[0].title, "");
  EXPECT_EQ(shown[0].width, 1024);
  EXPECT_EQ(shown[0].height, 512);
}

}  // namespace
}  // namespace cvn::app
