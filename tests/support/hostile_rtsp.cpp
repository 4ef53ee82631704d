/*
 * Runs the misbehaving RTSP script as a child process and follows what it prints, one line at a
 * time. The constructor must read the first line, which carries the port, before Url, WaitFor or
 * CountFor are of use. WaitFor and CountFor read the same line stream, so any line one of them
 * reads is gone for later calls.
 */
#include "support/hostile_rtsp.h"

#include <gtest/gtest.h>

namespace testsupport {

HostileRtsp::HostileRtsp(const std::string& mode, std::vector<std::string> options) {
  std::vector<std::string> argv = {"python3", std::string(ORVATEL_TESTS_DIR) + "/fixtures/hostile_rtsp_server.py",
                                   mode};
  argv.insert(argv.end(), options.begin(), options.end());
  child_ = std::make_unique<ChildProcess>(std::move(argv));
  const auto first = child_->ReadLine(std::chrono::seconds(20));
  // A first line such as "port 8554" gives 8554. Any other first line, or none within 20 s, leaves
  // port_ at 0; only the non-fatal check below then fails, and the object is still built.
  if (first && first->rfind("port ", 0) == 0) port_ = std::stoi(first->substr(5));
  EXPECT_GT(port_, 0) << "hostile RTSP server did not start: " << first.value_or("(nothing)");
}

std::string HostileRtsp::Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/hostile"; }

bool HostileRtsp::WaitFor(const std::string& line, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto got = child_->ReadLine(left);
    if (!got) return false;
    // A line that does not match is dropped, not kept for a later call.
    if (*got == line) return true;
  }
}

int HostileRtsp::CountFor(const std::string& line, std::chrono::milliseconds window) {
  const auto end = std::chrono::steady_clock::now() + window;
  int count = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return count;
    const auto got = child_->ReadLine(left);
    if (!got) return count;
    if (*got == line) ++count;
  }
}

}  // namespace testsupport
