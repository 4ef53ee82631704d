/*
 * Samples a live process through /proc. It reads counts from the status file and the fd directory,
 * and finds TCP sockets by matching the socket inodes of the process's descriptors against the
 * kernel's TCP tables. Each call re-reads /proc, so every result is a snapshot. The waiting
 * helpers repeat a check through Eventually until it holds.
 */
#include "support/process_probe.h"

#include "support/gateway_process.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace testsupport {

int ThreadCount(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // Reads one key token per line and skips the rest of that line. Gives -1 when the file cannot be
  // read, as once the process is gone, or when the key is absent.
  while (in >> key) {
    if (key == "Threads:") {
      int n = -1;
      in >> n;
      return n;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

int OpenFdCount(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // An error at any point, such as the process ending mid-scan, gives -1 instead of a partial
  // count.
  return ec ? -1 : n;
}

namespace {

long StatusKiB(int pid, const std::string& wanted) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == wanted) {
      long kib = -1;
      in >> kib;
      return kib;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

}  // namespace

long RssKiB(int pid) { return StatusKiB(pid, "VmRSS:"); }
long PeakRssKiB(int pid) { return StatusKiB(pid, "VmHWM:"); }

namespace {

int HexPort(const std::string& address) {
  size_t colon = address.rfind(':');
  // Ports in the TCP tables are hex after the last colon, so "0100007F:1F90" gives 8080.
  return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
}

}  // namespace

std::vector<TcpSocketInfo> TcpSockets(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<TcpSocketInfo> sockets;
  // These are the tables of the process's network namespace; only rows whose inode belongs to one
  // of this process's descriptors are kept.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!fields || inodes.count(inode) == 0) continue;
      TcpSocketInfo info;
      info.local_port = HexPort(local);
      info.remote_port = HexPort(remote);
      // State "01" is the kernel's established state. queues is "tx:rx" in hex, so
      // "00000200:00000000" gives a send queue of 512.
      info.established = state == "01";
      info.send_queue = std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
      sockets.push_back(info);
    }
  }
  return sockets;
}

int TcpConnectionsTo(int pid, int remote_port) {
  int n = 0;
  for (const auto& s : TcpSockets(pid)) n += s.established && s.remote_port == remote_port;
  return n;
}

bool SettlesOnConnectionsTo(int pid, int remote_port, int count, std::chrono::milliseconds limit) {
  return Eventually([&] { return TcpConnectionsTo(pid, remote_port) == count; }, limit);
}

bool HoldsConnectionFrom(int pid, int remote_port) {
  for (const auto& s : TcpSockets(pid)) {
    if (s.remote_port == remote_port) return true;
  }
  return false;
}

bool SendQueueStalled(int pid, int peer_port, std::chrono::milliseconds limit) {
  long last = -1;
  int steady = 0;
  return Eventually(
      [&] {
        long queued = 0;
        for (const auto& s : TcpSockets(pid)) {
          // When several sockets reach the same port, the last one listed decides.
          if (s.remote_port == peer_port) queued = s.send_queue;
        }
        // A zero queue or any change resets the streak, so 60 consecutive equal, nonzero samples
        // are needed.
        steady = queued > 0 && queued == last ? steady + 1 : 0;
        last = queued;
        return steady >= 60;
      },
      limit);
}

}  // namespace testsupport
