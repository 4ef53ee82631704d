// The real binary with a write limit and a peer that keeps its session alive
// with "keep:" lines but never reads: once a media write has failed, nothing
// more can reach the peer, and the session ends.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/process_probe.h"
#include "support/raw_ws_client.h"
#include "support/rtsp_fixture.h"

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using testsupport::RawWsClient;
using testsupport::RtspServer;

namespace {

constexpr int kSmallWindow = 4096;

TEST(FailedMediaWrite, EndsTheSessionThoughThePeerKeepsSendingKeep) {
  GatewayProcess gw("timeout = 1000\n");
  gw.Start();
  const int rtsp = RtspServer::Shared().port();
  RawWsClient peer;
  ASSERT_TRUE(peer.Open("127.0.0.1", gw.port(), kSmallWindow));
  const int port = peer.local_port();
  ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("av") + "\n"));
  ASSERT_TRUE(peer.Next(20s)) << "no media";
  ASSERT_TRUE(testsupport::SettlesOnConnectionsTo(gw.pid(), rtsp, 1, 10s))
      << testsupport::TcpConnectionsTo(gw.pid(), rtsp) << " source connections";

  // Reads nothing more; a line every 0.5 s keeps the 1 s read limit from
  // ending the session.
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  while (std::chrono::steady_clock::now() - start < 30s) {
    peer.SendText("keep:\n");
    std::this_thread::sleep_for(500ms);
    if (!testsupport::HoldsConnectionFrom(gw.pid(), port) &&
        testsupport::TcpConnectionsTo(gw.pid(), rtsp) == 0) {
      ended = true;
      break;
    }
  }
  const std::string log = gw.LogText();
  EXPECT_TRUE(ended) << "connection held " << testsupport::HoldsConnectionFrom(gw.pid(), port) << ", source connections "
                     << testsupport::TcpConnectionsTo(gw.pid(), rtsp) << " after 30 s\n"
                     << log;
  std::cout << "session ended " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << " s after the peer stopped reading\n";
  const auto line = log.find(": media write failed: i/o timeout, closing\n");
  EXPECT_NE(line, std::string::npos) << log;
  EXPECT_EQ(log.find("media write failed", line + 3), std::string::npos) << "logged more than once\n" << log;
  gw.Stop(SIGKILL);
}

}  // namespace
