#pragma once
// Runs tests/fixtures/hostile_rtsp_server.py: an RTSP source of the tests' own
// on 127.0.0.1 that misbehaves in one chosen way (see the script's modes).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

class HostileRtsp {
 public:
  // mode and the script's options, e.g. {"--mbs", "240x135"}; fails the test
  // when the server does not report its port.
  explicit HostileRtsp(const std::string& mode, std::vector<std::string> options = {});

  int port() const { return port_; }
  std::string Url() const;
  // Waits for the next line the server prints ("conn", "play"); false on time-out.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout);
  // Lines equal to `line` printed within `window` from now.
  int CountFor(const std::string& line, std::chrono::milliseconds window);

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace testsupport
