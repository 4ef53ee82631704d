// CPU cost of remuxing a local 1080p H.264 + AAC file through the engine,
// against the ffmpeg CLI doing the same two fragmented-MP4 remuxes.
// Usage: engine_remux_bench [seconds of media, default 60] [runs, default 7]
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mp4/engine.h"

namespace {

namespace fs = std::filesystem;

// Bytes the engine handed over, by kind; the bench's callbacks only count.
int64_t g_bytes[3] = {0, 0, 0};
int64_t g_blocks = 0;

const char* const kMovFlags = "default_base_moof+frag_keyframe+empty_moov+isml+faststart";

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

double WallSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

struct Sample {
  double cpu = 0;
  double wall = 0;
};

// One remux through the engine, as the streamer drives it, with buffers of the real sizes.
bool EngineRemux(const std::string& file, Sample& sample, double& mediaSeconds) {
  std::vector<uint8_t> video(4147204), audio(2073604);
  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const double wall0 = WallSeconds();
  VSCtxs* ctx = vs_open_input(1, "mp4", file.c_str());
  if (ctx == nullptr) return false;
  mediaSeconds = static_cast<double>(ctx->in_ctx->duration) / AV_TIME_BASE;
  ctx = vs_open_output(ctx, video.data(), 4147200, audio.data(), 2073600);
  if (ctx == nullptr) return false;
  int64_t packets = 0;
  for (int32_t r = 0; (r = vs_read_data(ctx)) != -2;) packets += r == 1 ? 1 : 0;
  vs_close(ctx);
  sample.wall = WallSeconds() - wall0;
  sample.cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  return packets > 0;
}

// The same two remuxes by one ffmpeg process, into a pipe as the engine's outputs are.
bool CliRemux(const std::string& file, Sample& sample) {
  const std::string out = std::string(" -c copy -movflags ") + kMovFlags + " -frag_duration 1 -f mp4 pipe:1";
  const std::string command = "ffmpeg -nostdin -v error -i " + file + " -map 0:v" + out + " -map 0:a" + out +
                              " >/dev/null";
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const double wall0 = WallSeconds();
  if (!Run(command)) return false;
  sample.wall = WallSeconds() - wall0;
  sample.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  return true;
}

Sample Median(std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.cpu < b.cpu; });
  return samples[samples.size() / 2];
}

}  // namespace

extern "C" void vs_error_callBack(int64_t, VSMsg*) {}

extern "C" int32_t vs_data_callBack(int64_t, uint8_t*, int32_t size, int32_t kind) {
  g_bytes[kind == VS_KIND_VIDEO ? 1 : 2] += size;
  ++g_blocks;
  return size;
}

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  vs_setup();

  char pattern[] = "/tmp/engine-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 2;
  const fs::path dir = pattern;
  const std::string file = (dir / "source_1080p.mp4").string();
  std::printf("making %d s of 1080p25 H.264 (4 Mbit/s) + AAC in %s ...\n", seconds, file.c_str());
  std::fflush(stdout);
  const std::string make =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -b:v 4M -maxrate 4M -bufsize 8M -g 50 -pix_fmt yuv420p"
      " -c:a aac -b:a 128k -ac 2 -video_track_timescale 90000 " + file;
  if (!Run(make)) {
    std::fprintf(stderr, "could not make the source file\n");
    return 2;
  }

  // The CLI's start-up (loading and probing) does not depend on the length
  // of the media; a 2 s cut of the same file measures it, so that the
  // comparison can also be made on the cost that grows with the media.
  const std::string shortFile = (dir / "source_2s.mp4").string();
  if (!Run("ffmpeg -nostdin -v error -y -i " + file + " -t 2 -c copy " + shortFile)) return 2;

  std::vector<Sample> engine, cli, engineShort, cliShort;
  double mediaSeconds = 0;
  double shortSeconds = 0;
  for (int i = 0; i < runs; ++i) {
    Sample e, c, es, cs;
    if (!EngineRemux(shortFile, es, shortSeconds) || !CliRemux(shortFile, cs)) {
      std::fprintf(stderr, "remux failed\n");
      return 2;
    }
    g_bytes[1] = g_bytes[2] = g_blocks = 0;
    if (!EngineRemux(file, e, mediaSeconds) || !CliRemux(file, c)) {
      std::fprintf(stderr, "remux failed\n");
      return 2;
    }
    engine.push_back(e);
    cli.push_back(c);
    engineShort.push_back(es);
    cliShort.push_back(cs);
  }
  fs::remove_all(dir);

  const Sample e = Median(engine);
  const Sample c = Median(cli);
  const double perMinute = 60.0 / mediaSeconds;
  // Cost per minute of the part that grows with the media.
  const double span = (mediaSeconds - shortSeconds) / 60.0;
  const double engineGrowth = (e.cpu - Median(engineShort).cpu) / span;
  const double cliGrowth = (c.cpu - Median(cliShort).cpu) / span;
  std::printf("media: %.1f s; engine output: %.1f MB video, %.1f MB audio in %lld blocks\n", mediaSeconds,
              static_cast<double>(g_bytes[1]) / 1e6, static_cast<double>(g_bytes[2]) / 1e6,
              static_cast<long long>(g_blocks));
  std::printf("median of %d runs, CPU seconds (user+sys) per minute of media:\n", runs);
  std::printf("  engine     %.3f s  (wall %.3f s per run)\n", e.cpu * perMinute, e.wall);
  std::printf("  ffmpeg CLI %.3f s  (wall %.3f s per run)\n", c.cpu * perMinute, c.wall);
  std::printf("without the fixed start-up cost (60 s run minus a 2 s run), per minute of media:\n");
  std::printf("  engine     %.3f s\n", engineGrowth);
  std::printf("  ffmpeg CLI %.3f s\n", cliGrowth);
  // The difference of two small figures swings with machine load; the target
  // is judged on the whole remux, as a client's session costs it.
  const bool met = e.cpu <= c.cpu;
  std::printf("target (engine CPU <= CLI CPU per minute of media): %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
