// The real binary with several independent peers at once on a source that
// ends, each silent after its play line: every peer gets its media, then the
// end text as its last message, then the end of the connection.
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "support/ws_peer.h"

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using testsupport::RtspServer;
using testsupport::WsPeer;

namespace {

constexpr char kSourceEnded[] = "输入流已关闭，可能是网络不稳定";
constexpr int kPeersAtOnce = 10;
constexpr int kWaves = 2;

// What one peer heard, up to the end of its connection.
struct Heard {
  int mediaBeforeText = 0;
  int mediaAfterText = 0;
  std::vector<std::string> texts;
  bool closed = false;
  int closeCode = 0;
};

Heard Listen(WsPeer& peer) {
  Heard heard;
  std::vector<WsPeer::Event> events;
  auto close = peer.WaitFor(WsPeer::Is("close"), 60s, &events);
  heard.closed = close.has_value();
  if (close) heard.closeCode = close->code;
  for (const auto& e : events) {
    if (e.ev != "message") continue;
    if (e.stream.empty()) {
      heard.texts.push_back(e.text.value_or("<binary without marker>"));
    } else {
      (heard.texts.empty() ? heard.mediaBeforeText : heard.mediaAfterText)++;
    }
  }
  return heard;
}

TEST(EndTextLast, EveryPeerHearsItsMediaThenTheEndTextThenTheClose) {
  GatewayProcess gw;
  gw.Start();
  int mediaAfterText = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::unique_ptr<WsPeer>> peers;
    for (int i = 0; i < kPeersAtOnce; ++i) {
      peers.push_back(std::make_unique<WsPeer>(gw.WsUrl()));
      peers.back()->SendText("play:" + RtspServer::Shared().Url("finite") + "\n");
    }
    for (int i = 0; i < kPeersAtOnce; ++i) {
      SCOPED_TRACE("wave " + std::to_string(wave) + " peer " + std::to_string(i));
      const Heard heard = Listen(*peers[i]);
      mediaAfterText += heard.mediaAfterText > 0;
      ASSERT_TRUE(heard.closed) << "the connection is still open";
      EXPECT_EQ(heard.closeCode, 1006) << "a close frame, or no close";
      EXPECT_GT(heard.mediaBeforeText, 10) << "the source played before it ended";
      EXPECT_EQ(heard.texts, std::vector<std::string>{kSourceEnded});
      EXPECT_EQ(heard.mediaAfterText, 0) << "media after the end text";
    }
  }
  RecordProperty("peers_with_media_after_text", mediaAfterText);
  EXPECT_EQ(gw.Stop(SIGINT), 0);
}

}  // namespace
