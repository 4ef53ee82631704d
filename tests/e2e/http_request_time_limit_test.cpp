// The real binary with its default 30 s limit on an HTTP request that has not
// fully arrived: silent, half-sent and idle kept-alive connections are closed
// without an answer; an upgraded session that idles past the limit lives on.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::GatewayProcess;
using testsupport::RtspServer;
using wstest::RawClient;

constexpr auto kLimit = 30s;

TEST(HttpRequestTimeLimit, UnfinishedRequestsAreClosedAfterThirtySecondsUpgradedSessionsAreNot) {
  RtspServer::Shared();  // started before the clock runs
  GatewayProcess gw;
  gw.Start();
  const auto port = static_cast<uint16_t>(gw.port());

  RawClient upgraded(port);
  ASSERT_TRUE(upgraded.Upgrade());
  const auto start = Clock::now();
  RawClient silent(port);
  RawClient half(port);
  RawClient keptAlive(port);
  ASSERT_TRUE(silent.connected() && half.connected() && keptAlive.connected());
  ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: web"));
  ASSERT_TRUE(keptAlive.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto refused = keptAlive.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  const auto keptAliveIdleFrom = Clock::now();

  // Well before the limit, all of them are still open.
  std::this_thread::sleep_until(start + kLimit - 5s);
  for (RawClient* c : {&silent, &half, &keptAlive}) {
    EXPECT_FALSE(c->Fill(10ms)) << "bytes came before the limit";
    EXPECT_FALSE(c->ended()) << "closed before the limit";
  }

  struct Case {
    const char* name;
    RawClient& client;
    Clock::time_point from;
  };
  for (const Case& c : {Case{"silent", silent, start}, Case{"half request", half, start},
                        Case{"kept alive", keptAlive, keptAliveIdleFrom}}) {
    SCOPED_TRACE(c.name);
    std::string received;
    EXPECT_TRUE(c.client.WaitEnd(std::chrono::duration_cast<std::chrono::milliseconds>(c.from + 60s - Clock::now()),
                                 &received))
        << "still open after 60 s";
    EXPECT_GE(Clock::now() - c.from, kLimit - 1s);
    EXPECT_EQ(received, "") << "closed with an answer";
  }

  // Idle for longer than the limit, the session still plays.
  ASSERT_GT(Clock::now() - start, kLimit);
  EXPECT_FALSE(upgraded.Fill(10ms) || upgraded.ended()) << "the upgraded connection was touched";
  ASSERT_TRUE(upgraded.SendFrame(1, "play:" + RtspServer::Shared().Url("av") + "\n"));
  bool video = false;
  const auto until = Clock::now() + 20s;
  while (!video && !upgraded.ended() && Clock::now() < until) {
    auto frame = upgraded.ReadFrame(1s);
    video = frame && frame->opcode == 2 && frame->payload.substr(0, 4) == std::string(4, '\x01');
  }
  EXPECT_TRUE(video) << "no video block after the idle time";
  gw.Stop(SIGKILL);
}

}  // namespace
