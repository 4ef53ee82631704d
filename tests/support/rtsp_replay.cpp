/*
 * Makes four seconds of raw H.264 and ADTS AAC in a fresh temporary directory with the ffmpeg
 * command line, then starts the Python replay server on those two files with the extra options
 * appended. The first line the server prints must be "READY <port>". Any failure is reported to
 * the test and leaves the port at 0, so Url gives "". The destructor releases the server handle
 * before it removes the directory.
 */
#include "support/rtsp_replay.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kScript = std::string(ORVATEL_TESTS_DIR) + "/fixtures/rtsp_replay_server.py";

// The command runs through the shell, and only an exit status of 0 counts as success.
bool Make(const std::string& arguments, const fs::path& out) {
  const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " " + out.string();
  return std::system(command.c_str()) == 0;
}

}  // namespace

RtspReplay::RtspReplay(std::vector<std::string> extra_args) {
  // mkdtemp rewrites the trailing XXXXXX in place through pattern.data(), so afterwards pattern
  // holds the created directory's name.
  std::string pattern = (fs::temp_directory_path() / "rtsp-replay-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  const fs::path video = dir_ / "v.h264";
  const fs::path audio = dir_ / "a.aac";
  // Access unit delimiters mark where each picture starts in the raw stream.
  if (!Make("-f lavfi -i testsrc=size=640x360:rate=25 -t 4 -c:v libx264 -preset ultrafast -g 25 "
            "-pix_fmt yuv420p -x264-params aud=1 -f h264",
            video) ||
      !Make("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 -ac 2 -c:a aac -f adts", audio)) {
    ADD_FAILURE() << "ffmpeg could not make the replayed media";
    return;
  }
  std::vector<std::string> args{"python3", kScript, "--video", video.string(), "--audio", audio.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  server_ = std::make_unique<ChildProcess>(args);
  const auto line = server_->ReadLine(30s);
  // sscanf must read exactly one integer after "READY", and it must be positive: "READY 40123"
  // gives port 40123. No line within 30 s, other text, or "READY 0" all reset the port to 0.
  if (!line || std::sscanf(line->c_str(), "READY %d", &port_) != 1 || port_ <= 0) {
    ADD_FAILURE() << "replay server did not say READY: " << line.value_or("(nothing)");
    port_ = 0;
  }
}

RtspReplay::~RtspReplay() {
  server_.reset();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string RtspReplay::Url() const {
  return port_ > 0 ? "rtsp://127.0.0.1:" + std::to_string(port_) + "/replay" : "";
}

}  // namespace testsupport
