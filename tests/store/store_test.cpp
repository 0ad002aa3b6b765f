#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "store/store_fixture.h"

namespace cvn::store {
namespace {

using model::ForwardPort;
using testing::OpenWithKeyFile;
using testing::RawFile;
using testing::ReadBytes;
using testing::TempDir;

ForwardPort Record(std::string id, std::string password, std::int64_t createdAt = 0) {
  return {std::move(id), 22, std::move(password), "svc", "127.0.0.1", 7860, 7860, createdAt};
}

std::vector<std::string> Ids(const std::vector<ForwardPort>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.File("forward.db");
};

TEST_F(StoreTest, RoundTripAcrossReopenInKeyByteOrder) {
  {
    auto db = OpenWithKeyFile(path);
    ASSERT_TRUE(db);
    auto empty = db->List();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Saved out of order; "B" sorts before "a" by bytes.
    for (const char* id : {"c", "a", "B", "ab"}) {
      ASSERT_TRUE(db->Save(Record(id, std::string("pw-") + id, 100)));
    }
  }
  auto db = OpenWithKeyFile(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Init());  // harmless on an existing bucket
  auto listed = db->List();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(Ids(listed.value()), (std::vector<std::string>{"B", "a", "ab", "c"}));
  EXPECT_EQ(listed.value()[1], Record("a", "pw-a", 100));

  // Every field replaced, the emptied ones included.
  ForwardPort edit{"a", 0, "", "", "", 0, 0, 0};
  ASSERT_TRUE(db->Replace(edit));
  ASSERT_TRUE(db->Delete("c"));
  db.reset();
  db = OpenWithKeyFile(path);
  listed = db->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value(),
            (std::vector<ForwardPort>{Record("B", "pw-B", 100), edit, Record("ab", "pw-ab", 100)}));
}

TEST_F(StoreTest, ReplaceAndDeleteOfMissingRecordsAnswerNotFound) {
  auto db = OpenWithKeyFile(path);
  ASSERT_TRUE(db);
  auto replaced = db->Replace(Record("ghost", "pw"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), kNotFoundText);
  auto deleted = db->Delete("ghost");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), kNotFoundText);
  EXPECT_FALSE(db->Save(Record("", "pw")));
  EXPECT_TRUE(db->List()->empty());

  ASSERT_TRUE(db->Save(Record("x", "pw")));
  ASSERT_TRUE(db->Delete("x"));
  EXPECT_EQ(db->Delete("x").error().message(), kNotFoundText);
}

TEST_F(StoreTest, FileNeverHoldsThePlainPassword) {
  const std::string first = "first-Secret-Passw0rd";
  const std::string second = "second-Secret-Passw0rd";
  {
    auto db = OpenWithKeyFile(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Save(Record("a", first)));
    ASSERT_TRUE(db->Replace(Record("a", second)));
    ASSERT_TRUE(db->Save(Record("b", "")));
    auto listed = db->List();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed.value()[0].password, second);
    EXPECT_EQ(listed.value()[1].password, "");
  }
  const std::string bytes = ReadBytes(path);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(first), std::string::npos);
  EXPECT_EQ(bytes.find(second), std::string::npos);

  RawFile raw(path);
  ASSERT_TRUE(raw.ok());
  for (const char* id : {"a", "b"}) {
    auto value = raw.Get(id);
    ASSERT_TRUE(value);
    auto json = nlohmann::json::parse(*value);
    EXPECT_TRUE(Sealer::IsSealed(json.at("password").get<std::string>())) << *value;
    EXPECT_EQ(json.at("id"), id);
  }
}

TEST_F(StoreTest, PlainPasswordsLoadAndAreSealedAtOnce) {
  {
    RawFile raw(path);
    ASSERT_TRUE(raw.ok());
    raw.Put("p", R"({"id":"p","port":2222,"password":"plain-pw","future":[1,2]})");
  }
  {
    auto db = OpenWithKeyFile(path);
    ASSERT_TRUE(db);
    auto listed = db->List();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed.value()[0], (ForwardPort{"p", 2222, "plain-pw", "", "", 0, 0, 0}));
    // Also the pages that held the plain value are gone, and so is the compaction's copy.
    EXPECT_EQ(ReadBytes(path).find("plain-pw"), std::string::npos);
    ASSERT_TRUE(db->Save(Record("after", "pw")));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")),
                          std::filesystem::directory_iterator()),
            2)
      << "only the database and its key file";
  {
    RawFile raw(path);
    auto value = raw.Get("p");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("plain-pw"), std::string::npos) << *value;
    auto json = nlohmann::json::parse(*value);
    EXPECT_TRUE(Sealer::IsSealed(json.at("password").get<std::string>()));
    EXPECT_EQ(json.at("future"), nlohmann::json::parse("[1,2]")) << "other keys are kept";
  }
  auto db = OpenWithKeyFile(path);
  auto listed = db->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(Ids(listed.value()), (std::vector<std::string>{"after", "p"}));
  EXPECT_EQ(listed.value()[1].password, "plain-pw");
}

