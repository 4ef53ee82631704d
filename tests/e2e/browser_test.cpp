// A real browser (headless chromium) plays what the gateway sends for the RTSP
// test source through Media Source Extensions.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "support/rtsp_replay.h"
#include "support/player_report.h"
#include "support/ws_peer.h"

using namespace std::chrono_literals;
using testsupport::Json;

namespace {

// Holds the driver script and the node packages that SetUp checks for.
const std::string kWebDir = std::string(ORVATEL_TESTS_DIR) + "/web";
// Seconds the driver waits before its first sample; the play tests expect playback time to have
// reached at least half of it, 3 s.
constexpr double kWaitSeconds = 6;

using testsupport::Num;
using testsupport::Strings;

class BrowserPlays : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kWebDir + "/node_modules/playwright-core")) << "run npm ci in tests/web";
    gw_.Start();
  }

  // The driver's two samples: after the wait, and two seconds later.
  Json Play(const std::string& mount) { return PlayUrl(testsupport::RtspServer::Shared().Url(mount)); }

  // Runs the node driver against the gateway and the given source, passing the wait as whole
  // seconds (6) and a 2 s gap. It returns the driver's JSON report, or an empty Json after
  // recording a failure when the driver printed nothing, printed unparsable output, or reported
  // ran as false.
  Json PlayUrl(const std::string& url) {
    testsupport::ChildProcess drive({"node", kWebDir + "/drive.js", "--ws", gw_.WsUrl(), "--play", url, "--seconds",
                                     std::to_string(static_cast<int>(kWaitSeconds)), "--gap", "2"});
    auto printed = drive.ReadAll(120s);
    // A nonzero exit code is recorded as a failure, but the report is still parsed and returned.
    EXPECT_EQ(drive.Wait(10s), 0) << printed.value_or("");
    auto report = printed ? testsupport::ParseJson(*printed) : std::nullopt;
    if (!report || !report->Find("ran") || !report->Find("ran")->Bool()) {
      ADD_FAILURE() << "driver did not run: " << printed.value_or("(nothing)");
      return Json();
    }
    return *report;
  }

  testsupport::GatewayProcess gw_;
};

TEST_F(BrowserPlays, VideoAndAudioInStep) {
  Json report = Play("av");
  ASSERT_TRUE(report.IsObject());
  const Json& first = *report.Find("first");
  const Json& second = *report.Find("second");
  EXPECT_EQ(Strings(second, "errors"), std::vector<std::string>{}) << second.String();
  EXPECT_EQ(Strings(second, "texts"), std::vector<std::string>{});
  // At least 3 s of the 6 s wait must already have played by the first sample.
  EXPECT_GE(Num(first, {"currentTime"}), kWaitSeconds / 2);
  EXPECT_EQ(Num(second, {"videoWidth"}), 640);
  EXPECT_EQ(Num(second, {"videoHeight"}), 360);
  EXPECT_GT(Num(second, {"totalVideoFrames"}), Num(first, {"totalVideoFrames"}));
  EXPECT_GT(Num(second, {"audioBytes"}), Num(first, {"audioBytes"}));
  EXPECT_GT(Num(second, {"currentTime"}), Num(first, {"currentTime"}));
  const double video_end = Num(second, {"video", "bufferedEnd"});
  const double audio_end = Num(second, {"audio", "bufferedEnd"});
  EXPECT_GT(video_end, 0);
  EXPECT_GT(audio_end, 0);
  // The two SourceBuffers must end within half a second of each other, so audio and video are
  // buffered on one timeline.
  EXPECT_NEAR(video_end, audio_end, 0.5);
}

TEST_F(BrowserPlays, SourceWhoseFirstPictureIsUntimed) {
  // The first video packet comes out of the demuxer without any time, the
  // rest 40 s on; audio starts there too.
  testsupport::RtspReplay source({"--late-start", "40"});
  ASSERT_FALSE(source.Url().empty());
  Json report = PlayUrl(source.Url());
  ASSERT_TRUE(report.IsObject());
  const Json& first = *report.Find("first");
  const Json& second = *report.Find("second");
  EXPECT_EQ(Strings(second, "errors"), std::vector<std::string>{}) << second.String();
  EXPECT_EQ(Strings(second, "texts"), std::vector<std::string>{});
  EXPECT_GT(Num(first, {"totalVideoFrames"}), 0);
  EXPECT_GT(Num(second, {"totalVideoFrames"}), Num(first, {"totalVideoFrames"}));
  EXPECT_GT(Num(first, {"currentTime"}), 0);
  EXPECT_GT(Num(second, {"currentTime"}), Num(first, {"currentTime"}));
  // The bound here is 1.5 s, against 0.5 s for the av source.
  EXPECT_NEAR(Num(second, {"video", "bufferedEnd"}), Num(second, {"audio", "bufferedEnd"}), 1.5);
}

TEST_F(BrowserPlays, VideoOnlySource) {
  Json report = Play("video");
  ASSERT_TRUE(report.IsObject());
  const Json& first = *report.Find("first");
  const Json& second = *report.Find("second");
  EXPECT_EQ(Strings(second, "errors"), std::vector<std::string>{});
  // A video-only source must leave the audio side without a SourceBuffer.
  EXPECT_FALSE(second.Find("audio")->Find("sourceBuffer")->Bool());
  EXPECT_EQ(Num(second, {"videoWidth"}), 640);
  EXPECT_GT(Num(second, {"totalVideoFrames"}), Num(first, {"totalVideoFrames"}));
  EXPECT_GE(Num(first, {"currentTime"}), kWaitSeconds / 2);
}

TEST_F(BrowserPlays, TellsTheEndTextFromMedia) {
  Json report = Play("finite");
  ASSERT_TRUE(report.IsObject());
  const Json& second = *report.Find("second");
  EXPECT_EQ(Strings(second, "errors"), std::vector<std::string>{});
  auto texts = Strings(second, "texts");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "输入流已关闭，可能是网络不稳定");
  // Checks that the raw first byte is a UTF-8 lead byte of at least 0xE4, as each character of
  // this text encodes to three bytes.
  EXPECT_GE(static_cast<unsigned char>(texts[0][0]), 0xE4);
  EXPECT_GT(Num(second, {"totalVideoFrames"}), 0);
}

}  // namespace
