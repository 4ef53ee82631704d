// Building the outputs: which kinds open, in which order their initialisation
// segments arrive, and what a failed build reports.
#include <climits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/recording_callbacks.h"

namespace enginetest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class EngineOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    ResetRecording();
  }
};

// An MP4 starts with a box whose four-byte size precedes its four-byte type, so bytes 4 to 7 spell
// "ftyp"; anything shorter than 8 bytes fails.
bool StartsWithFtyp(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 8 && std::string(bytes.begin() + 4, bytes.begin() + 8) == "ftyp";
}

TEST_F(EngineOutputTest, OpensAnOutputForEachKindTheInputHasVideoFirst) {
  const struct {
    Media media;
    const char* format;
    bool video;
    bool audio;
  } cases[] = {
      {Media::AvMp4, "mp4", true, true},
      {Media::AudioFirstMp4, "mp4", true, true},
      {Media::AllKindsMp4, "mp4", true, true},
      {Media::VideoOnlyMp4, "mp4", true, false},
      {Media::AudioOnlyM4a, "mp4", false, true},
      {Media::AdtsAac, "aac", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MediaPath(c.media));
    ResetRecording();
    CtxPtr ctx(vs_open_input(kWideId, c.format, MediaPath(c.media).c_str()));
    ASSERT_NE(ctx, nullptr);
    MarkedBuffers buffers;
    testing::internal::CaptureStdout();
    // stdout is captured around the build alone, so any line about an option the muxer rejected
    // would show up here.
    VSCtxs* opened = vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize);
    // Nothing printed: the muxer took both options.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(opened, ctx.get());
    EXPECT_THAT(Recorded().reports, IsEmpty());

    // The sizes given are kept as they were passed.
    EXPECT_EQ(ctx->bufsize_v, kVideoSize);
    EXPECT_EQ(ctx->bufsize_a, kAudioSize);
    EXPECT_EQ(ctx->isOpenOuput_v, c.video ? 1 : 0);
    EXPECT_EQ(ctx->isOpenOuput_a, c.audio ? 1 : 0);
    EXPECT_FALSE(ctx->isUserBsfAAC);
    // Both output contexts exist; a missing kind's stays without streams or I/O.
    ASSERT_NE(ctx->out_ctx_v, nullptr);
    ASSERT_NE(ctx->out_ctx_a, nullptr);
    EXPECT_EQ(ctx->out_ctx_v->nb_streams, c.video ? 1u : 0u);
    EXPECT_EQ(ctx->out_ctx_a->nb_streams, c.audio ? 1u : 0u);
    EXPECT_EQ(ctx->out_ctx_v->pb != nullptr, c.video);
    EXPECT_EQ(ctx->out_ctx_a->pb != nullptr, c.audio);
    if (c.audio) {
      // The filter is ready for the AAC stream before any packet needs it.
      ASSERT_NE(ctx->bsfc_aac, nullptr);
      EXPECT_EQ(ctx->bsfc_aac->par_out->codec_id, AV_CODEC_ID_AAC);
    } else {
      EXPECT_EQ(ctx->bsfc_aac, nullptr);
    }

    const auto& blocks = Recorded().blocks;
    EXPECT_EQ(Recorded().CountOf(VS_KIND_VIDEO) > 0, c.video);
    EXPECT_EQ(Recorded().CountOf(VS_KIND_AUDIO) > 0, c.audio);
    // Once an audio block has been seen, a video block after it fails the check, so all video
    // initialisation blocks must come before any audio one.
    bool audioSeen = false;
    for (const Block& b : blocks) {
      EXPECT_EQ(b.id, kWideId);
      ASSERT_TRUE(b.kind == VS_KIND_VIDEO || b.kind == VS_KIND_AUDIO);
      if (b.kind == VS_KIND_AUDIO) audioSeen = true;
      EXPECT_FALSE(b.kind == VS_KIND_VIDEO && audioSeen) << "video block after an audio block";
      // Straight into the caller's buffer behind the marker: no copy.
      const uint8_t* expectedAt = (b.kind == VS_KIND_VIDEO ? buffers.video.data() : buffers.audio.data()) + 4;
      EXPECT_EQ(b.at, expectedAt);
      EXPECT_GT(b.bytes.size(), 0u);
    }
    // The blocks went straight into the buffers, so this shows no write spilled over their edges.
    EXPECT_TRUE(buffers.MarkersIntact());

    // Each initialisation segment is a valid MP4 with one stream of its codec.
    const struct {
      bool present;
      int32_t kind;
      const char* type;
      const char* codec;
    } kinds[] = {{c.video, VS_KIND_VIDEO, "video", "h264"}, {c.audio, VS_KIND_AUDIO, "audio", "aac"}};
    for (const auto& k : kinds) {
      if (!k.present) continue;
      // The recorded blocks of one kind, joined, are probed as one file.
      const std::vector<uint8_t> init = Recorded().Stream(k.kind);
      EXPECT_TRUE(StartsWithFtyp(init));
      const Probe probe = ProbeBytes(init, "init.mp4");
      EXPECT_EQ(probe.status, 0) << probe.errors;
      ASSERT_EQ(probe.streams.size(), 1u) << probe.errors;
      EXPECT_EQ(probe.streams[0].type, k.type);
      EXPECT_EQ(probe.streams[0].codec, k.codec);
      EXPECT_LE(probe.streams[0].packets, 0);  // ffprobe says N/A (-1 here) for none
    }
  }
}

