// The bed itself: names, servers and OpenSSH's own client against its sshd.
#include "testbed/testbed.h"

#include <netdb.h>
#include <signal.h>

#include <asio.hpp>
#include <cstdlib>
#include <string>

namespace cvn::testbed {
namespace {

using asio::ip::tcp;

class TestBed : public BedTest {};

TEST_F(TestBed, ProxyHostResolvesToLoopback) {
  asio::io_context io;
  tcp::resolver resolver(io);
  // numeric_service makes "22" be parsed as a number, so only the host name needs a lookup.
  auto results = resolver.resolve(ProxyHost(), "22", tcp::resolver::numeric_service);
  // Fatal on purpose: the next line dereferences begin(), which an empty result does not allow.
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.begin()->endpoint().address().to_string(), "127.0.0.1");
}

TEST_F(TestBed, SshdGreetsOnBothPortsAndAddresses) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    for (auto port : {kSshPort, kSshPort2}) {
      asio::io_context io;
      tcp::socket s(io);
      s.connect({asio::ip::make_address(host), port});
      std::string line;
      // read_until may leave bytes beyond the newline in line, so the check below compares only
      // the start: rfind with position 0 can match nowhere else.
      asio::read_until(s, asio::dynamic_buffer(line), "\n");
      EXPECT_EQ(line.rfind("SSH-2.0-OpenSSH", 0), 0u) << host << " " << port << ": " << line;
    }
  }
}

TEST_F(TestBed, HttpServesSmallAndBigFiles) {
  struct Case {
    const char* path;
    std::size_t size;
  };
  // The small body is 24 bytes, its newline included; the big one is 1048576.
  for (auto c : {Case{"/small", std::string(kSmallBody).size()}, Case{"/1mib", kBigBodySize}}) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("::1"), kHttpPort});
    std::string req =
        std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string all;
    asio::error_code ec;
    // Reads until the server closes, which the request's "Connection: close" asks for. eof is
    // therefore the good outcome, and any other error, such as a reset, fails the test.
    asio::read(s, asio::dynamic_buffer(all), ec);
    ASSERT_EQ(ec, asio::error::eof);
    auto body = all.substr(all.find("\r\n\r\n") + 4);
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK", 0), 0u);
    // Fatal on purpose: std::equal below takes its length from body alone, so a longer body would
    // read past the end of want.
    ASSERT_EQ(body.size(), c.size) << c.path;
    if (c.size == kBigBodySize) {
      auto want = Pattern(kBigBodySize);
      EXPECT_TRUE(std::equal(body.begin(), body.end(), want.begin()));
    }
  }
}

TEST_F(TestBed, EchoSendsBackWhatItReads) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), kEchoPort});
  std::string out(100000, 'x'), in(out.size(), '\0');
  asio::write(s, asio::buffer(out));
  // Returns only once in is full or the connection fails, so an echo that arrives in pieces is
  // still compared whole.
  asio::read(s, asio::buffer(in));
  EXPECT_EQ(in, out);
}

// OpenSSH's own client logs in with the password and forwards through the bed's sshd.
TEST_F(TestBed, OpenSshClientLogsInAndForwards) {
  for (auto port : {kSshPort, kSshPort2}) {
    // With -W, ssh ties its stdin and stdout to the web server's port as reached from sshd. Stdin
    // is /dev/null, so it ends at once, and exit status 0 needs both the login and the forward to
    // work. setsid -w waits for ssh and passes its status on.
    std::string cmd = "SSH_ASKPASS=" + Dir() +
                      "/askpass SSH_ASKPASS_REQUIRE=force setsid -w ssh -q -p " +
                      std::to_string(port) + " -o UserKnownHostsFile=" + Dir() +
                      "/known_hosts -o StrictHostKeyChecking=yes -o BatchMode=no"
                      " -o PreferredAuthentications=password -W 127.0.0.1:8080 root@" +
                      ProxyHost() + " </dev/null >/dev/null 2>" + Dir() + "/ssh_client.err";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

TEST_F(TestBed, FindsConnectionProcesses) {
  EXPECT_GT(SshdPid(kSshPort), 0);
  EXPECT_TRUE(SessionPids(kSshPort).empty());
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), kSshPort});
  std::string line;
  // connect can return before sshd has accepted, as the kernel queues the connection; the greeting
  // shows that sshd is serving it, so its process can be looked up.
  asio::read_until(s, asio::dynamic_buffer(line), "\n");
  EXPECT_FALSE(SessionPids(kSshPort).empty());
  EXPECT_TRUE(SessionPids(kSshPort2).empty());
}

}  // namespace
}  // namespace cvn::testbed
