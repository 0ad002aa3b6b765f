#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "store/store.h"
#include "store/store_fixture.h"

extern char** environ;

namespace cvn::store {
namespace {

using testing::TempDir;

// The lock holder (lock_holder.cpp) as a real second process, spoken to over pipes.
class Holder {
 public:
  explicit Holder(const std::string& dbPath) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string exe = LOCK_HOLDER_PATH;
    char* argv[] = {exe.data(), const_cast<char*>(dbPath.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Holder() {
    CloseInput();
    Wait();
    ::close(fromChild_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // One line of the child's output; empty after 10 s without one (a hang).
  std::string ReadLine() {
    std::string line;
    char c;
    while (true) {
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1 || ::read(fromChild_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  std::string Ask(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(::write(toChild_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return ReadLine();
  }
  void CloseInput() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
  }
  int Wait() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int status_ = 0;
};

TEST(StoreLock, SecondProcessTimesOutWhileTheFirstGoesOn) {
  TempDir dir;
  const std::string path = dir.File("forward.db");
  Holder holder(path);
  ASSERT_EQ(holder.ReadLine(), "locked");

  const auto start = std::chrono::steady_clock::now();
  auto second = Store::Open(path, testing::Using(SealerKind::kKeyFile));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kTimeoutText);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));

  EXPECT_EQ(holder.Ask("save a"), "ok");
  EXPECT_EQ(holder.Ask("list"), "1");
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);

  auto reopened = Store::Open(path, testing::Using(SealerKind::kKeyFile));
  ASSERT_TRUE(reopened) << reopened.error().message();
  ASSERT_TRUE(reopened.value()->Init());
  EXPECT_EQ(reopened.value()->List()->size(), 1u);
}

TEST(StoreLock, OpenWaitsForALockReleasedWithinTheTimeOut) {
  TempDir dir;
  const std::string path = dir.File("forward.db");
  Holder holder(path);
  ASSERT_EQ(holder.ReadLine(), "locked");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.CloseInput();
  });
  auto opened = Store::Open(path, testing::Using(SealerKind::kKeyFile));
  release.join();
  EXPECT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(holder.Wait(), 0);
}

TEST(StoreLock, TheChildCannotOpenWhileWeHoldTheFile) {
  TempDir dir;
  const std::string path = dir.File("forward.db");
  auto db = Store::Open(path, testing::Using(SealerKind::kKeyFile));
  ASSERT_TRUE(db);
  Holder holder(path);
  EXPECT_EQ(holder.ReadLine(), std::string("error ") + kTimeoutText);
  EXPECT_EQ(holder.Wait(), 1);
  ASSERT_TRUE(db.value()->Init());
  EXPECT_TRUE(db.value()->Save({"a", 22, "pw", "", "", 0, 0, 0}));
}

}  // namespace
}  // namespace cvn::store
