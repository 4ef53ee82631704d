// The packet path: whole files remuxed to the end, packets routed or dropped
// one at a time, and the AAC filter switch.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/recording_callbacks.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace enginetest {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The report every input gives once its reads end, at end of file as well.
const char* const kEndText = "输入流已关闭，可能是网络不稳定";
// A write failure prints one line holding the FFmpeg code and its text.
bool IsWriteFailure(const std::string& printed) { return IsCodeLine(printed, "unable to write frame: ", "\n"); }

// av_packet_free takes the address of the pointer, so the deleter hands over its own copy.
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// An input opened with its outputs, as the streamer holds it while reading.
class Remux {
 public:
  // Builds the input and its outputs as one step; if the open fails, the output build is skipped
  // and ctx() stays null for the tests to check.
  Remux(Media media, const char* format) : ctx_(vs_open_input(kWideId, format, MediaPath(media).c_str())) {
    EXPECT_NE(ctx_, nullptr);
    if (ctx_ == nullptr) return;
    EXPECT_EQ(vs_open_output(ctx_.get(), buffers_.video.data(), kVideoSize, buffers_.audio.data(), kAudioSize),
              ctx_.get());
  }
  VSCtxs* ctx() const { return ctx_.get(); }
  const MarkedBuffers& buffers() const { return buffers_; }

  // The first packet of each of the input's streams, read past the engine;
  // flagged packets are passed over.
  std::vector<PacketPtr> FirstOfEachStream() {
    // One slot for each stream, indexed by the packet's stream_index.
    std::vector<PacketPtr> first(ctx_->in_ctx->nb_streams);
    size_t found = 0;
    PacketPtr pkt(av_packet_alloc());
    // Reads from the same demuxer the engine uses, so every packet read here is one the engine's
    // later reads never see; it stops once every slot is filled or the input ends.
    while (found < first.size() && av_read_frame(ctx_->in_ctx, pkt.get()) == 0) {
      PacketPtr& slot = first[pkt->stream_index];
      // pkt is reused and unreffed on every pass, so a kept packet must be a clone.
      if (!slot && (pkt->flags & AV_PKT_FLAG_DISCARD) == 0) {
        slot.reset(av_packet_clone(pkt.get()));
        ++found;
      }
      av_packet_unref(pkt.get());
    }
    EXPECT_EQ(found, first.size());
    return first;
  }

  // The next packet of one stream, read past the engine.
  PacketPtr NextOfStream(int index) {
    PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(ctx_->in_ctx, pkt.get()) == 0) {
      if (pkt->stream_index == index) return pkt;
      av_packet_unref(pkt.get());
    }
    ADD_FAILURE() << "no packet of stream " << index;
    return nullptr;
  }

 private:
  // Declared before ctx_, so the buffers are built first and destroyed after the context that
  // writes into them.
  MarkedBuffers buffers_;
  CtxPtr ctx_;
};

class EnginePacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpEngine();
    ResetRecording();
  }
};

// Counts of the results vs_read_data gave: 1 written, -1 dropped, -2 the stream ended.
struct ReadTally {
  int written = 0;
  int dropped = 0;
  bool ended = false;
  std::string printed;
};

ReadTally ReadToEnd(VSCtxs* ctx) {
  ReadTally tally;
  testing::internal::CaptureStdout();
  // The cap on reads ends the loop even if the stream never ends.
  for (int i = 0; i < 100000 && !tally.ended; ++i) {
    const int32_t r = vs_read_data(ctx);
    if (r == 1) ++tally.written;
    if (r == -1) ++tally.dropped;
    if (r == -2) tally.ended = true;
    EXPECT_TRUE(r == 1 || r == -1 || r == -2) << r;
  }
  tally.printed = testing::internal::GetCapturedStdout();
  return tally;
}

