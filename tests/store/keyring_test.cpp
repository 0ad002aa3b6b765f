// Runs inside with_keyring.sh: a private session bus with an unlocked keyring of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>

#include "store/sealer.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace cvn::store {
namespace {

using testing::RawFile;
using testing::ReadBytes;
using testing::TempDir;

// The process that owns the Secret Service's bus name.
std::optional<pid_t> SecretServicePid() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Stops the keyring daemon for its lifetime: a service that is there but does not answer.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Frozen() { ::kill(pid_, SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  pid_t pid_;
};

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

// A keyring that does not answer at one start: that start seals with a key file, and the
// values sealed in the keyring wait, unchanged, for the next start at which it answers.
TEST(SecretServiceSealer, ValuesOfAKeyringThatDidNotAnswerOpenAtTheNextStart) {
  TempDir dir;
  const std::string path = dir.File("forward.db");
  auto open = [&] {
    auto db = Store::Open(path, testing::Using(SealerKind::kAuto));
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return std::unique_ptr<Store>();
    EXPECT_TRUE(db.value()->Init());
    return std::move(db).value();
  };
  {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Save({"a", 22, "keyring-sealed-pw", "", "", 0, 0, 0}));
  }
  ASSERT_FALSE(std::filesystem::exists(KeyFilePathFor(path)));
  std::string sealed;
  {
    RawFile raw(path);
    sealed = raw.Get("a").value();
  }
  const auto pid = SecretServicePid();
  ASSERT_TRUE(pid);
  {
    Frozen frozen(*pid);
    auto db = open();
    ASSERT_TRUE(db);
    auto listed = db->List();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed.value()[0].password, "");
    ASSERT_TRUE(db->Save({"b", 22, "typed-while-away", "", "", 0, 0, 0}));
  }
  EXPECT_TRUE(std::filesystem::exists(KeyFilePathFor(path)));
  {
    RawFile raw(path);
    EXPECT_EQ(raw.Get("a"), sealed);
  }
  auto db = open();
  ASSERT_TRUE(db);
  auto listed = db->List();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed.value()[0].password, "keyring-sealed-pw");
  EXPECT_EQ(listed.value()[1].password, "typed-while-away");
}

}  // namespace
}  // namespace cvn::store
