#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "hostkeys/host_keys.h"
#include "hostkeys/test_support.h"

namespace cvn::hostkeys {
namespace {

using testing::KeyText;
using testing::MakeKey;
using testing::ReadText;

class HostKeysConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / std::string(kKnownHostsDirName));
  }
  testing::TempDir dir;
  std::string file = KnownHostsFile(dir.path());
};

// Tunnels that start at once to the same new host, each with its own lookup, record one line.
TEST_F(HostKeysConcurrencyTest, SameNewHostAtOnceAppendsOneLine) {
  constexpr int kTunnels = 8;
  ssh::HostKey key = MakeKey();
  std::vector<KnownHostsCheck> checks;
  for (int i = 0; i < kTunnels; ++i) {
    auto check = BuildHostKeyCallback(dir.path());
    ASSERT_TRUE(check) << check.error().message();
    checks.push_back(std::move(check.value()));
  }
  std::latch start(kTunnels);
  std::vector<std::thread> threads;
  std::vector<int> accepted(kTunnels, 0);
  for (int i = 0; i < kTunnels; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      accepted[i] = checks[i].knownHostsCallback("proxy.test:2222", "127.0.0.1:2222", key).ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, std::vector<int>(kTunnels, 1));
  EXPECT_EQ(ReadText(file), "[proxy.test]:2222,[127.0.0.1]:2222 " + KeyText(key) + "\n");
}

// Appends from many threads land as whole lines.
TEST_F(HostKeysConcurrencyTest, ConcurrentAppendsDoNotInterleave) {
  constexpr int kThreads = 8, kHosts = 50;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::set<std::string> expected;
  std::vector<std::vector<std::pair<std::string, ssh::HostKey>>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int h = 0; h < kHosts; ++h) {
      std::string host = "h" + std::to_string(t) + "-" + std::to_string(h) + ".test";
      work[t].push_back({host, MakeKey()});
      expected.insert(host + " " + KeyText(work[t].back().second));
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const auto& [host, key] : work[t]) RecordHostKey(file, host + ":22", "", key);
    });
  }
  ::testing::internal::CaptureStderr();
  for (auto& t : threads) t.join();
  (void)::testing::internal::GetCapturedStderr();

  std::set<std::string> lines;
  std::istringstream text(ReadText(file));
  for (std::string line; std::getline(text, line);) lines.insert(line);
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace cvn::hostkeys