TEST_F(EnginePacketTest, RemuxesWholeFilesIntoDecodableStreams) {
  const struct {
    Media media;
    bool video;
    bool audio;
  } cases[] = {
      {Media::AvMp4, true, true},
      {Media::AudioFirstMp4, true, true},
      {Media::AllKindsMp4, true, true},
      {Media::VideoOnlyMp4, true, false},
      {Media::AudioOnlyM4a, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(MediaPath(c.media));
    ResetRecording();
    Remux remux(c.media, "mp4");
    ASSERT_NE(remux.ctx(), nullptr);
    const ReadTally tally = ReadToEnd(remux.ctx());

    ASSERT_TRUE(tally.ended);
    // -541478725 is AVERROR_EOF, so the last printed line is the read that hit the end of the
    // file.
    EXPECT_THAT(tally.printed, EndsWith("unable to read frame: -541478725 End of file\n"));
    ASSERT_EQ(Recorded().reports.size(), 1u);
    EXPECT_EQ(Recorded().reports[0].text, kEndText);
    EXPECT_EQ(Recorded().reports[0].id, kWideId);
    EXPECT_FALSE(remux.ctx()->isUserBsfAAC);

    for (const Block& b : Recorded().blocks) {
      EXPECT_EQ(b.id, kWideId);
      // Every block must fit the buffer of its kind.
      EXPECT_LE(static_cast<int64_t>(b.bytes.size()), b.kind == VS_KIND_VIDEO ? kVideoSize : kAudioSize);
    }
    EXPECT_TRUE(remux.buffers().MarkersIntact());

    // Every written packet reaches its stream, except the one in each output's
    // last fragment: no trailer is written, so that fragment is never closed.
    int64_t outPackets = 0;
    int64_t videoOutPackets = 0;
    int outputs = 0;
    const struct {
      bool present;
      int32_t kind;
      const char* codec;
    } kinds[] = {{c.video, VS_KIND_VIDEO, "h264"}, {c.audio, VS_KIND_AUDIO, "aac"}};
    for (const auto& k : kinds) {
      if (!k.present) {
        EXPECT_EQ(Recorded().CountOf(k.kind), 0u);
        continue;
      }
      const Probe probe = ProbeBytes(Recorded().Stream(k.kind), "out.mp4");
      EXPECT_EQ(probe.status, 0);
      EXPECT_EQ(probe.errors, "");
      ASSERT_EQ(probe.streams.size(), 1u);
      EXPECT_EQ(probe.streams[0].codec, k.codec);
      EXPECT_GT(probe.streams[0].packets, 10);
      // Each packet decodes to exactly one frame, so no packet came out broken.
      EXPECT_EQ(probe.streams[0].frames, probe.streams[0].packets);
      outPackets += probe.streams[0].packets;
      if (k.kind == VS_KIND_VIDEO) videoOutPackets = probe.streams[0].packets;
      ++outputs;
    }
    // Each output holds back one packet in its unclosed last fragment, so the written count is one
    // more per output than the probed packets; with 250 video and 400 audio packets probed over 2
    // outputs, 652 must have been written.
    EXPECT_EQ(tally.written, outPackets + outputs);

    if (c.video) {
      // Video packets carry no dropping flags: every one but the last arrives.
      const Probe input = ProbeFile(MediaPath(c.media));
      for (const ProbedStream& s : input.streams) {
        if (s.type == "video") {
          // Each video packet of the input but the last one reaches the output.
          EXPECT_EQ(videoOutPackets, s.packets - 1);
        }
      }
    }
  }
}

TEST_F(EnginePacketTest, RoutesPacketsByKindAndDropsTheRest) {
  // Streams: 0 video, 1 audio, 2 subtitles, 3 timecode data.
  Remux remux(Media::AllKindsMp4, "mp4");
  ASSERT_NE(remux.ctx(), nullptr);
  ASSERT_EQ(remux.ctx()->in_ctx->nb_streams, 4u);
  ASSERT_EQ(remux.ctx()->in_ctx->streams[3]->codecpar->codec_type, AVMEDIA_TYPE_DATA);
  // A packet from each of the four streams to clone for the cases below.
  const std::vector<PacketPtr> byStream = remux.FirstOfEachStream();

  struct Case {
    const char* name;
    int from;          // which stream's packet
    int flags;
    int index;         // stream index handed over
    int32_t result;
    const char* printed;
  };
  // Printed for a dropped audio or video packet; subtitles and data are dropped silently, and an
  // index with no stream prints its own line.
  const char* const kBroken = "损坏的帧,已跳过\n";
  const Case cases[] = {
      {"video, corrupt", 0, AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT, 0, -1, kBroken},
      {"video, discard", 0, AV_PKT_FLAG_DISCARD, 0, -1, kBroken},
      {"video, disposable", 0, AV_PKT_FLAG_DISPOSABLE, 0, -1, kBroken},
      {"audio, corrupt", 1, AV_PKT_FLAG_CORRUPT, 1, -1, kBroken},
      {"subtitles", 2, 0, 2, -1, ""},
      {"subtitles, corrupt", 2, AV_PKT_FLAG_CORRUPT, 2, -1, ""},
      {"data, corrupt", 3, AV_PKT_FLAG_CORRUPT, 3, -1, ""},
      {"index past the streams", 0, 0, 4, -1, "数据帧找不到输入源 4\n"},
      {"negative index", 0, 0, -1, -1, "数据帧找不到输入源 -1\n"},
      // Flags outside the dropped three change nothing.
      {"video, key and trusted", 0, AV_PKT_FLAG_KEY | AV_PKT_FLAG_TRUSTED, 0, 1, ""},
      {"audio from index 1", 1, AV_PKT_FLAG_KEY, 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(byStream[c.from], nullptr);
    // A fresh clone for each case, so the packets in byStream keep their flags and indices.
    PacketPtr pkt(av_packet_clone(byStream[c.from].get()));
    pkt->flags = c.flags;
    pkt->stream_index = c.index;
    // nb_frames counts the packets the muxer took on that output stream, so the difference shows
    // whether this call wrote one.
    const int64_t videoBefore = remux.ctx()->out_ctx_v->streams[0]->nb_frames;
    const int64_t audioBefore = remux.ctx()->out_ctx_a->streams[0]->nb_frames;
    testing::internal::CaptureStdout();
    EXPECT_EQ(vs_write_packet(remux.ctx(), pkt.get()), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    const int64_t videoWritten = remux.ctx()->out_ctx_v->streams[0]->nb_frames - videoBefore;
    const int64_t audioWritten = remux.ctx()->out_ctx_a->streams[0]->nb_frames - audioBefore;
    const bool written = c.result == 1;
    EXPECT_EQ(videoWritten, written && c.from == 0 ? 1 : 0);
    EXPECT_EQ(audioWritten, written && c.from == 1 ? 1 : 0);
    // A written packet goes to stream 0 of its output; a dropped one is left alone.
    EXPECT_EQ(pkt->stream_index, written ? 0 : c.index);
  }
  EXPECT_FALSE(remux.ctx()->isUserBsfAAC);
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

TEST_F(EnginePacketTest, LaterStreamsOfAKindAreDropped) {
  // Streams: 0 video 320x240, 1 video 160x120, 2 audio.
  Remux remux(Media::TwoVideoMp4, "mp4");
  ASSERT_NE(remux.ctx(), nullptr);
  const ReadTally tally = ReadToEnd(remux.ctx());
  ASSERT_TRUE(tally.ended);
  const Probe input = ProbeFile(MediaPath(Media::TwoVideoMp4));
  ASSERT_EQ(input.streams.size(), 3u);
  // The second video stream gets a stream of its own on the video output, yet nothing is ever
  // written to it.
  ASSERT_EQ(remux.ctx()->out_ctx_v->nb_streams, 2u);
  EXPECT_EQ(remux.ctx()->out_ctx_v->streams[0]->nb_frames, input.streams[0].packets);
  EXPECT_EQ(remux.ctx()->out_ctx_v->streams[1]->nb_frames, 0);
  // Only the second video stream's packets were dropped.
  EXPECT_EQ(tally.dropped, input.streams[1].packets + /* AAC priming packet */ 1);

  const Probe video = ProbeBytes(Recorded().Stream(VS_KIND_VIDEO), "v.mp4");
  EXPECT_EQ(video.errors, "");
  ASSERT_GE(video.streams.size(), 1u);
  // One less than the input's first video stream, for the unclosed last fragment.
  EXPECT_EQ(video.streams[0].packets, input.streams[0].packets - 1);
  EXPECT_EQ(video.streams[0].frames, video.streams[0].packets);
}

TEST_F(EnginePacketTest, FirstFailedAudioWriteSwitchesTheAacFilterOn) {
  // Raw ADTS: the muxer refuses the first framed packet, the filter fixes the rest.
  Remux remux(Media::AdtsAac, "aac");
  ASSERT_NE(remux.ctx(), nullptr);
  ASSERT_FALSE(remux.ctx()->isUserBsfAAC);

  testing::internal::CaptureStdout();
  // The first packet is refused and lost: the read gives -1 with a write-failure line, and the
  // switch turns the filter on.
  EXPECT_EQ(vs_read_data(remux.ctx()), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsWriteFailure(printed)) << printed;
  EXPECT_TRUE(remux.ctx()->isUserBsfAAC);
  EXPECT_EQ(remux.ctx()->out_ctx_a->streams[0]->nb_frames, 0);

  const ReadTally tally = ReadToEnd(remux.ctx());
  ASSERT_TRUE(tally.ended);
  EXPECT_EQ(tally.dropped, 0);
  // After the switch no write fails, so the end of file is the only line.
  EXPECT_EQ(tally.printed, "unable to read frame: -541478725 End of file\n");
  EXPECT_TRUE(remux.ctx()->isUserBsfAAC);
  EXPECT_THAT(Recorded().ReportTexts(), ElementsAre(kEndText));

  const Probe audio = ProbeBytes(Recorded().Stream(VS_KIND_AUDIO), "a.mp4");
  EXPECT_EQ(audio.errors, "");
  ASSERT_EQ(audio.streams.size(), 1u);
  EXPECT_EQ(audio.streams[0].codec, "aac");
  // The last written packet stays in the unclosed fragment.
  EXPECT_EQ(audio.streams[0].packets, tally.written - 1);
  EXPECT_EQ(audio.streams[0].frames, audio.streams[0].packets);
}

TEST_F(EnginePacketTest, PacketTheFilterRefusesIsDroppedWithALine) {
  Remux remux(Media::AdtsAac, "aac");
  ASSERT_NE(remux.ctx(), nullptr);
  testing::internal::CaptureStdout();
  // The first read turns the filter on, as in the test before; its line is thrown away.
  EXPECT_EQ(vs_read_data(remux.ctx()), -1);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(remux.ctx()->isUserBsfAAC);

  const struct {
    const char* name;
    int size;  // bytes of the packet kept; -1 none at all
    int code;
  } cases[] = {
      {"shorter than its ADTS header", 5, AVERROR_INVALIDDATA},
      {"no data", -1, AVERROR(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketPtr pkt = remux.NextOfStream(0);
    ASSERT_NE(pkt, nullptr);
    if (c.size >= 0) {
      // Five bytes is shorter than the seven-byte ADTS header.
      av_shrink_packet(pkt.get(), c.size);
    } else {
      // Releasing the buffer and clearing data and size leaves a packet with no data at all.
      av_buffer_unref(&pkt->buf);
      pkt->data = nullptr;
      pkt->size = 0;
    }
    const int64_t before = remux.ctx()->out_ctx_a->streams[0]->nb_frames;
    testing::internal::CaptureStdout();
    EXPECT_EQ(vs_write_packet(remux.ctx(), pkt.get()), -1);
    const std::string printed = testing::internal::GetCapturedStdout();
    int code = 0;
    // IsCodeLine also hands back the code it found, which must match the filter's error.
    EXPECT_TRUE(IsCodeLine(printed, "unable to write frame: ", "\n", &code)) << printed;
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(remux.ctx()->out_ctx_a->streams[0]->nb_frames, before);
  }
  // The filter goes on with the next packet.
  PacketPtr next = remux.NextOfStream(0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(vs_write_packet(remux.ctx(), next.get()), 1);
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

TEST_F(EnginePacketTest, UntimedPacketsBeforeTheFirstTimedOneAreHeldOrDropped) {
  struct Step {
    int packet;      // which of the stream's first packets
    bool untimed;    // pts and dts unset
    bool key;
    int32_t result;
    int held;        // which packet is held afterwards; -1 none
  };
  struct Case {
    const char* name;
    int stream;           // 0 video (25 fps), 1 AAC
    bool durations;       // packets keep their durations
    std::vector<Step> steps;
    int64_t written;      // packets the output has after the steps
    bool placed;          // the first written packet is the held one, one frame before the next
  };
  // Trace of "the latest untimed key frame is held": packet 0, untimed and key, is held; packet 1,
  // untimed and key, takes its place; packet 2, untimed and not key, is dropped and 1 stays held;
  // packet 3 is timed, so packets 1 and 3 are written, 2 in all.
  const Case cases[] = {
      {"video: one frame is the packet's duration", 0, true,
       {{0, true, true, -1, 0}, {1, false, false, 1, -1}}, 2, true},
      {"video without durations: one frame from the frame rate", 0, false,
       {{0, true, true, -1, 0}, {1, false, false, 1, -1}}, 2, true},
      {"audio: one frame is the packet's duration", 1, true,
       {{0, true, true, -1, 0}, {1, false, true, 1, -1}}, 2, true},
      {"audio without durations: one frame from the frame size", 1, false,
       {{0, true, true, -1, 0}, {1, false, true, 1, -1}}, 2, true},
      {"an untimed non-key frame is dropped", 0, true,
       {{1, true, false, -1, -1}, {2, false, false, 1, -1}}, 1, false},
      {"the latest untimed key frame is held", 0, true,
       {{0, true, true, -1, 0}, {1, true, true, -1, 1}, {2, true, false, -1, 1}, {3, false, false, 1, -1}}, 2,
       false},
      {"after the first timed packet an untimed one is dropped", 0, true,
       {{0, false, true, 1, -1}, {1, true, true, -1, -1}, {2, false, false, 1, -1}}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecording();
    Remux remux(Media::AvMp4, "mp4");
    ASSERT_NE(remux.ctx(), nullptr);
    std::vector<PacketPtr> packets;
    // Five packets of one stream read ahead; without durations the engine must work out a frame's
    // length from the stream itself.
    for (int i = 0; i < 5; ++i) {
      packets.push_back(remux.NextOfStream(c.stream));
      ASSERT_NE(packets.back(), nullptr);
      if (!c.durations) packets.back()->duration = 0;
    }
    VSCtxs* ctx = remux.ctx();
    // A reference to the field rather than a copy, so it shows what is held after each call.
    AVPacket* const& held = c.stream == 0 ? ctx->held_v : ctx->held_a;
    const AVStream* out = (c.stream == 0 ? ctx->out_ctx_v : ctx->out_ctx_a)->streams[0];
    // Held, placed and dropped without a word.
    const auto write = [ctx](AVPacket* pkt) {
      testing::internal::CaptureStdout();
      const int32_t result = vs_write_packet(ctx, pkt);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      return result;
    };
    for (const Step& step : c.steps) {
      PacketPtr pkt(av_packet_clone(packets[step.packet].get()));
      if (step.untimed) pkt->pts = pkt->dts = AV_NOPTS_VALUE;
      // The flags are replaced whole, so only the key flag the step asks for is left.
      pkt->flags = step.key ? AV_PKT_FLAG_KEY : 0;
      EXPECT_EQ(write(pkt.get()), step.result) << "packet " << step.packet;
      if (step.held < 0) {
        EXPECT_EQ(held, nullptr) << "packet " << step.packet;
      } else if (held == nullptr) {
        ADD_FAILURE() << "nothing held after packet " << step.packet;
      } else {
        // The held packet is the engine's own, so it is compared by its bytes; it stays untimed
        // until placed.
        const AVPacket& want = *packets[step.held];
        EXPECT_TRUE(held->size == want.size &&
                    std::memcmp(held->data, want.data, static_cast<size_t>(want.size)) == 0)
            << "packet " << step.held << " should be held after packet " << step.packet;
        EXPECT_EQ(held->pts, AV_NOPTS_VALUE);
      }
    }
    EXPECT_EQ(out->nb_frames, c.written);
    // One more closes the fragment of the last one.
    EXPECT_EQ(write(packets[4].get()), 1);
    if (!c.placed) continue;

    const AVStream* in = ctx->in_ctx->streams[c.stream];
    // A frame's length in seconds: 1/25 = 0.04 s for video; for AAC the frame size over the sample
    // rate, such as 1024 / 48000 ≈ 0.0213 s.
    const double frame = c.stream == 0 ? 1.0 / 25 : 1.0 * in->codecpar->frame_size / in->codecpar->sample_rate;
    const std::vector<PacketTime> times =
        ProbePacketTimes(Recorded().Stream(c.stream == 0 ? VS_KIND_VIDEO : VS_KIND_AUDIO), "held.mp4");
    EXPECT_EQ(times.size(), static_cast<size_t>(c.written));
    // At least two packets are needed to measure the gap.
    if (times.size() < 2) continue;
    EXPECT_TRUE(times[0].key);
    EXPECT_EQ(times[0].pts, times[0].dts);
    // The held frame is placed one frame before the packet after it, timed as a key frame whose
    // pts equals its dts.
    EXPECT_NEAR(times[1].dts - times[0].dts, frame, 0.001);
  }
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

// ADTS-framed AAC whose config the filter refuses, so nothing can unframe it:
// the muxer refuses every packet, and its line about the filter comes once.
TEST_F(EnginePacketTest, AdtsTheFilterCannotUnframeIsRefusedWithOneMuxerLine) {
  CtxPtr ctx(vs_open_input(kWideId, "aac", MediaPath(Media::AdtsAac).c_str()));
  ASSERT_NE(ctx, nullptr);
  // AAC LC, 48 kHz, channel configuration 15, which no config may name.
  AVCodecParameters* par = ctx->in_ctx->streams[0]->codecpar;
  // The new extradata is zeroed, with FFmpeg's padding after its two bytes.
  av_freep(&par->extradata);
  par->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  ASSERT_NE(par->extradata, nullptr);
  par->extradata[0] = 0x11;
  par->extradata[1] = 0xf8;
  par->extradata_size = 2;
  MarkedBuffers buffers;
  // stderr is captured only to silence what the filter logs while it is built.
  testing::internal::CaptureStderr();
  VSCtxs* built = vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize);
  testing::internal::GetCapturedStderr();
  // If the build failed, the context is already freed, so the smart pointer gives it up before the
  // assertion below ends the test.
  if (built == nullptr) ctx.release();  // a failed build has released it
  ASSERT_EQ(built, ctx.get());
  // The filter never took the stream's parameters, so it cannot unframe any packet.
  ASSERT_EQ(ctx->bsfc_aac->par_in->codec_id, AV_CODEC_ID_NONE);

  constexpr int kPackets = 10;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  int refused = 0;
  for (int i = 0; i < kPackets; ++i) refused += vs_read_data(ctx.get()) == -1 ? 1 : 0;
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, kPackets);
  EXPECT_EQ(ctx->out_ctx_a->streams[0]->nb_frames, 0);
  // Each lost packet still leaves the engine's own line.
  std::string lines;
  // -1 is AVERROR(EPERM), the muxer's refusal, printed once for each packet.
  for (int i = 0; i < kPackets; ++i) lines += "unable to write frame: -1 Operation not permitted\n";
  EXPECT_EQ(printed, lines);
  const char* const kMuxerLine = "use the audio bitstream filter 'aac_adtstoasc'";
  size_t lines_logged = 0;
  // Counts each place the muxer's line appears in the captured log.
  for (size_t at = logged.find(kMuxerLine); at != std::string::npos; at = logged.find(kMuxerLine, at + 1)) {
    ++lines_logged;
  }
  EXPECT_EQ(lines_logged, 1u) << logged;
  EXPECT_THAT(Recorded().reports, IsEmpty());
}

// A source chooses its own times and durations; placing the held key frame
// before them must stay defined (the sanitizer build traps on an overflow).
TEST_F(EnginePacketTest, HeldKeyFrameOnHostileTimesIsPlacedWithoutOverflow) {
  // AV_NOPTS_VALUE is INT64_MIN, so one above it is the lowest time a packet may carry.
  constexpr int64_t kLowest = AV_NOPTS_VALUE + 1;
  constexpr int64_t kLongest = INT64_MAX;
  const struct {
    const char* name;
    int64_t held_duration;
    int64_t next_dts;
    int64_t next_pts;
    int64_t next_duration;
  } cases[] = {
      {"next packet at the lowest time", 0, kLowest, kLowest, 0},
      {"next packet timed by its pts alone", 0, AV_NOPTS_VALUE, kLowest, 0},
      {"held frame lasting for ever", kLongest, -2, -2, 0},
      {"next packet lasting for ever", 0, -1000, -1000, kLongest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRecording();
    Remux remux(Media::AvMp4, "mp4");
    ASSERT_NE(remux.ctx(), nullptr);
    PacketPtr held = remux.NextOfStream(0);
    PacketPtr next = remux.NextOfStream(0);
    ASSERT_NE(next, nullptr);
    // Untimed and key, so the engine holds the frame instead of writing it.
    held->pts = held->dts = AV_NOPTS_VALUE;
    held->flags = AV_PKT_FLAG_KEY;
    held->duration = c.held_duration;
    next->dts = c.next_dts;
    next->pts = c.next_pts;
    next->duration = c.next_duration;

    testing::internal::CaptureStdout();
    EXPECT_EQ(vs_write_packet(remux.ctx(), held.get()), -1);
    ASSERT_NE(remux.ctx()->held_v, nullptr);
    // The muxer may refuse such times; either way the held frame has had its
    // turn and the next packet its own.
    const int32_t written = vs_write_packet(remux.ctx(), next.get());
    testing::internal::GetCapturedStdout();
    // Whatever the muxer made of the times, nothing is held afterwards.
    EXPECT_EQ(remux.ctx()->held_v, nullptr);
    EXPECT_TRUE(written == 1 || written == -1) << written;
  }
}

TEST_F(EnginePacketTest, FailedVideoWriteLeavesTheFilterOff) {
  Remux remux(Media::AvMp4, "mp4");
  ASSERT_NE(remux.ctx(), nullptr);
  PacketPtr first = remux.NextOfStream(0);
  PacketPtr second = remux.NextOfStream(0);
  ASSERT_NE(second, nullptr);
  testing::internal::CaptureStdout();
  // The second packet goes first, so the first one after it steps back in time.
  EXPECT_EQ(vs_write_packet(remux.ctx(), second.get()), 1);
  // Going back in time: the muxer refuses it.
  EXPECT_EQ(vs_write_packet(remux.ctx(), first.get()), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsWriteFailure(printed)) << printed;
  // A failed video write leaves the AAC filter switch alone.
  EXPECT_FALSE(remux.ctx()->isUserBsfAAC);
}

}  // namespace
}  // namespace enginetest