TEST_F(EngineOutputTest, SecondBuildKeepsTheFirstOutputs) {
  CtxPtr ctx(vs_open_input(kWideId, "mp4", MediaPath(Media::AvMp4).c_str()));
  ASSERT_NE(ctx, nullptr);
  MarkedBuffers buffers;
  ASSERT_EQ(vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize),
            ctx.get());
  // A copy of the struct only to keep its pointer values for the comparisons below; it owns
  // nothing and is never closed.
  const VSCtxs built = *ctx;
  const size_t blocks = Recorded().blocks.size();

  MarkedBuffers other;
  testing::internal::CaptureStdout();
  // Other buffers at half the sizes: the checks below show none of them was taken.
  EXPECT_EQ(vs_open_output(ctx.get(), other.video.data(), kVideoSize / 2, other.audio.data(), kAudioSize / 2),
            ctx.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Nothing built, sent or reported; the first outputs stay (a leak under ASan otherwise).
  EXPECT_EQ(Recorded().blocks.size(), blocks);
  EXPECT_THAT(Recorded().reports, IsEmpty());
  EXPECT_EQ(ctx->out_ctx_v, built.out_ctx_v);
  EXPECT_EQ(ctx->out_ctx_a, built.out_ctx_a);
  EXPECT_EQ(ctx->bsfc_aac, built.bsfc_aac);
  EXPECT_EQ(ctx->bufsize_v, kVideoSize);
  EXPECT_EQ(ctx->bufsize_a, kAudioSize);
  // Reading goes on into the first build's buffers.
  for (int i = 0; i < 40; ++i) vs_read_data(ctx.get());
  ASSERT_GT(Recorded().blocks.size(), blocks);
  // Only blocks from after the second build call are checked; each must still point behind the
  // first build's markers.
  for (size_t i = blocks; i < Recorded().blocks.size(); ++i) {
    const Block& b = Recorded().blocks[i];
    EXPECT_EQ(b.at, (b.kind == VS_KIND_VIDEO ? buffers.video.data() : buffers.audio.data()) + 4);
  }
}

