/*
 * Captures what the engine reports through its two C callbacks into one process-wide Recording, so
 * tests can read back the messages and the output bytes afterwards. Both callbacks append under
 * one mutex. ResetRecording clears the record between tests, and the query methods filter the
 * stored blocks by kind.
 */
#include "engine/recording_callbacks.h"

#include <mutex>

#include "mp4/engine.h"

namespace enginetest {
namespace {
// Contexts of different clients call back from their own threads.
std::mutex recordLock;
}  // namespace

// A function-local static is built on first use, so callbacks that arrive before any test code
// still find a constructed record.
Recording& Recorded() {
  static Recording recording;
  return recording;
}

void ResetRecording() { Recorded() = Recording{}; }

std::vector<std::string> Recording::ReportTexts() const {
  std::vector<std::string> texts;
  for (const Report& r : reports) texts.push_back(r.text);
  return texts;
}

// Joins the bytes of every block of one kind in arrival order; for example, blocks of that kind
// with 3 and 2 bytes yield 5 bytes.
std::vector<uint8_t> Recording::Stream(int32_t kind) const {
  std::vector<uint8_t> joined;
  for (const Block& b : blocks) {
    if (b.kind == kind) joined.insert(joined.end(), b.bytes.begin(), b.bytes.end());
  }
  return joined;
}

size_t Recording::CountOf(int32_t kind) const {
  size_t n = 0;
  for (const Block& b : blocks) n += b.kind == kind ? 1 : 0;
  return n;
}

}  // namespace enginetest

extern "C" void vs_error_callBack(int64_t id, VSMsg* msg) {
  std::lock_guard guard(enginetest::recordLock);
  enginetest::Recorded().reports.push_back({id, msg->msg});
}

extern "C" int32_t vs_data_callBack(int64_t id, uint8_t* buf, int32_t size, int32_t kind) {
  // The bytes are copied at once: the muxer's next write overwrites them.
  std::lock_guard guard(enginetest::recordLock);
  enginetest::Recorded().blocks.push_back({id, kind, buf, std::vector<uint8_t>(buf, buf + size)});
  return size;
}
