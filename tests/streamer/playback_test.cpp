// Whole client lives against the test RTSP source.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/process_log_capture.h"
#include "streamer/mp4_boxes.h"
#include "streamer/playback.h"
#include "streamer/recording_writer.h"
#include "streamer/registry_probe.h"
#include "streamer/test_helpers.h"
#include "support/rtsp_fixture.h"

namespace streamertest {
using testsupport::ProcessLogCapture;
namespace {

using namespace std::chrono_literals;

// The immediate text for an ended source, compared in the finite-source test.
const std::string kStreamEnded = "输入流已关闭，可能是网络不稳定";

// Owns one client wired to two recording writers. The destructor cleans it up; some tests also
// clean up themselves, and cleaning up twice is allowed.
struct Player {
  std::shared_ptr<RecordingWriter> queued = RecordingWriter::Make();
  std::shared_ptr<RecordingWriter> immediate = RecordingWriter::Make();
  std::shared_ptr<mp4::Client> client;

  explicit Player(const std::string& url) {
    client = mp4::ServerWs(url, queued->Handler(), immediate->Handler());
  }
  ~Player() { mp4::CleanupClient(client); }

  size_t Blocks(uint8_t marker) const { return CountWithMarker(queued->Blocks(), marker); }
};

// The joined payloads of one stream: an initialisation segment, then fragments.
void ExpectFragmentedMp4(const std::vector<uint8_t>& stream) {
  // At least four complete boxes are needed to hold ftyp, moov, moof and mdat.
  const BoxWalk walk = WalkBoxes(stream);
  ASSERT_FALSE(walk.malformed);
  ASSERT_GE(walk.types.size(), 4u);
  std::string all;
  // The space-separated list of types is attached to every failure below.
  for (const std::string& t : walk.types) all += t + " ";
  SCOPED_TRACE(all);
  EXPECT_EQ(walk.types[0], "ftyp");
  const auto moov = std::find(walk.types.begin(), walk.types.end(), "moov");
  const auto moof = std::find(walk.types.begin(), walk.types.end(), "moof");
  ASSERT_NE(moov, walk.types.end());
  ASSERT_NE(moof, walk.types.end());
  EXPECT_LT(moov, moof) << "the initialisation segment comes before any fragment";
  // Each fragment is a moof followed by its mdat.
  for (auto it = moof; it != walk.types.end(); ++it) {
    // A moof may not be the last complete box, so its mdat must have arrived as well.
    if (*it == "moof") {
      ASSERT_NE(it + 1, walk.types.end());
      EXPECT_EQ(*(it + 1), "mdat");
    }
  }
}

// A mount on the test source and the streams it carries.
struct MountCase {
  const char* mount;
  bool video;
  bool audio;
};

// Names each case by its mount in gtest output.
void PrintTo(const MountCase& c, std::ostream* os) { *os << c.mount; }

class Playback : public StreamerTest, public testing::WithParamInterface<MountCase> {};

TEST_P(Playback, DeliversMarkedFragmentedMp4PerStream) {
  const MountCase& c = GetParam();
  Player p(testsupport::RtspServer::Shared().Url(c.mount));
  // An audio-only source never has a picture size; do not wait the full time.
  ASSERT_TRUE(SetUpPlayback(testsupport::RtspServer::Shared().Url(c.mount), *p.client, c.video ? 300 : 2));
  EXPECT_FALSE(p.client->Stoped.load());

  // The initialisation segments arrive while the outputs open, video first.
  auto blocks = p.queued->Blocks();
  ASSERT_FALSE(blocks.empty());
  // Marker 1 is video and 2 is audio. The first block repeats its marker byte in all four bytes
  // and carries ftyp at offset 8.
  const uint8_t firstMarker = c.video ? 1 : 2;
  EXPECT_EQ(FirstFour(blocks[0].bytes), std::vector<uint8_t>(4, firstMarker));
  ASSERT_GE(blocks[0].bytes.size(), 12u);
  EXPECT_EQ(std::string(blocks[0].bytes.begin() + 8, blocks[0].bytes.begin() + 12), "ftyp");
  if (c.video && c.audio) {
    // With both streams present, the first block marked 2 must also start with its own ftyp.
    const auto firstAudio = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.bytes[0] == 2; });
    ASSERT_NE(firstAudio, blocks.end());
    EXPECT_EQ(std::string(firstAudio->bytes.begin() + 8, firstAudio->bytes.begin() + 12), "ftyp");
  }

