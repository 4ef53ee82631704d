// The browser player page (tests/web) on its own: fed known fragmented-MP4
// streams, chromium must play them and the report must say so, and a stream it
// cannot play must show up as an error. The end-to-end test relies on both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/player_report.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Json;

// ORVATEL_TESTS_DIR is given at build time; fmp4_feed.js, drive.js and the node_modules they need
// are looked up under its web folder.
const std::string kWebDir = std::string(ORVATEL_TESTS_DIR) + "/web";
// The last case feeds this text to the page with --text, and the page must report it unchanged in
// the second sample's `texts`.
const std::string kEndText = "\xE8\xBE\x93\xE5\x85\xA5\xE6\xB5\x81\xE5\xB7\xB2\xE5\x85\xB3\xE9\x97\xAD";  // 输入流已关闭

class BrowserPage : public ::testing::Test {
 protected:
  // Runs once for all tests in the suite. A single ffmpeg run writes both media files into a fresh
  // directory from mkdtemp: video.mp4 from the synthetic picture and audio.mp4 from the tone, each
  // twelve seconds long.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/player-media-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    // High profile level 3.0 gives the codec string avc1.64001E; ffmpeg's
    // AAC encoder writes AAC-LC, mp4a.40.2.
    const std::vector<std::string> frag = {"-f", "mp4", "-movflags",
                                           "default_base_moof+frag_keyframe+empty_moov+isml+faststart",
                                           "-frag_duration", "1"};
    // The lavfi inputs are generated, so no media files are needed. At 25 fps with -g 25 a
    // keyframe falls once a second, and frag_keyframe starts a fragment at each one.
    std::vector<std::string> cmd = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc2=size=640x360:rate=25:duration=12", "-f", "lavfi", "-i",
                                    "sine=frequency=440:sample_rate=48000:duration=12", "-map", "0:v", "-c:v",
                                    "libx264", "-profile:v", "high", "-level", "3.0", "-g", "25", "-pix_fmt",
                                    "yuv420p"};
    // ffmpeg applies options to the next output named, so the fragmenting options are repeated
    // before each of the two outputs.
    cmd.insert(cmd.end(), frag.begin(), frag.end());
    cmd.push_back(Media("video.mp4"));
    // Maps only the tone into the second output, so audio.mp4 carries no video track.
    cmd.insert(cmd.end(), {"-map", "1:a", "-c:a", "aac"});
    cmd.insert(cmd.end(), frag.begin(), frag.end());
    cmd.push_back(Media("audio.mp4"));
    ChildProcess ffmpeg(cmd);
    // An ASSERT failure here ends setup, and every test in the suite then fails.
    ASSERT_EQ(ffmpeg.Wait(120s), 0) << "ffmpeg could not make the test media";
  }

  // Removes both media files along with the directory.
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Depends on dir_, which is only set once SetUpTestSuite has run; the case tables call it inside
  // tests, after that point.
  static std::string Media(const char* name) { return (dir_ / name).string(); }

  // Both fields stay empty when Play fails, which is why callers assert the report is an object
  // before reading it.
  struct Played {
    std::string request;  // the line the page sent
    Json report;          // drive.js output
  };

  // Runs the feed with `feed_args`, points the page at it and returns what
  // the driver reported.
  static Played Play(std::vector<std::string> feed_args) {
    Played out;
    // This is an EXPECT, so a missing install still runs the feed and adds the hint to the
    // failures that follow.
    EXPECT_TRUE(std::filesystem::exists(kWebDir + "/node_modules/playwright-core"))
        << "run npm ci in tests/web";
    std::vector<std::string> feed_cmd = {"node", kWebDir + "/fmp4_feed.js"};
    feed_cmd.insert(feed_cmd.end(), feed_args.begin(), feed_args.end());
    ChildProcess feed(feed_cmd);
    // The feed's first stdout line is JSON holding the port it listens on; without it no address
    // can be built.
    std::optional<std::string> first = feed.ReadLine(10s);
    std::optional<Json> port = first ? testsupport::ParseJson(*first) : std::nullopt;
    if (!port || !port->Find("port")) {
      ADD_FAILURE() << "feed did not start: " << first.value_or("(nothing)");
      return out;
    }
    const std::string ws = "ws://127.0.0.1:" + std::to_string(static_cast<int>(port->Find("port")->Number())) + "/";
    ChildProcess drive({"node", kWebDir + "/drive.js", "--ws", ws, "--play", "rtsp://127.0.0.1:9/av", "--seconds",
                        "4", "--gap", "2"});
    // drive.js prints one JSON report for the whole run, so all of its output is read and parsed
    // as a single document.
    std::optional<std::string> printed = drive.ReadAll(90s);
    EXPECT_EQ(drive.Wait(10s), 0) << printed.value_or("");
    std::optional<Json> report = printed ? testsupport::ParseJson(*printed) : std::nullopt;
    // A report without "ran": true means the driver never got the page going, so the samples in it
    // are not checked.
    if (!report || !report->Find("ran") || !report->Find("ran")->Bool()) {
      ADD_FAILURE() << "driver did not run: " << printed.value_or("(nothing)");
      return out;
    }
    out.report = *report;
    // After the run the feed prints what the page asked for. The page connected long before, so a
    // short wait is enough; when the line is missing `request` stays empty and the test's
    // comparison fails.
    std::optional<std::string> line = feed.ReadLine(1s);
    std::optional<Json> request = line ? testsupport::ParseJson(*line) : std::nullopt;
    if (request && request->Find("play")) out.request = request->Find("play")->String();
    return out;
  }

  // Inline static storage gives every test in the suite the one directory set in SetUpTestSuite.
  static inline std::filesystem::path dir_;
};

