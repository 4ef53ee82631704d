// The real binary against a source that keeps its connection busy with RTCP
// sender reports after its media stopped, as an encoder hung behind a live
// RTSP stack: the peer hears the end of the source.
#include <chrono>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/hostile_rtsp.h"
#include "support/ws_peer.h"

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::GatewayProcess;
using testsupport::HostileRtsp;
using testsupport::WsPeer;

namespace {

constexpr char kSourceEnded[] = "输入流已关闭，可能是网络不稳定";

TEST(MediaLessSourceTest, ReportsWithoutMediaEndTheStreamAfterAbout20Seconds) {
  GatewayProcess gw;
  gw.Start();
  // Outlives the wait below, so that without the limit the source never ends.
  HostileRtsp source("reports", {"--mbs", "20x15", "--media-seconds", "3", "--lifetime", "75"});
  WsPeer peer(gw.WsUrl());
  ASSERT_TRUE(peer.WaitOpen());
  peer.SendText("play:" + source.Url() + "\n");
  int media = 0;
  ASSERT_TRUE(peer.WaitFor([&](const WsPeer::Event& e) { return e.ev == "message" && e.binary && ++media >= 5; },
                           20s));
  ASSERT_TRUE(source.WaitFor("reports", 20s)) << "the source never stopped its media";
  const auto quiet = std::chrono::steady_clock::now();

  // Whether the connection closes after the text does not matter here.
  auto text = peer.WaitFor([](const WsPeer::Event& e) { return e.text.has_value(); }, 40s);
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet).count();
  ASSERT_TRUE(text.has_value()) << "no word of the source " << after << " s after its media stopped";
  std::cout << "source without media noticed after " << after << " s\n";
  EXPECT_EQ(*text->text, kSourceEnded);
  EXPECT_GT(after, 15.0);
  EXPECT_LT(after, 30.0);
  EXPECT_TRUE(Eventually([&] { return gw.Stdout().find("unable to read frame: -110 ") != std::string::npos; }, 5s))
      << gw.Stdout();
}

}  // namespace
