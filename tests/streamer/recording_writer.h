#pragma once
// A writer for the streamer's tests: keeps a copy of every block it is given
// and answers as told.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "mp4/streamer.h"

namespace streamertest {

struct RecordedBlock {
  const uint8_t* where = nullptr;  // the address the writer was handed
  std::vector<uint8_t> bytes;
};

class RecordingWriter : public std::enable_shared_from_this<RecordingWriter> {
 public:
  using Answer = std::function<mp4::WriteResult(std::span<const uint8_t>)>;

  static std::shared_ptr<RecordingWriter> Make() { return std::make_shared<RecordingWriter>(); }

  // Records, runs the hook, then answers (by default: the whole block, no error).
  mp4::WriteHandler Handler();
  void AnswerWith(Answer answer);
  // Runs inside every write, before the answer; for looking at the client then.
  void OnWrite(std::function<void()> hook);

  std::vector<RecordedBlock> Blocks() const;
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<RecordedBlock> blocks_;
  Answer answer_;
  std::function<void()> hook_;
};

}  // namespace streamertest