TEST_F(StoreTest, OpenerWaitingDuringCompactionLocksTheNewFile) {
  {
    RawFile raw(path);
    raw.Put("p", R"({"id":"p","password":"plain-pw"})");
  }
  auto first = OpenWithKeyFile(path);
  ASSERT_TRUE(first);
  // Waits on the file that the compaction is about to replace.
  std::atomic<bool> opened{false};
  std::thread waiter([&] {
    auto second = OpenWithKeyFile(path);
    opened = true;
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->Save(Record("from-second", "pw")));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(first->List());
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(opened) << "the lock of the replaced file was taken for the new one";
  first.reset();
  waiter.join();

  auto db = OpenWithKeyFile(path);
  auto listed = db->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(Ids(listed.value()), (std::vector<std::string>{"from-second", "p"}));
}

TEST_F(StoreTest, OneUnreadableValueFailsTheListingAndLeavesTheFile) {
  struct Case {
    const char* what;
    std::string value;
    const char* wantInError;
  };
  const Case cases[] = {
      {"not JSON", "{broken", "not valid JSON"},
      {"not an object", "[1]", "expected an object"},
      {"wrong kind", R"({"id":"m","port":"22","password":"plain-bad"})", "\"port\""},
      {"wrong kind of id", R"({"id":7,"password":"plain-bad"})", "\"id\""},
  };
  for (const auto& c : cases) {
    TempDir caseDir;
    const std::string file = caseDir.File("forward.db");
    {
      auto db = OpenWithKeyFile(file);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->Save(Record("a", "pw")));
    }
    {
      RawFile raw(file);
      raw.Put("m", c.value);
      raw.Put("z", R"({"id":"z","password":"plain-z"})");  // would be sealed on a good listing
    }
    const std::string before = ReadBytes(file);
    auto db = OpenWithKeyFile(file);
    ASSERT_TRUE(db);
    auto listed = db->List();
    ASSERT_FALSE(listed) << c.what;
    EXPECT_NE(listed.error().message().find("\"m\""), std::string::npos) << c.what;
    EXPECT_NE(listed.error().message().find(c.wantInError), std::string::npos)
        << c.what << ": " << listed.error().message();
    EXPECT_EQ(listed.error().message().find("plain-"), std::string::npos);
    EXPECT_EQ(ReadBytes(file), before) << c.what;
    // Adds still work beside the unreadable value.
    ASSERT_TRUE(db->Save(Record("n", "pw")));
    db.reset();
    RawFile raw(file);
    EXPECT_EQ(raw.Get("m"), c.value) << c.what;
    EXPECT_EQ(raw.Get("z"), R"({"id":"z","password":"plain-z"})") << c.what;
  }
}

