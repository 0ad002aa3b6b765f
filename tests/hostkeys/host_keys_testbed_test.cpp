// The known-hosts store in real handshakes with the test bed's sshd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <ostream>
#include <thread>

#include "hostkeys/host_keys.h"
#include "hostkeys/test_support.h"
#include "ssh/dial_ssh.h"
#include "testbed/testbed.h"

namespace cvn::hostkeys {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ReadText;
using testing::WriteText;

// "<type> <base64>" of one of the bed's host keys: ed25519, ecdsa or rsa.
std::string BedKey(const std::string& kind) {
  std::string text = ReadText(testbed::Dir() + "/host_" + kind + ".pub");
  return text.substr(0, text.find(' ', text.find(' ') + 1));
}

// Where the bed's sshd on port writes its log.
std::string SshdLog(std::uint16_t port) {
  return testbed::Dir() + "/sshd_" + std::to_string(port) + ".log";
}

class HostKeysBedTest : public testbed::BedTest {
 protected:
  void SetUp() override {
    testbed::BedTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::create_directory(dir / std::string(kKnownHostsDirName));
  }

  std::string Address(std::uint16_t port) const {
    return testbed::ProxyHost() + ":" + std::to_string(port);
  }

 public:
  // One tunnel start as far as host keys go: build the check, offer the recorded algorithms,
  // shake hands and log in, then close.
  // offer replaces the recorded algorithms in the handshake.
  Status Start(std::uint16_t port, std::vector<std::string>* offered = nullptr,
               std::optional<std::vector<std::string>> offer = std::nullopt) {
    auto check = BuildHostKeyCallback(dir.path());
    if (!check) return check.error();
    ssh::SshSettings settings;
    settings.password = testbed::Password();
    settings.host_key_algorithms =
        offer ? *offer : HostKeyAlgorithms(*check->knownHostsLookup, Address(port));
    settings.host_key_callback = check->knownHostsCallback;
    if (offered) *offered = settings.host_key_algorithms;

    asio::io_context io;
    Status result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto client =
              co_await ssh::DialSSH(io.get_executor(), Address(port), std::move(settings));
          if (!client) {
            result = client.error();
            co_return;
          }
          client.value()->Close();
        },
        asio::detached);
    io.run();
    return result;
  }

  testing::TempDir dir;
  std::string file = KnownHostsFile(dir.path());
};

TEST_F(HostKeysBedTest, FirstContactRecordsAndLaterStartsWriteNothing) {
  std::vector<std::string> offered;
  ::testing::internal::CaptureStderr();
  Status first = Start(testbed::kSshPort, &offered);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_THAT(offered, IsEmpty()) << "first contact offers the library's defaults";

  std::string recorded = ReadText(file);
  std::string key = recorded.substr(recorded.find(' ') + 1);
  key.pop_back();
  EXPECT_EQ(recorded, testbed::ProxyHost() + ",127.0.0.1 " + key + "\n");
  EXPECT_TRUE(key == BedKey("ed25519") || key == BedKey("ecdsa") || key == BedKey("rsa")) << key;
  EXPECT_THAT(log, HasSubstr("recorded the " + key.substr(0, key.find(' ')) + " host key of " +
                             Address(testbed::kSshPort)));
  EXPECT_EQ(testing::Mode(file), 0600u);

  Status second = Start(testbed::kSshPort, &offered);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_THAT(offered, ElementsAre(key.substr(0, key.find(' '))));
  EXPECT_EQ(ReadText(file), recorded);
}

TEST_F(HostKeysBedTest, OtherPortIsAnotherEntry) {
  ASSERT_TRUE(Start(testbed::kSshPort));
  std::string first = ReadText(file);
  Status status = Start(testbed::kSshPort2);
  ASSERT_TRUE(status) << status.error().message();
  std::string added = ReadText(file).substr(first.size());
  EXPECT_THAT(added,
              ::testing::StartsWith("[" + testbed::ProxyHost() + "]:2222,[127.0.0.1]:2222 "));
}

