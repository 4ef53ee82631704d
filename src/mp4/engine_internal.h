#pragma once
// Helpers shared by the engine's source files; not part of its interface.
#include <cstdio>

#include "mp4/engine.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

namespace vs_detail {

// An option set that is released on every path out of the opener.
class OptionSet {
 public:
  OptionSet() = default;
  ~OptionSet() { av_dict_free(&dict_); }
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  AVDictionary** address() { return &dict_; }
  int count() const { return av_dict_count(dict_); }

 private:
  AVDictionary* dict_ = nullptr;
};

// The library's text for an error code, at most 63 bytes.
struct ErrorText {
  explicit ErrorText(int code) { av_strerror(code, text, sizeof text); }
  char text[64] = {};
};

// Diagnostics go to stdout at once: a service's stdout is a pipe, and a line
// held in the buffer would show up long after the event.
template <typename... Args>
void PrintLine(const char* format, Args... args) {
  std::printf(format, args...);
  std::fflush(stdout);
}

// A live source sends at least a frame a second; one that sends no media for
// this long (while its connection may still carry reports) is as gone as a
// silent one.
inline constexpr int64_t kMediaSilenceLimitUs = 20'000'000;

// Gives the input another kMediaSilenceLimitUs to deliver media.
inline void PushMediaDeadline(VSCtxs* ctx) { ctx->media_deadline = av_gettime_relative() + kMediaSilenceLimitUs; }

inline bool MediaLapsed(const VSCtxs* ctx) {
  return ctx->media_deadline != 0 && av_gettime_relative() >= ctx->media_deadline;
}

inline bool StopAsked(const VSCtxs* ctx) {
  return ctx->stop_asked != nullptr && ctx->stop_asked(ctx->stop_opaque) != 0;
}

}  // namespace vs_detail
