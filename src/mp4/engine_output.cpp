#include "mp4/engine.h"

#include <climits>

#include "mp4/engine_internal.h"

// The two fragmented-MP4 outputs and their write callbacks.
namespace {

constexpr const char* kMovFlags = "default_base_moof+frag_keyframe+empty_moov+isml+faststart";
constexpr int kMarkerSize = 4;

void* IdAsOpaque(int64_t id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
int64_t OpaqueAsId(void* opaque) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(opaque)); }

VSCtxs* Fail(VSCtxs* ctx, const char* text, int64_t id) {
  vs_report_error(text, id);
  vs_free_ctx(ctx);
  return nullptr;
}

// Gives the filter the first audio stream's parameters so it works once switched
// on. It only knows AAC; for other codecs it stays unprepared and is bypassed.
// False: the parameters could not be copied or the filter refused them.
bool PrepareAacFilter(AVBSFContext* bsfc, const AVFormatContext* in) {
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (st->codecpar->codec_id != AV_CODEC_ID_AAC) return true;
    if (avcodec_parameters_copy(bsfc->par_in, st->codecpar) < 0) return false;
    bsfc->time_base_in = st->time_base;
    return av_bsf_init(bsfc) == 0;
  }
  return true;
}

// A filter whose preparation failed is half set up and must not see a packet:
// it is replaced by a fresh, unprepared one, which the packet path bypasses.
int MakeAacFilter(const AVBitStreamFilter* filter, AVBSFContext** bsfc, const AVFormatContext* in) {
  const int made = av_bsf_alloc(filter, bsfc);
  if (made < 0 || PrepareAacFilter(*bsfc, in)) return made;
  av_bsf_free(bsfc);
  return av_bsf_alloc(filter, bsfc);
}

// The outputs are open: from now on the input has to keep media coming.
VSCtxs* OutputsOpen(VSCtxs* ctx) {
  vs_detail::PushMediaDeadline(ctx);
  return ctx;
}

}  // namespace

extern "C" {

int32_t vs_write_buffer_v(void* opaque, uint8_t* buf, int32_t size) {
  return vs_data_callBack(OpaqueAsId(opaque), buf, size, VS_KIND_VIDEO);
}

int32_t vs_write_buffer_a(void* opaque, uint8_t* buf, int32_t size) {
  return vs_data_callBack(OpaqueAsId(opaque), buf, size, VS_KIND_AUDIO);
}

VSCtxs* vs_open_output(VSCtxs* ctx, uint8_t* buf_v, int64_t size_v, uint8_t* buf_a, int64_t size_a) {
  if (ctx == nullptr) return nullptr;
  // A second build would drop the first one's outputs without releasing them.
  if (ctx->out_ctx_v != nullptr || ctx->out_ctx_a != nullptr) return ctx;
  ctx->bufsize_v = size_v;
  ctx->bufsize_a = size_a;
  return vs_create_outputs(ctx, ctx->id, buf_v, buf_a);
}

VSCtxs* vs_create_outputs(VSCtxs* ctx, int64_t id, uint8_t* buf_v, uint8_t* buf_a) {
  if (ctx == nullptr) return nullptr;
  const AVOutputFormat* mp4 = av_guess_format("mp4", nullptr, nullptr);
  if (mp4 == nullptr) return Fail(ctx, "输出格式不存在", id);
  if (avformat_alloc_output_context2(&ctx->out_ctx_v, mp4, nullptr, nullptr) < 0 ||
      ctx->out_ctx_v == nullptr) {
    return Fail(ctx, "初始化视频输出失败", id);
  }
  if (avformat_alloc_output_context2(&ctx->out_ctx_a, mp4, nullptr, nullptr) < 0 ||
      ctx->out_ctx_a == nullptr) {
    return Fail(ctx, "初始化音频输出失败", id);
  }

  const AVFormatContext* in = ctx->in_ctx;
  if (in == nullptr || in->nb_streams == 0) return Fail(ctx, "找不到音视频源", id);

  bool hasVideo = false;
  bool hasAudio = false;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* par = in->streams[i]->codecpar;
    AVFormatContext* out = nullptr;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      hasVideo = true;
      out = ctx->out_ctx_v;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      hasAudio = true;
      out = ctx->out_ctx_a;
    } else {
      continue;
    }
    AVStream* st = avformat_new_stream(out, nullptr);
    if (st == nullptr) return Fail(ctx, "输出流初始化失败", id);
    vs_report_if(avcodec_parameters_copy(st->codecpar, par) < 0, "从输入流复制参数到输出流失败", id);
  }
  if (!hasVideo && !hasAudio) return Fail(ctx, "找不到音视频源", id);

  if (hasVideo) {
    if (vs_open_one_output(ctx, id, ctx->bufsize_v, ctx->out_ctx_v, buf_v, VS_KIND_VIDEO) == nullptr) {
      return nullptr;
    }
    ctx->isOpenOuput_v = 1;
  }
  if (!hasAudio) return OutputsOpen(ctx);

  if (vs_open_one_output(ctx, id, ctx->bufsize_a, ctx->out_ctx_a, buf_a, VS_KIND_AUDIO) == nullptr) {
    return nullptr;
  }
  const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
  if (filter == nullptr) return Fail(ctx, "音频过滤器不存在", id);
  if (MakeAacFilter(filter, &ctx->bsfc_aac, in) < 0) return Fail(ctx, "音频过滤器不存在", id);
  ctx->isOpenOuput_a = 1;
  return OutputsOpen(ctx);
}

VSCtxs* vs_open_one_output(VSCtxs* ctx, int64_t id, int64_t bufsize, AVFormatContext* out,
                           uint8_t* buf, int32_t kind) {
  if (ctx == nullptr) return nullptr;
  // The library takes the I/O buffer size as an int; a size it cannot hold
  // would wrap, so such an output cannot be made.
  if (out == nullptr || buf == nullptr || bufsize <= 0 || bufsize > INT_MAX) {
    return Fail(ctx, "输入文件头失败", id);
  }
  // The muxer writes behind the caller's 4-byte marker, so each block the
  // callback sees already stands in place, marker first.
  out->pb = avio_alloc_context(buf + kMarkerSize, static_cast<int>(bufsize), 1, IdAsOpaque(id),
                               nullptr, kind == VS_KIND_VIDEO ? vs_write_buffer_v : vs_write_buffer_a,
                               nullptr);
  if (out->pb == nullptr) return Fail(ctx, "输入文件头失败", id);

  vs_detail::OptionSet options;
  av_dict_set(options.address(), "movflags", kMovFlags, 0);
  av_dict_set_int(options.address(), "frag_duration", 1, 0);
  if (avformat_write_header(out, options.address()) < 0) return Fail(ctx, "输入文件头失败", id);
  if (options.count() > 0) vs_detail::PrintLine("部份输出参数设置失败\n");
  return ctx;
}

}  // extern "C"
