/*
 * Splits a byte stream into MP4 boxes. For each box it reads the big-endian size and the four-byte
 * type, and records the types of complete boxes. It stops at a cut-off tail or at a size that
 * cannot hold a box header.
 */
#include "streamer/mp4_boxes.h"

namespace streamertest {
namespace {

uint64_t BigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

BoxWalk WalkBoxes(const std::vector<uint8_t>& stream) {
  BoxWalk walk;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t left = stream.size() - at;
    if (left < 8) {
      walk.trailing = left;
      break;
    }
    uint64_t size = BigEndian(&stream[at], 4);
    size_t header = 8;
    // A size of 1 means a 64-bit size follows the type, so the header grows to 16 bytes.
    if (size == 1) {
      if (left < 16) {
        walk.trailing = left;
        break;
      }
      size = BigEndian(&stream[at + 8], 8);
      header = 16;
    }
    if (size < header) {  // 0 (to the end) never occurs in a live stream
      walk.malformed = true;
      break;
    }
    if (size > left) {
      walk.trailing = left;
      break;
    }
    walk.types.emplace_back(reinterpret_cast<const char*>(&stream[at + 4]), 4);
    at += size;
  }
  return walk;
}

}  // namespace streamertest
