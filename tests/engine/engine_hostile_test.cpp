// The engine against RTSP sources of the tests' own that misbehave: a source
// that falls silent or sends only reports, opens and reads that a stop has to
// end, and large pictures.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/recording_callbacks.h"
#include "support/hostile_rtsp.h"

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::HostileRtsp;

class EngineHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    ResetRecording();
  }
};

int32_t FlagAsked(void* opaque) { return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0; }

TEST_F(EngineHostileTest, SourceSilentPastTheSocketLimitEndsTheStream) {
  HostileRtsp source("picture", {"--mbs", "20x15", "--silent-after", "2", "--lifetime", "90"});
  CtxPtr ctx(vs_open_input(kWideId, "rtsp", source.Url().c_str()));
  ASSERT_NE(ctx, nullptr);
  MarkedBuffers buffers;
  ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            ctx.get());

  testing::internal::CaptureStdout();
  const auto end = std::chrono::steady_clock::now() + 45s;
  int32_t result = 0;
  while (result != -2 && std::chrono::steady_clock::now() < end) result = vs_read_data(ctx.get());
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(result, -2) << printed;
  EXPECT_TRUE(IsCodeLine(printed.substr(printed.rfind("unable to read frame: ")), "unable to read frame: ", "\n"))
      << printed;
  EXPECT_NE(printed.find("unable to read frame: -110 "), std::string::npos) << printed;
  ASSERT_EQ(Recorded().reports.size(), 1u);
  EXPECT_EQ(Recorded().reports[0].text, "输入流已关闭，可能是网络不稳定");
  EXPECT_EQ(Recorded().reports[0].id, kWideId);
}

// A stop ends an open wherever the source holds it; nothing is reported.
TEST_F(EngineHostileTest, StopAskedEndsAnOpenThatTheSourceHolds) {
  const struct {
    const char* mode;
    const char* reached;
  } cases[] = {{"redirect", "conn"}, {"trickle", "conn"}, {"stall", "play"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ResetRecording();
    HostileRtsp source(c.mode, {"--lifetime", "60"});
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point asked;
    std::thread asker([&] {
      // Past the point where the source holds the open, then a moment more.
      if (source.WaitFor(c.reached, 20s)) std::this_thread::sleep_for(1s);
      asked = std::chrono::steady_clock::now();
      stop = true;
    });
    testing::internal::CaptureStdout();
    VSCtxs* ctx = vs_open_input_stoppable(kWideId, "rtsp", source.Url().c_str(), &FlagAsked, &stop);
    const auto returned = std::chrono::steady_clock::now();
    const std::string printed = testing::internal::GetCapturedStdout();
    asker.join();
    EXPECT_EQ(ctx, nullptr);
    vs_close(ctx);
    EXPECT_LT(returned - asked, 5s);
    EXPECT_TRUE(IsCodeLine(printed, "open input error: ", " 0 \n")) << printed;
    EXPECT_THAT(Recorded().reports, IsEmpty());
  }
}

// A stop that cuts a blocked read short is no fault of the source: no line,
// no report, and the reads after it end at once the same way.
TEST_F(EngineHostileTest, StopAskedEndsAReadWithoutALine) {
  HostileRtsp source("picture", {"--mbs", "20x15", "--silent-after", "2", "--lifetime", "60"});
  std::atomic<bool> stop{false};
  CtxPtr ctx(vs_open_input_stoppable(kWideId, "rtsp", source.Url().c_str(), &FlagAsked, &stop));
  ASSERT_NE(ctx, nullptr);
  MarkedBuffers buffers;
  ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            ctx.get());

  std::atomic<int64_t> askedAt{0};
  std::thread asker([&] {
    // Well past the media, well inside the socket time limit: the read blocks.
    std::this_thread::sleep_for(5s);
    askedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    stop = true;
  });
  testing::internal::CaptureStdout();
  int written = 0;
  int32_t result = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!stop && std::chrono::steady_clock::now() < end) {
    result = vs_read_data(ctx.get());
    if (result == 1) ++written;
  }
  // The cut read may still hand over the frame the parser held back.
  for (int i = 0; i < 3 && result != -1; ++i) result = vs_read_data(ctx.get());
  const auto returned = std::chrono::steady_clock::now();
  const int32_t after = vs_read_data(ctx.get());
  const std::string printed = testing::internal::GetCapturedStdout();
  asker.join();
  EXPECT_GT(written, 10);
  EXPECT_EQ(result, -1) << printed;
  EXPECT_EQ(after, -1) << printed;
  EXPECT_LT(returned.time_since_epoch().count() - askedAt.load(),
            std::chrono::steady_clock::duration(2s).count());
  EXPECT_EQ(printed.find("unable to read frame"), std::string::npos) << printed;
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

