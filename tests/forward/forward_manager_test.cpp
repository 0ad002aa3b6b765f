/*
 * Checks how the forward service keeps its cached records, their order and the store in step,
 * without opening a network connection. Most tests change records through the service and compare
 * its list with the store, and a restart shows what was really saved. Others reach behind the
 * service: they write to the store directly, edit the raw database file, or plant tunnels in the
 * running set. Before the raw file is edited the service is dropped first and then the store,
 * because the service uses the store and the store has the file open.
 */
#include "forward/forward_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <regex>

#include "forward/forward_manager_fixture.h"
#include "model/forward_port_json.h"

namespace cvn::forward {
namespace {

using model::ForwardPort;

// Whole seconds since the epoch, the unit of created_at, so the bounds around an add hold even
// when it falls in the same second.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ForwardPort Sent(std::string id, std::string password = "pw") {
  return {std::move(id), 22, std::move(password), "svc", "127.0.0.1", 0, 7860, 0};
}

std::vector<std::string> Ids(const std::vector<ForwardPort>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

using ForwardManagerTest = ServiceFixture;

TEST_F(ForwardManagerTest, AddAssignsIdCreationTimeAndLocalPort) {
  // No records must give an empty array, not null.
  EXPECT_EQ(model::ToJson(service->ListForwardPort()).dump(), "[]");
  const auto before = Now();
  ForwardPort sent = Sent("");
  sent.created_at = 42;  // ignored for a new record
  ASSERT_EQ(service->AddForwardPort(sent), "success");
  const auto after = Now();

  auto listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  const ForwardPort& r = listed[0];
  EXPECT_TRUE(std::regex_match(
      r.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << r.id;
  EXPECT_GE(r.created_at, before);
  EXPECT_LE(r.created_at, after);
  EXPECT_EQ(r.localPort, 7860);
  // The id, time and port assigned by the service must reach the store too, not just the cache.
  EXPECT_EQ(Stored(), listed);

  ForwardPort zeros = Sent("zeros");
  zeros.directPort = 0;
  ASSERT_EQ(service->AddForwardPort(zeros), "success");
  auto json = model::ToJson(service->ListForwardPort()).dump();
  EXPECT_NE(json.find(R"({"id":"zeros","port":22,"password":"pw","name":"svc",)"
                      R"("bindAddr":"127.0.0.1","created_at":)"),
            std::string::npos)
      << json;
  // A record that is not running has no such key at all, rather than one set to false.
  EXPECT_EQ(json.find("isRunning"), std::string::npos);
  ExpectInvariants();
}

TEST_F(ForwardManagerTest, OrderIsKeyOrderAfterRestartThenAddOrderAndEditsKeepTheirPlace) {
  // The ids are out of key order on purpose, so add order (m, b, z) and key order (b, m, z) can be
  // told apart.
  for (const char* id : {"m", "b", "z"}) ASSERT_EQ(service->AddForwardPort(Sent(id)), "success");
  EXPECT_EQ(Ids(Listed()), (std::vector<std::string>{"m", "b", "z"}));

  Restart();
  EXPECT_EQ(Ids(Listed()), (std::vector<std::string>{"b", "m", "z"}));
  for (const char* id : {"y", "a"}) ASSERT_EQ(service->AddForwardPort(Sent(id)), "success");

  // An edit sends every field back; emptied and zeroed ones are stored as sent.
  ForwardPort edit = Listed()[1];
  edit.password = "";
  edit.port = 0;
  edit.name = "";
  // Kept on an edit, whereas the creation time sent with a new record is replaced.
  edit.created_at = 7;
  edit.localPort = 1234;
  ASSERT_EQ(service->AddForwardPort(edit), "success");
  auto listed = Listed();
  EXPECT_EQ(Ids(listed), (std::vector<std::string>{"b", "m", "z", "y", "a"}));
  EXPECT_EQ(listed[1], edit);
  ExpectInvariants();

  Restart();
  listed = Listed();
  // Loading sorts y and a in among the others, which moves the edited m from index 1 to index 2.
  EXPECT_EQ(Ids(listed), (std::vector<std::string>{"a", "b", "m", "y", "z"}));
  EXPECT_EQ(listed[2], edit);
}

TEST_F(ForwardManagerTest, ListedRecordsAreSnapshotsThatEditsDoNotChange) {
  ASSERT_EQ(service->AddForwardPort(Sent("a", "old")), "success");
  auto before = service->ListForwardPort();
  ASSERT_EQ(service->AddForwardPort(Sent("a", "new")), "success");
  // The earlier list still points to the old record, so an edit has to put a new record in the
  // cache rather than write into the shared one.
  EXPECT_EQ(before[0].record->password, "old");
  EXPECT_EQ(service->ListForwardPort()[0].record->password, "new");
}

TEST_F(ForwardManagerTest, PortsOutsideTheirRangeAreRefusedAndNothingIsSaved) {
  ASSERT_EQ(service->AddForwardPort(Sent("kept")), "success");
  const auto before = Stored();
  struct Case {
    const char* field;
    // A pointer to member lets one loop run the same checks on all three port fields.
    std::int64_t ForwardPort::*member;
  };
  const Case fields[] = {{"port", &ForwardPort::port},
                         {"localPort", &ForwardPort::localPort},
                         {"directPort", &ForwardPort::directPort}};
  for (const auto& f : fields) {
    // Both ends of the range are allowed.
    for (std::int64_t value : {0, 65535}) {
      ForwardPort r = Sent(std::string("ok-") + f.field + std::to_string(value));
      r.*f.member = value;
      EXPECT_EQ(service->AddForwardPort(r), "success") << f.field << " " << value;
      // Removes the accepted record again, so that the comparisons with before below still hold.
      EXPECT_EQ(service->DeleteForwardPort(r.id), "success");
    }
    // Values just outside the range and far outside it. Cut to 16 bits, 65536 would become 0 and
    // 70000 would become 4464, so the check has to see the full 64-bit value.
    for (std::int64_t value : {std::int64_t{-1}, std::int64_t{65536}, std::int64_t{70000},
                               std::numeric_limits<std::int64_t>::min()}) {
      const std::string expected =
          std::string(f.field) + " must be between 0 and 65535, got " + std::to_string(value);
      ForwardPort added = Sent("");  // a new record
      added.*f.member = value;
      EXPECT_EQ(service->AddForwardPort(added), expected);
      ForwardPort edit = before[0];  // an edit of a stored one
      edit.*f.member = value;
      EXPECT_EQ(service->AddForwardPort(edit), expected);
      EXPECT_EQ(Stored(), before) << f.field << " " << value;
      EXPECT_EQ(Listed(), before) << f.field << " " << value;
    }
  }
  ExpectInvariants();
}

TEST_F(ForwardManagerTest, FailingStoreWriteAnswersTheStoreTextAndChangesNothing) {
  ASSERT_EQ(service->AddForwardPort(Sent("a")), "success");
  const auto listedBefore = Listed();

  // Replacing a record the store no longer holds.
  ASSERT_TRUE(db->Delete("a"));
  ForwardPort edit = listedBefore[0];
  edit.name = "changed";
  // The id is still cached, so this counts as an edit, and the store refuses to replace what it
  // lacks. The cache must not take the new name in that case.
  EXPECT_EQ(service->AddForwardPort(edit), store::kNotFoundText);
  EXPECT_EQ(Listed(), listedBefore);

  // A key longer than LMDB takes.
  const std::string longId(600, 'k');
  const std::string reply = service->AddForwardPort(Sent(longId));
  EXPECT_NE(reply, "success");
  EXPECT_NE(reply.find("MDB_BAD_VALSIZE"), std::string::npos) << reply;
  EXPECT_EQ(Listed(), listedBefore);
}

TEST_F(ForwardManagerTest, DeleteForgetsTheRecordAndAlwaysSucceeds) {
  ASSERT_EQ(service->AddForwardPort(Sent("a")), "success");
  ASSERT_EQ(service->AddForwardPort(Sent("b")), "success");
  EXPECT_EQ(service->DeleteForwardPort("a"), "success");
  EXPECT_EQ(Ids(Listed()), std::vector<std::string>{"b"});
  EXPECT_EQ(Ids(Stored()), std::vector<std::string>{"b"});
  EXPECT_EQ(service->DeleteForwardPort("a"), "success");

  // An id the service does not hold is not deleted from the store.
  ASSERT_TRUE(db->Save(Sent("behind")));
  // The service looks the id up in its own cache, and this record was saved past it, so the store
  // is not touched.
  EXPECT_EQ(service->DeleteForwardPort("behind"), "success");
  EXPECT_EQ(Ids(Stored()), (std::vector<std::string>{"b", "behind"}));
  EXPECT_EQ(Ids(Listed()), std::vector<std::string>{"b"});

  // A delete that the store fails still succeeds and forgets the record.
  ASSERT_TRUE(db->Delete("b"));
  EXPECT_EQ(service->DeleteForwardPort("b"), "success");
  EXPECT_TRUE(Listed().empty());
  // Clears the record saved past the service, since the invariants require every stored record to
  // be cached.
  ASSERT_TRUE(db->Delete("behind"));
  ExpectInvariants();
  // Re-adding a deleted id makes it new again, at the end.
  ASSERT_EQ(service->AddForwardPort(Sent("a")), "success");
  EXPECT_EQ(Ids(Listed()), std::vector<std::string>{"a"});
}

// A start may finish and take its entry between the delete's look-up and its removal of the
// record: that tunnel must be stopped too, or it would run on for a record that is gone.
TEST_F(ForwardManagerTest, DeleteAlsoStopsATunnelThatCameUpWhileItCancelledTheOldOne) {
  ASSERT_EQ(service->AddForwardPort(Sent("a")), "success");
  auto& m = manager();
  // Each tunnel must be cancelled exactly once, so calls are counted rather than flagged.
  int oldCancels = 0, lateCancels = 0;
  auto late = std::make_shared<ForwardTunnel>();
  late->cancel = [&] { ++lateCancels; };
  auto old = std::make_shared<ForwardTunnel>();
  // Cancelling the old tunnel puts the late one in its place, which reproduces the race at a fixed
  // point without threads.
  old->cancel = [&] {
    ++oldCancels;
    // SetRunning locks the manager's mutex exclusively, so the delete must call cancel without
    // holding that mutex, or this would deadlock.
    ForwardManagerTestPeer::SetRunning(m, "a", late);
  };
  ForwardManagerTestPeer::SetRunning(m, "a", old);

  EXPECT_EQ(service->DeleteForwardPort("a"), "success");
  EXPECT_EQ(oldCancels, 1);
  EXPECT_EQ(lateCancels, 1);
  EXPECT_FALSE(ForwardManagerTestPeer::Running(m, "a"));
  EXPECT_TRUE(Listed().empty());
}

TEST_F(ForwardManagerTest, UnreadableStoreStartsEmptyLogsOnceAndKeepsTheFile) {
  ASSERT_EQ(service->AddForwardPort(Sent("a", "good-secret")), "success");
  service.reset();
  db.reset();
  {
    store::testing::RawFile raw(path);
    // The port is a string where a number is expected, so this value cannot be read as a record.
    raw.Put("bad", R"({"id":"bad","port":"22","password":"bad-secret"})");
  }
  db = store::testing::OpenWithKeyFile(path);
  ASSERT_TRUE(db);
  ::testing::internal::CaptureStderr();
  Restart();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // One unreadable record keeps the whole list empty, including the good record "a".
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("stored record \"bad\" cannot be read"), std::string::npos) << logged;
  // Both passwords contain this word, so one search covers the readable record and the bad one.
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;

  ASSERT_EQ(service->AddForwardPort(Sent("c")), "success");
  EXPECT_EQ(Ids(Listed()), std::vector<std::string>{"c"});
  db.reset();
  store::testing::RawFile raw(path);
  // Saving "c" after the failed load must leave the entries that were not loaded in the file.
  EXPECT_TRUE(raw.Get("a"));
  EXPECT_TRUE(raw.Get("bad"));
  EXPECT_TRUE(raw.Get("c"));
}

TEST_F(ForwardManagerTest, PlainPasswordInTheFileIsUsedAsIs) {
  service.reset();
  db.reset();
  {
    store::testing::RawFile raw(path);
    // The password is written unsealed, past the store's own save.
    raw.Put("p", R"({"id":"p","port":22,"password":"plain-pw","directPort":80,"localPort":80})");
  }
  db = store::testing::OpenWithKeyFile(path);
  Restart();
  auto listed = Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].password, "plain-pw");
}

TEST_F(ForwardManagerTest, PasswordsOfALostKeyLoadEmptyAndATypedOneIsSealedAgain) {
  ASSERT_EQ(service->AddForwardPort(Sent("a", "first-secret")), "success");
  ASSERT_EQ(service->AddForwardPort(Sent("b", "second-secret")), "success");
  service.reset();
  db.reset();
  // Without the old key the stored passwords cannot be opened any more; the other fields still
  // load.
  ASSERT_TRUE(std::filesystem::remove(dir.File("seal.key")));
  db = store::testing::OpenWithKeyFile(path);
  ASSERT_TRUE(db);
  ::testing::internal::CaptureStderr();
  Restart();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  auto listed = Listed();
  ASSERT_EQ(Ids(listed), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listed[0].password, "");
  EXPECT_EQ(listed[1].password, "");
  // One line for each of the two records.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << logged;
  EXPECT_NE(logged.find("\"a\" loads without its password"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"b\" loads without its password"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  ExpectInvariants();

  // The user types a's password again in the edit dialog.
  ForwardPort edit = listed[0];
  edit.password = "typed-secret";
  ASSERT_EQ(service->AddForwardPort(edit), "success");
  Restart();
  listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  // The new password survives a restart, while b, which was not edited, stays without one.
  EXPECT_EQ(listed[0], edit);
  EXPECT_EQ(listed[1].password, "");
  // Searches the raw file, where the password must not appear in plain text.
  EXPECT_EQ(store::testing::ReadBytes(path).find("typed-secret"), std::string::npos);
}

TEST_F(ForwardManagerTest, ValueUnderAnotherIdIsListedOnceAndItsDeleteHolds) {
  ASSERT_EQ(service->AddForwardPort(Sent("a")), "success");
  service.reset();
  db.reset();
  {
    store::testing::RawFile raw(path);
    raw.Put("b", R"({"id":"a","port":22,"password":"pw","directPort":81})");  // copied value
    // This value has no id at all, so the key is the one place the id can come from.
    raw.Put("c", R"({"port":22,"password":"pw","directPort":82})");
  }
  db = store::testing::OpenWithKeyFile(path);
  Restart();
  auto listed = Listed();
  ASSERT_EQ(Ids(listed), (std::vector<std::string>{"a", "b", "c"}));
  // Port 81 shows that the second entry is the value stored under b, listed by its key although it
  // names a.
  EXPECT_EQ(listed[1].directPort, 81);
  ExpectInvariants();

  EXPECT_EQ(service->DeleteForwardPort("b"), "success");
  EXPECT_EQ(service->DeleteForwardPort("c"), "success");
  // Had the delete followed the id inside the value, it would have removed a, and b would come
  // back here.
  Restart();
  EXPECT_EQ(Ids(Listed()), std::vector<std::string>{"a"});
  ExpectInvariants();
  db.reset();
  store::testing::RawFile raw(path);
  EXPECT_FALSE(raw.Get("b"));
  EXPECT_FALSE(raw.Get("c"));
}

}  // namespace
}  // namespace cvn::forward
