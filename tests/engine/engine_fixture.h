#pragma once
// Shared pieces of the engine tests: media files made with the ffmpeg CLI,
// ffprobe over the produced streams, the caller's marked buffers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4/engine.h"

namespace enginetest {

enum class Media {
  AvMp4,          // H.264 + AAC, 2 s
  AudioFirstMp4,  // AAC at index 0, H.264 at index 1
  VideoOnlyMp4,
  AudioOnlyM4a,
  AllKindsMp4,    // H.264, AAC, mov_text subtitles, timecode data stream
  TwoVideoMp4,    // two H.264 streams of different sizes, then AAC
  AdtsAac,        // raw ADTS AAC
  MpegTs,         // H.264 + AAC in MPEG-TS
  AlawMkv,        // H.264 + G.711 A-law, which MP4 cannot hold
  SubtitlesSrt,   // subtitles only
};

// Path of a media file, made on first use in a per-process temp directory.
std::string MediaPath(Media media);
// The directory those files live in.
std::string MediaDir();

struct ProbedStream {
  std::string type;
  std::string codec;
  int64_t frames = -1;
  int64_t packets = -1;
};

struct Probe {
  int status = -1;
  std::string errors;  // ffprobe's stderr at -v error
  std::vector<ProbedStream> streams;
};

// Runs `ffprobe -v error -count_frames -count_packets` over a file or bytes.
Probe ProbeFile(const std::string& path);
Probe ProbeBytes(const std::vector<uint8_t>& bytes, const std::string& name);

// Packet times in seconds, in file order, as ffprobe reads them from the bytes
// (-v error -show_entries packet=pts_time,dts_time,flags); NaN where one is
// missing.
struct PacketTime {
  double pts = 0;
  double dts = 0;
  bool key = false;
};
std::vector<PacketTime> ProbePacketTimes(const std::vector<uint8_t>& bytes, const std::string& name);

inline constexpr int64_t kVideoSize = 4147200;
inline constexpr int64_t kAudioSize = 2073600;

// The caller's two output buffers, marker in front as the streamer keeps them.
struct MarkedBuffers {
  MarkedBuffers();
  bool MarkersIntact() const;
  std::vector<uint8_t> video;
  std::vector<uint8_t> audio;
};

struct CtxCloser {
  void operator()(VSCtxs* ctx) const { vs_close(ctx); }
};
using CtxPtr = std::unique_ptr<VSCtxs, CtxCloser>;

// A client id past 2^32, so that any narrowing on the way would show.
inline constexpr int64_t kWideId = (int64_t{1} << 40) + 7;

// Whether `printed` is exactly one line "<prefix><signed code> <text><suffix>",
// as the engine prints a library error; stores the code when it is.
bool IsCodeLine(const std::string& printed, const std::string& prefix, const std::string& suffix,
                int* code = nullptr);

// Calls vs_setup once per process.
void SetUpEngine();

}  // namespace enginetest
