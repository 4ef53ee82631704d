#pragma once
// The engine's two callbacks, recorded for inspection by the engine tests.
#include <cstdint>
#include <string>
#include <vector>

namespace enginetest {

struct Report {
  int64_t id;
  std::string text;
};

struct Block {
  int64_t id;
  int32_t kind;
  const uint8_t* at;  // where the engine said the bytes stand
  std::vector<uint8_t> bytes;
};

struct Recording {
  std::vector<Report> reports;
  std::vector<Block> blocks;

  std::vector<std::string> ReportTexts() const;
  // Every block of one kind, joined in arrival order.
  std::vector<uint8_t> Stream(int32_t kind) const;
  size_t CountOf(int32_t kind) const;
};

// The recording that the callbacks append to, under a lock; read it once the
// engine calls have returned. Cleared by ResetRecording().
Recording& Recorded();
void ResetRecording();

}  // namespace enginetest