// A source whose connection stays busy with RTCP reports but carries no media
// ends the stream as a silent one does, about 20 s after its last media.
TEST_F(EngineHostileTest, SourceSendingOnlyReportsEndsTheStream) {
  HostileRtsp source("reports", {"--mbs", "20x15", "--media-seconds", "3", "--lifetime", "50"});
  CtxPtr ctx(vs_open_input(kWideId, "rtsp", source.Url().c_str()));
  ASSERT_NE(ctx, nullptr);
  MarkedBuffers buffers;
  ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            ctx.get());

  std::atomic<int64_t> quietAt{0};
  std::thread watcher([&] {
    if (source.WaitFor("reports", 20s)) quietAt = std::chrono::steady_clock::now().time_since_epoch().count();
  });
  testing::internal::CaptureStdout();
  int written = 0;
  int32_t result = 0;
  // Past the limit by a margin, so that without it the test still ends.
  const auto end = std::chrono::steady_clock::now() + 45s;
  while (result != -2 && std::chrono::steady_clock::now() < end) {
    result = vs_read_data(ctx.get());
    if (result == 1) ++written;
  }
  const auto returned = std::chrono::steady_clock::now();
  const std::string printed = testing::internal::GetCapturedStdout();
  watcher.join();
  ASSERT_NE(quietAt.load(), 0) << "the source never stopped its media";
  const double after =
      std::chrono::duration<double>(returned.time_since_epoch() - std::chrono::steady_clock::duration(quietAt.load()))
          .count();
  ASSERT_EQ(result, -2) << "still reading " << after << " s after the media stopped\n" << printed;
  EXPECT_GT(written, 20);
  EXPECT_GT(after, 18.0);
  EXPECT_LT(after, 25.0) << printed;
  EXPECT_TRUE(IsCodeLine(printed.substr(printed.rfind("unable to read frame: ")), "unable to read frame: ", "\n"))
      << printed;
  EXPECT_NE(printed.find("unable to read frame: -110 "), std::string::npos) << printed;
  EXPECT_EQ(printed.find("unable to read frame: ") , printed.rfind("unable to read frame: ")) << printed;
  ASSERT_EQ(Recorded().reports.size(), 1u);
  EXPECT_EQ(Recorded().reports[0].text, "输入流已关闭，可能是网络不稳定");
  EXPECT_EQ(Recorded().reports[0].id, kWideId);
}

// Pictures up to the decoders' pixel limit open as before.
TEST_F(EngineHostileTest, LargeLegitimatePicturesStillOpen) {
  const struct {
    const char* mbs;
    int width;
    int height;
  } cases[] = {{"240x135", 3840, 2160}, {"480x270", 7680, 4320}, {"512x512", 8192, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mbs);
    ResetRecording();
    HostileRtsp source("picture", {"--mbs", c.mbs, "--lifetime", "60"});
    CtxPtr ctx(vs_open_input(kWideId, "rtsp", source.Url().c_str()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vs_check(ctx.get()), 0);
    ASSERT_EQ(ctx->in_ctx->nb_streams, 1u);
    const AVCodecParameters* par = ctx->in_ctx->streams[0]->codecpar;
    EXPECT_EQ(par->width, c.width);
    EXPECT_EQ(par->height, c.height);
    EXPECT_EQ(par->format, AV_PIX_FMT_YUV420P);
    EXPECT_THAT(Recorded().reports, IsEmpty());
  }
}

}  // namespace
}  // namespace enginetest
