/*
 * Makes the engine tests' media files with the ffmpeg command line and inspects produced bytes
 * with ffprobe, all inside one temporary directory per process. Dir() creates that directory on
 * first use and removes it when its static object is destroyed at exit. MediaPath builds each file
 * at most once and remembers its path, while ProbeBytes and ProbePacketTimes first write the given
 * bytes to a file under the caller's name, then run ffprobe on it and parse its text output. The
 * remaining helpers check the buffers' leading marker bytes, recognize a printed error-code line
 * and run vs_setup once.
 */
#include "engine/engine_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace enginetest {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX inside the string's own buffer, which is why the pattern is
// taken back as the path; a failure throws.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "engine-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps removal from throwing during static destruction.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A function-local static: built on first call, with initialization guarded by the language
// against concurrent first calls.
TempDir& Dir() {
  static TempDir dir;
  return dir;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// stderr goes to a fixed file that each run overwrites; a nonzero shell status throws with that
// text attached.
void Run(const std::string& command) {
  const std::string full = command + " 2>" + (Dir().path() / "ffmpeg.err").string();
  if (std::system(full.c_str()) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + ReadAll(Dir().path() / "ffmpeg.err"));
  }
}

// lavfi sources need no input files; with -g 25 at rate 25 a keyframe comes once per second.
const char* const kVideoSource = "-f lavfi -i testsrc=size=320x240:rate=25";
const char* const kAudioSource = "-f lavfi -i sine=frequency=440:sample_rate=48000";
const char* const kH264 = "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p";

// Output arguments per file, given two seconds of the sources above.
std::string MakeArguments(Media media, const fs::path& dir) {
  // Only AllKindsMp4 reads this file, which MediaPath writes before building any media.
  const std::string srt = (dir / "subtitles.srt").string();
  std::ostringstream a;
  switch (media) {
    case Media::AvMp4:
      // -t 2 after the inputs limits the output to two seconds, since the lavfi sources never end.
      a << kVideoSource << ' ' << kAudioSource << " -t 2 " << kH264
        << " -c:a aac -video_track_timescale 90000";
      break;
    case Media::AudioFirstMp4:
      // The maps put the audio at output index 0 and the video at index 1.
      a << kVideoSource << ' ' << kAudioSource << " -t 2 -map 1:a -map 0:v " << kH264
        << " -c:a aac -video_track_timescale 90000";
      break;
    case Media::VideoOnlyMp4:
      a << kVideoSource << " -t 2 " << kH264 << " -video_track_timescale 90000";
      break;
    case Media::AudioOnlyM4a:
      a << kAudioSource << " -t 2 -c:a aac -f mp4";
      break;
    case Media::AllKindsMp4:
      a << kVideoSource << ' ' << kAudioSource << " -i " << srt
        << " -t 2 -map 0:v -map 1:a -map 2:s " << kH264
        << " -c:a aac -c:s mov_text -video_track_timescale 90000 -timecode 00:00:00:00";
      break;
    case Media::TwoVideoMp4:
      // The third input is mapped second, giving video of 320x240, then 160x120, then audio.
      a << kVideoSource << ' ' << kAudioSource << " -f lavfi -i testsrc2=size=160x120:rate=25"
        << " -t 2 -map 0:v -map 2:v -map 1:a " << kH264 << " -c:a aac -video_track_timescale 90000";
      break;
    case Media::AdtsAac:
      a << kAudioSource << " -t 2 -c:a aac -f adts";
      break;
    case Media::MpegTs:
      a << kVideoSource << ' ' << kAudioSource << " -t 2 " << kH264 << " -c:a aac -f mpegts";
      break;
    case Media::AlawMkv:
      a << kVideoSource << " -f lavfi -i sine=sample_rate=8000 -t 2 " << kH264
        << " -c:a pcm_alaw -f matroska";
      break;
    case Media::SubtitlesSrt:
      // MediaPath writes this file itself and never asks for arguments for it.
      throw std::logic_error("written directly");
  }
  return a.str();
}

const char* FileName(Media media) {
  switch (media) {
    case Media::AvMp4: return "av.mp4";
    case Media::AudioFirstMp4: return "audio_first.mp4";
    case Media::VideoOnlyMp4: return "video_only.mp4";
    case Media::AudioOnlyM4a: return "audio_only.m4a";
    case Media::AllKindsMp4: return "all_kinds.mp4";
    case Media::TwoVideoMp4: return "two_video.mp4";
    case Media::AdtsAac: return "audio.aac";
    case Media::MpegTs: return "av.ts";
    case Media::AlawMkv: return "alaw.mkv";
    case Media::SubtitlesSrt: return "subtitles.srt";
  }
  return "unknown";
}

void WriteSubtitles(const fs::path& path) {
  std::ofstream out(path);
  out << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n2\n00:00:01,000 --> 00:00:02,000\nworld\n";
}

