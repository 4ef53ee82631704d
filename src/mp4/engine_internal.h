#pragma once
// Helpers shared by the engine's source files; not part of its interface.
#include <cstdio>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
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

}  // namespace vs_detail