TEST_F(HostKeysBedTest, ChangedKeyIsRefused) {
  const std::string text = testbed::ProxyHost() + " " + testing::KeyText(testing::MakeKey()) + "\n";
  WriteText(file, text);
  Status status = Start(testbed::kSshPort);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr(Address(testbed::kSshPort)));
  EXPECT_THAT(status.error().message(), HasSubstr(file));
  EXPECT_EQ(ReadText(file), text);
}

TEST_F(HostKeysBedTest, RevokedKeyIsRefused) {
  const std::string text = testbed::ProxyHost() + " " + BedKey("ed25519") + "\n" + "@revoked * " +
                           BedKey("ed25519") + "\n";
  WriteText(file, text);
  Status status = Start(testbed::kSshPort);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("revoked"));
  EXPECT_EQ(ReadText(file), text);
}

// Only the recorded algorithm is offered, so the server presents that key even where the
// library would prefer another.
TEST_F(HostKeysBedTest, RecordedAlgorithmIsOffered) {
  for (const char* kind : {"ecdsa", "rsa", "ed25519"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(file);
    WriteText(file, testbed::ProxyHost() + " " + BedKey(kind) + "\n");
    std::vector<std::string> offered;
    Status status = Start(testbed::kSshPort, &offered);
    EXPECT_TRUE(status) << status.error().message();
    std::string type = BedKey(kind).substr(0, BedKey(kind).find(' '));
    EXPECT_THAT(offered, ElementsAre(type));
    EXPECT_EQ(ReadText(file), testbed::ProxyHost() + " " + BedKey(kind) + "\n");
  }
}

TEST_F(HostKeysBedTest, TwoStartsAtOnceRecordOneLine) {
  std::latch start(2);
  Status results[2];
  std::thread a([&] {
    start.arrive_and_wait();
    results[0] = Start(testbed::kSshPort2);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    results[1] = Start(testbed::kSshPort2);
  });
  a.join();
  b.join();
  EXPECT_TRUE(results[0]) << results[0].error().message();
  EXPECT_TRUE(results[1]) << results[1].error().message();
  std::string text = ReadText(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// What a start makes of a file, in the terms both programs share.
enum class Verdict { kAccepted, kUnknown, kRefused };

std::ostream& operator<<(std::ostream& out, Verdict v) {
  return out << (v == Verdict::kAccepted  ? "accepted"
                 : v == Verdict::kUnknown ? "unknown"
                                          : "refused");
}

// OpenSSH's client with strict checking: it logs in, meets the host as unknown, or refuses.
// options: more of its command line, such as " -o HostKeyAlgorithms=...".
Verdict OpenSshVerdict(const std::string& file, std::uint16_t port,
                       const std::string& options = "") {
  std::string out = testing::Output(
      "SSH_ASKPASS=" + testbed::Dir() + "/askpass SSH_ASKPASS_REQUIRE=force ssh -F /dev/null" +
      options + " -o UserKnownHostsFile=" + file +
      " -o GlobalKnownHostsFile=/dev/null"
      " -o StrictHostKeyChecking=yes -o UpdateHostKeys=no -o CheckHostIP=no"
      " -o PubkeyAuthentication=no -o PreferredAuthentications=password"
      " -o NumberOfPasswordPrompts=1 -p " +
      std::to_string(port) + " root@" + testbed::ProxyHost() + " echo logged-in 2>&1 </dev/null");
  if (out.find("logged-in") != std::string::npos) return Verdict::kAccepted;
  if (out.find("host key is known for") != std::string::npos) return Verdict::kUnknown;
  return Verdict::kRefused;
}

// The same file met by our store. A host met as not recorded is recorded and accepted, once
// per run, so the offered list (empty only then) tells it apart from a recorded host.
Verdict OurVerdict(HostKeysBedTest& test, std::uint16_t port) {
  std::vector<std::string> offered;
  Status status = test.Start(port, &offered);
  if (!status) return Verdict::kRefused;
  return offered.empty() ? Verdict::kUnknown : Verdict::kAccepted;
}

TEST_F(HostKeysBedTest, VerdictsAgreeWithOpenSshClient) {
  const std::string host = testbed::ProxyHost();
  const std::string ed = BedKey("ed25519"), ecdsa = BedKey("ecdsa");
  const std::string fake = testing::KeyText(testing::MakeKey());
  struct Case {
    const char* what;
    std::string text;
    std::uint16_t port = testbed::kSshPort;
  } cases[] = {
      {"recorded", host + " " + ed + "\n"},
      {"recorded under another algorithm only", host + " " + ecdsa + "\n"},
      {"changed", host + " " + fake + "\n"},
      {"wildcard", "*.invalid,*.test " + ed + "\n"},
      {"negated", "*,!" + host + " " + ed + "\n"},
      {"other port", "[" + host + "]:2222 " + ed + "\n"},
      {"bracketed port", "[" + host + "]:2222 " + ed + "\n", testbed::kSshPort2},
      {"revoked", host + " " + ed + "\n@revoked " + host + " " + ed + "\n"},
      {"certificate authority only", "@cert-authority " + host + " " + ed + "\n"},
      {"comments and blanks", "# mine\n\n   \n" + host + " " + ed + " comment\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    WriteText(file, c.text);
    Verdict openssh = OpenSshVerdict(file, c.port);
    EXPECT_EQ(OurVerdict(*this, c.port), openssh);
  }
  // Hashed names, made by OpenSSH itself.
  std::filesystem::remove(file);
  WriteText(file, host + " " + ed + "\n[" + host + "]:2222 " + ecdsa + "\n");
  testing::Output(std::string(SSH_KEYGEN) + " -H -f " + file + " >/dev/null 2>&1");
  ASSERT_THAT(ReadText(file), HasSubstr("|1|"));
  for (std::uint16_t port : {testbed::kSshPort, testbed::kSshPort2}) {
    EXPECT_EQ(OpenSshVerdict(file, port), Verdict::kAccepted) << port;
    EXPECT_EQ(OurVerdict(*this, port), Verdict::kAccepted) << port;
  }
}

TEST_F(HostKeysBedTest, HandEditedLastLineStaysIntactWhenAnotherHostIsRecorded) {
  const std::string mine = testbed::ProxyHost() + " " + BedKey("ed25519") + " typed by hand";
  WriteText(file, mine);
  // A key type the other first contacts here do not get, since the run remembers what it
  // recorded.
  Status first =
      Start(testbed::kSshPort2, nullptr, std::vector<std::string>{"ecdsa-sha2-nistp256"});
  ASSERT_TRUE(first) << first.error().message();
  std::string text = ReadText(file);
  ASSERT_THAT(text, ::testing::StartsWith(mine + "\n"));
  std::string added = text.substr(mine.size() + 1);
  EXPECT_THAT(added, ::testing::StartsWith("[" + testbed::ProxyHost() + "]:2222,"));
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_EQ(added.back(), '\n');

  // Both lines read back, by our store and by OpenSSH's client.
  for (std::uint16_t port : {testbed::kSshPort, testbed::kSshPort2}) {
    SCOPED_TRACE(port);
    std::vector<std::string> offered;
    Status later = Start(port, &offered);
    EXPECT_TRUE(later) << later.error().message();
    EXPECT_THAT(offered, Not(IsEmpty())) << "met as recorded";
    EXPECT_EQ(OpenSshVerdict(file, port), Verdict::kAccepted);
  }
  EXPECT_EQ(ReadText(file), text);
}

// sshd's log (the bed runs it at DEBUG1 for this suite, see main) from offset on, once every
// connection it took has ended and written its last line.
std::string SshdLogFrom(std::uint16_t port, std::uintmax_t offset) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!testbed::SessionPids(port).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(testbed::SessionPids(port), IsEmpty()) << "sshd's connections did not end";
  return ReadText(SshdLog(port)).substr(offset);
}

// A home link on the bed's loopback while it lives (the namespace is this process's own). The
// MTU comes first: loopback's 64 KiB segments would not fit the bucket.
class ThrottledLoopback {
 public:
  ThrottledLoopback() {
    ok_ = std::system(
              "ip link set lo mtu 1500 && tc qdisc add dev lo root tbf rate 4mbit"
              " burst 64kb limit 256kb") == 0;
  }
  ThrottledLoopback(const ThrottledLoopback&) = delete;
  ThrottledLoopback& operator=(const ThrottledLoopback&) = delete;
  ~ThrottledLoopback() {
    if (std::system("tc qdisc del dev lo root; ip link set lo mtu 65536") != 0) {
      ADD_FAILURE() << "cannot restore the loopback link";
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// What reached the server decides: a refused key must end the connection before any
// authentication request, a matching one must lead to the password login.
TEST_F(HostKeysBedTest, PasswordReachesTheServerOnlyForAnAcceptedKey) {
  const std::string host = testbed::ProxyHost();
  const std::string ed = BedKey("ed25519"), ecdsa = BedKey("ecdsa");
  const std::string presentedEd = "kex: host key algorithm: ssh-ed25519";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::vector<std::string>> offer;  // instead of the recorded algorithms
    std::string serverSaw;
    bool accepted;
  } cases[] = {
      {"recorded key", host + " " + ed + "\n", std::nullopt, presentedEd, true},
      {"changed key", host + " " + testing::KeyText(testing::MakeKey()) + "\n", std::nullopt,
       presentedEd, false},
      {"revoked key", host + " " + ed + "\n@revoked * " + ed + "\n", std::nullopt, presentedEd,
       false},
      // Offering more than is recorded makes the server present a key the file has no line for.
      {"key of another algorithm", host + " " + ecdsa + "\n",
       std::vector<std::string>{"ssh-ed25519"}, presentedEd, false},
      {"recorded algorithm gone from the server",
       host + " " + testing::KeyText(testing::MakeKey("ecdsa-sha2-nistp384")) + "\n", std::nullopt,
       "no matching host key type found", false},
  };
  // The server's side of one login attempt, whose outcome the client reported as accepted.
  auto expectServerSaw = [](const std::string& log, bool accepted) {
    EXPECT_THAT(log, HasSubstr("Connection from 127.0.0.1"));
    if (accepted) {
      EXPECT_THAT(log, HasSubstr("userauth-request for user root service ssh-connection method "
                                 "password"));
      EXPECT_THAT(log, HasSubstr("Accepted password for root"));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("userauth-request")));
      EXPECT_THAT(log, Not(HasSubstr("password")));
    }
  };
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    WriteText(file, c.text);
    std::uintmax_t offset = std::filesystem::file_size(SshdLog(testbed::kSshPort));
    Status status = Start(testbed::kSshPort, nullptr, c.offer);
    std::string log = SshdLogFrom(testbed::kSshPort, offset);
    EXPECT_EQ(status.ok(), c.accepted) << (status ? "" : status.error().message());
    EXPECT_THAT(log, HasSubstr(c.serverSaw));
    expectServerSaw(log, c.accepted);
    EXPECT_EQ(ReadText(file), c.text);

    // OpenSSH's client with the same file, as the reference.
    std::string options;
    for (const auto& name : c.offer.value_or(std::vector<std::string>{})) {
      options += (options.empty() ? " -o HostKeyAlgorithms=" : ",") + name;
    }
    offset = std::filesystem::file_size(SshdLog(testbed::kSshPort));
    Verdict openssh = OpenSshVerdict(file, testbed::kSshPort, options);
    SCOPED_TRACE("OpenSSH's client");
    EXPECT_EQ(openssh == Verdict::kAccepted, c.accepted) << openssh;
    expectServerSaw(SshdLogFrom(testbed::kSshPort, offset), c.accepted);
  };
  for (const auto& c : cases) run(c);
  ThrottledLoopback slow;
  ASSERT_TRUE(slow.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE("throttled link");
    run(c);
  }
}

}  // namespace
}  // namespace cvn::hostkeys

// sshd's debug log shows every authentication request that reaches it.
int main(int argc, char** argv) {
  ::setenv("CVN_TESTBED_SSHD_LOG_LEVEL", "DEBUG1", 1);
  return cvn::testbed::Main(argc, argv);
}
