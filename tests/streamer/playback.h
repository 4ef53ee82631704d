#pragma once
// Drives a client the way a session's set-up and read tasks do.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mp4/streamer.h"
#include "streamer/recording_writer.h"

namespace streamertest {

// OpenPath, up to `polls` readiness checks 50 ms apart, then OutputMp4 in any
// case. True when the client is open afterwards.
bool SetUpPlayback(const std::string& url, mp4::Client& client, int polls = 300);

// Reads until done() holds, ReadData gives false, or the time is up; true
// when it stopped on a false read (the source ended).
bool ReadUntil(mp4::Client& client, const std::function<bool()>& done, std::chrono::milliseconds limit);

// The payloads of the blocks behind `marker` (1 video, 2 audio), joined.
std::vector<uint8_t> JoinedStream(const std::vector<RecordedBlock>& blocks, uint8_t marker);
size_t CountWithMarker(const std::vector<RecordedBlock>& blocks, uint8_t marker);

}  // namespace streamertest
