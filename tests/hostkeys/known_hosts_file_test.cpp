#include "hostkeys/known_hosts_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>

#include "hostkeys/test_support.h"

namespace cvn::hostkeys {
namespace {

using ::testing::HasSubstr;
using testing::KeyText;
using testing::MakeKey;
using testing::TempDir;
using Status = HostKeyVerdict::Status;

// Host fields of a file that exercises every matching rule; each gets its own key.
const std::vector<std::string> kMatchingLines = {
    "proxy.test",
    "[proxy.test]:2222",
    "*.wild.test",
    "node?.wild.test",
    "*.corp.test,!secret.corp.test",
    "!nohost.test",
    "alpha.test,beta.test,[gamma.test]:2200",
    "10.0.0.*",
    "[10.0.0.5]:*",
    "@revoked proxy.test",
    "@cert-authority *.ca.test",
    "UPPER.test",
    "::1",
    "[::1]:2222",
    "[*]:2201",
    "a*b*c.test",
    "pro*,!prox?.test",
    "@revoked [*.corp.test]:2222",
};

const std::vector<std::string> kQueries = {
    "proxy.test",
    "[proxy.test]:2222",
    "[proxy.test]:2200",
    "a.wild.test",
    "node1.wild.test",
    "node12.wild.test",
    "wild.test",
    "x.corp.test",
    "secret.corp.test",
    "[x.corp.test]:2222",
    "nohost.test",
    "alpha.test",
    "beta.test",
    "[gamma.test]:2200",
    "gamma.test",
    "10.0.0.5",
    "[10.0.0.5]:2222",
    "10.0.1.5",
    "x.ca.test",
    "upper.test",
    "UPPER.TEST",
    "Proxy.Test",
    "::1",
    "[::1]:2222",
    "[any.test]:2201",
    "abc.test",
    "aXbYc.test",
    "ab.test",
    "prod.test",
    "unknown.test",
};

// Writes the lines with fresh keys, with blank lines, comments and odd spacing in between.
std::string MatchingFile() {
  std::string text = "# known hosts for the matching rules\n\n";
  for (const auto& hosts : kMatchingLines) {
    text += hosts + "  " + KeyText(MakeKey()) + " a comment\n";
    text += "   # indented comment\n";
  }
  return text;
}

// Line numbers (with OpenSSH's REVOKED or CA tag) that ssh-keygen finds for a host.
std::set<std::string> OpenSshMatches(const std::string& file, const std::string& host) {
  std::string out =
      testing::Output(std::string(SSH_KEYGEN) + " -F '" + host + "' -f '" + file + "' 2>/dev/null");
  std::set<std::string> found;
  std::regex tag("# Host .* found: line ([0-9]+) ?(REVOKED|CA)?");
  for (std::sregex_iterator it(out.begin(), out.end(), tag), end; it != end; ++it) {
    found.insert((*it)[1].str() + ((*it)[2].length() ? " " + (*it)[2].str() : ""));
  }
  return found;
}

std::set<std::string> OurMatches(const std::string& file, const std::string& host) {
  auto lookup = KnownHostsLookup::Read(file);
  EXPECT_TRUE(lookup) << lookup.error().message();
  std::set<std::string> found;
  if (!lookup) return found;
  for (const auto& line : lookup->lines()) {
    if (!MatchesHost(line, host)) continue;
    std::string tag = line.marker == KnownHostsMarker::kRevoked         ? " REVOKED"
                      : line.marker == KnownHostsMarker::kCertAuthority ? " CA"
                                                                        : "";
    found.insert(std::to_string(line.line) + tag);
  }
  return found;
}

// ssh-keygen -F hashes the name as typed, while ssh itself lowers the host name before any
// lookup; lower = true asks both in lower case, as ssh would.
void ExpectSameAsOpenSsh(const std::string& file, bool lower) {
  std::set<std::string> linesSeen;
  for (std::string host : kQueries) {
    if (lower) std::transform(host.begin(), host.end(), host.begin(), ::tolower);
    auto ours = OurMatches(file, host);
    EXPECT_EQ(ours, OpenSshMatches(file, host)) << "host " << host;
    linesSeen.insert(ours.begin(), ours.end());
  }
  EXPECT_GE(linesSeen.size(), 10u) << "the table should reach most lines";
}

TEST(KnownHostsMatchTest, PatternsAgreeWithOpenSsh) {
  TempDir dir;
  std::string file = dir / "known_hosts";
  testing::WriteText(file, MatchingFile());
  ExpectSameAsOpenSsh(file, false);
  // Spot checks, so that a broken ssh-keygen cannot make the table pass vacuously.
  EXPECT_EQ(OurMatches(file, "secret.corp.test"), std::set<std::string>{});
  EXPECT_EQ(OurMatches(file, "[proxy.test]:2222"), (std::set<std::string>{"5"}));
}

TEST(KnownHostsMatchTest, HashedNamesAgreeWithOpenSsh) {
  TempDir dir;
  std::string file = dir / "known_hosts";
  testing::WriteText(file, MatchingFile());
  testing::Output(std::string(SSH_KEYGEN) + " -H -f '" + file + "' >/dev/null 2>&1");
  std::string hashed = testing::ReadText(file);
  ASSERT_THAT(hashed, HasSubstr("|1|"));
  // ssh-keygen leaves marker lines in the clear; give one a hashed name of its own.
  std::string name =
      hashed.substr(hashed.find("|1|"), hashed.find(' ', hashed.find("|1|")) - hashed.find("|1|"));
  testing::WriteText(file, hashed + "@revoked " + name + " " + KeyText(MakeKey()) + "\n");
  ExpectSameAsOpenSsh(file, true);
  std::string revokedLine = std::to_string(std::count(hashed.begin(), hashed.end(), '\n') + 1);
  EXPECT_TRUE(OurMatches(file, "proxy.test").contains(revokedLine + " REVOKED"));
  EXPECT_FALSE(OurMatches(file, "[gamma.test]:2200").empty());
}

TEST(KnownHostsReadTest, BadLineNamesFileAndLine) {
  std::string rsa = MakeKey("ssh-rsa").base64;
  struct Case {
    std::string line;
    std::string why;
  } cases[] = {
      {"lonely.test", "missing key type"},
      {"lonely.test ssh-ed25519", "missing key"},
      {"bad.test ssh-ed25519 not*base64", "not valid Base64"},
      {"bad.test ssh-ed25519 AAAA", "not an SSH public key"},
      {"bad.test ssh-ed25519 " + rsa, "does not match the key's own type ssh-rsa"},
      {"@bogus bad.test " + KeyText(MakeKey()), "unknown marker @bogus"},
      {"@revoked", "missing host pattern"},
      {"|1|abc|def " + KeyText(MakeKey()), "malformed hashed host name"},
  };
  for (const auto& c : cases) {
    std::string text = "# first\ngood.test " + KeyText(MakeKey()) + "\n" + c.line + "\n";
    auto lines = ParseKnownHosts(text, "/data/known_hosts");
    ASSERT_FALSE(lines) << c.line;
    EXPECT_THAT(lines.error().message(), HasSubstr("/data/known_hosts, line 3")) << c.line;
    EXPECT_THAT(lines.error().message(), HasSubstr(c.why)) << c.line;
  }
}

TEST(KnownHostsReadTest, CarriageReturnsAndMissingFinalNewline) {
  ssh::HostKey key = MakeKey();
  auto lines = ParseKnownHosts("a.test " + KeyText(key) + "\r\n\r\n\tb.test\t" + KeyText(key), "f");
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(lines.value()[0].key, key);
  EXPECT_EQ(lines.value()[1].hosts, "b.test");
  EXPECT_EQ(lines.value()[1].line, 3);
}

TEST(KnownHostsReadTest, MissingFileIsAnError) {
  TempDir dir;
  auto lookup = KnownHostsLookup::Read(dir / "none");
  ASSERT_FALSE(lookup);
  EXPECT_THAT(lookup.error().message(), HasSubstr(dir / "none"));
}

TEST(HostEntryTest, PortDecidesTheForm) {
  struct Case {
    const char* address;
    const char* entry;
  } cases[] = {
      {"proxy.test:22", "proxy.test"}, {"proxy.test:2222", "[proxy.test]:2222"},
      {"proxy.test", "proxy.test"},    {"[::1]:22", "::1"},
      {"[::1]:2222", "[::1]:2222"},    {"[::1]", "::1"},
      {"127.0.0.1:22", "127.0.0.1"},   {"127.0.0.1:40022", "[127.0.0.1]:40022"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostEntry(c.address), c.entry) << c.address;
}

TEST(SplitAddressTest, RejectsWhatIsNotHostAndPort) {
  for (const char* bad :
       {"proxy.test", "::1", "[::1]", "[::1", "[a]b:1", "a:b:1", "a]:1", "[a]:1]", "[[a]:1"}) {
    EXPECT_FALSE(SplitAddress(bad)) << bad;
  }
  auto split = SplitAddress("[fe80::1]:2222");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "fe80::1");
  EXPECT_EQ(split->second, "2222");
}

TEST(Base64Test, RoundTripAndStrictness) {
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("abcd"), std::string("\0\xff\x10", 3)}) {
    auto back = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(EncodeBase64("foob"), "Zm9vYg==");
  for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm=vYg==", "Zm9vY===", "Zm9-"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
}

// The four answers of the lookup, over one file.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text;
    text += "proxy.test " + KeyText(ed1) + "\n";               // 1
    text += "proxy.test " + KeyText(ecdsa) + "\n";             // 2
    text += "proxy.test " + KeyText(ed2) + "\n";               // 3: the first line counts
    text += "[proxy.test]:2222 " + KeyText(ed2) + "\n";        // 4
    text += "@revoked other.test " + KeyText(revoked) + "\n";  // 5
    text += "revoked.test " + KeyText(revoked) + "\n";         // 6
    text += "@cert-authority ca.test " + KeyText(ed1) + "\n";  // 7
    text += "rsa.test " + KeyText(rsa) + "\n";                 // 8
    auto lines = ParseKnownHosts(text, "/data/known_hosts");
    ASSERT_TRUE(lines) << lines.error().message();
    lookup.emplace(std::move(lines.value()));
  }

  ssh::HostKey ed1 = MakeKey(), ed2 = MakeKey(), revoked = MakeKey();
  ssh::HostKey ecdsa = MakeKey("ecdsa-sha2-nistp256"), rsa = MakeKey("ssh-rsa");
  std::optional<KnownHostsLookup> lookup;
};

