#pragma once
// Small shared pieces of the streamer's tests.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4/streamer.h"

namespace streamertest {

// What the engine does to report one of its texts.
inline void ReportError(int64_t id, const char* text) {
  VSMsg msg{text};
  vs_error_callBack(id, &msg);
}

inline std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::vector<uint8_t> FirstFour(const std::vector<uint8_t>& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min<size_t>(4, bytes.size()));
}

inline const std::vector<uint8_t> kVideoMarker{1, 1, 1, 1};
inline const std::vector<uint8_t> kAudioMarker{2, 2, 2, 2};

class StreamerTest : public testing::Test {
 protected:
  void SetUp() override { mp4::Init(); }
};

}  // namespace streamertest
