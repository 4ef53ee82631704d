// The real binary and a hand-written WebSocket client whose play frame reaches
// the gateway in two TCP pieces: the session acts on the whole line.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using testsupport::RtspServer;
using wstest::RawClient;

constexpr uint8_t kText = 1;

TEST(SplitPlayFrame, PlaysTheWholeAddressAndTakesTheNextLineApart) {
  GatewayProcess gw;
  gw.Start();
  RawClient client(static_cast<uint16_t>(gw.port()));
  ASSERT_TRUE(client.Upgrade());
  const std::string play = RawClient::EncodeFrame(kText, "play:" + RtspServer::Shared().Url("av") + "\n");
  ASSERT_GT(play.size(), 30u);
  // The first 20 bytes (header and "play:rtsp://12"), the rest 200 ms later,
  // and the next message right behind it.
  ASSERT_TRUE(client.Send(play.substr(0, 20)));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(client.Send(play.substr(20) + RawClient::EncodeFrame(kText, "keep:\n")));

  bool video = false;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!video && std::chrono::steady_clock::now() < until) {
    auto frame = client.ReadFrame(1s);
    if (!frame) {
      if (client.ended()) break;
      continue;
    }
    video = frame->opcode == 2 && frame->payload.substr(0, 4) == std::string(4, '\x01');
  }
  EXPECT_TRUE(video) << "no video block arrived; log: " << gw.LogText() << "\nstdout: " << gw.Stdout();
  EXPECT_FALSE(client.ended()) << "the session ended";
  const std::string log = gw.LogText();
  EXPECT_EQ(log.find("无效命令"), std::string::npos) << log;
  EXPECT_EQ(gw.Stdout().find("12keep"), std::string::npos) << "a cut address was opened";
  gw.Stop(SIGKILL);
}

}  // namespace
