#pragma once
// Starts the test-only RTSP server (tests/fixtures) on a free loopback port.
// Mounts: /av (H.264 640x360 25 fps + AAC), /video, /audio, /udp (refuses TCP),
// /finite (ends after a few seconds), /data (neither audio nor video).
#include <string>
#include <string_view>

namespace testsupport {

class RtspServer {
 public:
  // One server per test process, started on first use, stopped at exit.
  static RtspServer& Shared();

  RtspServer();  // starts and waits until it answers; fails the test otherwise
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  int port() const { return port_; }
  // "rtsp://127.0.0.1:<port>/<mount>" for a mount such as "av".
  std::string Url(std::string_view mount) const;

 private:
  int port_ = 0;
  int pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeTcpPort();

}  // namespace testsupport
