// Runs inside with_keyring.sh: a private session bus with an unlocked keyring of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/sealer.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace cvn::store {
namespace {

using testing::ReadBytes;
using testing::TempDir;

TEST(SecretServiceSealer, KeepsOneKeyInTheKeyringAndNoKeyFile) {
  TempDir dir;
  const std::string keyFile = dir.File("seal.key");
  auto first = OpenSealer(SealerKind::kSecretService, keyFile);
  ASSERT_TRUE(first) << first.error().message();
  auto second = OpenSealer(SealerKind::kSecretService, keyFile);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Unseal(first->Seal("pw")).value(), "pw");
  EXPECT_FALSE(std::filesystem::exists(keyFile));

  // With the service reachable the automatic choice takes the same key.
  auto automatic = OpenSealer(SealerKind::kAuto, keyFile);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->Unseal(first->Seal("pw")).value(), "pw");
  EXPECT_FALSE(std::filesystem::exists(keyFile));

  // A key file left from a time without the service still opens its values.
  TempDir other;
  auto fileOnly = OpenSealer(SealerKind::kKeyFile, other.File("seal.key"));
  ASSERT_TRUE(fileOnly);
  auto both = OpenSealer(SealerKind::kAuto, other.File("seal.key"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Unseal(fileOnly->Seal("old")).value(), "old");
  EXPECT_EQ(both->Unseal(first->Seal("new")).value(), "new");
  EXPECT_EQ(second->Unseal(both->Seal("sealed now")).value(), "sealed now");
}

TEST(SecretServiceSealer, StoreRoundTripsThroughTheKeyring) {
  TempDir dir;
  const std::string path = dir.File("forward.db");
  const std::string password = "keyring-Secret-Passw0rd";
  {
    auto db = Store::Open(path, testing::Using(SealerKind::kSecretService));
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db.value()->Init());
    ASSERT_TRUE(db.value()->Save({"a", 22, password, "", "", 0, 0, 0}));
  }
  EXPECT_EQ(ReadBytes(path).find(password), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(KeyFilePathFor(path)));
  auto db = Store::Open(path, testing::Using(SealerKind::kSecretService));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db.value()->Init());
  auto listed = db.value()->List();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed.value()[0].password, password);
}

}  // namespace
}  // namespace cvn::store
