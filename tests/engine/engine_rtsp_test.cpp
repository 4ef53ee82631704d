// The engine against the live RTSP test source: both kinds, single kinds, a
// source without media, the fall-back to UDP and the end of a stream.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/recording_callbacks.h"
#include "support/child_process.h"
#include "support/rtsp_fixture.h"
#include "support/rtsp_replay.h"

namespace enginetest {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

class EngineRtspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    ResetRecording();
  }
  static std::string Url(const char* mount) { return testsupport::RtspServer::Shared().Url(mount); }
};

// Polls the readiness check the way the session's set-up task does.
int32_t CheckUntilReady(VSCtxs* ctx) {
  int32_t result = -1;
  for (int i = 0; i < 100 && (result = vs_check(ctx)) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return result;
}

// Reads until `wanted` packets were written; gives how many were.
int ReadWritten(VSCtxs* ctx, int wanted) {
  int written = 0;
  for (int i = 0; i < wanted * 4 && written < wanted; ++i) {
    const int32_t r = vs_read_data(ctx);
    if (r == -2) break;
    if (r == 1) ++written;
  }
  return written;
}

TEST_F(EngineRtspTest, PlaysEachMountAsTheKindsItCarries) {
  const struct {
    const char* mount;
    bool video;
    bool audio;
  } cases[] = {
      {"av", true, true},
      {"video", true, false},
      {"audio", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount);
    ResetRecording();
    MarkedBuffers buffers;
    testing::internal::CaptureStdout();
    CtxPtr ctx(vs_open_input(kWideId, "rtsp", Url(c.mount).c_str()));
    // TCP is accepted: one attempt, nothing printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(c.video ? CheckUntilReady(ctx.get()) : vs_check(ctx.get()), c.video ? 0 : -1);
    if (c.video) {
      EXPECT_EQ(ctx->in_ctx->streams[0]->codecpar->width, 640);
      EXPECT_EQ(ctx->in_ctx->streams[0]->codecpar->height, 360);
    }

    ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
              ctx.get());
    EXPECT_EQ(ctx->isOpenOuput_v, c.video ? 1 : 0);
    EXPECT_EQ(ctx->isOpenOuput_a, c.audio ? 1 : 0);
    EXPECT_EQ(ctx->bsfc_aac != nullptr, c.audio);
    const size_t initBlocks = Recorded().blocks.size();
    ASSERT_GT(initBlocks, 0u);
    // Video's initialisation segment comes first.
    EXPECT_EQ(Recorded().blocks.front().kind, c.video ? VS_KIND_VIDEO : VS_KIND_AUDIO);

    EXPECT_EQ(ReadWritten(ctx.get(), 150), 150);
    EXPECT_THAT(Recorded().reports, IsEmpty());
    EXPECT_EQ(Recorded().CountOf(VS_KIND_VIDEO) > 0, c.video);
    EXPECT_EQ(Recorded().CountOf(VS_KIND_AUDIO) > 0, c.audio);
    for (const Block& b : Recorded().blocks) {
      EXPECT_EQ(b.id, kWideId);
      EXPECT_LE(static_cast<int64_t>(b.bytes.size()), b.kind == VS_KIND_VIDEO ? kVideoSize : kAudioSize);
      EXPECT_EQ(b.at, (b.kind == VS_KIND_VIDEO ? buffers.video.data() : buffers.audio.data()) + 4);
    }
    EXPECT_TRUE(buffers.MarkersIntact());
    ctx.reset();

    const struct {
      bool present;
      int32_t kind;
      const char* codec;
    } kinds[] = {{c.video, VS_KIND_VIDEO, "h264"}, {c.audio, VS_KIND_AUDIO, "aac"}};
    for (const auto& k : kinds) {
      if (!k.present) continue;
      const Probe probe = ProbeBytes(Recorded().Stream(k.kind), "live.mp4");
      EXPECT_EQ(probe.status, 0);
      EXPECT_EQ(probe.errors, "");
      ASSERT_EQ(probe.streams.size(), 1u);
      EXPECT_EQ(probe.streams[0].codec, k.codec);
      EXPECT_GT(probe.streams[0].packets, 20);
      // The source's first picture, a key frame the demuxer hands on untimed,
      // is kept: every packet decodes, from the first on.
      if (k.kind == VS_KIND_VIDEO) {
        const std::vector<PacketTime> times = ProbePacketTimes(Recorded().Stream(k.kind), "live.mp4");
        ASSERT_FALSE(times.empty());
        EXPECT_TRUE(times[0].key);
      }
      EXPECT_EQ(probe.streams[0].frames, probe.streams[0].packets);
    }
  }
}

