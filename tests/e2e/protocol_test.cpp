// The real binary against the independent Node peer and the RTSP test source.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gateway_idle.h"
#include "support/process_probe.h"
#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "support/rtsp_replay.h"
#include "support/ws_peer.h"

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::GatewayProcess;
using testsupport::RtspServer;
using testsupport::WsPeer;

namespace {

constexpr char kSourceEnded[] = "输入流已关闭，可能是网络不稳定";
constexpr char kEmptyAddress[] = "输入地址为空";

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override { gw_.Start(); }
  void TearDown() override {
    if (gw_.Running()) gw_.Stop(SIGKILL);
  }
  // Idle level: listener, I/O pool and main thread, sampled before any session.
  int IdleThreads() { return testsupport::ThreadCount(gw_.pid()); }

  GatewayProcess gw_;
};

TEST_F(GatewayE2E, FullRunLogsAndPlaysBothStreamsInOrder) {
  const std::string dump = (gw_.dir() / "dump").string();
  std::filesystem::create_directories(dump);
  {
    WsPeer peer(gw_.WsUrl("/any/path?x=1"), {.dump_dir = dump});
    ASSERT_TRUE(peer.WaitOpen());
    peer.SendText("play:" + RtspServer::Shared().Url("av") + "\n");
    int video = 0, audio = 0;
    std::string first_video_head, first_audio_head;
    auto enough = peer.WaitFor(
        [&](const WsPeer::Event& e) {
          if (e.ev != "message") return e.ev == "close";
          EXPECT_TRUE(e.binary);
          if (e.stream == "video" && video++ == 0) first_video_head = e.head;
          if (e.stream == "audio" && audio++ == 0) first_audio_head = e.head;
          return video >= 10 && audio >= 10;
        },
        15s);
    ASSERT_TRUE(enough && enough->ev == "message") << "video " << video << " audio " << audio;
    // Each stream starts with its initialisation segment: a box of type ftyp.
    EXPECT_EQ(first_video_head.substr(0, 8), "01010101");
    EXPECT_EQ(first_audio_head.substr(0, 8), "02020202");
    peer.Terminate();
  }
  // The dumped streams are whole fragmented MP4 files.
  std::string video = testsupport::ReadFile(std::filesystem::path(dump) / "video.mp4");
  std::string audio = testsupport::ReadFile(std::filesystem::path(dump) / "audio.mp4");
  ASSERT_GT(video.size(), 16u);
  ASSERT_GT(audio.size(), 16u);
  EXPECT_EQ(video.substr(4, 4), "ftyp");
  EXPECT_EQ(audio.substr(4, 4), "ftyp");
  EXPECT_NE(video.find("moof"), std::string::npos);
  EXPECT_NE(audio.find("moof"), std::string::npos);

  // Session lines carry the session's id in brackets, then the date at once.
  // The peer's leaving is logged by the session once it notices: wait for
  // that before the stop takes the log file away.
  const std::regex sessionLine(R"(^\[[0-9A-Za-z_-]+\]\d{4}/)", std::regex::multiline);
  EXPECT_TRUE(Eventually([&] { return std::regex_search(gw_.LogText(), sessionLine); }, 10s)) << gw_.LogText();
  EXPECT_EQ(gw_.Stop(SIGINT), 0);
  const std::string err = gw_.Stderr(), out = gw_.Stdout(), log = gw_.LogText();
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.]+:\d+: )";
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[Orvatel\] )" + stamp + R"(\*{10} START \*{10})"))) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[Orvatel\] )" + stamp + "log files --> .*/logs"))) << err;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[Orvatel\] )" + stamp + "ws server start --> ws://[0-9.]*:" +
                                                std::to_string(gw_.port()))))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[Orvatel\] )" + stamp + "mp4 init"))) << log;
  EXPECT_LT(log.find("ws server start -->"), log.find("mp4 init"));
  EXPECT_TRUE(std::regex_search(log, sessionLine)) << log;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[Orvatel\] )" + stamp + R"(\*{10} STOP \*{10})"))) << out;
  EXPECT_EQ(log.find("STOP"), std::string::npos);
  EXPECT_EQ(log.find("START"), std::string::npos);
}

TEST_F(GatewayE2E, UdpOnlySourceFallsBackAndPlays) {
  WsPeer peer(gw_.WsUrl());
  ASSERT_TRUE(peer.WaitOpen());
  peer.SendText("play:" + RtspServer::Shared().Url("udp") + "\n");
  auto block = peer.WaitFor([](const WsPeer::Event& e) { return e.stream == "video" || e.ev == "close"; }, 20s);
  ASSERT_TRUE(block && block->ev == "message");
  // The refused TCP attempt is printed with its code and attempt number 0.
  EXPECT_TRUE(Eventually([&] { return gw_.Stdout().find("open input error: -93 ") != std::string::npos; }, 5s))
      << gw_.Stdout();
}

