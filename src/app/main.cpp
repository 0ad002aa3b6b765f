// The program's entry: finds the per-user directory, opens the database, runs the window.
// Every way out ends with status 0; failures are reported on standard error only.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "app/open_database.h"
#include "app/project_info.h"
#include "app/user_dir.h"
#include "app/window_options.h"
#include "common/log.h"
#include "common/open_files.h"
#include "kit/kit.h"

namespace {

constexpr const char* kStartupErrorPrefix = "Cannot find the user's application data directory:";

void Report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {
  using namespace cvn::app;
  // A peer that closes a forwarded connection must end that connection, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto raised = cvn::RaiseOpenFileLimit(); !raised) cvn::Log(raised.error().message());
  // Each tunnel runs on a thread of its own; left to itself the allocator gives many of them
  // an arena, and an arena keeps what it once held, so starts and stops would ratchet memory up.
  mallopt(M_ARENA_MAX, 2);
  auto dataDir = UserConfigDir();
  if (!dataDir) {
    Report(std::string(kStartupErrorPrefix) + " " + dataDir.error().message());
    return 0;
  }
  auto db = OpenDatabase(dataDir.value());
  if (!db) {
    Report("Error: " + db.error().message());
    return 0;
  }
  App app(std::move(db).value(), dataDir.value());
  ProjectInfo info = DecodeProjectInfo(EmbeddedProjectInfo());
  auto run = cvn::kit::Run(WindowOptions(app, info));
  if (!run) Report("Error: " + run.error().message());
  // The tunnels were cancelled by shutdown; their teardowns are not waited for, and the
  // database stays open until the process is gone.
  std::fflush(nullptr);
  std::_Exit(0);
}
