// Clients past 2^31 and 2^32 are found by the callbacks like any other.
#include <gtest/gtest.h>

#include "support/process_log_capture.h"
#include "streamer/recording_writer.h"
#include "streamer/registry_probe.h"
#include "streamer/test_helpers.h"

namespace streamertest {
using testsupport::ProcessLogCapture;
namespace {

// One id past the signed 32-bit range and one past the unsigned 32-bit range.
constexpr int64_t k2p31 = int64_t{1} << 31;
constexpr int64_t k2p32 = int64_t{1} << 32;

TEST_F(StreamerTest, EveryClientIsFoundWhateverItsId) {
  // The boundaries themselves in a fresh process; the same low bits higher up
  // when earlier tests have moved the counter.
  const int64_t base = LastId() < k2p31 - 2 ? 0 : ((LastId() >> 32) + 1) << 32;
  // With LastId() at 5, base is 0 and the ids are the boundaries themselves. With LastId() at
  // 2^32+7, base is (1+1)<<32, or 2^33, so each id keeps the same low bits above the counter. The
  // offsets rise, so SetLastId never has to move the counter down.
  for (int64_t offset : {k2p31 - 1, k2p31, k2p31 + 1, k2p32 - 1, k2p32, k2p32 + 1, int64_t{1} << 40}) {
    const int64_t id = base + offset;
    SCOPED_TRACE(id);
    // Setting the counter to id - 1 makes the next ServerWs client receive exactly id.
    SetLastId(id - 1);
    auto queued = RecordingWriter::Make();
    auto immediate = RecordingWriter::Make();
    auto client = mp4::ServerWs("rtsp://127.0.0.1/x", queued->Handler(), immediate->Handler());
    ASSERT_EQ(client->Id, id);

    ProcessLogCapture log;
    EXPECT_EQ(vs_data_callBack(id, nullptr, 16, VS_KIND_AUDIO), 16);
    ReportError(id, "查找流信息失败");

    ASSERT_EQ(queued->Count(), 1u);
    // The 16 data bytes plus the 4-byte audio marker give 20.
    EXPECT_EQ(queued->Blocks()[0].bytes.size(), 20u);
    EXPECT_EQ(FirstFour(queued->Blocks()[0].bytes), kAudioMarker);
    ASSERT_EQ(immediate->Count(), 1u);
    EXPECT_EQ(AsText(immediate->Blocks()[0].bytes), "查找流信息失败");
    // The log line carries the full 64-bit id in decimal, not a truncated one.
    EXPECT_EQ(log.Texts(), std::vector<std::string>{std::to_string(id) + " 查找流信息失败"});
    mp4::CleanupClient(client);
  }
}

TEST_F(StreamerTest, ClientsSharingTheLowBitsGetOnlyTheirOwn) {
  auto queuedA = RecordingWriter::Make(), immediateA = RecordingWriter::Make();
  auto queuedB = RecordingWriter::Make(), immediateB = RecordingWriter::Make();
  auto a = mp4::ServerWs("rtsp://127.0.0.1/x", queuedA->Handler(), immediateA->Handler());
  // Moving the counter to a->Id + 2^32 - 1 gives b the id a->Id + 2^32, which has the same low 32
  // bits as a's id.
  SetLastId(a->Id + k2p32 - 1);
  auto b = mp4::ServerWs("rtsp://127.0.0.1/x", queuedB->Handler(), immediateB->Handler());
  ASSERT_EQ(b->Id, a->Id + k2p32);
  ASSERT_EQ(static_cast<int32_t>(a->Id), static_cast<int32_t>(b->Id));

  // b's data and text reach only b's writers, so lookups compare whole ids and not only their low
  // bits.
  EXPECT_EQ(vs_data_callBack(b->Id, nullptr, 2, VS_KIND_VIDEO), 2);
  ReportError(b->Id, "B");
  EXPECT_EQ(queuedA->Count(), 0u);
  EXPECT_EQ(immediateA->Count(), 0u);
  EXPECT_EQ(queuedB->Count(), 1u);
  EXPECT_EQ(immediateB->Count(), 1u);

  EXPECT_EQ(vs_data_callBack(a->Id, nullptr, 3, VS_KIND_VIDEO), 3);
  ReportError(a->Id, "A");
  ASSERT_EQ(queuedA->Count(), 1u);
  ASSERT_EQ(immediateA->Count(), 1u);
  EXPECT_EQ(queuedA->Blocks()[0].bytes.size(), 7u);
  EXPECT_EQ(AsText(immediateA->Blocks()[0].bytes), "A");
  EXPECT_EQ(queuedB->Count(), 1u);
  EXPECT_EQ(immediateB->Count(), 1u);

  // Releasing one leaves the other reachable.
  mp4::CleanupClient(a);
  EXPECT_EQ(vs_data_callBack(b->Id, nullptr, 4, VS_KIND_VIDEO), 4);
  EXPECT_EQ(queuedB->Count(), 2u);
  // After a's release its id reaches nothing: the callback still returns 4, but queuedA stays at 1
  // while b is still served.
  EXPECT_EQ(vs_data_callBack(a->Id, nullptr, 4, VS_KIND_VIDEO), 4);
  EXPECT_EQ(queuedA->Count(), 1u);
  mp4::CleanupClient(b);
}

}  // namespace
}  // namespace streamertest
