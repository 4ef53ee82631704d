#include "mp4/engine.h"

#include "mp4/engine_internal.h"

#include <algorithm>

extern "C" {
#include <libavutil/common.h>
#include <libavutil/intreadwrite.h>
}

// The packet path: read one packet, route it to the output of its kind.
namespace {

constexpr int kDroppedFlags = AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_DISPOSABLE;

// Each output holds the first input stream of its kind at index 0; packets of a
// kind's later streams would not match its codec parameters.
bool IsFirstOfKind(const AVFormatContext* in, int index, AVMediaType kind) {
  for (int i = 0; i < index; ++i) {
    if (in->streams[i]->codecpar->codec_type == kind) return false;
  }
  return true;
}

bool IsMedia(const AVFormatContext* in, int index) {
  if (index < 0 || static_cast<unsigned>(index) >= in->nb_streams) return false;
  const AVMediaType kind = in->streams[index]->codecpar->codec_type;
  return kind == AVMEDIA_TYPE_VIDEO || kind == AVMEDIA_TYPE_AUDIO;
}

// Runs an audio packet through the AAC filter in place. Below 0: the filter gave
// no packet back, so there is nothing to write.
int FilterAac(AVBSFContext* bsfc, AVPacket* pkt) {
  // Only an AAC stream prepares the filter; other codecs pass unchanged.
  if (bsfc == nullptr || bsfc->par_in->codec_id != AV_CODEC_ID_AAC) return 0;
  // An empty packet would put the filter into draining for good.
  if (pkt->data == nullptr && pkt->side_data_elems == 0) return AVERROR(EINVAL);
  const int sent = av_bsf_send_packet(bsfc, pkt);
  if (sent < 0) return sent;
  return av_bsf_receive_packet(bsfc, pkt);
}

// The mp4 muxer refuses AAC in ADTS frames until it has written a frame, with
// a line of its own each time (-1, its code for it).
constexpr int kAdtsRefused = -1;

bool MuxerRefusesAdts(const AVFormatContext* out, const AVPacket* pkt) {
  const AVStream* st = out->streams[0];
  return st->codecpar->codec_id == AV_CODEC_ID_AAC && st->nb_frames == 0 && pkt->size > 2 &&
         (AV_RB16(pkt->data) & 0xfff0) == 0xfff0;
}

void PrintWriteFailure(int code) {
  vs_detail::PrintLine("unable to write frame: %d %s\n", code, vs_detail::ErrorText(code).text);
}

bool IsUntimed(const AVPacket* pkt) { return pkt->pts == AV_NOPTS_VALUE && pkt->dts == AV_NOPTS_VALUE; }

// Keeps an untimed key frame until its output's first timed packet gives it a
// place; the latest one wins, as it lies right before that packet. Untimed
// non-key frames are dropped: before any key frame they cannot be decoded.
void HoldUntimed(AVPacket** held, const AVPacket* pkt) {
  if ((pkt->flags & AV_PKT_FLAG_KEY) == 0) return;
  if (*held == nullptr) *held = av_packet_alloc();
  if (*held == nullptr) return;
  av_packet_unref(*held);
  if (av_packet_ref(*held, pkt) < 0) av_packet_free(held);
}

// One frame's length in the stream's time base, for the held packet's place.
int64_t FrameTicks(const AVStream* st, const AVPacket* held, const AVPacket* next) {
  if (held->duration > 0) return held->duration;
  if (next->duration > 0) return next->duration;
  const AVCodecParameters* par = st->codecpar;
  int64_t ticks = 0;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    const AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate
                                                                                     : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) ticks = av_rescale_q(1, av_inv_q(rate), st->time_base);
  } else if (par->frame_size > 0 && par->sample_rate > 0) {
    ticks = av_rescale_q(par->frame_size, AVRational{1, par->sample_rate}, st->time_base);
  }
  return ticks > 0 ? ticks : 1;
}