TEST_F(LookupTest, Answers) {
  struct Case {
    const char* what;
    std::string hostname, remote;
    ssh::HostKey key;
    Status status;
    std::vector<int> knownLines;
  } cases[] = {
      {"recorded key", "proxy.test:22", "10.1.1.1:22", ed1, Status::kOk, {}},
      {"recorded key of a second algorithm", "proxy.test:22", "", ecdsa, Status::kOk, {}},
      {"later line of the same algorithm", "proxy.test:22", "", ed2, Status::kKeyError, {1, 2}},
      {"another key", "proxy.test:22", "", MakeKey(), Status::kKeyError, {1, 2}},
      {"another algorithm", "rsa.test:22", "", ed1, Status::kKeyError, {8}},
      {"other port", "proxy.test:2200", "", ed1, Status::kKeyError, {}},
      {"bracketed port", "proxy.test:2222", "", ed2, Status::kOk, {}},
      {"revoked for every host", "proxy.test:22", "", revoked, Status::kRevoked, {}},
      {"revoked before recorded", "revoked.test:22", "", revoked, Status::kRevoked, {}},
      {"certificate authority is no host key", "ca.test:22", "", ed1, Status::kKeyError, {}},
      {"peer only when no host name", "", "[proxy.test]:2222", ed2, Status::kOk, {}},
      {"host name wins over the peer", "new.test:22", "proxy.test:22", ed1, Status::kKeyError, {}},
      {"host name without port", "proxy.test", "", ed1, Status::kError, {}},
      {"nothing to split", "", "", ed1, Status::kError, {}},
  };
  for (const auto& c : cases) {
    HostKeyVerdict verdict = lookup->Check(c.hostname, c.remote, c.key);
    EXPECT_EQ(verdict.status, c.status) << c.what;
    std::vector<int> lines;
    for (const auto& known : verdict.known) {
      lines.push_back(known.line);
      EXPECT_EQ(known.file, "/data/known_hosts");
    }
    EXPECT_EQ(lines, c.knownLines) << c.what;
    if (c.status == Status::kRevoked) {
      EXPECT_THAT(verdict.message, HasSubstr("revoked in /data/known_hosts, line"));
    }
  }
}

}  // namespace
}  // namespace cvn::hostkeys
