#pragma once
// Reads a running process's resource use from /proc.
#include <chrono>
#include <vector>

namespace testsupport {
int ThreadCount(int pid);
int OpenFdCount(int pid);
long RssKiB(int pid);
// Peak resident set size (VmHWM); -1 when unreadable.
long PeakRssKiB(int pid);

// One TCP socket that the process holds open (IPv4 and IPv6 alike).
struct TcpSocketInfo {
  int local_port = 0;
  int remote_port = 0;
  bool established = false;
  long send_queue = 0;  // bytes written and not yet acknowledged
};
std::vector<TcpSocketInfo> TcpSockets(int pid);
// Established connections of the process to a remote port.
int TcpConnectionsTo(int pid, int remote_port);
// Waits until the process has exactly `count` established connections to a
// remote port: one sample can still see an earlier attempt of the RTSP client
// that is closing. False when the limit passes first.
bool SettlesOnConnectionsTo(int pid, int remote_port, int count, std::chrono::milliseconds limit);
// The process still holds a socket, in any state, whose remote port is this.
bool HoldsConnectionFrom(int pid, int remote_port);
// Waits until the unsent bytes of the process's connection to a peer's local
// port stop changing (about 1.2 s without a byte more) while some are left:
// its writer is stuck on a peer that does not read. False when the limit passes.
bool SendQueueStalled(int pid, int peer_port, std::chrono::milliseconds limit);
}  // namespace testsupport
