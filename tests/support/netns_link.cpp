/*
 * Builds a throwaway network namespace joined to this one by a veth pair, using iproute2 shell
 * commands, and tears it down again. The constructor records the first failed command in error_
 * instead of throwing. Socket opens TCP sockets on the namespace side, and Cut takes that side's
 * link down, so traffic stops without any close reaching either end.
 */
#include "support/netns_link.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace testsupport {
namespace {

bool Run(const std::string& command) {
  // True only when the command exits with status 0; all its output is thrown away.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool NetnsUsable(std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root";
    return false;
  }
  if (!Run("ip netns list")) {
    *why = "ip netns is not available";
    return false;
  }
  return true;
}

NetnsLink::NetnsLink(const std::string& prefix) {
  const int pid = static_cast<int>(getpid());
  ns_ = fmt::format("{}ns{}", prefix, pid);
  host_if_ = fmt::format("{}h{}", prefix, pid);
  peer_if_ = fmt::format("{}p{}", prefix, pid);
  const int net = 0x80000 + (pid % 0x40000);  // a /30 inside 10.32.0.0/12
  const int a = (net >> 14) & 0xff, b = (net >> 6) & 0xff, c = (net << 2) & 0xff;
  host_address_ = fmt::format("10.{}.{}.{}", a, b, c + 1);
  peer_address_ = fmt::format("10.{}.{}.{}", a, b, c + 2);
  const std::string in_ns = "ip netns exec " + ns_ + " ";
  const std::vector<std::string> steps = {
      "ip netns add " + ns_,
      "ip link add " + host_if_ + " type veth peer name " + peer_if_,
      "ip link set " + peer_if_ + " netns " + ns_,
      "ip addr add " + host_address_ + "/30 dev " + host_if_,
      "ip link set " + host_if_ + " up",
      in_ns + "ip addr add " + peer_address_ + "/30 dev " + peer_if_,
      in_ns + "ip link set " + peer_if_ + " up",
      in_ns + "ip link set lo up",
  };
  for (const auto& step : steps) {
    // Each step relies on the ones before it, so set-up stops at the first failure. The destructor
    // still deletes whatever was made.
    if (!Run(step)) {
      error_ = "failed: " + step;
      return;
    }
  }
}

NetnsLink::~NetnsLink() {
  Run("ip link del " + host_if_);
  Run("ip netns del " + ns_);
}

int NetnsLink::Socket() const {
  int fd = -1;
  // A thread of its own enters the namespace; the socket stays in it.
  std::thread([&] {
    int ns = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::close(ns);
  }).join();
  return fd;
}

bool NetnsLink::Cut() { return Run("ip netns exec " + ns_ + " ip link set " + peer_if_ + " down"); }

}  // namespace testsupport
