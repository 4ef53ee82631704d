#include "mp4/engine.h"

#include <cstring>

#include "mp4/engine_internal.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

// Library set-up, error reports and the release of a record.
extern "C" {

void vs_setup(void) {
  av_log_set_level(AV_LOG_ERROR);
  avdevice_register_all();
  avformat_network_init();
}

int32_t vs_report_error(const char* text, int64_t id) {
  // The record lives on the stack: a report can never fail for want of memory.
  VSMsg message{};
  message.msg = text;
  vs_error_callBack(id, &message);
  return 1;
}

int32_t vs_report_if(int32_t condition, const char* text, int64_t id) {
  return condition != 0 ? vs_report_error(text, id) : 0;
}

int32_t vs_report_if_null(const void* pointer, const char* text, int64_t id) {
  return pointer == nullptr ? vs_report_error(text, id) : 0;
}

int32_t vs_report_if_empty(const char* tested, const char* text, int64_t id) {
  return (tested == nullptr || tested[0] == '\0') ? vs_report_error(text, id) : 0;
}

void* vs_memcpy(void* dst, const void* src, int32_t length) {
  if (length > 0) std::memcpy(dst, src, static_cast<size_t>(length));
  return dst;
}

static void vs_free_output(AVFormatContext* out) {
  if (out == nullptr) return;
  // The I/O buffer is the caller's; avio_context_free leaves it alone.
  if (out->pb != nullptr) avio_context_free(&out->pb);
  avformat_free_context(out);
}

void vs_free_ctx(VSCtxs* ctx) {
  if (ctx == nullptr) return;
  if (ctx->in_ctx != nullptr) {
    if (ctx->isOpenInput == 1) {
      avformat_close_input(&ctx->in_ctx);
    } else {
      avformat_free_context(ctx->in_ctx);
      ctx->in_ctx = nullptr;
    }
  }
  vs_free_output(ctx->out_ctx_v);
  ctx->out_ctx_v = nullptr;
  if (ctx->bsfc_aac != nullptr) av_bsf_free(&ctx->bsfc_aac);
  vs_free_output(ctx->out_ctx_a);
  ctx->out_ctx_a = nullptr;
  av_packet_free(&ctx->held_v);
  av_packet_free(&ctx->held_a);
  av_free(ctx);
}

void vs_close(VSCtxs* ctx) { vs_free_ctx(ctx); }

}  // extern "C"
