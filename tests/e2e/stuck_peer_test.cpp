// The real binary with a peer that plays, then stops reading: its window
// closes and the gateway's sender blocks inside a write to it.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gateway_idle.h"
#include "support/gateway_process.h"
#include "support/process_probe.h"
#include "support/raw_ws_client.h"
#include "support/rtsp_fixture.h"

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::GatewayProcess;
using testsupport::RawWsClient;
using testsupport::RtspServer;

namespace {

constexpr int kSmallWindow = 4096;

class StuckPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_.Start();
    ASSERT_TRUE(testsupport::SettleIdle(gw_));
    idle_threads_ = testsupport::ThreadCount(gw_.pid());
  }
  void TearDown() override {
    if (gw_.Running()) gw_.Stop(SIGKILL);
  }

  // Plays `address`, takes `media` blocks, then stops reading; returns once
  // the gateway's bytes for this peer stop moving while the source goes on,
  // that is, once its sender is blocked in a write.
  void PlayThenStopReading(RawWsClient& peer, const std::string& address, int media = 3) {
    ASSERT_TRUE(peer.Open("127.0.0.1", gw_.port(), kSmallWindow));
    ASSERT_TRUE(peer.SendText("play:" + address + "\n"));
    for (int got = 0; got < media;) {
      auto m = peer.Next(20s);
      ASSERT_TRUE(m) << "no media";
      if (!m->Stream().empty()) ++got;
    }
    ASSERT_TRUE(SenderBlocked(peer)) << "the gateway kept sending to a peer that does not read";
  }

  bool SenderBlocked(const RawWsClient& peer) {
    return testsupport::SendQueueStalled(gw_.pid(), peer.local_port(), std::chrono::seconds(20));
  }

  // No session thread and no source connection left, within the limit.
  void ExpectSessionGone(std::chrono::milliseconds limit) {
    EXPECT_TRUE(Eventually([&] { return testsupport::TcpConnectionsTo(gw_.pid(), Rtsp()) == 0; }, limit))
        << "the source connection is still open";
    EXPECT_TRUE(Eventually([&] { return testsupport::ThreadCount(gw_.pid()) <= idle_threads_; }, limit))
        << testsupport::ThreadCount(gw_.pid()) << " threads, idle " << idle_threads_;
  }

  // The session's one connection to its source, once an earlier attempt has closed.
  bool SourceConnected() { return testsupport::SettlesOnConnectionsTo(gw_.pid(), Rtsp(), 1, 10s); }

  int Rtsp() const { return rtsp_port_ ? rtsp_port_ : RtspServer::Shared().port(); }

  GatewayProcess gw_;
  int rtsp_port_ = 0;
  int idle_threads_ = 0;
};

TEST_F(StuckPeer, StopEndsAWriteBlockedOnAPeerThatDoesNotRead) {
  RawWsClient peer;
  ASSERT_NO_FATAL_FAILURE(PlayThenStopReading(peer, RtspServer::Shared().Url("av")));
  ASSERT_TRUE(SourceConnected()) << testsupport::TcpConnectionsTo(gw_.pid(), Rtsp()) << " source connections";
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.SendText("stop\n"));  // no colon: the session ends
  ExpectSessionGone(20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 15s);
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(peer.WaitEnd(20s)) << "the connection is still open";
  const std::string log = gw_.LogText();
  EXPECT_NE(log.find("命令格式错误"), std::string::npos) << log;
  EXPECT_NE(log.find("stop: a write to the peer is still blocked after 3s, closing"), std::string::npos) << log;
}

TEST_F(StuckPeer, EndOfSourceTextThatCannotBeDeliveredStillEndsTheSession) {
  // A source of the test's own that ends once the sender is stuck. (The few
  // seconds of /finite fit whole into the socket buffers, so there the sender
  // never blocks.)
  RtspServer source;
  rtsp_port_ = source.port();
  RawWsClient peer;
  ASSERT_NO_FATAL_FAILURE(PlayThenStopReading(peer, source.Url("av")));
  ASSERT_TRUE(SourceConnected()) << testsupport::TcpConnectionsTo(gw_.pid(), Rtsp()) << " source connections";
  source.Stop();
  const auto ended = std::chrono::steady_clock::now();
  // The peer sends nothing more.
  ExpectSessionGone(30s);
  RecordProperty("end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - ended)
                                                .count()));
  EXPECT_TRUE(peer.WaitEnd(20s)) << "the connection is still open";
  const std::string log = gw_.LogText();
  EXPECT_NE(log.find("输入流已关闭，可能是网络不稳定"), std::string::npos) << log;
  EXPECT_NE(log.find("error text not sent: the connection stayed busy for 5s, closing"), std::string::npos)
      << log;
}

TEST_F(StuckPeer, SlowPeerThatReadsAgainKeepsPlaying) {
  RawWsClient peer;
  ASSERT_NO_FATAL_FAILURE(PlayThenStopReading(peer, RtspServer::Shared().Url("av")));
  // Held well past every grace period while no stop is pending.
  std::this_thread::sleep_for(10s);
  int media = 0;
  while (media < 100) {
    auto m = peer.Next(20s);
    ASSERT_TRUE(m) << "playback ended after " << media << " blocks";
    ASSERT_NE(m->opcode, 8);
    if (!m->Stream().empty()) ++media;
  }
  EXPECT_TRUE(SourceConnected()) << testsupport::TcpConnectionsTo(gw_.pid(), Rtsp()) << " source connections";
  EXPECT_EQ(gw_.LogText().find("closing"), std::string::npos) << gw_.LogText();
}

}  // namespace
