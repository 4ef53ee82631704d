#pragma once
// A peer's bytes made fit for one log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvatel {

inline constexpr size_t kMaxLoggedPeerBytes = 256;

// At most the first `limit` bytes of `text`, never ending inside a character;
// control characters, bytes that are not UTF-8 and backslashes are written as
// \xHH (a backslash as \\). When the text was cut, "… (N bytes)" follows, with
// N its whole length.
std::string LoggableText(std::string_view text, size_t limit = kMaxLoggedPeerBytes);

}  // namespace orvatel
