// The real binary with a [ws] write limit and a peer that reads the stream
// steadily at about half its byte rate: each message goes out well within the
// limit, so playback goes on while the gateway's queue grows.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/raw_ws_client.h"
#include "support/rtsp_fixture.h"

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using testsupport::RawWsClient;
using testsupport::RtspServer;

namespace {

constexpr int kPeerWindow = 4096;
// The /av stream sends about 34 KB/s.
constexpr double kReadBytesPerSecond = 16 * 1024;
constexpr auto kPlayFor = 30s;

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// Pins the send buffer of the gateway's socket to `peerPort`. Left to grow,
// the kernel takes megabytes of the backlog off the gateway's hands, and its
// queue would start to grow only minutes later. "" or why it failed.
std::string PinGatewaySendBuffer(int pid, int peerPort, int bytes) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::string("pidfd_open: ") + strerror(errno);
  std::string result = "no socket of the gateway to port " + std::to_string(peerPort);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    if (fd < 0) {
      result = std::string("pidfd_getfd: ") + strerror(errno);
      continue;
    }
    sockaddr_storage far{};
    socklen_t len = sizeof far;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &len) == 0 && PortOf(far) == peerPort) {
      result = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 ? "" : "setsockopt failed";
      ::close(fd);
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return result;
}

TEST(SlowReader, PeerReadingAtHalfTheStreamRateKeepsPlayingWithAWriteLimit) {
  GatewayProcess gw("[ws]\ntimeout=2000\n");
  gw.Start();
  RawWsClient peer;
  ASSERT_TRUE(peer.Open("127.0.0.1", gw.port(), kPeerWindow));
  const std::string pinned = PinGatewaySendBuffer(gw.pid(), peer.local_port(), 16 * 1024);
  if (!pinned.empty()) GTEST_SKIP() << "cannot pin the gateway's send buffer: " << pinned;
  ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("av") + "\n"));

  const auto start = std::chrono::steady_clock::now();
  auto keep = start;
  auto lastMedia = start;
  size_t bytes = 0;
  int media = 0;
  while (lastMedia - start < kPlayFor) {
    const auto now = std::chrono::steady_clock::now();
    // The read limit holds for the peer's lines too.
    if (now - keep >= 500ms) {
      ASSERT_TRUE(peer.SendText("keep:\n"));
      keep = now;
    }
    auto m = peer.Next(3s);
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(m) << "nothing more after " << at.count() << " ms and " << media << " blocks";
    ASSERT_NE(m->opcode, 8) << "closed after " << at.count() << " ms";
    ASSERT_FALSE(m->Stream().empty()) << "error text after " << at.count() << " ms: " << m->payload;
    ++media;
    lastMedia = std::chrono::steady_clock::now();
    bytes += m->payload.size();
    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(bytes / kReadBytesPerSecond * 1e6)));
  }
  RecordProperty("blocks", media);
  EXPECT_EQ(gw.LogText().find("closing"), std::string::npos) << gw.LogText();
}

}  // namespace