  // Each carried stream must gain 10 blocks beyond those already present within 20 seconds. The
  // source stays live, so the read must not end.
  const size_t initBlocks = blocks.size();
  const bool ended = ReadUntil(
      *p.client,
      [&] { return (!c.video || p.Blocks(1) >= initBlocks + 10) && (!c.audio || p.Blocks(2) >= initBlocks + 10); },
      20s);
  EXPECT_FALSE(ended);

  blocks = p.queued->Blocks();
  for (const RecordedBlock& b : blocks) {
    ASSERT_GT(b.bytes.size(), 4u);
    const bool video = b.bytes[0] == 1;
    EXPECT_EQ(FirstFour(b.bytes), video ? kVideoMarker : kAudioMarker);
    // Each block is handed over from the start of its stream's output buffer, so its address must
    // equal that buffer's data pointer.
    EXPECT_EQ(b.where, video ? p.client->OutBuffs_v.data.get() : p.client->OutBuffs_a.data.get());
  }
  // A stream the mount lacks delivers no blocks, and a stream it carries delivers some.
  EXPECT_EQ(CountWithMarker(blocks, 1) > 0, c.video);
  EXPECT_EQ(CountWithMarker(blocks, 2) > 0, c.audio);
  if (c.video) {
    SCOPED_TRACE("video");
    ExpectFragmentedMp4(JoinedStream(blocks, 1));
  }
  if (c.audio) {
    SCOPED_TRACE("audio");
    ExpectFragmentedMp4(JoinedStream(blocks, 2));
  }
  // A normal playback sends no text to the immediate writer.
  EXPECT_EQ(p.immediate->Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mounts, Playback,
                         testing::Values(MountCase{"av", true, true}, MountCase{"video", true, false},
                                         MountCase{"audio", false, true}),
                         [](const auto& info) { return std::string(info.param.mount); });

TEST_F(StreamerTest, OpenClientIsReadyAndReleasedOnceByTwoCleanups) {
  const std::string url = testsupport::RtspServer::Shared().Url("av");
  Player p(url);
  mp4::OpenPath(url, *p.client);
  ASSERT_FALSE(p.client->IsClosed());
  // Kept to check that later opens and builds reuse the same context.
  VSCtxs* opened = p.client->vsCtxs.load();

  // A second open keeps the first input instead of losing it.
  mp4::OpenPath(url, *p.client);
  EXPECT_EQ(p.client->vsCtxs.load(), opened);

  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = mp4::CheckOutputMp4(*p.client);
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ready);
  mp4::OutputMp4(*p.client);
  ASSERT_FALSE(p.client->IsClosed());
  // A second build keeps the first outputs and delivers no second header.
  const VSCtxs built = *p.client->vsCtxs.load();
  const size_t initBlocks = p.queued->Count();
  mp4::OutputMp4(*p.client);
  ASSERT_EQ(p.client->vsCtxs.load(), opened);
  EXPECT_EQ(p.client->vsCtxs.load()->out_ctx_v, built.out_ctx_v);
  EXPECT_EQ(p.client->vsCtxs.load()->out_ctx_a, built.out_ctx_a);
  EXPECT_EQ(p.queued->Count(), initBlocks);
  EXPECT_EQ(p.immediate->Count(), 0u);
  // The library writes behind the marker, so each output gets 4 bytes less.
  EXPECT_EQ(p.client->vsCtxs.load()->bufsize_v, 4147200);
  EXPECT_EQ(p.client->vsCtxs.load()->bufsize_a, 2073600);
  EXPECT_TRUE(mp4::ReadData(*p.client));

  // Two cleanups in a row; the second must leave the released state below unchanged.
  mp4::CleanupClient(p.client);
  mp4::CleanupClient(p.client);
  EXPECT_FALSE(IsRegistered(p.client->Id));
  EXPECT_TRUE(p.client->Stoped.load());
  EXPECT_EQ(p.client->vsCtxs.load(), nullptr);
  EXPECT_TRUE(p.client->OutBuffs_v.empty());
  EXPECT_TRUE(p.client->OutBuffs_a.empty());

