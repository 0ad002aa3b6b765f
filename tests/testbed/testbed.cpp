#include "testbed/testbed.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/build_config.h"

namespace cvn::testbed {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

}  // namespace

int Main(int argc, char** argv) {
  if (!Active() && getuid() == 0 && !ListingOnly(argc, argv)) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::vector<std::string> args{CVN_TESTBED_SCRIPT,
                                    "--targets",
                                    CVN_TESTBED_TARGETS,
                                    "--proxy-host",
                                    kProxyHost,
                                    "--",
                                    self};
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      execv(cargs[0], cargs.data());
      std::cerr << "testbed: cannot run " << CVN_TESTBED_SCRIPT << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

bool Active() { return Env("CVN_TESTBED") == "1"; }
std::string Password() { return Env("CVN_TESTBED_PASSWORD"); }
std::string ProxyHost() { return Env("CVN_TESTBED_PROXY_HOST"); }
std::string Dir() { return Env("CVN_TESTBED_DIR"); }

pid_t SshdPid(std::uint16_t port) {
  return static_cast<pid_t>(
      std::atol(Env(("CVN_TESTBED_SSHD_" + std::to_string(port) + "_PID").c_str()).c_str()));
}

std::vector<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid > 0) all.emplace_back(pid, ParentOf(pid));
    }
    closedir(d);
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (auto [pid, parent] : all) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

std::vector<pid_t> SessionPids(std::uint16_t port) { return Descendants(SshdPid(port)); }

int SignalSessions(std::uint16_t port, int sig) {
  int n = 0;
  for (pid_t pid : SessionPids(port)) n += kill(pid, sig) == 0 ? 1 : 0;
  return n;
}

}  // namespace cvn::testbed
