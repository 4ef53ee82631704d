#pragma once
// Walks the top-level boxes of a fragmented-MP4 byte stream.
#include <cstdint>
#include <string>
#include <vector>

namespace streamertest {

struct BoxWalk {
  std::vector<std::string> types;  // in order, complete boxes only
  size_t trailing = 0;             // bytes of a box cut off at the end
  bool malformed = false;          // a size that cannot be a box
};

BoxWalk WalkBoxes(const std::vector<uint8_t>& stream);

}  // namespace streamertest
