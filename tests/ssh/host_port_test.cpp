/*
 * Checks the conversion between a host and port pair and a single address string, in both
 * directions. Joining is checked on a few fixed pairs. Splitting runs through a table whose rows
 * either give the expected parts or demand an error that quotes the input.
 */
#include "ssh/host_port.h"

#include <gtest/gtest.h>

namespace cvn::ssh {
namespace {

TEST(HostPort, JoinBracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("proxy.example", 22), "proxy.example:22");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 7860), "127.0.0.1:7860");
  EXPECT_EQ(JoinHostPort("::1", 8080), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", 0), "[fe80::1%eth0]:0");
}

TEST(HostPort, SplitTakesDecimalPortsUpTo65535) {
  struct Case {
    const char* address;
    const char* host;
    int port;  // -1: rejected
  };
  const Case cases[] = {
      {"127.0.0.1:7860", "127.0.0.1", 7860},
      {"[::1]:80", "::1", 80},
      {"host:0", "host", 0},
      {"host:65535", "host", 65535},
      {":22", "", 22},
      {"host:65536", nullptr, -1},
      {"host:99999999999", nullptr, -1},
      {"host:-1", nullptr, -1},
      {"host:+80", nullptr, -1},
      {"host: 80", nullptr, -1},
      {"host:0x50", nullptr, -1},
      {"host:80a", nullptr, -1},
      {"host:", nullptr, -1},
      {"host", nullptr, -1},
      {"::1:80", nullptr, -1},
      {"[::1]", nullptr, -1},
      {"[::1:80", nullptr, -1},
      {"[::1]80", nullptr, -1},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.address);
    // Rejected rows carry a null host, which must not reach the string comparison in the other
    // branch. For "host:65536", one above the highest port, the error has to contain that same
    // text.
    if (c.port < 0) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_NE(r.error().message().find(c.address), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << c.address << ": " << r.error().message();
      EXPECT_EQ(r.value().host, c.host);
      EXPECT_EQ(r.value().port, c.port);
    }
  }
}

}  // namespace
}  // namespace cvn::ssh
