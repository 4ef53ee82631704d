#pragma once
// Starts the test-only RTSP server (tests/fixtures) on a free loopback port.
// Mounts: /av (H.264 640x360 25 fps + AAC), /video, /audio, /udp (refuses TCP),
// /finite (ends after a few seconds), /data (neither audio nor video).
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class RtspServer {
 public:
  // One server per test process, started on first use, stopped at exit.
  static RtspServer& Shared();

  RtspServer();  // starts and waits until it answers; fails the test otherwise
  // Extra command-line options for the server, e.g. {"--size", "1280x720"}
  // for the /av picture size. Throws std::runtime_error when it does not start.
  explicit RtspServer(std::vector<std::string> extra_args);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }  // -1 once stopped
  // "rtsp://127.0.0.1:<port>/<mount>" for a mount such as "av".
  std::string Url(std::string_view mount) const;

  // Sends SIGTERM, reaps the server (SIGKILL after a bounded wait) and gives
  // its waitpid status; later calls give the same status.
  int Stop();

 private:
  int port_ = 0;
  int pid_ = -1;
  int lifeline_fd_ = -1;  // the server ends when this closes
  int exit_status_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();

}  // namespace testsupport
