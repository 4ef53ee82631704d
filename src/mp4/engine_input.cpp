#include "mp4/engine.h"

#include "mp4/engine_internal.h"

#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/time.h>
}

// Opening an input: argument checks, the two transport attempts, stream probing,
// and the readiness check.
namespace {

constexpr const char* kTransports[] = {"tcp", "udp"};

// libavformat 59 renamed the RTSP socket time limit from "stimeout" to "timeout";
// under the old name the limit would silently not apply.
#if LIBAVFORMAT_VERSION_MAJOR >= 59
constexpr const char* kSocketTimeLimitKey = "timeout";
#else
constexpr const char* kSocketTimeLimitKey = "stimeout";
#endif

constexpr int64_t kProbeSize = 2073600;
constexpr int64_t kMaxAnalyzeDuration = 200000;

// A source may keep an open going for ever (redirect loops, a trickle of
// bytes, endless probing); past this the open fails as an unreachable one.
constexpr int64_t kOpenLimitUs = 30'000'000;

// Probing decodes frames, and a hostile source may declare any picture size:
// decoders refuse to allocate anything bigger than 8192x8192.
constexpr const char* kMaxPixels = "67108864";

// The input's interrupt callback: the caller's stop, the open's deadline, or
// too long without media once the outputs are open.
int InputInterrupted(void* opaque) {
  const auto* ctx = static_cast<const VSCtxs*>(opaque);
  if (vs_detail::StopAsked(ctx)) return 1;
  if (vs_detail::MediaLapsed(ctx)) return 1;
  return (ctx->open_deadline != 0 && av_gettime_relative() >= ctx->open_deadline) ? 1 : 0;
}

// One decoder option set per stream for probing, released on every path.
class StreamOptions {
 public:
  explicit StreamOptions(unsigned count) : dicts_(count, nullptr) {
    for (AVDictionary*& dict : dicts_) av_dict_set(&dict, "max_pixels", kMaxPixels, 0);
  }
  ~StreamOptions() {
    for (AVDictionary*& dict : dicts_) av_dict_free(&dict);
  }
  StreamOptions(const StreamOptions&) = delete;
  StreamOptions& operator=(const StreamOptions&) = delete;

  AVDictionary** data() { return dicts_.empty() ? nullptr : dicts_.data(); }

 private:
  std::vector<AVDictionary*> dicts_;
};

// A server that refuses TCP answers with one of these; then UDP is worth a try.
bool RefusesTransport(int code) {
  return code == AVERROR_HTTP_OTHER_4XX || code == AVERROR(EPROTONOSUPPORT);
}

// Checks and set-up shared by both openers; null after a reported failure.
VSCtxs* NewRecord(int64_t id, const char* format_name, const char* address) {
  if (vs_report_if_empty(format_name, "输入格式为空", id)) return nullptr;
  if (vs_report_if_empty(address, "输入地址为空", id)) return nullptr;
  auto* ctx = static_cast<VSCtxs*>(av_mallocz(sizeof(VSCtxs)));
  if (vs_report_if_null(ctx, "初始化失败", id)) return nullptr;
  ctx->id = id;
  ctx->last_dts_v = AV_NOPTS_VALUE;
  ctx->last_dts_a = AV_NOPTS_VALUE;
  return ctx;
}

}  // namespace

extern "C" {

VSCtxs* vs_open_input(int64_t id, const char* format_name, const char* address) {
  return vs_open_input_stoppable(id, format_name, address, nullptr, nullptr);
}

VSCtxs* vs_open_input_stoppable(int64_t id, const char* format_name, const char* address,
                                int32_t (*stop_asked)(void* opaque), void* opaque) {
  VSCtxs* ctx = NewRecord(id, format_name, address);
  if (ctx == nullptr) return nullptr;
  ctx->stop_asked = stop_asked;
  ctx->stop_opaque = opaque;
  return vs_connect_input(ctx, id, format_name, address);
}

VSCtxs* vs_connect_input(VSCtxs* ctx, int64_t id, const char* format_name, const char* address) {
  if (ctx == nullptr) return nullptr;
  const AVInputFormat* format = av_find_input_format(format_name);
  if (vs_report_if_null(format, "输入格式不存在", id)) {
    vs_free_ctx(ctx);
    return nullptr;
  }

  ctx->open_deadline = av_gettime_relative() + kOpenLimitUs;
  vs_detail::OptionSet options;
  int attempt = 0;
  for (; attempt < 2; ++attempt) {
    av_dict_set(options.address(), "rtsp_transport", kTransports[attempt], 0);
    av_dict_set(options.address(), kSocketTimeLimitKey, "10000000", 0);
    av_dict_set(options.address(), "max_delay", "10000000", 0);
    av_dict_set(options.address(), "buffer_size", "2073600", 0);

    ctx->in_ctx = avformat_alloc_context();
    if (vs_report_if_null(ctx->in_ctx, "初始化失败", id)) {
      vs_free_ctx(ctx);
      return nullptr;
    }
    ctx->in_ctx->probesize = kProbeSize;
    ctx->in_ctx->max_analyze_duration = kMaxAnalyzeDuration;
    ctx->in_ctx->interrupt_callback = AVIOInterruptCB{InputInterrupted, ctx};

    // On failure the library releases the context and clears in_ctx.
    const int result = avformat_open_input(&ctx->in_ctx, address, format, options.address());
    if (result == 0) break;
    vs_detail::PrintLine("open input error: %d %s %d \n", result,
                         vs_detail::ErrorText(result).text, attempt);
    if (attempt == 0 && RefusesTransport(result)) continue;
    vs_free_ctx(ctx);
    return nullptr;
  }
  ctx->isOpenInput = 1;

  int probed = 0;
  {
    StreamOptions decoderOptions(ctx->in_ctx->nb_streams);
    probed = avformat_find_stream_info(ctx->in_ctx, decoderOptions.data());
  }
  // Probing cut short by a stop or by the deadline ends as a failed open.
  if (InputInterrupted(ctx) != 0) {
    vs_detail::PrintLine("open input error: %d %s %d \n", AVERROR_EXIT,
                         vs_detail::ErrorText(AVERROR_EXIT).text, attempt);
    vs_free_ctx(ctx);
    return nullptr;
  }
  if (vs_report_if(probed < 0, "查找流信息失败", id)) {
    vs_free_ctx(ctx);
    return nullptr;
  }
  ctx->open_deadline = 0;
  return ctx;
}

int32_t vs_check(VSCtxs* ctx) {
  if (ctx == nullptr || ctx->isOpenInput == 0 || ctx->in_ctx == nullptr) return -1;
  const AVFormatContext* in = ctx->in_ctx;
  if (in->nb_streams < 1 || in->nb_streams > 5) return -1;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* par = in->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    return (par->width > 0 && par->height > 0) ? 0 : -1;
  }
  return -1;
}

VSCtxs* vs_open_input_output(int64_t id, const char* format_name, const char* address,
                             uint8_t* buf_v, int64_t size_v, uint8_t* buf_a, int64_t size_a) {
  VSCtxs* ctx = NewRecord(id, format_name, address);
  if (ctx == nullptr) return nullptr;
  ctx->bufsize_v = size_v;
  ctx->bufsize_a = size_a;
  ctx = vs_connect_input(ctx, id, format_name, address);
  if (ctx == nullptr) return nullptr;
  return vs_create_outputs(ctx, id, buf_v, buf_a);
}

}  // extern "C"