TEST_F(EngineOutputTest, FailedBuildReportsItsTextAndReleasesTheContext) {
  struct Case {
    const char* name;
    Media media;
    const char* format;
    int64_t videoSize;
    int64_t audioSize;
    bool nullAudioBuffer;
    const char* report;
    bool videoInitFirst;  // the video output opened before the failure
  };
  // The last field is true where the video output was built before the failure, so its
  // initialisation segment was already sent: the audio-side failures and the codec that MP4 cannot
  // hold.
  const Case cases[] = {
      {"no audio or video", Media::SubtitlesSrt, "srt", kVideoSize, kAudioSize, false, "找不到音视频源", false},
      // The copied codec tag is the transport stream's, which MP4 refuses.
      {"transport stream tags", Media::MpegTs, "mpegts", kVideoSize, kAudioSize, false, "输入文件头失败", false},
      {"audio codec MP4 cannot hold", Media::AlawMkv, "matroska", kVideoSize, kAudioSize, false, "输入文件头失败",
       true},
      {"video buffer size 0", Media::AvMp4, "mp4", 0, kAudioSize, false, "输入文件头失败", false},
      {"negative video buffer size", Media::AvMp4, "mp4", -4, kAudioSize, false, "输入文件头失败", false},
      {"audio buffer size past int", Media::AvMp4, "mp4", kVideoSize, int64_t{INT_MAX} + 1, false,
       "输入文件头失败", true},
      {"no audio buffer", Media::AvMp4, "mp4", kVideoSize, kAudioSize, true, "输入文件头失败", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecording();
    // A raw pointer instead of CtxPtr, since a failed build releases the context and a smart
    // pointer would free it a second time.
    VSCtxs* ctx = vs_open_input(kWideId, c.format, MediaPath(c.media).c_str());
    ASSERT_NE(ctx, nullptr);
    MarkedBuffers buffers;
    testing::internal::CaptureStdout();
    // On failure the engine has released the context itself.
    EXPECT_EQ(vs_open_output(ctx, buffers.video.data(), c.videoSize,
                             c.nullAudioBuffer ? nullptr : buffers.audio.data(), c.audioSize),
              nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(Recorded().reports.size(), 1u);
    EXPECT_EQ(Recorded().reports[0].id, kWideId);
    EXPECT_EQ(Recorded().reports[0].text, c.report);
    // Only the cases that built video first have a video block, and no case ever sends an audio
    // block.
    EXPECT_EQ(Recorded().CountOf(VS_KIND_VIDEO) > 0, c.videoInitFirst);
    EXPECT_EQ(Recorded().CountOf(VS_KIND_AUDIO), 0u);
    if (c.videoInitFirst) {
      EXPECT_TRUE(StartsWithFtyp(Recorded().Stream(VS_KIND_VIDEO)));
    }
    // Even a failed build must leave the buffers' markers as they were.
    EXPECT_TRUE(buffers.MarkersIntact());
  }
}

TEST_F(EngineOutputTest, OpenInputOutputDoesBothStepsOrReleasesEverything) {
  MarkedBuffers buffers;
  CtxPtr ctx(vs_open_input_output(kWideId, "mp4", MediaPath(Media::AvMp4).c_str(), buffers.video.data(),
                                  kVideoSize, buffers.audio.data(), kAudioSize));
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->isOpenInput, 1);
  EXPECT_EQ(ctx->isOpenOuput_v, 1);
  EXPECT_EQ(ctx->isOpenOuput_a, 1);
  EXPECT_GT(Recorded().CountOf(VS_KIND_VIDEO), 0u);
  EXPECT_GT(Recorded().CountOf(VS_KIND_AUDIO), 0u);

  // Recording is cleared so each failing call is judged on its own reports.
  ResetRecording();
  // A source with no audio or video fails in the output step and gives the same text as the two
  // separate calls.
  EXPECT_EQ(vs_open_input_output(kWideId, "srt", MediaPath(Media::SubtitlesSrt).c_str(), buffers.video.data(),
                                 kVideoSize, buffers.audio.data(), kAudioSize),
            nullptr);
  EXPECT_THAT(Recorded().ReportTexts(), ElementsAre("找不到音视频源"));
  ResetRecording();
  // An empty address fails the input's argument check, so the output step is never reached.
  EXPECT_EQ(vs_open_input_output(kWideId, "rtsp", "", buffers.video.data(), kVideoSize, buffers.audio.data(),
                                 kAudioSize),
            nullptr);
  EXPECT_THAT(Recorded().ReportTexts(), ElementsAre("输入地址为空"));
}

}  // namespace
}  // namespace enginetest
