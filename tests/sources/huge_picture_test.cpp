// The real binary against a source whose H.264 parameter sets declare a
// picture of 16000x16000 with 16 reference frames: probing must not allocate
// such pictures.
#include <signal.h>

#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/hostile_rtsp.h"
#include "support/process_probe.h"
#include "support/ws_peer.h"

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using testsupport::HostileRtsp;
using testsupport::WsPeer;

namespace {

// A few hundred MiB of headroom over an idle gateway; one such picture alone
// is 366 MiB, and probing used to keep several.
constexpr long kPeakLimitKiB = 1024 * 1024;

TEST(HugePictureTest, ProbingAHugePictureAllocatesNoneOfIt) {
  GatewayProcess gw;
  gw.Start();
  HostileRtsp source("picture", {"--mbs", "1000x1000", "--lifetime", "90"});
  {
    WsPeer peer(gw.WsUrl());
    ASSERT_TRUE(peer.WaitOpen());
    peer.SendText("play:" + source.Url() + "\n");
    ASSERT_TRUE(source.WaitFor("play", 20s));
    // Probing ends one way or another within the open's limit; whether the
    // peer then gets a stream or a closed connection, the decoders are done.
    auto done = peer.WaitFor(
        [](const WsPeer::Event& e) { return e.ev == "close" || (e.ev == "message" && e.binary); }, 60s);
    EXPECT_TRUE(done.has_value()) << "the open neither failed nor played";
  }
  const long peak = testsupport::PeakRssKiB(gw.pid());
  std::cout << "gateway peak RSS " << peak << " KiB\n";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakLimitKiB);
  gw.Stop(SIGKILL);
}

}  // namespace
