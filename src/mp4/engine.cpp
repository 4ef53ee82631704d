#include "mp4/engine.h"

// Placeholder bodies until the engine lands; every opener fails cleanly.
extern "C" {
void vs_setup(void) {}
VSCtxs* vs_open_input(int64_t, const char*, const char*) { return nullptr; }
VSCtxs* vs_connect_input(VSCtxs*, int64_t, const char*, const char*) { return nullptr; }
int32_t vs_check(VSCtxs*) { return -1; }
void vs_free_ctx(VSCtxs*) {}
void vs_close(VSCtxs* ctx) { vs_free_ctx(ctx); }
int32_t vs_report_error(const char*, int64_t) { return 1; }
int32_t vs_report_if(int32_t, const char*, int64_t) { return 0; }
int32_t vs_report_if_null(const void*, const char*, int64_t) { return 0; }
int32_t vs_report_if_empty(const char*, const char*, int64_t) { return 0; }
void* vs_memcpy(void* dst, const void*, int32_t) { return dst; }
VSCtxs* vs_open_input_output(int64_t, const char*, const char*, uint8_t*, int64_t, uint8_t*, int64_t) { return nullptr; }
VSCtxs* vs_open_output(VSCtxs*, uint8_t*, int64_t, uint8_t*, int64_t) { return nullptr; }
VSCtxs* vs_create_outputs(VSCtxs*, int64_t, uint8_t*, uint8_t*) { return nullptr; }
VSCtxs* vs_open_one_output(VSCtxs*, int64_t, int64_t, AVFormatContext*, uint8_t*, int32_t) { return nullptr; }
int32_t vs_write_buffer_v(void*, uint8_t*, int32_t) { return 0; }
int32_t vs_write_buffer_a(void*, uint8_t*, int32_t) { return 0; }
int32_t vs_write_packet(VSCtxs*, AVPacket*) { return -1; }
int32_t vs_read_data(VSCtxs*) { return -1; }
}
