#include "e2e_ui/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace cvn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;  // not ours, or reaped already
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// Starts argv with a pipe on its standard input and out as its standard output; the pipe's
// writing end is returned through input.
pid_t SpawnWithInput(const std::vector<std::string>& argv, int out, int* input) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    return -1;
  }
  *input = in[1];
  return pid;
}

void WriteAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Background::Background(const std::vector<std::string>& argv, const std::string& input) {
  int in = -1;
  pid_ = SpawnWithInput(argv, -1, &in);
  if (pid_ <= 0) return;
  WriteAll(in, input);
  close(in);
}

Background::~Background() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitExit(pid_, 5s);
}

std::optional<std::string> RunCapture(const std::vector<std::string>& argv,
                                      const std::string& input, std::chrono::milliseconds limit) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  int in = -1;
  pid_t pid = SpawnWithInput(argv, out[1], &in);
  close(out[1]);
  if (pid <= 0) {
    close(out[0]);
    return std::nullopt;
  }
  WriteAll(in, input);
  close(in);
  const auto until = Clock::now() + limit;
  std::string output;
  char buf[4096];
  bool ended = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  auto status = ended ? WaitExit(pid, 10s) : std::nullopt;
  if (!status) {
    kill(pid, SIGKILL);
    WaitExit(pid, 5s);
    return std::nullopt;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return output;
}

}  // namespace cvn::e2e