// Writes one packet to the output of its kind: 1 written, -1 dropped or failed.
int32_t WriteToOutput(VSCtxs* ctx, bool video, AVPacket* pkt) {
  pkt->stream_index = 0;
  int result = 0;
  if (video) {
    result = av_write_frame(ctx->out_ctx_v, pkt);
  } else {
    if (ctx->isUserBsfAAC) {
      // Audio the filter refuses vanishes; the line leaves a trace of it.
      const int filtered = FilterAac(ctx->bsfc_aac, pkt);
      if (filtered < 0) {
        PrintWriteFailure(filtered);
        return -1;
      }
    }
    const bool adts = MuxerRefusesAdts(ctx->out_ctx_a, pkt);
    if (adts && ctx->adts_refused_a) {
      // Refused again, as the muxer would: its line once per client is enough.
      result = kAdtsRefused;
    } else {
      result = av_write_frame(ctx->out_ctx_a, pkt);
      if (result < 0 && adts) ctx->adts_refused_a = true;
    }
    if (result < 0) ctx->isUserBsfAAC = true;
  }
  if (result < 0) {
    PrintWriteFailure(result);
    return -1;
  }
  return 1;
}

}  // namespace

extern "C" {

int32_t vs_write_packet(VSCtxs* ctx, AVPacket* pkt) {
  if (ctx == nullptr || pkt == nullptr || ctx->in_ctx == nullptr) return -1;
  const AVFormatContext* in = ctx->in_ctx;
  const int index = pkt->stream_index;
  if (index < 0 || static_cast<unsigned>(index) >= in->nb_streams) {
    vs_detail::PrintLine("数据帧找不到输入源 %d\n", index);
    return -1;
  }
  const AVMediaType kind = in->streams[index]->codecpar->codec_type;
  if (kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_AUDIO) return -1;
  if ((pkt->flags & kDroppedFlags) != 0) {
    vs_detail::PrintLine("损坏的帧,已跳过\n");
    return -1;
  }
  if (!IsFirstOfKind(in, index, kind)) return -1;
  const bool video = kind == AVMEDIA_TYPE_VIDEO;
  if ((video ? ctx->isOpenOuput_v : ctx->isOpenOuput_a) == 0) return -1;

  // The muxer would invent a time for an untimed packet, out of step with the
  // packets after. An untimed key frame before its output's first timed packet
  // (a source's first picture often is one) is held and placed one frame
  // before that packet; other untimed packets are dropped.
  AVPacket** held = video ? &ctx->held_v : &ctx->held_a;
  bool& timed = video ? ctx->timed_v : ctx->timed_a;
  if (IsUntimed(pkt)) {
    if (!timed) HoldUntimed(held, pkt);
    return -1;
  }
  timed = true;
  if (*held != nullptr) {
    AVPacket* first = *held;
    const int64_t next = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
    // Below every later dts, so below every later pts too: unique even with reordering.
    // Hostile times or durations saturate instead of wrapping, short of the
    // value that means "untimed".
    first->dts = std::max(av_sat_sub64(next, FrameTicks(in->streams[index], first, pkt)), AV_NOPTS_VALUE + 1);
    first->pts = first->dts;
    WriteToOutput(ctx, video, first);
    av_packet_free(held);
  }
  return WriteToOutput(ctx, video, pkt);
}

int32_t vs_read_data(VSCtxs* ctx) {
  if (ctx == nullptr || ctx->in_ctx == nullptr) return -1;
  // One packet per call, on the stack: the engine allocates nothing per packet.
  AVPacket pkt{};
  pkt.pts = AV_NOPTS_VALUE;
  pkt.dts = AV_NOPTS_VALUE;
  pkt.pos = -1;
  const int read = av_read_frame(ctx->in_ctx, &pkt);
  if (read < 0) {
    // A read cut short by the caller's stop is what was asked for, not a fault.
    if (read == AVERROR_EXIT && vs_detail::StopAsked(ctx)) return -1;
    // Cut short for want of media: the source timed out.
    const int result = read == AVERROR_EXIT && vs_detail::MediaLapsed(ctx) ? AVERROR(ETIMEDOUT) : read;
    vs_detail::PrintLine("unable to read frame: %d %s\n", result, vs_detail::ErrorText(result).text);
    // A source silent past the socket time limit is as gone as one that ended.
    if (result == AVERROR_EOF || result == AVERROR(ETIMEDOUT)) {
      vs_report_error("输入流已关闭，可能是网络不稳定", ctx->id);
      return -2;
    }
    return -1;
  }
  // A read cut short still hands over the frame the parser held back; that is
  // no new media, and the next read ends the input.
  if (IsMedia(ctx->in_ctx, pkt.stream_index) && !vs_detail::MediaLapsed(ctx)) vs_detail::PushMediaDeadline(ctx);
  const int32_t written = vs_write_packet(ctx, &pkt);
  av_packet_unref(&pkt);
  return written;
}

}  // extern "C"