  // A read after release delivers nothing and still returns true.
  const size_t before = p.queued->Count();
  EXPECT_TRUE(mp4::ReadData(*p.client));
  EXPECT_EQ(p.queued->Count(), before);
}

TEST_F(StreamerTest, EndOfSourceEndsReadingButKeepsTheClientOpen) {
  Player p(testsupport::RtspServer::Shared().Url("finite"));
  ASSERT_TRUE(SetUpPlayback(testsupport::RtspServer::Shared().Url("finite"), *p.client));
  // done() never holds, so only a false read or 60 seconds can end the loop; the assertion
  // requires the false read, which means the source ended.
  ASSERT_TRUE(ReadUntil(*p.client, [] { return false; }, 60s)) << "the source did not end";

  // The end is reported as the last immediate text, yet the client stays registered, not stopped
  // and open.
  ASSERT_GE(p.immediate->Count(), 1u);
  EXPECT_EQ(AsText(p.immediate->Blocks().back().bytes), kStreamEnded);
  EXPECT_GT(p.queued->Count(), 2u);
  EXPECT_TRUE(IsRegistered(p.client->Id));
  EXPECT_FALSE(p.client->Stoped.load());
  EXPECT_FALSE(p.client->IsClosed()) << "the context stays open until cleanup";

  mp4::CleanupClient(p.client);
  EXPECT_EQ(p.client->vsCtxs.load(), nullptr);
  // After cleanup, a late error report for this id reaches no writer.
  const size_t texts = p.immediate->Count();
  ReportError(p.client->Id, kStreamEnded.c_str());
  EXPECT_EQ(p.immediate->Count(), texts);
}

TEST_F(StreamerTest, SourceWithoutMediaFailsItsOutputs) {
  const std::string url = testsupport::RtspServer::Shared().Url("data");
  Player p(url);
  mp4::OpenPath(url, *p.client);
  ASSERT_FALSE(p.client->IsClosed()) << "the input itself opens";
  // The data-only mount opens as an input but never becomes ready for output.
  EXPECT_FALSE(mp4::CheckOutputMp4(*p.client));

  // Here OutputMp4 fails: the client stops, its contexts are released, and one text goes to the
  // immediate writer with nothing queued.
  mp4::OutputMp4(*p.client);
  EXPECT_TRUE(p.client->Stoped.load());
  EXPECT_EQ(p.client->vsCtxs.load(), nullptr) << "the engine has released it";
  ASSERT_EQ(p.immediate->Count(), 1u);
  EXPECT_EQ(AsText(p.immediate->Blocks()[0].bytes), "找不到音视频源");
  EXPECT_EQ(p.queued->Count(), 0u);
  EXPECT_TRUE(mp4::ReadData(*p.client));
  EXPECT_TRUE(IsRegistered(p.client->Id));
}

TEST_F(StreamerTest, UnreachableSourceStopsTheClientWithoutAText) {
  // The port comes from FreeTcpPort, so nothing is expected to listen on it.
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + "/av";
  Player p(url);
  mp4::OpenPath(url, *p.client);
  // A failed connection stops and closes the client but sends no text.
  EXPECT_TRUE(p.client->Stoped.load());
  EXPECT_TRUE(p.client->IsClosed());
  EXPECT_EQ(p.immediate->Count(), 0u);
  EXPECT_EQ(p.queued->Count(), 0u);
}

TEST_F(StreamerTest, ReleasedClientDoesNotOpenARealSource) {
  const std::string url = testsupport::RtspServer::Shared().Url("av");
  Player p(url);
  // Cleanup happens before any open, so the later OpenPath and OutputMp4 must create no context
  // and deliver nothing.
  mp4::CleanupClient(p.client);
  mp4::OpenPath(url, *p.client);
  EXPECT_EQ(p.client->vsCtxs.load(), nullptr);
  EXPECT_TRUE(p.client->IsClosed());
  mp4::OutputMp4(*p.client);
  EXPECT_EQ(p.queued->Count(), 0u);
}

}  // namespace
}  // namespace streamertest
