/*
 * Helpers that drive a client through open, output set-up and reading, and that pick marked blocks
 * out of a writer's record. Each block starts with a 4-byte marker whose first byte tells video
 * (1) from audio (2).
 */
#include "streamer/playback.h"

#include <thread>

namespace streamertest {

bool SetUpPlayback(const std::string& url, mp4::Client& client, int polls) {
  mp4::OpenPath(url, client);
  if (client.IsClosed()) return false;
  for (int i = 0; i < polls && !mp4::CheckOutputMp4(client); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  mp4::OutputMp4(client);
  return !client.IsClosed();
}

bool ReadUntil(mp4::Client& client, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!mp4::ReadData(client)) return true;
  }
  return false;
}

std::vector<uint8_t> JoinedStream(const std::vector<RecordedBlock>& blocks, uint8_t marker) {
  std::vector<uint8_t> out;
  for (const RecordedBlock& b : blocks) {
    // Blocks shorter than the marker are skipped. The 4 marker bytes are dropped so the joined
    // bytes form one continuous stream.
    if (b.bytes.size() >= 4 && b.bytes[0] == marker) out.insert(out.end(), b.bytes.begin() + 4, b.bytes.end());
  }
  return out;
}

size_t CountWithMarker(const std::vector<RecordedBlock>& blocks, uint8_t marker) {
  size_t n = 0;
  for (const RecordedBlock& b : blocks) n += b.bytes.size() >= 4 && b.bytes[0] == marker;
  return n;
}

}  // namespace streamertest
