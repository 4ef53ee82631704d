// A client's stop asked from another thread ends an open that its source holds.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "streamer/recording_writer.h"
#include "streamer/test_helpers.h"
#include "support/hostile_rtsp.h"

namespace streamertest {
namespace {

using namespace std::chrono_literals;

TEST_F(StreamerTest, AskStopEndsAnOpenHeldByTheSource) {
  testsupport::HostileRtsp source("trickle", {"--lifetime", "60"});
  auto queued = RecordingWriter::Make();
  auto immediate = RecordingWriter::Make();
  auto client = mp4::ServerWs(source.Url(), queued->Handler(), immediate->Handler());

  std::chrono::steady_clock::time_point asked;
  std::thread asker([&] {
    // Once the source holds the open, a moment more.
    if (source.WaitFor("conn", 20s)) std::this_thread::sleep_for(1s);
    asked = std::chrono::steady_clock::now();
    client->AskStop();
  });
  mp4::OpenPath(source.Url(), *client);
  const auto returned = std::chrono::steady_clock::now();
  asker.join();

  EXPECT_LT(returned - asked, 5s);
  EXPECT_TRUE(client->IsClosed());
  EXPECT_EQ(client->vsCtxs.load(), nullptr);
  EXPECT_EQ(immediate->Count(), 0u);
  mp4::CleanupClient(client);
}

}  // namespace
}  // namespace streamertest
