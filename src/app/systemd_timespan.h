#pragma once
// Time spans as systemd prints them ("20s", "1min 30s", "500ms", "infinity").
#include <chrono>
#include <optional>
#include <string_view>

namespace orvatel {

// "infinity" (no limit) reads as microseconds::max(), and so does a span too
// long to count. Empty when the text is not a time span.
std::optional<std::chrono::microseconds> ParseSystemdTimespan(std::string_view text);

}  // namespace orvatel
