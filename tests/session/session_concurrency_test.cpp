// Stops that race: peers that leave at every point, several stops at once, a
// source that ends while its peer leaves, and a peer that falls too far behind.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session_gateway.h"
#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "support/ws_peer.h"

namespace sessiontest {
namespace {

using testsupport::Eventually;
using testsupport::RtspServer;
using testsupport::WsPeer;

const std::string kEnded = "输入流已关闭，可能是网络不稳定";

bool IsMedia(const WsPeer::Event& e) { return e.ev == "message" && !e.stream.empty(); }
bool IsText(const WsPeer::Event& e) { return e.ev == "message" && e.text.has_value(); }

// Waits for n media blocks.
bool WaitMedia(WsPeer& peer, int n) {
  for (int i = 0; i < n; ++i) {
    if (!peer.WaitFor(IsMedia, 20s)) return false;
  }
  return true;
}

// Whether some client of the process holds an open input.
bool AnyClientOpen() {
  mp4::ClientObj* reg = mp4::Registry();
  if (reg == nullptr) return false;
  std::shared_lock lock(reg->mutex);
  for (const auto& [id, client] : reg->clients) {
    if (client->vsCtxs.load() != nullptr) return true;
  }
  return false;
}

std::string Play(const std::string& mount) { return "play:" + RtspServer::Shared().Url(mount) + "\n"; }

// Counts the stops that got as far as the clean-up.
Gateway::Customize CountCleanups(std::shared_ptr<std::atomic<int>> count) {
  return [count](orvatel::Session& s) { s.StopHandles.push_back([count] { ++*count; }); };
}

struct LeaveCase {
  const char* name;
  // Brings the session to the point where the peer leaves; false on failure.
  std::function<bool(WsPeer&, orvatel::Session&)> reach;
  std::function<void(WsPeer&)> leave;
  friend void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }
};

void Terminate(WsPeer& p) { p.Terminate(); }
void CloseFrame(WsPeer& p) { p.Close(1000); }

class PeerLeaves : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(PeerLeaves, SessionEndsCleanly) {
  const LeaveCase& c = GetParam();
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  Gateway gateway(CountCleanups(cleanups));
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  ASSERT_TRUE(c.reach(peer, *session));
  auto left = std::chrono::steady_clock::now();
  c.leave(peer);
  session.reset();

  // Well before the 15 s that a readiness poll may take.
  ASSERT_TRUE(gateway.WaitIdle(10s)) << "the session did not end after the peer left";
  EXPECT_LT(std::chrono::steady_clock::now() - left, 10s);
  EXPECT_EQ(cleanups->load(), 1);
  // One line for the failed read, after at most one saying why the gateway
  // closed the connection first (the source ended, a write to the leaving
  // peer failed).
  const std::vector<std::string> texts = gateway.Log(0)->Texts();
  const bool dropped = texts.size() > 1 && texts[0].ends_with(", closing");
  EXPECT_EQ(texts.size(), dropped ? 2u : 1u) << fmt::format("{}", fmt::join(texts, " | "));
  ExpectEndedClean(gateway);
}

INSTANTIATE_TEST_SUITE_P(
    Points, PeerLeaves,
    ::testing::Values(
        LeaveCase{"BeforePlay", [](WsPeer&, orvatel::Session&) { return true; }, Terminate},
        LeaveCase{"RightAfterPlay", [](WsPeer& p, orvatel::Session&) { return p.SendText(Play("av")); }, Terminate},
        LeaveCase{"DuringReadinessPoll",
                  [](WsPeer& p, orvatel::Session&) {
                    // The audio-only source opens but never becomes ready.
                    return p.SendText(Play("audio")) && Eventually(AnyClientOpen, 20s);
                  },
                  Terminate},
        LeaveCase{"MidStream", [](WsPeer& p, orvatel::Session&) { return p.SendText(Play("av")) && WaitMedia(p, 20); },
                  Terminate},
        LeaveCase{"CloseFrameMidStream",
                  [](WsPeer& p, orvatel::Session&) { return p.SendText(Play("av")) && WaitMedia(p, 20); }, CloseFrame},
        LeaveCase{"AfterSourceEnded",
                  [](WsPeer& p, orvatel::Session&) {
                    return p.SendText(Play("finite")) && p.WaitFor(IsText, 30s).has_value();
                  },
                  Terminate}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionStop, SeveralAtOnceCleanUpOnce) {
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  Gateway gateway(CountCleanups(cleanups));
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  ASSERT_TRUE(peer.SendText(Play("av")));
  ASSERT_TRUE(WaitMedia(peer, 10));
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  // From the registry: the session's own field belongs to its tasks until they end.
  const int64_t clientId = OnlyClientId();
  ASSERT_NE(clientId, 0);

  // Two stops at once; both wait for the request task, which waits for a line.
  std::atomic<int> returned{0};
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i) stoppers.emplace_back([&, s = session] {
      s->Stop();
      ++returned;
    });
  ASSERT_TRUE(Eventually([&] { return session->Stopingd.load(); }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(returned.load(), 0) << "a stop returned while a task still ran";
  EXPECT_FALSE(session->Stoped);
  EXPECT_TRUE(Registered(clientId));

  ASSERT_TRUE(peer.SendText("keep:\n"));  // the request task handles it, then stops as well
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_TRUE(session->Stoped);
  ASSERT_TRUE(gateway.WaitIdle(10s));
  EXPECT_EQ(cleanups->load(), 1);
  EXPECT_EQ(session->Client->Id, clientId);
  EXPECT_FALSE(Registered(clientId));
  // The status lock is free afterwards, and a further stop returns at once.
  ASSERT_TRUE(session->StatusLock.try_lock());
  session->StatusLock.unlock();
  session->Stop();
  EXPECT_EQ(cleanups->load(), 1);
  EXPECT_TRUE(peer.WaitFor(WsPeer::Is("close"), 10s));
  session.reset();
  ExpectEndedClean(gateway);
}

TEST(SessionStop, SourceEndsWhilePeersLeave) {
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  // Each peer leaves the moment the end-of-input text arrives, while the read
  // task, which sent it, goes on to stop the session.
  constexpr int kPeers = 4;
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  Gateway gateway(CountCleanups(cleanups));
  std::vector<std::unique_ptr<WsPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<WsPeer>(gateway.Url()));
    ASSERT_TRUE(peers.back()->WaitOpen());
    ASSERT_TRUE(peers.back()->SendText(Play("finite")));
  }
  for (auto& p : peers) {
    auto e = p->WaitFor(IsText, 30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e->text, kEnded);
    p->Terminate();
  }
  ASSERT_TRUE(gateway.WaitIdle(20s));
  EXPECT_EQ(cleanups->load(), kPeers);
  for (int i = 0; i < kPeers; ++i) {
    auto s = gateway.Session(i);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Stoped);
    EXPECT_FALSE(Registered(s->Client->Id));
  }
  for (int i = 0; i < kPeers; ++i) ExpectEndedClean(gateway, i);
}

