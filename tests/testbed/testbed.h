#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/testbed_ports.h"

namespace cvn::testbed {

// main() of a suite that runs inside the test bed: re-executes the suite through testbed.sh
// (one namespace per process, so parallel suites never meet), then runs the tests.
int Main(int argc, char** argv);

// True inside the bed.
bool Active();
std::string Password();
std::string ProxyHost();
// The folder of the bed's files (host keys as known_hosts lines, sshd logs).
std::string Dir();

// Every process below root (children, their children, ...), found through /proc.
std::vector<pid_t> Descendants(pid_t root);
// The sshd listening on port, and the processes it forked for connections (their children too).
pid_t SshdPid(std::uint16_t port);
std::vector<pid_t> SessionPids(std::uint16_t port);
// Sends sig to every connection process of that sshd; returns how many it reached.
int SignalSessions(std::uint16_t port, int sig);

// Base of every test that needs the bed: skipped when it is not there (not root).
class BedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Active()) GTEST_SKIP() << "test bed not available (needs root and namespaces)";
  }
};

}  // namespace cvn::testbed
