#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cvn::e2e {

// Reaps pid once it has ended within limit: its wait status; nothing while it still runs.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit);

// A process of ours that keeps running in the background (input on its standard input, its
// output dropped) until the object goes; ended by its process id.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& input);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs argv to its end with input on its standard input; its standard output, or nothing when it
// could not run, did not end within limit (it is then killed) or failed.
std::optional<std::string> RunCapture(const std::vector<std::string>& argv,
                                      const std::string& input, std::chrono::milliseconds limit);

}  // namespace cvn::e2e
