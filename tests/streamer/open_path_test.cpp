// Opens that the engine refuses before it touches the network.
#include <gtest/gtest.h>

#include "support/process_log_capture.h"
#include "streamer/recording_writer.h"
#include "streamer/registry_probe.h"
#include "streamer/test_helpers.h"

namespace streamertest {
using testsupport::ProcessLogCapture;
namespace {

const std::string kNoAddress = "输入地址为空";

// Holds what the immediate writer's hook saw during its write. The defaults are the opposite of
// what the empty-address test expects, so a hook that never ran fails the test.
struct StateAtWrite {
  bool seen = false;
  bool stopped = true;
  bool registered = false;
};

// A client with both writers recorded, aimed at an address it never reaches. The hook records the
// stop flag and registration while the refusal text is being written.
struct RefusedOpen {
  std::shared_ptr<RecordingWriter> queued = RecordingWriter::Make();
  std::shared_ptr<RecordingWriter> immediate = RecordingWriter::Make();
  std::shared_ptr<mp4::Client> client;
  StateAtWrite atWrite;

  RefusedOpen() {
    client = mp4::ServerWs("rtsp://127.0.0.1/x", queued->Handler(), immediate->Handler());
    // The hook captures a raw pointer rather than the shared_ptr, so the writer that stores the
    // hook does not also hold the client.
    mp4::Client* raw = client.get();
    immediate->OnWrite([this, raw] {
      atWrite.seen = true;
      atWrite.stopped = raw->Stoped.load();
      atWrite.registered = IsRegistered(raw->Id);
    });
  }
  ~RefusedOpen() { mp4::CleanupClient(client); }
};

class EmptyAddress : public StreamerTest, public testing::WithParamInterface<std::string> {};

TEST_P(EmptyAddress, ReachesTheImmediateWriterBeforeTheClientStops) {
  RefusedOpen open;
  ProcessLogCapture log;
  mp4::OpenPath(GetParam(), *open.client);

  // One refused open gives exactly one text on the immediate writer and nothing queued. The same
  // text is logged, prefixed by the client id and a space.
  ASSERT_EQ(open.immediate->Count(), 1u);
  EXPECT_EQ(AsText(open.immediate->Blocks()[0].bytes), kNoAddress);
  EXPECT_TRUE(open.atWrite.seen);
  EXPECT_FALSE(open.atWrite.stopped);
  EXPECT_TRUE(open.atWrite.registered);
  EXPECT_EQ(open.queued->Count(), 0u);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{std::to_string(open.client->Id) + " " + kNoAddress});

  // Once OpenPath returns, the client is stopped and closed, but it stays registered and keeps its
  // video buffer until CleanupClient.
  EXPECT_TRUE(open.client->Stoped.load());
  EXPECT_EQ(open.client->vsCtxs.load(), nullptr);
  EXPECT_TRUE(open.client->IsClosed());
  EXPECT_TRUE(IsRegistered(open.client->Id)) << "a failed client stays until cleanup";
  EXPECT_FALSE(open.client->OutBuffs_v.empty());
}

// The engine reads the address up to its first NUL byte.
INSTANTIATE_TEST_SUITE_P(Addresses, EmptyAddress,
                         testing::Values(std::string(), std::string("\0rtsp://127.0.0.1:1/x", 21)),
                         [](const auto& info) { return info.index == 0 ? "Empty" : "CutAtNul"; });

TEST_F(StreamerTest, RefusedOpenReachesAClientWhoseLowBitsAreNegative) {
  constexpr int64_t k2p31 = int64_t{1} << 31;
  // 2^31 itself in a fresh process, else the next id with the same low bits.
  const int64_t id = LastId() < k2p31 ? k2p31 : (((LastId() >> 32) + 1) << 32) + k2p31;
  // Example: with LastId() = 5·2^32 + 7 the id is 6·2^32 + 2^31. In every case its low 32 bits are
  // 2^31, which read as a signed 32-bit value is −2^31. Setting the last id one below makes the
  // next client take it, as the assertion checks.
  SetLastId(id - 1);
  RefusedOpen open;
  ASSERT_EQ(open.client->Id, id);
  mp4::OpenPath("", *open.client);
  ASSERT_EQ(open.immediate->Count(), 1u);
  EXPECT_EQ(AsText(open.immediate->Blocks()[0].bytes), kNoAddress);
}

TEST_F(StreamerTest, FailedClientIsNotOpenedOrReadAgain) {
  RefusedOpen open;
  mp4::OpenPath("", *open.client);
  ASSERT_TRUE(open.client->Stoped.load());

  // The capture starts after the first refusal, so any log text from here on means the engine ran
  // again.
  ProcessLogCapture log;
  mp4::OpenPath("", *open.client);
  mp4::OutputMp4(*open.client);
  EXPECT_TRUE(mp4::ReadData(*open.client));
  EXPECT_TRUE(log.Texts().empty()) << "the engine was called again";
  EXPECT_EQ(open.immediate->Count(), 1u);
  EXPECT_EQ(open.queued->Count(), 0u);
  EXPECT_TRUE(open.client->Stoped.load());
  EXPECT_EQ(open.client->vsCtxs.load(), nullptr);
}

}  // namespace
}  // namespace streamertest
