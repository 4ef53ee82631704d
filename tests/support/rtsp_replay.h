#pragma once
// The replay RTSP source (tests/fixtures/rtsp_replay_server.py): H.264 640x360
// 25 fps + AAC made with the ffmpeg CLI, sent as RTP over the RTSP connection,
// with the timing quirks of sources out in the field.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

class RtspReplay {
 public:
  // Extra options for the server, e.g. {"--late-start", "40"}. Fails the test
  // (and gives an empty Url) when the media cannot be made or it does not start.
  explicit RtspReplay(std::vector<std::string> extra_args);
  ~RtspReplay();
  RtspReplay(const RtspReplay&) = delete;
  RtspReplay& operator=(const RtspReplay&) = delete;

  // "rtsp://127.0.0.1:<port>/replay", or "" when it did not start.
  std::string Url() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

}  // namespace testsupport
