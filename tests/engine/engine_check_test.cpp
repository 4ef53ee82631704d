// The readiness check over hand-made inputs and over opened files.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/recording_callbacks.h"

namespace enginetest {
namespace {

// Checks vs_check, the engine's readiness check, first against input contexts built by hand with
// only stream type and picture size set, then against real files opened through vs_open_input,
// expecting 0 for ready and -1 otherwise. StreamSpec describes one stream, HandMadeInput turns a
// list of them into an AVFormatContext, and each case pairs that context with an isOpenInput flag
// in a zeroed VSCtxs. Both tests also require that the check stays quiet: nothing printed to
// stdout and no report recorded.
struct StreamSpec {
  AVMediaType type;
  int width = 0;
  int height = 0;
};

// An input context holding streams with just the parameters the check reads.
class HandMadeInput {
 public:
  // avformat_new_stream appends, so streams keep the list's order and an audio-before-video case
  // really puts the video at index 1.
  explicit HandMadeInput(const std::vector<StreamSpec>& streams) : ctx_(avformat_alloc_context()) {
    for (const StreamSpec& s : streams) {
      AVStream* st = avformat_new_stream(ctx_, nullptr);
      st->codecpar->codec_type = s.type;
      st->codecpar->width = s.width;
      st->codecpar->height = s.height;
    }
  }
  // Copying is deleted because two copies would both free the same context and its streams.
  ~HandMadeInput() { avformat_free_context(ctx_); }
  HandMadeInput(const HandMadeInput&) = delete;
  HandMadeInput& operator=(const HandMadeInput&) = delete;
  AVFormatContext* get() const { return ctx_; }

 private:
  AVFormatContext* ctx_;
};

// Only video specs carry a size; the audio, data and subtitle specs keep width and height at 0.
constexpr StreamSpec V(int w, int h) { return {AVMEDIA_TYPE_VIDEO, w, h}; }
constexpr StreamSpec kAudio{AVMEDIA_TYPE_AUDIO};
constexpr StreamSpec kData{AVMEDIA_TYPE_DATA};
constexpr StreamSpec kSubtitle{AVMEDIA_TYPE_SUBTITLE};

TEST(EngineCheckTest, ReadyOnlyWithOneToFiveStreamsAndASizedFirstVideo) {
  struct Case {
    const char* name;
    bool open;
    std::vector<StreamSpec> streams;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"video and audio", true, {V(1280, 720), kAudio}, 0},
      {"video after audio", true, {kAudio, V(640, 360)}, 0},
      {"video alone", true, {V(2, 2)}, 0},
      {"five streams", true, {V(1280, 720), kAudio, kAudio, kAudio, kAudio}, 0},
      {"six streams", true, {V(1280, 720), kAudio, kAudio, kAudio, kAudio, kAudio}, -1},
      {"no streams", true, {}, -1},
      {"audio alone", true, {kAudio}, -1},
      {"data and subtitles", true, {kData, kSubtitle}, -1},
      {"first video 0x0, second sized", true, {V(0, 0), V(1280, 720)}, -1},
      {"first video without width", true, {V(0, 720), kAudio}, -1},
      {"first video without height", true, {V(1280, 0), kAudio}, -1},
      {"input not open", false, {V(1280, 720), kAudio}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandMadeInput input(c.streams);
    // The record is zero-initialized, so only isOpenInput and in_ctx carry values into the check.
    VSCtxs record{};
    record.isOpenInput = c.open ? 1 : 0;
    record.in_ctx = input.get();
    // Capturing around the call lets each case assert that the check prints nothing, whether it
    // passes or fails.
    testing::internal::CaptureStdout();
    EXPECT_EQ(vs_check(&record), c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// ResetRecording clears earlier reports, so the final empty check covers only these opens and
// checks.
TEST(EngineCheckTest, OpenedFilesAreReadyOnlyWithVideo) {
  SetUpEngine();
  ResetRecording();
  const struct {
    Media media;
    const char* format;
    int32_t expected;
  } cases[] = {
      {Media::AvMp4, "mp4", 0},
      {Media::AudioFirstMp4, "mp4", 0},
      {Media::VideoOnlyMp4, "mp4", 0},
      {Media::AudioOnlyM4a, "mp4", -1},
      {Media::SubtitlesSrt, "srt", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MediaPath(c.media));
    // CtxPtr hands each context to vs_close at the end of its iteration, including the cases
    // expected to fail.
    CtxPtr ctx(vs_open_input(1, c.format, MediaPath(c.media).c_str()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vs_check(ctx.get()), c.expected);
  }
  EXPECT_TRUE(Recorded().reports.empty());
}

}  // namespace
}  // namespace enginetest
