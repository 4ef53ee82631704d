// Several clients playing the test source at once, released at any moment.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streamer/playback.h"
#include "streamer/recording_writer.h"
#include "streamer/registry_probe.h"
#include "streamer/test_helpers.h"
#include "support/rtsp_fixture.h"

namespace streamertest {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 6;

// One client with its own writers. The opened flag records whether SetUpPlayback succeeded and is
// read only after the threads have joined.
struct Player {
  std::shared_ptr<RecordingWriter> queued = RecordingWriter::Make();
  std::shared_ptr<RecordingWriter> immediate = RecordingWriter::Make();
  std::shared_ptr<mp4::Client> client;
  bool opened = false;
};

TEST_F(StreamerTest, ClientsPlayingAtOnceEachGetTheirOwnStreams) {
  const std::string url = testsupport::RtspServer::Shared().Url("av");
  std::vector<Player> players(kClients);
  {
    // The jthreads join at the end of this scope, so every player has finished before the checks
    // below.
    std::vector<std::jthread> threads;
    for (Player& p : players) {
      threads.emplace_back([&p, &url] {
        p.client = mp4::ServerWs(url, p.queued->Handler(), p.immediate->Handler());
        p.opened = SetUpPlayback(url, *p.client);
        if (!p.opened) return;
        // Reads until at least 8 video-marked and 8 audio-marked blocks are queued, then releases
        // the client on the same thread.
        ReadUntil(
            *p.client,
            [&p] { return CountWithMarker(p.queued->Blocks(), 1) >= 8 && CountWithMarker(p.queued->Blocks(), 2) >= 8; },
            30s);
        mp4::CleanupClient(p.client);
      });
    }
  }
  for (size_t i = 0; i < players.size(); ++i) {
    SCOPED_TRACE(i);
    const Player& p = players[i];
    ASSERT_TRUE(p.opened);
    const auto blocks = p.queued->Blocks();
    EXPECT_GE(CountWithMarker(blocks, 1), 8u);
    EXPECT_GE(CountWithMarker(blocks, 2), 8u);
    // Blocks need at least 12 bytes so the box type at offsets 8 to 12 can be read; it sits after
    // the 4-byte marker and the box size.
    for (const RecordedBlock& b : blocks) {
      ASSERT_GE(b.bytes.size(), 12u);
    }
    // Each client's streams begin with their own initialisation segments.
    EXPECT_EQ(std::string(blocks[0].bytes.begin() + 8, blocks[0].bytes.begin() + 12), "ftyp");
    EXPECT_EQ(p.immediate->Count(), 0u);
    // After cleanup on its own thread, no client stays registered or holds contexts, and none
    // received a text.
    EXPECT_FALSE(IsRegistered(p.client->Id));
    EXPECT_EQ(p.client->vsCtxs.load(), nullptr);
  }
}

// The streamer tolerates a cleanup while a read is in the engine: the cleanup
// waits for that read, and later reads touch nothing.
TEST_F(StreamerTest, CleanupDuringReadsWaitsForTheReadInTheEngine) {
  const std::string url = testsupport::RtspServer::Shared().Url("av");
  std::vector<Player> players(kClients);
  std::vector<size_t> countAtCleanup(kClients);
  std::vector<int> readsAfterCleanup(kClients);
  {
    std::vector<std::jthread> threads;
    // Set-up runs on this thread, one client at a time; only reading and release run concurrently.
    for (int i = 0; i < kClients; ++i) {
      Player& p = players[i];
      p.client = mp4::ServerWs(url, p.queued->Handler(), p.immediate->Handler());
      p.opened = SetUpPlayback(url, *p.client);
      if (!p.opened) continue;
      // Shared by the two threads of one client; the reader starts its 20 counted reads only after
      // cleanup has returned.
      auto released = std::make_shared<std::atomic<bool>>(false);
      // The reader loops until cleanup closes the client, so a read can be inside the engine when
      // cleanup begins.
      threads.emplace_back([&p, &readsAfterCleanup, released, i] {
        while (!p.client->IsClosed()) mp4::ReadData(*p.client);
        while (!released->load()) std::this_thread::yield();
        // These reads start after cleanup has returned; each one must return true and add no
        // block.
        for (int n = 0; n < 20; ++n) readsAfterCleanup[i] += mp4::ReadData(*p.client) ? 1 : 0;
      });
      threads.emplace_back([&p, &countAtCleanup, released, i] {
        // Release after a varying number of fragments.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Client i releases after at least 4 + 3i queued blocks, which is 4 for client 0 and 19
        // for client 5, or after 20 seconds.
        while (p.queued->Count() < static_cast<size_t>(4 + 3 * i) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        mp4::CleanupClient(p.client);
        // Counted after cleanup returns; the check below then requires that no later block was
        // queued.
        countAtCleanup[i] = p.queued->Count();
        released->store(true);
      });
    }
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const Player& p = players[i];
    ASSERT_TRUE(p.opened);
    EXPECT_EQ(p.queued->Count(), countAtCleanup[i]) << "a block arrived after cleanup returned";
    EXPECT_GE(countAtCleanup[i], static_cast<size_t>(4 + 3 * i));
    EXPECT_EQ(readsAfterCleanup[i], 20) << "reads of a released client give true";
    EXPECT_EQ(p.client->vsCtxs.load(), nullptr);
    EXPECT_TRUE(p.client->OutBuffs_v.empty());
  }
}

}  // namespace
}  // namespace streamertest
