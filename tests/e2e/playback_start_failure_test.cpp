// The real binary when a play cannot get the memory for its client's buffers:
// that session ends with a line on the process log, and the process goes on
// serving.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::GatewayProcess;
using testsupport::RtspServer;
using testsupport::WsPeer;

// VmData of a process in bytes: its private writable memory, which
// RLIMIT_DATA bounds (heap growth of every malloc arena and mmap alike).
long DataBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = -1;
  while (in >> key) {
    if (key == "VmData:") {
      in >> kib;
      break;
    }
  }
  return kib < 0 ? -1 : kib * 1024;
}

bool PlaysVideo(WsPeer& peer) {
  auto block = peer.WaitFor([](const WsPeer::Event& e) { return e.stream == "video" || e.ev == "close"; }, 20s);
  return block && block->ev == "message";
}

TEST(PlaybackStartFailure, OutOfMemoryEndsTheSessionNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process on exhaustion instead of throwing";
#endif
  const std::string source = RtspServer::Shared().Url("av");
  GatewayProcess gw;
  gw.Start();
  {
    // A first play settles the process's pools and arenas.
    WsPeer warm(gw.WsUrl());
    ASSERT_TRUE(warm.WaitOpen());
    warm.SendText("play:" + source + "\n");
    ASSERT_TRUE(PlaysVideo(warm));
    warm.Terminate();
    warm.WaitFor(WsPeer::Is("close"), 5s);
  }

  WsPeer peer(gw.WsUrl());
  ASSERT_TRUE(peer.WaitOpen());
  peer.SendText("keep:\n");  // the session's request task is up and reading
  std::this_thread::sleep_for(300ms);
  const long data = DataBytes(gw.pid());
  ASSERT_GT(data, 0);
  // Room for small allocations, none for the 6 MB of a client's buffers.
  rlimit tight{static_cast<rlim_t>(data + (1 << 20)), RLIM_INFINITY};
  rlimit old{};
  ASSERT_EQ(prlimit(gw.pid(), RLIMIT_DATA, &tight, &old), 0);
  peer.SendText("play:" + source + "\n");
  auto closed = peer.WaitFor(WsPeer::Is("close"), 20s);
  const bool logged =
      Eventually([&] { return gw.LogText().find("cannot start playback: std::bad_alloc") != std::string::npos; }, 10s);
  if (gw.Running()) {
    ASSERT_EQ(prlimit(gw.pid(), RLIMIT_DATA, &old, nullptr), 0);
  }
  ASSERT_TRUE(gw.Running()) << "the process ended; stderr: " << gw.Stderr();
  EXPECT_TRUE(closed) << "the session did not end";
  EXPECT_TRUE(logged) << gw.LogText();

  // The process serves and plays as before.
  WsPeer after(gw.WsUrl());
  ASSERT_TRUE(after.WaitOpen());
  after.SendText("play:" + source + "\n");
  EXPECT_TRUE(PlaysVideo(after));
  gw.Stop(SIGKILL);
}

}  // namespace
