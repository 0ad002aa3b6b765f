#include "hostkeys/host_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hostkeys/test_support.h"

namespace cvn::hostkeys {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::KeyText;
using testing::MakeKey;
using testing::Mode;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(JoinSlashPathTest, JoinsAndCleans) {
  struct Case {
    std::initializer_list<std::string_view> elements;
    const char* path;
  } cases[] = {
      {{"/home/u/.config", "CVNTools", "known_hosts"}, "/home/u/.config/CVNTools/known_hosts"},
      {{"/home/u//.config/", "CVNTools", "known_hosts"}, "/home/u/.config/CVNTools/known_hosts"},
      {{"/a/./b/../c", "d"}, "/a/c/d"},
      {{"/..", "d"}, "/d"},
      {{"rel/../..", "d"}, "../d"},
      {{"", "CVNTools", "known_hosts"}, "CVNTools/known_hosts"},
      {{"a", "", "b"}, "a/b"},
      {{".", "."}, "."},
      {{"", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinSlashPath(c.elements), c.path) << c.path;
}

// A data directory with the program's folder in it, as start-up leaves it.
class HostKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir / std::string(kKnownHostsDirName));
  }

  KnownHostsCheck Build() {
    auto check = BuildHostKeyCallback(dir.path());
    EXPECT_TRUE(check) << check.error().message();
    return check ? std::move(check.value()) : KnownHostsCheck{};
  }

  // Runs the callback and returns what it logged.
  std::string Call(const KnownHostsCheck& check, const std::string& hostname,
                   const std::string& remote, const ssh::HostKey& key, Status* status) {
    ::testing::internal::CaptureStderr();
    *status = check.knownHostsCallback(hostname, remote, key);
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir dir;
  std::string file = KnownHostsFile(dir.path());
};

TEST_F(HostKeysTest, FirstContactCreatesTheFileAndRecordsOneLine) {
  ssh::HostKey key = MakeKey();
  KnownHostsCheck check = Build();
  ASSERT_TRUE(check.knownHostsCallback);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(ReadText(file), "");
  EXPECT_THAT(HostKeyAlgorithms(*check.knownHostsLookup, "proxy.test:22"), IsEmpty());

  Status status;
  std::string log = Call(check, "proxy.test:22", "127.0.0.1:22", key, &status);
  EXPECT_TRUE(status) << status.error().message();
  EXPECT_EQ(ReadText(file), "proxy.test,127.0.0.1 " + KeyText(key) + "\n");
  EXPECT_THAT(log, ::testing::MatchesRegex("[0-9/]+ [0-9:]+ recorded the ssh-ed25519 host key "
                                           "of proxy.test:22 as new\n"));

  // A re-key of the same connection: the lookup still lacks the line, nothing is appended.
  log = Call(check, "proxy.test:22", "127.0.0.1:22", key, &status);
  EXPECT_TRUE(status);
  EXPECT_EQ(log, "");
  EXPECT_EQ(ReadText(file), "proxy.test,127.0.0.1 " + KeyText(key) + "\n");
}

TEST_F(HostKeysTest, LaterStartsAcceptTheKeyAndRefuseOthers) {
  ssh::HostKey key = MakeKey();
  Status status;
  Call(Build(), "proxy.test:2222", "[::1]:2222", key, &status);
  ASSERT_TRUE(status);
  const std::string recorded = "[proxy.test]:2222,[::1]:2222 " + KeyText(key) + "\n";
  ASSERT_EQ(ReadText(file), recorded);

  KnownHostsCheck later = Build();
  EXPECT_THAT(HostKeyAlgorithms(*later.knownHostsLookup, "proxy.test:2222"),
              ElementsAre("ssh-ed25519"));
  EXPECT_EQ(Call(later, "proxy.test:2222", "[::1]:2222", key, &status), "");
  EXPECT_TRUE(status);

  EXPECT_EQ(Call(later, "proxy.test:2222", "[::1]:2222", MakeKey(), &status), "");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("proxy.test:2222"));
  EXPECT_THAT(status.error().message(), HasSubstr(file));
  EXPECT_THAT(status.error().message(), HasSubstr("differs"));

  EXPECT_EQ(Call(later, "proxy.test:2222", "", MakeKey("ecdsa-sha2-nistp256"), &status), "");
  EXPECT_FALSE(status) << "a recorded host with a key of another algorithm is a changed key";
  EXPECT_EQ(ReadText(file), recorded) << "nothing is written for a refused key";

  // Another port of the same host is another entry.
  EXPECT_THAT(Call(later, "proxy.test:22", "", key, &status), HasSubstr("proxy.test:22 as new"));
  EXPECT_TRUE(status);
  EXPECT_EQ(ReadText(file), recorded + "proxy.test " + KeyText(key) + "\n");
}

TEST_F(HostKeysTest, RevokedKeyIsRefusedAndNotRecorded) {
  ssh::HostKey key = MakeKey();
  WriteText(file, "@revoked * " + KeyText(key) + "\n");
  Status status;
  EXPECT_EQ(Call(Build(), "proxy.test:22", "127.0.0.1:22", key, &status), "");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("revoked"));
  EXPECT_THAT(status.error().message(), HasSubstr(file + ", line 1"));
  EXPECT_EQ(ReadText(file), "@revoked * " + KeyText(key) + "\n");
}

