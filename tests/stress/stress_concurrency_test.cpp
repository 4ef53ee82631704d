// Many peers with random behaviour, then rapid play/stop cycles, against the
// real binary: it must survive, stay sanitizer-clean and return to idle.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gateway_idle.h"
#include "support/process_probe.h"
#include "support/child_process.h"
#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "support/ws_peer.h"

using namespace std::chrono_literals;
using testsupport::Eventually;

namespace {

struct Load {
  int sessions;
  int seconds;
  int cycles;
};

Load LoadForThisBuild() {
#if defined(__SANITIZE_THREAD__)
  return {20, 8, 100};
#elif defined(__SANITIZE_ADDRESS__)
  return {200, 15, 2000};
#else
  return {200, 10, 500};
#endif
}

double Field(const testsupport::Json& j, const char* key) {
  const auto* v = j.Find(key);
  return v ? v->Number(-1) : -1;
}

TEST(Stress, ManySessionsThenPlayStopCyclesLeaveTheGatewayIdle) {
  testsupport::GatewayProcess gw;
  gw.Start();
  auto& rtsp = testsupport::RtspServer::Shared();
  const Load load = LoadForThisBuild();

  ASSERT_TRUE(testsupport::SettleIdle(gw));
  const int idle_threads = testsupport::ThreadCount(gw.pid());
  const int idle_fds = testsupport::OpenFdCount(gw.pid());
  [[maybe_unused]] const long idle_rss = testsupport::RssKiB(gw.pid());

  // One round of load, then back to the idle thread and descriptor levels.
  auto round = [&](int seed) {
    testsupport::ChildProcess node({"node", ORVATEL_PEER_DIR "/stress.js", "--url", gw.WsUrl(), "--play",
                                    rtsp.Url("av"), "--sessions", std::to_string(load.sessions), "--seconds",
                                    std::to_string(load.seconds), "--cycles", std::to_string(load.cycles),
                                    "--parallel", "20", "--seed", std::to_string(seed)});
    const std::string out = node.ReadAll(std::chrono::minutes(10)).value_or("");
    EXPECT_EQ(node.Wait(10s), 0);
    auto summary = testsupport::ParseJson(out);
    ASSERT_TRUE(summary && summary->IsObject()) << out;

    ASSERT_TRUE(gw.Running()) << gw.Stderr();
    EXPECT_EQ(Field(*summary, "failedOpen"), 0) << out;
    EXPECT_EQ(Field(*summary, "opened"), load.sessions + load.cycles) << out;
    // Most concurrent sessions live long enough to get their init segments.
    EXPECT_GE(Field(*summary, "videoInit"), load.sessions / 2) << out;
    EXPECT_EQ(Field(*summary, "cyclesDone"), load.cycles) << out;
    const auto* errors = summary->Find("errors");
    ASSERT_TRUE(errors);
    EXPECT_TRUE(errors->Items().empty()) << out;

    EXPECT_TRUE(Eventually([&] { return testsupport::ThreadCount(gw.pid()) <= idle_threads; }, 60s))
        << testsupport::ThreadCount(gw.pid()) << " threads, idle " << idle_threads;
    EXPECT_TRUE(Eventually([&] { return testsupport::OpenFdCount(gw.pid()) <= idle_fds; }, 60s))
        << testsupport::OpenFdCount(gw.pid()) << " fds, idle " << idle_fds;
  };

  round(7);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer allocators keep freed memory in quarantine; only the plain build
  // shows what the process holds on to. The allocator keeps some of the peak
  // for reuse, so a second round of the same load must not add to it.
  const long after_first = testsupport::RssKiB(gw.pid());
  EXPECT_LT(after_first - idle_rss, 512 * 1024) << "RSS grew from " << idle_rss << " KiB to " << after_first;
  round(8);
  const long after_second = testsupport::RssKiB(gw.pid());
  EXPECT_LT(after_second - after_first, 48 * 1024) << "RSS grew from " << after_first << " KiB to " << after_second;
#endif

  EXPECT_EQ(gw.Stop(SIGINT), 0);
  const std::string err = gw.Stderr();
  for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                             "ERROR: LeakSanitizer"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err.substr(0, 4000);
  }
}

}  // namespace
