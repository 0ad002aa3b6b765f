// main() of the suite: each test process runs inside its own test bed (network and mount
// namespace with sshd and the targets) and, within it, as a fresh desktop user (session.sh).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "testbed/testbed.h"

int main(int argc, char** argv) {
  const char* session = std::getenv("CVN_E2E_SESSION");
  if (cvn::testbed::Active() && (session == nullptr || std::string(session) != "1")) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::vector<std::string> args{CVN_E2E_SESSION_SCRIPT, self};
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      execv(cargs[0], cargs.data());
      std::cerr << "e2e: cannot run " << CVN_E2E_SESSION_SCRIPT << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
  }
  return cvn::testbed::Main(argc, argv);
}