TEST_F(EngineRtspTest, SourceWithoutAudioOrVideoHasNoOutputs) {
  CtxPtr ctx(vs_open_input(kWideId, "rtsp", Url("data").c_str()));
  ASSERT_NE(ctx, nullptr);
  ASSERT_GE(ctx->in_ctx->nb_streams, 1u);
  EXPECT_EQ(ctx->in_ctx->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_DATA);
  EXPECT_EQ(vs_check(ctx.get()), -1);
  MarkedBuffers buffers;
  // A failed build releases the context itself.
  EXPECT_EQ(vs_open_output(ctx.release(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            nullptr);
  ASSERT_EQ(Recorded().reports.size(), 1u);
  EXPECT_EQ(Recorded().reports[0].text, "找不到音视频源");
  EXPECT_EQ(Recorded().reports[0].id, kWideId);
  EXPECT_THAT(Recorded().blocks, IsEmpty());
}

TEST_F(EngineRtspTest, RefusedTcpFallsBackToUdp) {
  testing::internal::CaptureStdout();
  CtxPtr ctx(vs_open_input(kWideId, "rtsp", Url("udp").c_str()));
  const std::string printed = testing::internal::GetCapturedStdout();
  // One failed attempt over TCP with a refusal code, then UDP opens.
  int code = 0;
  EXPECT_TRUE(IsCodeLine(printed, "open input error: ", " 0 \n", &code)) << printed;
  EXPECT_TRUE(code == AVERROR_HTTP_OTHER_4XX || code == AVERROR(EPROTONOSUPPORT)) << code;
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(CheckUntilReady(ctx.get()), 0);
  MarkedBuffers buffers;
  ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            ctx.get());
  EXPECT_EQ(ReadWritten(ctx.get(), 100), 100);
  EXPECT_GT(Recorded().CountOf(VS_KIND_VIDEO), 0u);
  EXPECT_GT(Recorded().CountOf(VS_KIND_AUDIO), 0u);
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

TEST_F(EngineRtspTest, EndOfSourceIsReportedOnceAndEndsTheReading) {
  CtxPtr ctx(vs_open_input(kWideId, "rtsp", Url("finite").c_str()));
  ASSERT_NE(ctx, nullptr);
  MarkedBuffers buffers;
  ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            ctx.get());
  testing::internal::CaptureStdout();
  int32_t last = 0;
  int written = 0;
  // The source ends after a few seconds: far fewer packets than this.
  for (int i = 0; i < 20000 && last != -2; ++i) {
    last = vs_read_data(ctx.get());
    written += last == 1 ? 1 : 0;
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(last, -2);
  EXPECT_GT(written, 20);
  EXPECT_THAT(printed, EndsWith("unable to read frame: -541478725 End of file\n"));
  ASSERT_EQ(Recorded().reports.size(), 1u);
  EXPECT_EQ(Recorded().reports[0].text, "输入流已关闭，可能是网络不稳定");
  EXPECT_EQ(Recorded().reports[0].id, kWideId);
}

TEST_F(EngineRtspTest, UntimedFirstPictureIsPlacedOneFrameBeforeTheNext) {
  // The demuxer hands on the source's first picture, a key frame, with neither
  // pts nor dts; everything after it lies 40 s on.
  testsupport::RtspReplay source({"--late-start", "40"});
  ASSERT_FALSE(source.Url().empty());
  {
    // What the source gives a plain reader: its first two video packets' times.
    testsupport::ChildProcess probe({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                     "-show_entries", "packet=pts,dts", "-of", "csv=p=0", "-read_intervals",
                                     "%+#2", source.Url()});
    const auto printed = probe.ReadAll(std::chrono::seconds(60));
    ASSERT_TRUE(printed.has_value());
    long long second = 0;
    EXPECT_EQ(std::sscanf(printed->c_str(), "N/A,N/A\n%lld,", &second), 1) << *printed;
    EXPECT_GE(second, 40 * 90000) << *printed;
  }
  CtxPtr ctx(vs_open_input(kWideId, "rtsp", source.Url().c_str()));
  ASSERT_NE(ctx, nullptr);
  MarkedBuffers buffers;
  ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            ctx.get());
  testing::internal::CaptureStdout();
  // Packets read past the engine and handed over one by one, as vs_read_data does.
  int videoHanded = 0;
  bool firstUntimedKey = false;
  AVPacket* pkt = av_packet_alloc();
  ASSERT_NE(pkt, nullptr);
  for (int i = 0; i < 400 && videoHanded < 100 && av_read_frame(ctx->in_ctx, pkt) == 0; ++i) {
    const bool video = ctx->in_ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (video && videoHanded == 0) {
      firstUntimedKey = pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE && (pkt->flags & AV_PKT_FLAG_KEY);
    }
    const int32_t r = vs_write_packet(ctx.get(), pkt);
    // The untimed picture waits for the next one, which writes both.
    if (video) {
      EXPECT_EQ(r, videoHanded == 0 ? -1 : 1) << "video packet " << videoHanded;
      ++videoHanded;
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  // Held and placed without a word.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(Recorded().reports, IsEmpty());
  EXPECT_TRUE(firstUntimedKey);
  ASSERT_EQ(videoHanded, 100);
  // Every video packet the source sent was written.
  EXPECT_EQ(ctx->out_ctx_v->streams[0]->nb_frames, videoHanded);
  ctx.reset();

  const struct {
    int32_t kind;
    double step;
  } kinds[] = {{VS_KIND_VIDEO, 1.0 / 25}, {VS_KIND_AUDIO, 1024.0 / 48000}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::vector<PacketTime> times = ProbePacketTimes(Recorded().Stream(k.kind), "late.mp4");
    ASSERT_GE(times.size(), 20u);
    EXPECT_TRUE(times[0].key);
    // Each output's timeline starts at its first packet and runs evenly from there.
    EXPECT_NEAR(times[0].dts, 0, k.step / 2);
    for (size_t i = 1; i < times.size(); ++i) {
      ASSERT_NEAR(times[i].dts - times[i - 1].dts, k.step, 0.002) << "packet " << i;
      ASSERT_FALSE(std::isnan(times[i].pts)) << "packet " << i;
    }
  }
  // The first picture decodes: a frame for every packet.
  const Probe video = ProbeBytes(Recorded().Stream(VS_KIND_VIDEO), "late.mp4");
  EXPECT_EQ(video.errors, "");
  ASSERT_EQ(video.streams.size(), 1u);
  EXPECT_EQ(video.streams[0].packets, 100 - 1) << "all but the one in the open last fragment";
  EXPECT_EQ(video.streams[0].frames, video.streams[0].packets);
}

TEST_F(EngineRtspTest, AacConfigTheFilterRefusesLeavesTheFilterBypassed) {
  // AAC LC, 48 kHz, channel configuration 15, which no config may name: the
  // filter exists and is made, but refuses to start on it.
  testsupport::RtspReplay source({"--audio-config", "11f8"});
  ASSERT_FALSE(source.Url().empty());
  CtxPtr ctx(vs_open_input(kWideId, "rtsp", source.Url().c_str()));
  ASSERT_NE(ctx, nullptr);
  MarkedBuffers buffers;
  testing::internal::CaptureStdout();
  VSCtxs* built = vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(Recorded().ReportTexts(), IsEmpty());
  if (built == nullptr) ctx.release();  // a failed build has released it
  ASSERT_EQ(built, ctx.get());
  EXPECT_EQ(ctx->isOpenOuput_v, 1);
  EXPECT_EQ(ctx->isOpenOuput_a, 1);
  // Made, but unprepared: the packet path passes audio by it, as for other codecs.
  ASSERT_NE(ctx->bsfc_aac, nullptr);
  EXPECT_EQ(ctx->bsfc_aac->par_in->codec_id, AV_CODEC_ID_NONE);
  EXPECT_GT(Recorded().CountOf(VS_KIND_VIDEO), 0u);
  EXPECT_GT(Recorded().CountOf(VS_KIND_AUDIO), 0u);

  // RTP carries raw AAC frames, which need no filter and reach the audio output.
  EXPECT_EQ(ReadWritten(ctx.get(), 150), 150);
  EXPECT_FALSE(ctx->isUserBsfAAC);
  EXPECT_GT(ctx->out_ctx_a->streams[0]->nb_frames, 40);
  EXPECT_GT(ctx->out_ctx_v->streams[0]->nb_frames, 20);
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

}  // namespace
}  // namespace enginetest
