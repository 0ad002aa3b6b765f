#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cvn {
namespace {

TEST(ContextTest, CancelReachesChildrenOnceAndNotParent) {
  auto root = Context::Root({});
  auto child = root->WithCancel();
  auto grandchild = child->WithCancel();
  int fired = 0;
  auto reg = grandchild->OnDone([&] { ++fired; });

  child->Cancel();
  child->Cancel();
  EXPECT_FALSE(root->Done());
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(fired, 1);

  int late = 0;
  auto late_reg = grandchild->OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "a callback registered after the end runs at once";
}

TEST(ContextTest, DroppedRegistrationDoesNotFire) {
  auto root = Context::Root({});
  int fired = 0;
  {
    auto reg = root->OnDone([&] { ++fired; });
  }
  root->Cancel();
  EXPECT_EQ(fired, 0);
}

TEST(ContextTest, EmitGoesToTheRootEmitter) {
  std::vector<std::string> seen;
  auto root = Context::Root([&](const std::string& name) { seen.push_back(name); });
  EventsEmit(*root->WithCancel()->WithCancel(), "forwardStop:x");
  EXPECT_EQ(seen, std::vector<std::string>{"forwardStop:x"});
}

TEST(ContextTest, ConcurrentChildrenAndCancel) {
  auto root = Context::Root({});
  std::atomic<int> fired = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto child = root->WithCancel();
        auto reg = child->OnDone([&] { ++fired; });
        if (i % 2 == 0) child->Cancel();
      }
    });
  }
  root->Cancel();
  for (auto& t : threads) t.join();
  EXPECT_GE(fired.load(), 8 * 100);
}

}  // namespace
}  // namespace cvn