using testsupport::Num;
using testsupport::Strings;

TEST_F(BrowserPage, PlaysWhatItIsFed) {
  // Each case lists what the page must report for one feed: which tracks get a source buffer,
  // where playback may start and which texts appear.
  const struct {
    const char* name;
    std::vector<std::string> feed;
    bool video;
    bool audio;
    double timeline_start;
    std::vector<std::string> texts;
  } cases[] = {
      {"video and audio", {"--video", Media("video.mp4"), "--audio", Media("audio.mp4")}, true, true, 0, {}},
      {"video only", {"--video", Media("video.mp4")}, true, false, 0, {}},
      {"audio only", {"--audio", Media("audio.mp4")}, false, true, 0, {}},
      {"cut blocks, late timeline, error text",
       {"--video", Media("video.mp4"), "--audio", Media("audio.mp4"), "--chunk", "700", "--shift", "1000",
        "--text", kEndText, "--text-after", "1000"},
       true, true, 1000, {kEndText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own feed and driver, so nothing carries over between cases.
    Played p = Play(c.feed);
    // A failed Play stops the whole test, skipping the cases that remain.
    ASSERT_TRUE(p.report.IsObject());
    EXPECT_EQ(p.request, "play:rtsp://127.0.0.1:9/av");
    // Both samples are dereferenced without a check, so the report must contain "first" and
    // "second".
    const Json& first = *p.report.Find("first");
    const Json& second = *p.report.Find("second");
    EXPECT_EQ(Strings(second, "errors"), std::vector<std::string>{});
    EXPECT_EQ(Strings(second, "texts"), c.texts);
    EXPECT_EQ(second.Find("video")->Find("sourceBuffer")->Bool(), c.video);
    EXPECT_EQ(second.Find("audio")->Find("sourceBuffer")->Bool(), c.audio);
    // Playing: the clock moves on between the samples, from where the data is.
    EXPECT_GE(Num(first, {"currentTime"}), c.timeline_start);
    // More than one second of playback between the two samples shows the clock is moving rather
    // than stalled.
    EXPECT_GT(Num(second, {"currentTime"}) - Num(first, {"currentTime"}), 1.0);
    EXPECT_FALSE(second.Find("paused")->Bool());
    if (c.video) {
      // Must match the High profile, level 3.0 encoding set up in SetUpTestSuite.
      EXPECT_EQ(second.Find("video")->Find("codec")->String(), "avc1.64001E");
      EXPECT_EQ(Num(second, {"videoWidth"}), 640);
      EXPECT_EQ(Num(second, {"videoHeight"}), 360);
      EXPECT_GT(Num(first, {"totalVideoFrames"}), 0);
      EXPECT_GT(Num(second, {"totalVideoFrames"}), Num(first, {"totalVideoFrames"}));
      // Buffered video must reach the playhead, so playback is not running out of data.
      EXPECT_GE(Num(second, {"video", "bufferedEnd"}), Num(second, {"currentTime"}));
    } else {
      // With no video fed, no frame may be decoded.
      EXPECT_EQ(Num(second, {"totalVideoFrames"}), 0);
    }
    if (c.audio) {
      EXPECT_EQ(second.Find("audio")->Find("codec")->String(), "mp4a.40.2");
      EXPECT_GT(Num(first, {"audioBytes"}), 0);
      EXPECT_GT(Num(second, {"audioBytes"}), Num(first, {"audioBytes"}));
      EXPECT_GE(Num(second, {"audio", "bufferedEnd"}), Num(second, {"currentTime"}));
    } else {
      EXPECT_EQ(Num(second, {"audioBytes"}), 0);
    }
  }
}

// Audio bytes behind the video marker: the page must not report success.
TEST_F(BrowserPage, ReportsAStreamItCannotPlay) {
  // The audio file is fed under the video flag, so the video source buffer receives an
  // initialisation segment that has no video codec in it.
  Played p = Play({"--video", Media("audio.mp4")});
  ASSERT_TRUE(p.report.IsObject());
  const Json& second = *p.report.Find("second");
  std::vector<std::string> errors = Strings(second, "errors");
  // ASSERT before errors[0] is read, so an empty list ends the test instead of indexing past the
  // end.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "video: no readable video codec in the initialisation segment");
  EXPECT_EQ(Num(second, {"totalVideoFrames"}), 0);
  // The failed stream must leave no video source buffer behind.
  EXPECT_FALSE(second.Find("video")->Find("sourceBuffer")->Bool());
}

}  // namespace
