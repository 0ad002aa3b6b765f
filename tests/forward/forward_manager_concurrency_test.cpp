/*
 * Races eight threads on one forward service over a real store and checks that its cache, order
 * list and store still agree. A latch releases the threads together so that their calls overlap.
 * The invariants are read after the joins, because the fixture copies order, records and stored
 * data in separate steps that a concurrent change could fall between.
 */
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <thread>
#include <unordered_set>

#include "forward/forward_manager.h"
#include "forward/forward_manager_fixture.h"

namespace cvn::forward {
namespace {

using model::ForwardPort;

ForwardPort Sent(const std::string& id, const std::string& password) {
  return {id, 22, password, "svc", "127.0.0.1", 0, 7860, 0};
}

// Every snapshot lists each id at most once.
void ExpectSnapshotSound(ForwardService& service) {
  std::unordered_set<std::string> seen;
  for (const auto& r : service.ListForwardPort()) {
    // A failed ASSERT returns from this helper alone, so a null record is not dereferenced and the
    // calling thread goes on.
    ASSERT_TRUE(r.record);
    EXPECT_FALSE(r.record->id.empty());
    EXPECT_TRUE(seen.insert(r.record->id).second) << "listed twice: " << r.record->id;
  }
}

using ForwardManagerConcurrencyTest = ServiceFixture;

TEST_F(ForwardManagerConcurrencyTest, SimultaneousAddsOfOneNewIdMakeOneEntry) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string id = "new-" + std::to_string(round);
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        EXPECT_EQ(service->AddForwardPort(Sent(id, "pw-" + std::to_string(t))), "success");
      });
    }
    for (auto& t : threads) t.join();
    ExpectInvariants();
  }
  // Eight adds in each of 20 rounds leave 20 entries, not 160.
  EXPECT_EQ(service->ListForwardPort().size(), 20u);
}

TEST_F(ForwardManagerConcurrencyTest, OverlappingAddsDeletesAndListsKeepTheInvariants) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  const std::vector<std::string> ids = {"x", "y", "z"};
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The thread number as seed gives each thread its own sequence of ids and actions, the same
      // in each run; the interleaving still varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::string& id = ids[rng() % ids.size()];
        switch (rng() % 3) {
          case 0:
            EXPECT_EQ(
                service->AddForwardPort(Sent(id, std::to_string(t) + ":" + std::to_string(i))),
                "success");
            break;
          case 1:
            EXPECT_EQ(service->DeleteForwardPort(id), "success");
            break;
          default:
            ExpectSnapshotSound(*service);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ExpectInvariants();

  // What survived is what a restart loads.
  auto before = service->ListForwardPort();
  // Sets are compared because a restart loads in key order, which need not be the order before it.
  std::unordered_set<std::string> cached;
  for (const auto& r : before) cached.insert(r.record->id);
  Restart();
  std::unordered_set<std::string> loaded;
  for (const auto& r : service->ListForwardPort()) loaded.insert(r.record->id);
  EXPECT_EQ(loaded, cached);
}

}  // namespace
}  // namespace cvn::forward