TEST_F(GatewayE2E, AacConfigTheFilterRefusesStillPlays) {
  // The source's AAC config names channel configuration 15, which the AAC
  // filter refuses to start on; the session plays on without it.
  testsupport::RtspReplay source({"--audio-config", "11f8"});
  ASSERT_FALSE(source.Url().empty());
  WsPeer peer(gw_.WsUrl());
  ASSERT_TRUE(peer.WaitOpen());
  peer.SendText("play:" + source.Url() + "\n");
  int video = 0, audio = 0;
  std::vector<std::string> others;
  auto enough = peer.WaitFor(
      [&](const WsPeer::Event& e) {
        if (e.ev != "message") return e.ev == "close";
        if (e.stream == "video") ++video;
        else if (e.stream == "audio") ++audio;
        else others.push_back(e.text.value_or(e.head));
        return video >= 30 && audio >= 30;
      },
      20s);
  ASSERT_TRUE(enough && enough->ev == "message") << "video " << video << " audio " << audio;
  EXPECT_EQ(others, std::vector<std::string>{});
  peer.Terminate();
}

struct FailedPlayCase {
  const char* name;
  std::string (*address)();
  const char* expected_text;  // null: nothing reaches the peer
};

class FailedPlay : public GatewayE2E, public ::testing::WithParamInterface<FailedPlayCase> {};

TEST_P(FailedPlay, PeerHearsOnlyTheEngineTextThenTheConnectionCloses) {
  WsPeer peer(gw_.WsUrl());
  ASSERT_TRUE(peer.WaitOpen());
  peer.SendText("play:" + GetParam().address() + "\n");
  if (GetParam().expected_text) {
    auto text = peer.WaitFor(WsPeer::Is("message"), 20s);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->binary);
    EXPECT_EQ(text->text.value_or(""), GetParam().expected_text);
  }
  // Nothing else arrives, and TCP closes without a close frame while the peer
  // stays silent.
  std::vector<WsPeer::Event> extra;
  auto closed = peer.WaitFor(WsPeer::Is("close"), 5s, &extra);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
  for (const auto& e : extra) EXPECT_NE(e.ev, "message") << e.json.String();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FailedPlay,
    ::testing::Values(
        FailedPlayCase{"EmptyAddress", [] { return std::string(); }, kEmptyAddress},
        FailedPlayCase{"Unreachable",
                       [] { return "rtsp://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + "/x"; },
                       nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayE2E, FiniteSourceSendsEndTextAfterMedia) {
  WsPeer peer(gw_.WsUrl());
  ASSERT_TRUE(peer.WaitOpen());
  peer.SendText("play:" + RtspServer::Shared().Url("finite") + "\n");
  bool media = false;
  auto text = peer.WaitFor(
      [&](const WsPeer::Event& e) {
        if (!e.stream.empty()) media = true;
        return e.ev == "message" && e.stream.empty();
      },
      30s);
  ASSERT_TRUE(text);
  EXPECT_TRUE(media);
  EXPECT_EQ(text->text.value_or(""), kSourceEnded);
  EXPECT_GE(static_cast<unsigned char>(text->text->at(0)), 0xE4);
  // The session stops and closes the connection without waiting for the peer.
  auto closed = peer.WaitFor(WsPeer::Is("close"), 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1006);
}

// Disconnects at every stage leave no thread and no descriptor behind.
class DisconnectAt : public GatewayE2E, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(DisconnectAt, SessionThreadsAndSourceConnectionEnd) {
  ASSERT_TRUE(testsupport::SettleIdle(gw_));
  const int threads = IdleThreads();
  const int fds = testsupport::OpenFdCount(gw_.pid());
  for (int i = 0; i < 3; ++i) {
    WsPeer peer(gw_.WsUrl());
    ASSERT_TRUE(peer.WaitOpen());
    peer.SendText("play:" + RtspServer::Shared().Url("av") + "\n");
    std::this_thread::sleep_for(GetParam());
    peer.Terminate();
    peer.WaitFor(WsPeer::Is("close"), 5s);
  }
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadCount(gw_.pid()) <= threads; }, 30s))
      << testsupport::ThreadCount(gw_.pid()) << " threads, idle " << threads;
  EXPECT_TRUE(Eventually([&] { return testsupport::OpenFdCount(gw_.pid()) <= fds; }, 30s))
      << testsupport::OpenFdCount(gw_.pid()) << " fds, idle " << fds;
}

// At once, during probing/set-up, and mid-stream.
INSTANTIATE_TEST_SUITE_P(Stages, DisconnectAt, ::testing::Values(0ms, 150ms, 2500ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

}  // namespace
