#include "store/sealer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "store/store_fixture.h"

namespace cvn::store {
namespace {

using testing::ReadBytes;
using testing::TempDir;

// No session bus for this process: the automatic choice must fall back to the key file and
// nothing may reach the user's own keyring.
class NoSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cvn-test-bus", 1);
    ::unsetenv("DISPLAY");
  }
};
const auto* const kNoBus = ::testing::AddGlobalTestEnvironment(new NoSessionBus);

TEST(Sealer, SealsSoThatOnlyTheKeyOpens) {
  TempDir dir;
  auto sealer = OpenSealer(SealerKind::kKeyFile, dir.File("a.key"));
  ASSERT_TRUE(sealer) << sealer.error().message();
  for (std::string plain : {std::string(), std::string("pw"), std::string("中文 \"q\" \n"),
                            std::string(1000, 'x'), std::string("a\0b", 3)}) {
    std::string sealed = sealer->Seal(plain);
    EXPECT_TRUE(Sealer::IsSealed(sealed));
    // Random Base64 holds a short value such as "pw" by chance (about 1 in 75 seals), so the
    // plain text is looked for only where chance cannot put it.
    if (plain.size() >= 6) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    EXPECT_NE(sealer->Seal(plain), sealed) << "a fresh nonce each time";
    auto back = sealer->Unseal(sealed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back.value(), plain);
  }
  // Plain values pass through, also ones that merely look like Base64.
  EXPECT_EQ(sealer->Unseal("hunter2").value(), "hunter2");
  EXPECT_EQ(sealer->Unseal("c2VhbGVk").value(), "c2VhbGVk");

  std::string sealed = sealer->Seal("pw");
  std::string tampered = sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(sealer->Unseal(tampered));
  EXPECT_FALSE(sealer->Unseal(std::string(Sealer::kSealedPrefix) + "AAAA"));
  EXPECT_FALSE(sealer->Unseal(std::string(Sealer::kSealedPrefix) + "not base64!"));

  auto other = OpenSealer(SealerKind::kKeyFile, dir.File("b.key"));
  ASSERT_TRUE(other);
  auto foreign = other->Unseal(sealed);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "sealed password cannot be opened with this user's key");
}

TEST(Sealer, KeyFileIsCreatedOnceAndReused) {
  TempDir dir;
  const std::string keyFile = dir.File("seal.key");
  auto first = OpenSealer(SealerKind::kKeyFile, keyFile);
  ASSERT_TRUE(first);
  const std::string keyText = ReadBytes(keyFile);
  auto second = OpenSealer(SealerKind::kKeyFile, keyFile);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Unseal(first->Seal("pw")).value(), "pw");
  EXPECT_EQ(ReadBytes(keyFile), keyText);
  // No temporary files left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Sealer, DamagedOrUnreadableKeyFileIsAnError) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"short", "AAAA\n"}, Case{"not base64", "!!!!"},
                        Case{"too long", std::string(200, 'A')}}) {
    const std::string keyFile = dir.File("bad.key");
    {
      std::ofstream out(keyFile, std::ios::trunc);
      out << c.content;
    }
    auto sealer = OpenSealer(SealerKind::kKeyFile, keyFile);
    ASSERT_FALSE(sealer) << c.what;
    EXPECT_NE(sealer.error().message().find("damaged"), std::string::npos) << c.what;
    EXPECT_EQ(ReadBytes(keyFile), c.content) << "a damaged key is never replaced";
  }
  auto inMissingDir = OpenSealer(SealerKind::kKeyFile, dir.File("none/seal.key"));
  EXPECT_FALSE(inMissingDir);
}

TEST(Sealer, WithoutSecretServiceAutoUsesTheKeyFileAndExplicitChoiceFails) {
  TempDir dir;
  const std::string keyFile = dir.File("seal.key");
  auto service = OpenSealer(SealerKind::kSecretService, keyFile);
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().message().find("Secret Service"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(keyFile));

  auto automatic = OpenSealer(SealerKind::kAuto, keyFile);
  ASSERT_TRUE(automatic) << automatic.error().message();
  ASSERT_TRUE(std::filesystem::exists(keyFile));
  auto fromFile = OpenSealer(SealerKind::kKeyFile, keyFile);
  EXPECT_EQ(fromFile->Unseal(automatic->Seal("pw")).value(), "pw");
}

}  // namespace
}  // namespace cvn::store
