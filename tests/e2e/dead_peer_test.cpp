// The real binary with a peer in a network namespace of the test's own whose
// link goes down: no FIN, no RST, the peer is simply gone.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gateway_idle.h"
#include "support/gateway_process.h"
#include "support/netns_link.h"
#include "support/process_probe.h"
#include "support/raw_ws_client.h"
#include "support/rtsp_fixture.h"

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::GatewayProcess;
using testsupport::NetnsLink;
using testsupport::RawWsClient;
using testsupport::RtspServer;

namespace {

// Keep-alive after 1 s, probes 1 s apart, unacknowledged data given 4 s.
constexpr char kQuickTimings[] = "1,1,3,4000";

struct DeadCase {
  const char* name;
  const char* timings;  // ORVATEL_TCP_LIVENESS for the gateway; null: the production ones
  bool playing;         // the link goes down mid-stream, else while idle before play
  std::chrono::seconds limit;
  const char* logged;  // the session's line for its failed read; null: either end may fail first
  friend void PrintTo(const DeadCase& c, std::ostream* os) { *os << c.name; }
};

class DeadPeer : public ::testing::TestWithParam<DeadCase> {
 protected:
  void SetUp() override {
    std::string why;
    if (!testsupport::NetnsUsable(&why)) GTEST_SKIP() << why;
    link_.emplace("odq");
    ASSERT_TRUE(link_->ok()) << link_->error();
  }
  void TearDown() override {
    if (gw_ && gw_->Running()) gw_->Stop(SIGKILL);
  }

  void StartGateway(const char* timings) {
    // The child takes the environment as it is when it starts.
    if (timings) {
      setenv("ORVATEL_TCP_LIVENESS", timings, 1);
    } else {
      unsetenv("ORVATEL_TCP_LIVENESS");
    }
    gw_.emplace();
    gw_->Start();
    unsetenv("ORVATEL_TCP_LIVENESS");
    ASSERT_TRUE(testsupport::SettleIdle(*gw_));
    idle_threads_ = testsupport::ThreadCount(gw_->pid());
  }

  std::optional<NetnsLink> link_;  // outlives the peer's socket
  std::optional<GatewayProcess> gw_;
  int idle_threads_ = 0;
};

TEST_P(DeadPeer, SessionEndsOnItsOwnWithinTheBound) {
  const DeadCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartGateway(c.timings));
  const int rtsp = RtspServer::Shared().port();
  RawWsClient peer(link_->Socket());
  ASSERT_TRUE(peer.Open(link_->host_address(), gw_->port()));
  const int port = peer.local_port();
  if (c.playing) {
    ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("av") + "\n"));
    for (int media = 0; media < 10;) {
      auto m = peer.Next(20s);
      ASSERT_TRUE(m) << "no media";
      if (!m->Stream().empty()) ++media;
    }
    ASSERT_TRUE(testsupport::SettlesOnConnectionsTo(gw_->pid(), rtsp, 1, 10s))
        << testsupport::TcpConnectionsTo(gw_->pid(), rtsp) << " source connections";
  } else {
    ASSERT_TRUE(Eventually([&] { return testsupport::ThreadCount(gw_->pid()) > idle_threads_; }, 5s));
  }
  ASSERT_TRUE(link_->Cut());
  const auto cut = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return !testsupport::HoldsConnectionFrom(gw_->pid(), port); }, c.limit))
      << "the dead peer's connection is still held";
  const auto noticed = std::chrono::steady_clock::now() - cut;
  RecordProperty("noticed_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()));
  EXPECT_TRUE(Eventually([&] { return testsupport::TcpConnectionsTo(gw_->pid(), rtsp) == 0; }, 20s))
      << "the source connection is still open";
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadCount(gw_->pid()) <= idle_threads_; }, 20s))
      << testsupport::ThreadCount(gw_->pid()) << " threads, idle " << idle_threads_;
  if (c.logged) {
    EXPECT_NE(gw_->LogText().find(std::string(": ") + c.logged + "\n"), std::string::npos) << gw_->LogText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadPeer,
    ::testing::Values(DeadCase{"IdleBeforePlay", kQuickTimings, false, 30s, "Connection timed out"},
                      DeadCase{"MidStream", kQuickTimings, true, 30s, nullptr},
                      // The production timings, once: well within three minutes.
                      DeadCase{"MidStreamProductionTimings", nullptr, true, 170s, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Quiet but alive: its kernel answers the probes and acknowledges what it can.
// (A window shut for longer than the unacknowledged-data bound does end the
// connection, so that bound is longer than the stall here.)
TEST_F(DeadPeer, LivingPeersAreKept) {
  ASSERT_NO_FATAL_FAILURE(StartGateway("1,1,3,60000"));
  auto read_media = [](RawWsClient& peer, int n) {
    for (int media = 0; media < n;) {
      auto m = peer.Next(20s);
      ASSERT_TRUE(m) << "the session ended after " << media << " blocks";
      ASSERT_NE(m->opcode, 8);
      if (!m->Stream().empty()) ++media;
    }
  };
  const std::string play = "play:" + RtspServer::Shared().Url("av") + "\n";
  // One silent before play, one that plays and stops reading (its window
  // shut), each for many keep-alive probes.
  RawWsClient silent(link_->Socket());
  ASSERT_TRUE(silent.Open(link_->host_address(), gw_->port()));
  RawWsClient stalled(link_->Socket());
  ASSERT_TRUE(stalled.Open(link_->host_address(), gw_->port(), 4096));
  ASSERT_TRUE(stalled.SendText(play));
  ASSERT_NO_FATAL_FAILURE(read_media(stalled, 3));
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(silent.SendText(play));
  ASSERT_NO_FATAL_FAILURE(read_media(silent, 10));
  ASSERT_NO_FATAL_FAILURE(read_media(stalled, 100));
}

}  // namespace