TEST(SessionStop, ManySessionsEndTheirOwnWays) {
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  constexpr int kPeers = 8;
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  Gateway gateway(CountCleanups(cleanups));
  std::vector<std::unique_ptr<WsPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<WsPeer>(gateway.Url()));
    ASSERT_TRUE(peers.back()->WaitOpen());
    ASSERT_TRUE(peers.back()->SendText(Play("av")));
  }
  for (auto& p : peers) ASSERT_TRUE(WaitMedia(*p, 10));
  for (int i = 0; i < kPeers; ++i) {
    if (i % 2 == 0) {
      peers[i]->SendText("stop\n");
    } else {
      peers[i]->Terminate();
    }
  }
  ASSERT_TRUE(gateway.WaitIdle(20s));
  EXPECT_EQ(cleanups->load(), kPeers);
  for (int i = 0; i < kPeers; ++i) ExpectEndedClean(gateway, i);
}

TEST(SessionStop, StopWhileSenderWaitsOnEmptyQueue) {
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  ASSERT_TRUE(peer.SendText(Play("av")));
  ASSERT_TRUE(WaitMedia(peer, 10));
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  // Between two blocks of a 25 fps source the sender waits on an empty queue.
  ASSERT_TRUE(Eventually([&] { return session->QueuedBytes() == 0; }, 5s));
  session.reset();
  ASSERT_TRUE(peer.SendText("stop\n"));
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 10s));
  ExpectEndedClean(gateway);
}

struct SlowCase {
  const char* name;
  size_t limit;
  bool holdWrites;  // keep the sender stuck on the connection, as a stalled peer does
  friend void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }
};

class SlowPeer : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowPeer, IsDroppedWithoutWaitingForItsNextMessage) {
  const SlowCase& c = GetParam();
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  auto cleanups = std::make_shared<std::atomic<int>>(0);
  Gateway gateway([&](orvatel::Session& s) {
    s.maxQueuedBytes = c.limit;
    s.StopHandles.push_back([cleanups] { ++*cleanups; });
  });
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  std::unique_lock<std::timed_mutex> stuck;
  if (c.holdWrites) {
    ASSERT_TRUE(peer.SendText(Play("av")));
    ASSERT_TRUE(WaitMedia(peer, 5));
    stuck = std::unique_lock(session->connWLock);
  } else {
    ASSERT_TRUE(peer.SendText(Play("av")));
  }

  const std::string line = fmt::format("peer too slow: more than {} bytes waiting, closing", c.limit);
  ASSERT_TRUE(gateway.Log(0)->WaitFor(line, 60s));
  EXPECT_EQ(session->Dropped(), orvatel::PeerDrop::kTooSlow);
  // The connection closes although the peer sends nothing more.
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 10s));
  if (stuck) stuck.unlock();
  ASSERT_TRUE(gateway.WaitIdle(10s));
  EXPECT_EQ(cleanups->load(), 1);
  EXPECT_EQ(session->QueuedBytes(), 0u);
  // Blocks taken by the sender are let go of too, written or not.
  EXPECT_TRUE(Eventually([&] { return session->HandedBytes() == 0; }, 5s)) << session->HandedBytes();
  session.reset();
  ExpectEndedClean(gateway);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowPeer,
                         ::testing::Values(SlowCase{"DuringSetUp", 100, false},
                                           SlowCase{"DuringPlayback", 256 * 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sessiontest