TEST_F(HostKeysTest, ExistingFileIsOnlyAppendedTo) {
  const std::string before = "# mine\n\nother.test " + KeyText(MakeKey()) + "\n";
  WriteText(file, before);
  ::chmod(file.c_str(), 0644);
  struct stat st {};
  ::stat(file.c_str(), &st);

  ssh::HostKey key = MakeKey();
  Status status;
  Call(Build(), "proxy.test:22", "127.0.0.1:22", key, &status);
  ASSERT_TRUE(status);
  EXPECT_EQ(ReadText(file), before + "proxy.test,127.0.0.1 " + KeyText(key) + "\n");
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, st.st_ino) << "the file is appended to, never replaced";
  EXPECT_EQ(Mode(file), 0644u) << "an existing file keeps its mode";
}

// A line the user typed at the end of the file may lack its line feed; ours must not join it.
TEST_F(HostKeysTest, AppendEndsAHandEditedLastLineFirst) {
  const std::string other = "other.test " + KeyText(MakeKey());
  struct Case {
    const char* what;
    std::string before;
    const char* separator;
  } cases[] = {
      {"key line without line feed", other + " my comment", "\n"},
      {"key line ending in a carriage return", other + "\r", "\n"},
      {"comment without line feed", other + "\n# mine", "\n"},
      {"ended last line", other + "\n", ""},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(file, c.before);
    ssh::HostKey key = MakeKey();  // a new key each time, so each one is new to this run
    Status status;
    Call(Build(), "proxy.test:22", "127.0.0.1:22", key, &status);
    ASSERT_TRUE(status);
    EXPECT_EQ(ReadText(file),
              c.before + c.separator + "proxy.test,127.0.0.1 " + KeyText(key) + "\n");

    // Both lines read back as they were written.
    KnownHostsCheck later = Build();
    ASSERT_TRUE(later.knownHostsLookup);
    EXPECT_EQ(later.knownHostsLookup->Check("proxy.test:22", "", key).status,
              HostKeyVerdict::Status::kOk);
    if (!c.before.empty()) {
      ssh::HostKey theirs{"ssh-ed25519", other.substr(other.rfind(' ') + 1)};
      EXPECT_EQ(later.knownHostsLookup->Check("other.test:22", "", theirs).status,
                HostKeyVerdict::Status::kOk);
    }
  }
}

TEST_F(HostKeysTest, BuildFailsWithoutFolderOrWithABadLine) {
  TempDir bare;
  auto missing = BuildHostKeyCallback(bare.path() + "//");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + bare.path() + "/CVNTools/known_hosts: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(bare / "CVNTools")) << "the folder is not created here";

  WriteText(file, "good.test " + KeyText(MakeKey()) + "\nbroken.test ssh-ed25519\n");
  auto broken = BuildHostKeyCallback(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr(file + ", line 2"));
}

TEST_F(HostKeysTest, FailedAppendStillAcceptsAndIsNotRetriedInThisRun) {
  ssh::HostKey key = MakeKey();
  KnownHostsCheck check = Build();
  // The file turns into a folder after the read, so the append cannot open it.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  Status status;
  std::string log = Call(check, "proxy.test:22", "127.0.0.1:22", key, &status);
  EXPECT_TRUE(status);
  EXPECT_THAT(log, HasSubstr("cannot record the host key in " + file));
  EXPECT_THAT(log, HasSubstr("Is a directory"));

  std::filesystem::remove(file);
  EXPECT_EQ(Call(Build(), "proxy.test:22", "127.0.0.1:22", key, &status), "");
  EXPECT_TRUE(status);
  EXPECT_EQ(ReadText(file), "") << "no second attempt in the same run";
}

TEST_F(HostKeysTest, AppendRefusesEntriesThatWouldBreakTheLine) {
  ssh::HostKey key = MakeKey();
  for (const char* hostname : {"bad host:22", "bad\thost:22", "bad\nhost:22"}) {
    Status status = AppendKnownHost(file, hostname, "127.0.0.1:22", key);
    EXPECT_FALSE(status) << hostname;
  }
  EXPECT_FALSE(AppendKnownHost(file, "proxy.test:22", "", ssh::HostKey{"ssh-ed25519", "AA\nAA"}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(AppendKnownHost(file, "proxy.test:22", "proxy.test:22", key));
  EXPECT_EQ(ReadText(file), "proxy.test " + KeyText(key) + "\n") << "no repeated peer entry";
  EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(HostKeysTest, AlgorithmsInFileOrderEachOnce) {
  std::string text;
  text += "proxy.test " + KeyText(MakeKey("ecdsa-sha2-nistp256")) + "\n";
  text += "other.test " + KeyText(MakeKey("ssh-dss")) + "\n";
  text += "@cert-authority proxy.test " + KeyText(MakeKey("ssh-dss")) + "\n";
  text += "@revoked proxy.test " + KeyText(MakeKey("ssh-dss")) + "\n";
  text += "proxy.test,10.0.0.1 " + KeyText(MakeKey()) + "\n";
  text += "proxy.test " + KeyText(MakeKey("ecdsa-sha2-nistp256")) + "\n";
  text += "proxy.test " + KeyText(MakeKey("ssh-rsa")) + "\n";
  WriteText(file, text);
  KnownHostsCheck check = Build();
  EXPECT_THAT(HostKeyAlgorithms(*check.knownHostsLookup, "proxy.test:22"),
              ElementsAre("ecdsa-sha2-nistp256", "ssh-ed25519", "ssh-rsa"));
  EXPECT_THAT(HostKeyAlgorithms(*check.knownHostsLookup, "proxy.test:2222"), IsEmpty());
  EXPECT_THAT(HostKeyAlgorithms(*check.knownHostsLookup, "proxy.test"), IsEmpty());
}

}  // namespace
}  // namespace cvn::hostkeys