// "key=value|key=value" lines of ffprobe's compact writer.
std::vector<ProbedStream> ParseStreams(const std::string& text) {
  // One ProbedStream per non-empty line; fields without '=' and unknown keys are skipped. Example:
  // "codec_type=video|codec_name=h264|nb_read_frames=50|nb_read_packets=50" gives video, h264, 50,
  // 50.
  std::vector<ProbedStream> streams;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ProbedStream s;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) {
      const auto eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq);
      const std::string value = field.substr(eq + 1);
      if (key == "codec_type") s.type = value;
      if (key == "codec_name") s.codec = value;
      // Empty or N/A counts become -1; any other non-numeric value makes stoll throw.
      if (key == "nb_read_frames") s.frames = value.empty() || value == "N/A" ? -1 : std::stoll(value);
      if (key == "nb_read_packets") s.packets = value.empty() || value == "N/A" ? -1 : std::stoll(value);
    }
    streams.push_back(s);
  }
  return streams;
}

}  // namespace

std::string MediaDir() { return Dir().path().string(); }

// The lock is held through generation, so a second caller for the same file waits and then gets
// the cached path. A failed Run throws before the path is stored, so a later call tries again.
std::string MediaPath(Media media) {
  static std::map<Media, std::string> made;
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (auto it = made.find(media); it != made.end()) return it->second;
  const fs::path dir = Dir().path();
  if (!fs::exists(dir / "subtitles.srt")) WriteSubtitles(dir / "subtitles.srt");
  const fs::path path = dir / FileName(media);
  if (media != Media::SubtitlesSrt) {
    Run("ffmpeg -nostdin -v error -y " + MakeArguments(media, dir) + " " + path.string());
  }
  made[media] = path.string();
  return path.string();
}

// The raw std::system status is kept and the output is parsed even when it is nonzero; compact
// with p=0 leaves only key=value fields per line.
Probe ProbeFile(const std::string& path) {
  const fs::path out = Dir().path() / "probe.out";
  const fs::path err = Dir().path() / "probe.err";
  const std::string command =
      "ffprobe -v error -count_frames -count_packets -show_entries "
      "stream=codec_type,codec_name,nb_read_frames,nb_read_packets -of compact=p=0 " +
      path + " >" + out.string() + " 2>" + err.string();
  Probe probe;
  probe.status = std::system(command.c_str());
  probe.errors = ReadAll(err);
  probe.streams = ParseStreams(ReadAll(out));
  return probe;
}

// The inner scope closes the stream so the bytes are on disk before ffprobe reads them; an
// existing file of the same name is overwritten.
Probe ProbeBytes(const std::vector<uint8_t>& bytes, const std::string& name) {
  const fs::path path = Dir().path() / name;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return ProbeFile(path.string());
}

// Each CSV line yields one entry, e.g. "0.040000,0.000000,K__" gives pts 0.04, dts 0 and key true;
// lines without exactly three fields are skipped and a failed ffprobe gives an empty list.
std::vector<PacketTime> ProbePacketTimes(const std::vector<uint8_t>& bytes, const std::string& name) {
  const fs::path path = Dir().path() / name;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path out = Dir().path() / "times.out";
  const std::string command = "ffprobe -v error -show_entries packet=pts_time,dts_time,flags -of csv=p=0 " +
                              path.string() + " >" + out.string() + " 2>/dev/null";
  std::vector<PacketTime> times;
  if (std::system(command.c_str()) != 0) return times;
  std::istringstream lines(ReadAll(out));
  std::string line;
  const auto number = [](const std::string& text) {
    return text.empty() || text == "N/A" ? std::nan("") : std::stod(text);
  };
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    if (fields.size() != 3) continue;
    times.push_back({number(fields[0]), number(fields[1]), fields[2].starts_with('K')});
  }
  return times;
}

// Four marker bytes lead each buffer, followed by the full data size filled with 0xEE.
MarkedBuffers::MarkedBuffers() : video(kVideoSize + 4, 0xEE), audio(kAudioSize + 4, 0xEE) {
  for (int i = 0; i < 4; ++i) {
    video[i] = 0x01;
    audio[i] = 0x02;
  }
}

bool MarkedBuffers::MarkersIntact() const {
  for (int i = 0; i < 4; ++i) {
    if (video[i] != 0x01 || audio[i] != 0x02) return false;
  }
  return true;
}

// Example: prefix "e: ", suffix "\n", printed "e: -2 No such file\n" matches and stores -2. The
// newline test admits one newline only, as the last character, so a line without a trailing
// newline fails.
bool IsCodeLine(const std::string& printed, const std::string& prefix, const std::string& suffix, int* code) {
  if (printed.size() < prefix.size() + suffix.size() || printed.compare(0, prefix.size(), prefix) != 0 ||
      printed.compare(printed.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      printed.find('\n') != printed.size() - 1) {
    return false;
  }
  size_t pos = prefix.size();
  const size_t start = pos;
  if (pos < printed.size() && printed[pos] == '-') ++pos;
  const size_t digits = pos;
  while (pos < printed.size() && printed[pos] >= '0' && printed[pos] <= '9') ++pos;
  // A sign without digits, or digits not followed by a space, is rejected.
  if (pos == digits || pos >= printed.size() || printed[pos] != ' ') return false;
  if (code != nullptr) *code = std::stoi(printed.substr(start, pos - start));
  return true;
}

// call_once keeps concurrent tests from calling vs_setup more than once.
void SetUpEngine() {
  static std::once_flag once;
  std::call_once(once, [] { vs_setup(); });
}

}  // namespace enginetest
