// The real binary against sources that stop talking or never finish opening:
// a source frozen mid-stream, and opens held by redirect loops, trickled
// answers and endless probing, with the peer gone or waiting.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include "support/gateway_process.h"
#include "support/hostile_rtsp.h"
#include "support/gateway_idle.h"
#include "support/process_probe.h"
#include "support/rtsp_fixture.h"
#include "support/ws_peer.h"

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::GatewayProcess;
using testsupport::HostileRtsp;
using testsupport::RtspServer;
using testsupport::WsPeer;

namespace {

constexpr char kSourceEnded[] = "输入流已关闭，可能是网络不稳定";

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class QuietSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_.Start();
    ASSERT_TRUE(testsupport::SettleIdle(gw_));
    idleThreads_ = testsupport::ThreadCount(gw_.pid());
    idleFds_ = testsupport::OpenFdCount(gw_.pid());
  }
  void TearDown() override {
    if (gw_.Running()) gw_.Stop(SIGKILL);
  }
  // Plays `url` until a few media blocks have arrived.
  static bool Playing(WsPeer& peer, const std::string& url) {
    if (!peer.WaitOpen()) return false;
    peer.SendText("play:" + url + "\n");
    int media = 0;
    return peer
        .WaitFor([&](const WsPeer::Event& e) { return e.ev == "message" && e.binary && ++media >= 5; }, 20s)
        .has_value();
  }
  // Every session thread gone and every descriptor of the session closed.
  bool BackToIdle() {
    return testsupport::ThreadCount(gw_.pid()) <= idleThreads_ && testsupport::OpenFdCount(gw_.pid()) <= idleFds_;
  }

  GatewayProcess gw_;
  int idleThreads_ = -1;
  int idleFds_ = -1;
};

// Resumes a stopped fixture whatever way the test leaves.
struct Resume {
  int pid;
  ~Resume() {
    if (pid > 0) kill(pid, SIGCONT);
  }
};

TEST_F(QuietSourceTest, FrozenSourceEndsTheStreamWithTheEndText) {
  RtspServer rtsp;  // its own: this one gets frozen
  WsPeer peer(gw_.WsUrl());
  ASSERT_TRUE(Playing(peer, rtsp.Url("av")));

  ASSERT_EQ(kill(rtsp.pid(), SIGSTOP), 0);
  Resume resume{rtsp.pid()};
  const auto frozen = std::chrono::steady_clock::now();
  auto text = peer.WaitFor([](const WsPeer::Event& e) { return e.text.has_value() || e.ev == "close"; }, 25s);
  ASSERT_TRUE(text.has_value()) << "no word of the frozen source within 25 s";
  EXPECT_EQ(text->text.value_or("(connection closed)"), kSourceEnded);
  std::cout << "frozen source noticed after " << SecondsSince(frozen) << " s\n";
  // The session ends on its side: the connection closes without a word from the peer.
  EXPECT_TRUE(peer.WaitFor(WsPeer::Is("close"), 5s).has_value());
  EXPECT_NE(gw_.Stdout().find("unable to read frame: -110 "), std::string::npos) << gw_.Stdout();
}

TEST_F(QuietSourceTest, PeerLeavingEndsAReadThatAFrozenSourceHolds) {
  RtspServer rtsp;
  WsPeer peer(gw_.WsUrl());
  ASSERT_TRUE(Playing(peer, rtsp.Url("av")));

  ASSERT_EQ(kill(rtsp.pid(), SIGSTOP), 0);
  Resume resume{rtsp.pid()};
  peer.Terminate();
  const auto left = std::chrono::steady_clock::now();
  // Well inside the socket time limit that would otherwise end the read.
  EXPECT_TRUE(Eventually([&] { return BackToIdle(); }, 5s))
      << "threads " << testsupport::ThreadCount(gw_.pid()) << " (idle " << idleThreads_ << ")";
  std::cout << "session gone " << SecondsSince(left) << " s after the peer left\n";
}

// A stop asked while the source still holds the open ends it at once.
TEST_F(QuietSourceTest, PeerLeavingEndsAnOpenThatTheSourceHolds) {
  const struct {
    const char* mode;
    const char* reached;  // what the server prints once the open is inside it
  } cases[] = {
      {"redirect", "conn"},  // a 302 to itself, for ever
      {"trickle", "conn"},   // one byte of the answer every 2 s
      {"stall", "play"},     // plays, but probing never learns anything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HostileRtsp source(c.mode, {"--lifetime", "90"});
    WsPeer peer(gw_.WsUrl());
    ASSERT_TRUE(peer.WaitOpen());
    peer.SendText("play:" + source.Url() + "\n");
    ASSERT_TRUE(source.WaitFor(c.reached, 20s));
    // Let the open settle into what the source does to it.
    ASSERT_FALSE(peer.WaitFor([](const WsPeer::Event& e) { return e.ev != "ping" && e.ev != "pong"; }, 3s))
        << "the session answered a source that never opened";

    peer.Terminate();
    const auto left = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return BackToIdle(); }, 10s))
        << "threads " << testsupport::ThreadCount(gw_.pid()) << " (idle " << idleThreads_ << "), fds "
        << testsupport::OpenFdCount(gw_.pid()) << " (idle " << idleFds_ << ")";
    std::cout << c.mode << ": session gone " << SecondsSince(left) << " s after the peer left\n";
    source.CountFor("conn", 1s);  // lines already on their way from before
    EXPECT_EQ(source.CountFor("conn", 3s), 0) << "the gateway still calls the source";
  }
}

// Nothing keeps an open going for ever: it fails as an unreachable source does.
TEST_F(QuietSourceTest, OpenThatNeverCompletesFailsAfterItsLimit) {
  HostileRtsp source("trickle", {"--lifetime", "100"});
  WsPeer peer(gw_.WsUrl());
  ASSERT_TRUE(peer.WaitOpen());
  peer.SendText("play:" + source.Url() + "\n");
  ASSERT_TRUE(source.WaitFor("conn", 20s));
  const auto opened = std::chrono::steady_clock::now();

  // The code depends on where the library was cut short; the attempt is 0.
  const std::regex failed(R"(open input error: -\d+ .* 0 \n)");
  ASSERT_TRUE(Eventually([&] { return std::regex_search(gw_.Stdout(), failed); }, 70s))
      << "the open still holds the session\n"
      << gw_.Stdout();
  const double after = SecondsSince(opened);
  std::cout << "open given up after " << after << " s\n";
  EXPECT_GT(after, 20.0);
  // As after any failed open: no text, and the connection closes without a
  // word from the peer.
  std::vector<WsPeer::Event> heard;
  EXPECT_TRUE(peer.WaitFor(WsPeer::Is("close"), 5s, &heard).has_value());
  for (const auto& e : heard) EXPECT_NE(e.ev, "message") << e.json.String();
  EXPECT_TRUE(Eventually([&] { return BackToIdle(); }, 10s));
}

}  // namespace
