// The driver's event queue is filled by its reader thread while tests send and
// take events from their own threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "frame_server_support.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using peertest::FrameConnection;
using peertest::FrameServer;
using testsupport::WsPeer;

// Echoes `count` text frames back as text messages, in order.
void Echo(FrameConnection& conn, int count) {
  for (int i = 0; i < count; ++i) {
    auto f = conn.ReadFrame(20s);
    if (!f) {
      ADD_FAILURE() << "echo stopped at " << i;
      return;
    }
    conn.WriteFrame(1, f->payload);
  }
}

// Sends `count` numbered lines from one thread and checks, on this one, that
// each comes back once and in order.
void RoundTrip(int count) {
  FrameServer server;
  WsPeer peer(server.Url());
  auto conn = server.Accept(20s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(peer.WaitOpen(20s));
  std::thread echo([&] { Echo(*conn, count); });
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) peer.SendText(std::to_string(i));
  });
  for (int i = 0; i < count; ++i) {
    auto e = peer.Next(20s);
    if (!e) {
      ADD_FAILURE() << "no event for " << i;
      break;
    }
    EXPECT_EQ(e->ev, "message");
    EXPECT_EQ(e->text.value_or("?"), std::to_string(i));
  }
  sender.join();
  echo.join();
}

TEST(WsPeerConcurrency, SendOnOneThreadTakeEventsOnAnother) { RoundTrip(500); }

TEST(WsPeerConcurrency, SeveralPeersEachOnItsOwnThread) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([] { RoundTrip(100); });
  for (auto& t : threads) t.join();
}

}  // namespace
