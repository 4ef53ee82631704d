// Making, registering and releasing clients, without any source.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/process_log_capture.h"
#include "streamer/recording_writer.h"
#include "streamer/registry_probe.h"
#include "streamer/test_helpers.h"

namespace streamertest {
using testsupport::ProcessLogCapture;
namespace {

using mp4::CleanupClient;
using mp4::ServerWs;

// Each client gets its own pair of recording writers: queued collects media blocks and immediate
// collects texts, through the handlers that NewClient passes to ServerWs.
struct Writers {
  std::shared_ptr<RecordingWriter> queued = RecordingWriter::Make();
  std::shared_ptr<RecordingWriter> immediate = RecordingWriter::Make();

  std::shared_ptr<mp4::Client> NewClient(const std::string& path = "rtsp://127.0.0.1/x") {
    return ServerWs(path, queued->Handler(), immediate->Handler());
  }
};

TEST(ClientIds, FirstClientsOfAProcessAreOneAndTwo) {
  // A fresh process, whatever ran before in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the block in a freshly started copy of the test binary, so the
  // counter starts from Init's own state there. The third argument is matched against the child's
  // stderr.
  EXPECT_EXIT(
      {
        mp4::Init();
        auto first = ServerWs("rtsp://127.0.0.1/a", nullptr, nullptr);
        auto second = ServerWs("rtsp://127.0.0.1/a", nullptr, nullptr);
        std::fprintf(stderr, "ids %lld %lld\n", static_cast<long long>(first->Id),
                     static_cast<long long>(second->Id));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "ids 1 2\n");
}

TEST_F(StreamerTest, IdsFollowTheCounterAndAreNeverGivenOutAgain) {
  Writers w;
  // Ids are checked relative to the counter so the test holds whatever ran before it. With last at
  // 10, a gets 11 and b gets 12, and after both are released c gets 13, not 11.
  const int64_t last = LastId();
  auto a = w.NewClient();
  auto b = w.NewClient();
  EXPECT_EQ(a->Id, last + 1);
  EXPECT_EQ(b->Id, last + 2);

  // Releasing clients leaves the counter where it is; only new clients move it.
  CleanupClient(a);
  CleanupClient(b);
  auto c = w.NewClient();
  EXPECT_EQ(c->Id, last + 3);
  EXPECT_EQ(LastId(), last + 3);
  CleanupClient(c);
}

TEST_F(StreamerTest, NewClientHasMarkedBuffersAndIsClosedButNotStopped) {
  Writers w;
  auto client = w.NewClient();

  ASSERT_FALSE(client->OutBuffs_v.empty());
  ASSERT_FALSE(client->OutBuffs_a.empty());
  EXPECT_EQ(client->OutBuffs_v.size, 4147204u);
  EXPECT_EQ(client->OutBuffs_a.size, 2073604u);
  EXPECT_EQ(std::vector<uint8_t>(client->OutBuffs_v.data.get(), client->OutBuffs_v.data.get() + 4), kVideoMarker);
  EXPECT_EQ(std::vector<uint8_t>(client->OutBuffs_a.data.get(), client->OutBuffs_a.data.get() + 4), kAudioMarker);
  EXPECT_FALSE(client->Stoped.load());
  EXPECT_EQ(client->vsCtxs.load(), nullptr);
  // The client counts as closed even though nothing stopped it, because it has no engine context
  // yet.
  EXPECT_TRUE(client->IsClosed());
  EXPECT_TRUE(IsRegistered(client->Id));

  // Media goes to the queued writer, texts to the immediate one.
  EXPECT_EQ(vs_data_callBack(client->Id, nullptr, 3, VS_KIND_VIDEO), 3);
  // ReportError sends the text the way the engine's error callback would.
  ReportError(client->Id, "中断");
  ASSERT_EQ(w.queued->Count(), 1u);
  ASSERT_EQ(w.immediate->Count(), 1u);
  // The 3 data bytes plus the 4-byte marker that the queued block starts with give 7.
  EXPECT_EQ(w.queued->Blocks()[0].bytes.size(), 7u);
  EXPECT_EQ(AsText(w.immediate->Blocks()[0].bytes), "中断");
  CleanupClient(client);
}

TEST_F(StreamerTest, TwoClientsForOneAddressAreIndependent) {
  Writers wa, wb;
  auto a = wa.NewClient("rtsp://127.0.0.1/same");
  auto b = wb.NewClient("rtsp://127.0.0.1/same");
  ASSERT_NE(a->Id, b->Id);
  // Each client owns its own pair of output buffers, even when two clients share one address.
  EXPECT_NE(a->OutBuffs_v.data.get(), b->OutBuffs_v.data.get());
  EXPECT_NE(a->OutBuffs_a.data.get(), b->OutBuffs_a.data.get());

  // Data sent under a's id reaches only wa's writer; wb's writer stays empty.
  EXPECT_EQ(vs_data_callBack(a->Id, nullptr, 5, VS_KIND_AUDIO), 5);
  EXPECT_EQ(wa.queued->Count(), 1u);
  EXPECT_EQ(wb.queued->Count(), 0u);

  CleanupClient(a);
  // Releasing a removes only a's record; b stays registered and unstopped, and its video buffer
  // still holds its marker.
  EXPECT_FALSE(IsRegistered(a->Id));
  EXPECT_TRUE(IsRegistered(b->Id));
  EXPECT_FALSE(b->Stoped.load());
  ASSERT_FALSE(b->OutBuffs_v.empty());
  EXPECT_EQ(std::vector<uint8_t>(b->OutBuffs_v.data.get(), b->OutBuffs_v.data.get() + 4), kVideoMarker);

  EXPECT_EQ(vs_data_callBack(b->Id, nullptr, 5, VS_KIND_VIDEO), 5);
  ASSERT_EQ(wb.queued->Count(), 1u);
  // b's block starts with the video marker, and wa's count does not change, so nothing crosses
  // between the clients.
  EXPECT_EQ(FirstFour(wb.queued->Blocks()[0].bytes), kVideoMarker);
  EXPECT_EQ(wa.queued->Count(), 1u);
  CleanupClient(b);
}

TEST_F(StreamerTest, CleanupOfNullDoesNothing) {
  Writers w;
  // The bystander shows that a null release touches no other client.
  auto bystander = w.NewClient();
  const size_t before = RegisteredCount();
  CleanupClient(nullptr);
  EXPECT_EQ(RegisteredCount(), before);
  EXPECT_TRUE(IsRegistered(bystander->Id));
  EXPECT_FALSE(bystander->Stoped.load());
  CleanupClient(bystander);
}

class CleanupOfUnopenedClient : public StreamerTest, public testing::WithParamInterface<int> {};

TEST_P(CleanupOfUnopenedClient, LeavesAStoppedEmptyUnregisteredRecord) {
  Writers w;
  auto client = w.NewClient();
  const int64_t id = client->Id;
  // With a parameter of 2 the second release runs on an already released client and must leave the
  // same state as a single release.
  for (int i = 0; i < GetParam(); ++i) CleanupClient(client);

  EXPECT_FALSE(IsRegistered(id));
  EXPECT_TRUE(client->Stoped.load());
  EXPECT_EQ(client->vsCtxs.load(), nullptr);
  EXPECT_TRUE(client->IsClosed());
  EXPECT_TRUE(client->OutBuffs_v.empty());
  EXPECT_TRUE(client->OutBuffs_a.empty());
  EXPECT_EQ(client->OutBuffs_v.size, 0u);
  EXPECT_EQ(client->OutBuffs_a.size, 0u);

  // The callbacks no longer find it: media is swallowed, texts only logged.
  ProcessLogCapture log;
  // The callback still returns the full length it was given for an id that is no longer
  // registered.
  EXPECT_EQ(vs_data_callBack(id, nullptr, 100, VS_KIND_VIDEO), 100);
  ReportError(id, "输入流已关闭，可能是网络不稳定");
  EXPECT_EQ(w.queued->Count(), 0u);
  EXPECT_EQ(w.immediate->Count(), 0u);
  // Each logged line is the client's decimal id, a space, then the text.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{std::to_string(id) + " 输入流已关闭，可能是网络不稳定"});
}

INSTANTIATE_TEST_SUITE_P(OnceOrTwice, CleanupOfUnopenedClient, testing::Values(1, 2));

TEST_F(StreamerTest, OutputWithoutContextCallsNothing) {
  Writers w;
  auto client = w.NewClient();
  ProcessLogCapture log;
  // Stdout is captured on its own, apart from the log capture, so output printed directly also
  // shows up.
  testing::internal::CaptureStdout();
  // With no context, OutputMp4 must write, log and print nothing and leave the client unstopped.
  mp4::OutputMp4(*client);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_EQ(client->vsCtxs.load(), nullptr);
  EXPECT_FALSE(client->Stoped.load());
  EXPECT_EQ(w.queued->Count(), 0u);
  EXPECT_EQ(w.immediate->Count(), 0u);
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ(printed, "");
  CleanupClient(client);
}

TEST_F(StreamerTest, ClientWithoutContextIsNeverReady) {
  Writers w;
  auto client = w.NewClient();
  EXPECT_FALSE(mp4::CheckOutputMp4(*client));
  CleanupClient(client);
  // Readiness stays false after release as well as before the client is opened.
  EXPECT_FALSE(mp4::CheckOutputMp4(*client));
}

// One state to put a client in before reading: stop sets Stoped by hand, and release calls
// CleanupClient.
struct ClosedCase {
  const char* name;
  bool stop;
  bool release;
};

// Shows the case by its name in gtest messages rather than as raw bytes.
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ReadOnClosedClient : public StreamerTest, public testing::WithParamInterface<ClosedCase> {};

TEST_P(ReadOnClosedClient, ReturnsTrueAndReadsNothing) {
  Writers w;
  auto client = w.NewClient();
  if (GetParam().stop) client->Stoped.store(true);
  if (GetParam().release) CleanupClient(client);

  ProcessLogCapture log;
  // Three calls in a row show that each read on a closed client returns true without writing or
  // logging anything.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mp4::ReadData(*client));
  EXPECT_EQ(w.queued->Count(), 0u);
  EXPECT_EQ(w.immediate->Count(), 0u);
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_TRUE(client->IsClosed());
  CleanupClient(client);
}

// The generator makes each case's name part of the test name, e.g.
// States/ReadOnClosedClient.ReturnsTrueAndReadsNothing/Released.
INSTANTIATE_TEST_SUITE_P(States, ReadOnClosedClient,
                         testing::Values(ClosedCase{"New", false, false}, ClosedCase{"Stopped", true, false},
                                         ClosedCase{"Released", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamerTest, OpenOnReleasedClientOpensNothing) {
  Writers w;
  auto client = w.NewClient();
  CleanupClient(client);

  // An empty address would have the engine report; nothing reaches it.
  ProcessLogCapture log;
  // An empty path is used because the engine would log a report for it, so an empty log proves the
  // released client never reached the engine.
  mp4::OpenPath("", *client);
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ(client->vsCtxs.load(), nullptr);
  EXPECT_TRUE(client->Stoped.load());
  EXPECT_TRUE(client->OutBuffs_v.empty());
}

}  // namespace
}  // namespace streamertest
