// Many clients made, used and released at once; callbacks racing cleanup.
#include <atomic>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "streamer/recording_writer.h"
#include "streamer/registry_probe.h"
#include "streamer/test_helpers.h"

namespace streamertest {
namespace {

constexpr int kThreads = 8;

TEST_F(StreamerTest, ClientsMadeOpenedAndReleasedAtOnceKeepTheirOwnIdsAndTexts) {
  // 8 threads times 100 clients gives 800 clients, and all of them must get distinct ids.
  constexpr int kPerThread = 100;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::atomic<int> misdelivered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto queued = RecordingWriter::Make();
          auto immediate = RecordingWriter::Make();
          auto client = mp4::ServerWs("", queued->Handler(), immediate->Handler());
          // Each thread touches only its own vector in ids, so no lock is needed.
          ids[t].push_back(client->Id);
          mp4::OpenPath("", *client);  // refused: one text, then stopped
          mp4::ReadData(*client);
          mp4::CleanupClient(client);
          const auto texts = immediate->Blocks();
          // A client counts as misdelivered if its texts are not exactly the one refusal, or if it
          // queued a block.
          if (texts.size() != 1 || AsText(texts[0].bytes) != "输入地址为空" || queued->Count() != 0) ++misdelivered;
        }
      });
    }
  }
  std::set<int64_t> distinct;
  for (const auto& perThread : ids) distinct.insert(perThread.begin(), perThread.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(misdelivered.load(), 0);
  // Every id is gone from the registry once its cleanup has run.
  for (int64_t id : distinct) EXPECT_FALSE(IsRegistered(id)) << id;
}

TEST_F(StreamerTest, NoCallbackReachesAClientOnceItsCleanupHasReturned) {
  constexpr int kClients = kThreads;
  // Per-client record of the count at release and of how many callbacks ran after it.
  struct Run {
    std::shared_ptr<RecordingWriter> queued = RecordingWriter::Make();
    std::shared_ptr<mp4::Client> client;
    std::atomic<bool> released{false};
    size_t countAtRelease = 0;
    std::atomic<int> callsAfterRelease{0};
  };
  std::vector<Run> runs(kClients);
  // There is no immediate writer; only the queued writer records the callback's blocks.
  for (Run& r : runs) r.client = mp4::ServerWs("rtsp://127.0.0.1/x", r.queued->Handler(), nullptr);

  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      Run& r = runs[i];
      // The reading side: every engine call holds the client's read lock.
      threads.emplace_back([&r, i] {
        // Odd clients feed audio and even ones video, so each writer should see only one marker.
        const int32_t kind = i % 2 ? VS_KIND_AUDIO : VS_KIND_VIDEO;
        // The reader keeps calling until 200 calls have run after release, so callbacks both race
        // the cleanup and follow it.
        while (r.callsAfterRelease.load() < 200) {
          std::shared_lock lock(r.client->mutex);
          // A 64-byte callback with no data pointer; each delivered block is 68 bytes, the payload
          // plus the 4-byte marker.
          vs_data_callBack(r.client->Id, nullptr, 64, kind);
          if (r.released.load()) ++r.callsAfterRelease;
        }
      });
      // Cleanup waits until 50 blocks have arrived, so it runs while callbacks are frequent.
      threads.emplace_back([&r] {
        while (r.queued->Count() < 50) std::this_thread::yield();
        mp4::CleanupClient(r.client);
        r.countAtRelease = r.queued->Count();
        r.released.store(true);
      });
    }
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const Run& r = runs[i];
    const auto blocks = r.queued->Blocks();
    EXPECT_GE(r.countAtRelease, 50u);
    // No block was added after cleanup returned, even though the reader kept calling.
    EXPECT_EQ(blocks.size(), r.countAtRelease);
    for (const RecordedBlock& b : blocks) {
      ASSERT_EQ(b.bytes.size(), 68u);
      EXPECT_EQ(FirstFour(b.bytes), i % 2 ? kAudioMarker : kVideoMarker);
    }
    EXPECT_TRUE(r.client->OutBuffs_v.empty());
    EXPECT_TRUE(r.client->OutBuffs_a.empty());
  }
}

TEST_F(StreamerTest, RegistryChurnDoesNotDisturbAPlayingClient) {
  auto steady = RecordingWriter::Make();
  auto client = mp4::ServerWs("rtsp://127.0.0.1/x", steady->Handler(), nullptr);
  constexpr int kCalls = 2000;
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads;
    // Four threads create and clean up other clients until the reader finishes.
    for (int t = 0; t < kThreads / 2; ++t) {
      threads.emplace_back([&] {
        while (!done.load()) mp4::CleanupClient(mp4::ServerWs("rtsp://127.0.0.1/y", nullptr, nullptr));
      });
    }
    std::jthread reader([&] {
      for (int i = 0; i < kCalls; ++i) {
        // Each callback holds the client's shared lock, as the reading side does.
        std::shared_lock lock(client->mutex);
        vs_data_callBack(client->Id, nullptr, 8, VS_KIND_VIDEO);
      }
      done.store(true);
    });
  }
  // Every one of the 2000 callbacks reached the steady client despite the churn around it.
  EXPECT_EQ(steady->Count(), static_cast<size_t>(kCalls));
  EXPECT_TRUE(IsRegistered(client->Id));
  mp4::CleanupClient(client);
}

}  // namespace
}  // namespace streamertest
