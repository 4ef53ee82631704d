#pragma once
// Remux engine: a C-style interface over libavformat. One VSCtxs per client;
// every failing opener releases its record and returns null.
#include <stdbool.h>
#include <stdint.h>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

extern "C" {

struct VSCtxs {
  int64_t id;
  int32_t isOpenInput;
  int32_t isOpenOuput_v;
  int32_t isOpenOuput_a;
  AVFormatContext* in_ctx;
  AVFormatContext* out_ctx_v;
  AVFormatContext* out_ctx_a;
  AVBSFContext* bsfc_aac;
  bool isUserBsfAAC;
  int64_t bufsize_v;
  int64_t bufsize_a;
  int64_t last_dts_v;
  int64_t last_dts_a;
  // Read by the input's interrupt callback, on the thread inside the engine:
  // stop_asked(stop_opaque) non-zero ends every blocking call on the input;
  // open_deadline (the library's monotonic clock, microseconds) bounds the
  // open and its probing, and is 0 once the input is open; media_deadline,
  // on the same clock, is when the input ends for want of media once the
  // outputs are open (0 before), pushed on by every media packet read.
  int32_t (*stop_asked)(void* opaque);
  void* stop_opaque;
  int64_t open_deadline;
  int64_t media_deadline;
  // An untimed key frame that came before its output's first timed packet,
  // written one frame before that packet once it comes; null when none is held.
  AVPacket* held_v;
  AVPacket* held_a;
  // Whether the output has had a timed packet; untimed ones after it are dropped.
  bool timed_v;
  bool timed_a;
  // The audio muxer has refused an ADTS-framed AAC packet (and said so).
  bool adts_refused_a;
};

struct VSMsg {
  const char* msg;
};

// Stream kinds passed to vs_data_callBack.
enum { VS_KIND_VIDEO = 1, VS_KIND_AUDIO = 2 };

void vs_setup(void);
VSCtxs* vs_open_input(int64_t id, const char* format_name, const char* address);
// As vs_open_input, and every blocking call on the input (open, probing, reads)
// ends once stop_asked(opaque) gives non-zero. It is called often, from the
// thread inside the engine, so it reads its flag without a lock; opaque must
// outlive the record.
VSCtxs* vs_open_input_stoppable(int64_t id, const char* format_name, const char* address,
                                int32_t (*stop_asked)(void* opaque), void* opaque);
VSCtxs* vs_connect_input(VSCtxs* ctx, int64_t id, const char* format_name, const char* address);
int32_t vs_check(VSCtxs* ctx);
void vs_free_ctx(VSCtxs* ctx);
void vs_close(VSCtxs* ctx);

int32_t vs_report_error(const char* text, int64_t id);
int32_t vs_report_if(int32_t condition, const char* text, int64_t id);
int32_t vs_report_if_null(const void* pointer, const char* text, int64_t id);
int32_t vs_report_if_empty(const char* tested, const char* text, int64_t id);
void* vs_memcpy(void* dst, const void* src, int32_t length);

VSCtxs* vs_open_input_output(int64_t id, const char* format_name, const char* address,
                             uint8_t* buf_v, int64_t size_v, uint8_t* buf_a, int64_t size_a);
VSCtxs* vs_open_output(VSCtxs* ctx, uint8_t* buf_v, int64_t size_v, uint8_t* buf_a, int64_t size_a);
VSCtxs* vs_create_outputs(VSCtxs* ctx, int64_t id, uint8_t* buf_v, uint8_t* buf_a);
VSCtxs* vs_open_one_output(VSCtxs* ctx, int64_t id, int64_t bufsize, AVFormatContext* out,
                           uint8_t* buf, int32_t kind);
int32_t vs_write_buffer_v(void* opaque, uint8_t* buf, int32_t size);
int32_t vs_write_buffer_a(void* opaque, uint8_t* buf, int32_t size);
int32_t vs_write_packet(VSCtxs* ctx, AVPacket* pkt);
int32_t vs_read_data(VSCtxs* ctx);

// Provided by the streamer (or by a test). The id is the full 64-bit client id:
// narrowing it would lose every client past 2^31.
void vs_error_callBack(int64_t id, VSMsg* msg);
int32_t vs_data_callBack(int64_t id, uint8_t* buf, int32_t size, int32_t kind);

}  // extern "C"
