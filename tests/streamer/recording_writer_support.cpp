/*
 * Implements the recording writer. Each handler call copies the block while holding the lock, then
 * runs the hook and the answer outside it. Blocks and Count return snapshots.
 */
#include "streamer/recording_writer.h"

#include <utility>

namespace streamertest {

mp4::WriteHandler RecordingWriter::Handler() {
  return [self = shared_from_this()](std::span<const uint8_t> block) -> mp4::WriteResult {
    Answer answer;
    std::function<void()> hook;
    {
      // The hook and answer are copied under the lock and called after it is released, so a hook
      // may call Blocks or Count without deadlock.
      std::lock_guard lock(self->mu_);
      self->blocks_.push_back({block.data(), std::vector<uint8_t>(block.begin(), block.end())});
      answer = self->answer_;
      hook = self->hook_;
    }
    if (hook) hook();
    if (answer) return answer(block);
    return {static_cast<int64_t>(block.size()), {}};
  };
}

void RecordingWriter::AnswerWith(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void RecordingWriter::OnWrite(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<RecordedBlock> RecordingWriter::Blocks() const {
  std::lock_guard lock(mu_);
  return blocks_;
}

size_t RecordingWriter::Count() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

}  // namespace streamertest
