// Writes blocked on a peer that does not read: a stop, or an error text that
// cannot reach the connection, still ends the session within seconds.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "session_gateway.h"
#include "support/gateway_process.h"
#include "support/process_probe.h"
#include "support/raw_ws_client.h"
#include "support/rtsp_fixture.h"

namespace sessiontest {
namespace {

using testsupport::Eventually;
using testsupport::RawWsClient;
using testsupport::RtspServer;

constexpr int kSmallWindow = 4096;

int PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

// Until the gateway's bytes for this peer stop moving.
bool GatewayStuckOn(const RawWsClient& peer) {
  return testsupport::SendQueueStalled(getpid(), peer.local_port(), std::chrono::seconds(30));
}

template <class F>
std::chrono::milliseconds Timed(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(StuckWriter, StopsFromSeveralTasksEndTheBlockedSender) {
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  Gateway gateway;
  RawWsClient peer;
  ASSERT_TRUE(peer.Open("127.0.0.1", PortOf(gateway.Url()), kSmallWindow));
  ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("av") + "\n"));
  ASSERT_TRUE(peer.Next(20s));
  ASSERT_TRUE(GatewayStuckOn(peer)) << "the sender never blocked";
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  // Two stops from outside and, once its read fails, the request task's own.
  std::vector<std::future<std::chrono::milliseconds>> stops;
  for (int i = 0; i < 2; ++i) {
    stops.push_back(std::async(std::launch::async, [&] { return Timed([&] { session->Stop(); }); }));
  }
  for (auto& stop : stops) {
    if (stop.wait_for(30s) != std::future_status::ready) {
      peer.Reset();  // frees the write, so that the stops can return
      FAIL() << "a stop waited on the blocked write";
    }
    EXPECT_LT(stop.get(), 20s);
  }
  EXPECT_TRUE(gateway.Log(0)->WaitFor("stop: a write to the peer is still blocked after 3s, closing", 1s));
  EXPECT_TRUE(peer.WaitEnd(20s));
  session.reset();
  ExpectEndedClean(gateway);
}

struct TextCase {
  const char* name;
  bool holdConnection;  // keep connWLock, as a sender stuck in its write does
  size_t bytes;         // more than the peer's window and the socket take: the write itself blocks
  size_t ahead;         // media queued before the text, which must go out first
  const char* line;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, ThatCannotBeHandedOverEndsTheSession) {
  const TextCase& c = GetParam();
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  Gateway gateway;
  RawWsClient peer;
  ASSERT_TRUE(peer.Open("127.0.0.1", PortOf(gateway.Url()), kSmallWindow));
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  std::unique_lock<std::timed_mutex> busy;
  if (c.holdConnection) busy = std::unique_lock(session->connWLock);
  const std::vector<uint8_t> block(c.ahead / 2, 0x11);
  if (c.ahead > 0) {
    session->QueueData(block);
    session->QueueData(block);
  }
  const std::vector<uint8_t> text(c.bytes, 0xE8);
  auto sent = std::async(std::launch::async, [&] {
    mp4::WriteResult r;
    auto took = Timed([&] { r = session->SendDataBytes(text); });
    return std::make_pair(r, took);
  });
  if (sent.wait_for(30s) != std::future_status::ready) {
    if (busy) busy.unlock();
    peer.Reset();  // frees the write, so that the text can return
    FAIL() << "the text waited without limit";
  }
  auto [result, took] = sent.get();
  EXPECT_EQ(result.count, 0);
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 20s);
  if (busy) busy.unlock();
  EXPECT_TRUE(gateway.Log(0)->WaitFor(c.line, 1s));
  // Nothing else asks for the stop: the peer stays silent.
  EXPECT_TRUE(peer.WaitEnd(20s));
  session.reset();
  ExpectEndedClean(gateway);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorText,
    ::testing::Values(TextCase{"ConnectionBusy", true, 48, 0,
                               "error text not sent: the connection stayed busy for 5s, closing"},
                      TextCase{"MediaAheadNotTaken", false, 48, 8 * 1024 * 1024,
                               "error text not sent: the connection stayed busy for 5s, closing"},
                      TextCase{"PeerTakesNothing", false, 8 * 1024 * 1024, 0,
                               "error text not taken by the peer within 5s, closing"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sessiontest