// Lines of the captured log that mention needle.
std::vector<std::string> LinesWith(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The key that sealed the values is gone (seal.key lost, the file copied from another
// account, a keyring reset) or only away for this start.
TEST_F(StoreTest, PasswordNoKeyOpensLoadsEmptyKeepsItsValueAndOpensWhenTheKeyIsBack) {
  const std::string mine = dir.File("mine.key");
  const std::string theirs = dir.File("theirs.key");
  {
    auto db = OpenWithKeyFile(path, mine);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Save(Record("a", "pw-a")));
    ASSERT_TRUE(db->Save(Record("b", "pw-b")));
    ASSERT_TRUE(db->Save(Record("c", "pw-c")));
  }
  const std::string damaged = R"({"id":"d","port":22,"password":"sealed:v1:@@@"})";
  std::map<std::string, std::string> sealed;
  {
    RawFile raw(path);
    raw.Put("d", damaged);
    // A plain value makes the listing rewrite the file and compact it.
    raw.Put("p", R"({"id":"p","port":22,"password":"plain-pw"})");
    for (const char* id : {"a", "b", "c", "d"}) sealed[id] = raw.Get(id).value();
  }

  ForwardPort relabelled = Record("c", "");
  relabelled.name = "renamed";
  {
    auto db = OpenWithKeyFile(path, theirs);
    ASSERT_TRUE(db);
    ::testing::internal::CaptureStderr();
    auto listed = db->List();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed) << listed.error().message();
    std::map<std::string, std::string> passwords;
    for (const auto& r : listed.value()) passwords[r.id] = r.password;
    EXPECT_EQ(passwords, (std::map<std::string, std::string>{
                             {"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"p", "plain-pw"}}));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 4) << logged;
    for (const char* id : {"\"a\"", "\"b\"", "\"c\"", "\"d\""}) {
      EXPECT_EQ(LinesWith(logged, id).size(), 1u) << id << " in " << logged;
    }
    for (const char* secret : {"pw-", "sealed:", "@@@"}) {
      EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
    // The user types b's password again: it is sealed with the key of this start.
    ASSERT_TRUE(db->Replace(Record("b", "typed-b")));
    // c only gets a new label; its password field stays empty.
    ASSERT_TRUE(db->Replace(relabelled));
  }
  EXPECT_EQ(ReadBytes(path).find("plain-pw"), std::string::npos) << "the file was compacted";
  {
    RawFile raw(path);
    EXPECT_EQ(raw.Get("a"), sealed["a"]) << "the sealed value is kept byte for byte";
    EXPECT_EQ(raw.Get("d"), sealed["d"]);
    EXPECT_NE(raw.Get("b"), sealed["b"]);
    auto c = nlohmann::json::parse(raw.Get("c").value());
    EXPECT_EQ(c.at("name"), "renamed");
    EXPECT_EQ(c.at("password"), nlohmann::json::parse(sealed["c"]).at("password"));
  }
  {
    auto db = OpenWithKeyFile(path, theirs);
    auto listed = db->List();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed.value()[1], Record("b", "typed-b"));
    EXPECT_EQ(listed.value()[2], relabelled);
  }

  // The key is back: what it sealed opens again; b now needs the key it was typed under.
  auto db = OpenWithKeyFile(path, mine);
  auto listed = db->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(Ids(listed.value()), (std::vector<std::string>{"a", "b", "c", "d", "p"}));
  EXPECT_EQ(listed.value()[0], Record("a", "pw-a"));
  EXPECT_EQ(listed.value()[1].password, "");
  relabelled.password = "pw-c";
  EXPECT_EQ(listed.value()[2], relabelled);
  EXPECT_EQ(listed.value()[4].password, "");  // sealed under theirs while it was plain

  // With the key at hand an empty password is stored as typed.
  ForwardPort emptied = Record("a", "");
  ASSERT_TRUE(db->Replace(emptied));
  listed = db->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value()[0], emptied);
}

// Values that only another tool writes: the key names the record, so that it is listed once
// and a delete removes what was listed.
TEST_F(StoreTest, ValueWhoseIdDiffersFromItsKeyIsTheRecordOfItsKey) {
  struct Case {
    const char* key;
    std::string value;
    const char* heldId;
  };
  const Case cases[] = {
      {"k-missing", R"({"port":22,"password":"x"})", ""},
      {"k-empty", R"({"id":"","port":22,"password":"x"})", ""},
      {"k-copy", R"({"id":"a","port":2222,"password":"x"})", "a"},  // a is stored too
      {"k-other", R"({"id":"zz-elsewhere","port":22,"password":"x"})", "zz-elsewhere"},
  };
  {
    auto db = OpenWithKeyFile(path);
    ASSERT_TRUE(db->Save(Record("a", "pw-a")));
  }
  {
    RawFile raw(path);
    for (const auto& c : cases) raw.Put(c.key, c.value);
  }
  auto db = OpenWithKeyFile(path);
  ::testing::internal::CaptureStderr();
  auto listed = db->List();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(Ids(listed.value()),
            (std::vector<std::string>{"a", "k-copy", "k-empty", "k-missing", "k-other"}));
  EXPECT_EQ(listed.value()[0], Record("a", "pw-a"));
  EXPECT_EQ(listed.value()[1].port, 2222);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 4) << logged;
  for (const auto& c : cases) {
    auto lines = LinesWith(logged, std::string("\"") + c.key + "\"");
    ASSERT_EQ(lines.size(), 1u) << c.key << " in " << logged;
    EXPECT_NE(lines[0].find(std::string("\"") + c.heldId + "\""), std::string::npos) << lines[0];
  }

  for (const auto& c : cases) EXPECT_TRUE(db->Delete(c.key)) << c.key;
  listed = db->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(Ids(listed.value()), std::vector<std::string>{"a"});
  db.reset();
  db = OpenWithKeyFile(path);
  listed = db->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed.value(), std::vector<ForwardPort>{Record("a", "pw-a")}) << "no ghost";
}

TEST_F(StoreTest, NewFilesAreReadableByTheUserOnly) {
  const mode_t old = ::umask(0);
  auto db = OpenWithKeyFile(path);
  ::umask(old);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Save(Record("a", "pw")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(KeyFilePathFor(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, OpenFailsOnAFileThatIsNoDatabase) {
  {
    std::ofstream out(path);
    out << "this is not a database file, but long enough to have a header..........";
  }
  auto db = Store::Open(path, testing::Using(SealerKind::kKeyFile));
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("open database"), std::string::npos);
  auto missingDir =
      Store::Open(dir.File("no/such/dir/forward.db"), testing::Using(SealerKind::kKeyFile));
  ASSERT_FALSE(missingDir);
}

}  // namespace
}  // namespace cvn::store
