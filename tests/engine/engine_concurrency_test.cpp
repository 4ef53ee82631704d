// Contexts of different clients used at the same time from their own threads.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "engine/recording_callbacks.h"

namespace enginetest {
namespace {

TEST(EngineConcurrencyTest, ParallelRemuxesKeepTheirOwnIdsAndStreams) {
  SetUpEngine();
  ResetRecording();
  const std::string file = MediaPath(Media::AvMp4);
  // Ids alike in their low 32 bits: narrowed, every client would look the same.
  constexpr int kClients = 4;
  auto idOf = [](int k) { return (int64_t{k + 1} << 32) + 9; };
  int results[kClients] = {};
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < kClients; ++k) {
      threads.emplace_back([&, k] {
        MarkedBuffers buffers;
        CtxPtr ctx(vs_open_input(idOf(k), "mp4", file.c_str()));
        if (ctx == nullptr) return;
        if (vs_open_output(ctx.get(), buffers.video.data(), kVideoSize, buffers.audio.data(), kAudioSize) == nullptr) {
          ctx.release();  // released by the engine
          return;
        }
        int written = 0;
        for (int32_t r = 0; (r = vs_read_data(ctx.get())) != -2;) written += r == 1 ? 1 : 0;
        results[k] = buffers.MarkersIntact() ? written : -1;
      });
    }
  }

  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE(k);
    EXPECT_GT(results[k], 0);
    int ends = 0;
    for (const Report& r : Recorded().reports) ends += r.id == idOf(k) ? 1 : 0;
    EXPECT_EQ(ends, 1);
    // Each client's blocks, in their order, form its own valid streams.
    Recording own;
    for (const Block& b : Recorded().blocks) {
      if (b.id == idOf(k)) own.blocks.push_back(b);
    }
    int64_t outPackets = 0;
    for (int32_t kind : {VS_KIND_VIDEO, VS_KIND_AUDIO}) {
      const Probe probe = ProbeBytes(own.Stream(kind), "client.mp4");
      EXPECT_EQ(probe.errors, "");
      ASSERT_EQ(probe.streams.size(), 1u);
      EXPECT_EQ(probe.streams[0].frames, probe.streams[0].packets);
      outPackets += probe.streams[0].packets;
    }
    EXPECT_EQ(outPackets + 2, results[k]);
  }
  EXPECT_EQ(Recorded().reports.size(), static_cast<size_t>(kClients));
}

}  // namespace
}  // namespace enginetest
