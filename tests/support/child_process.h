#pragma once
// A child process with its standard output on a pipe, for the page checks:
// the ffmpeg CLI, the fragmented-MP4 feed and the browser driver.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // argv[0] is looked up on PATH. Sanitizer variables are left out of its
  // environment; its stdin is /dev/null, its stderr the test's.
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();  // SIGTERM, then SIGKILL after a grace; always reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Next line of output without its line feed; nullopt on time-out or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Output up to its end; nullopt when the end does not come in time.
  std::optional<std::string> ReadAll(std::chrono::milliseconds timeout);
  // Exit status once it has ended by itself, -1 when killed or on time-out.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace testsupport
