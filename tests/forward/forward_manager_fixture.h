#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "forward/forward_manager.h"
#include "forward/forward_tunnel.h"
#include "store/store_fixture.h"

namespace cvn::forward {

// Reads the manager's private state for the invariant checks.
struct ForwardManagerTestPeer {
  static std::vector<ForwardOrderEntry> Order(ForwardManager& m) {
    std::shared_lock lock(m.mu);
    return m.order;
  }
  static std::unordered_map<std::string, model::ForwardPortPtr> Records(ForwardManager& m) {
    std::shared_lock lock(m.mu);
    return m.records;
  }
  // Stands for a start whose tunnel has come up and taken its entry.
  static void SetRunning(ForwardManager& m, const std::string& id,
                         std::shared_ptr<ForwardTunnel> tunnel) {
    std::unique_lock lock(m.mu);
    m.running[id] = std::move(tunnel);
  }
  static bool Running(ForwardManager& m, const std::string& id) {
    std::shared_lock lock(m.mu);
    return m.running.contains(id);
  }
};

// A store in a temporary directory and a service on it, which can be restarted.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db = store::testing::OpenWithKeyFile(path);
    ASSERT_TRUE(db);
    Restart();
  }

  void Restart() {
    service.reset();
    service = NewForwardService(ctx, *db, dir.File(""));
  }

  ForwardManager& manager() { return static_cast<ForwardManager&>(*service); }

  std::vector<model::ForwardPort> Listed() {
    std::vector<model::ForwardPort> out;
    for (const auto& r : service->ListForwardPort()) out.push_back(*r.record);
    return out;
  }

  std::vector<model::ForwardPort> Stored() {
    auto listed = db->List();
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? listed.value() : std::vector<model::ForwardPort>{};
  }

  // One order entry per cached record, no id twice, and every cached record as stored.
  void ExpectInvariants() {
    auto order = ForwardManagerTestPeer::Order(manager());
    auto records = ForwardManagerTestPeer::Records(manager());
    std::unordered_set<std::string> seen;
    for (const auto& e : order) {
      EXPECT_TRUE(seen.insert(e.id).second) << "two order entries for " << e.id;
      EXPECT_TRUE(records.contains(e.id)) << "order entry without record " << e.id;
    }
    EXPECT_EQ(seen.size(), records.size());
    auto stored = Stored();
    EXPECT_EQ(stored.size(), records.size());
    for (const auto& s : stored) {
      auto it = records.find(s.id);
      ASSERT_NE(it, records.end()) << "stored but not cached: " << s.id;
      EXPECT_EQ(*it->second, s) << "cache differs from store for " << s.id;
    }
  }

  store::testing::TempDir dir;
  std::string path = dir.File("forward.db");
  std::unique_ptr<store::Store> db;
  std::shared_ptr<cvn::Context> ctx = cvn::Context::Root(nullptr);
  std::shared_ptr<ForwardService> service;
};

}  // namespace cvn::forward
