// Hand-offs through RichConn::Send: each message one whole binary message, in
// order with the blocking writes around them; after a failure or a timeout
// nothing more goes out, and every accepted hand-off is let go of.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "server/rich_conn.h"
#include "server/ws_errors.h"
#include "support/gateway_process.h"
#include "ws/harness.h"
#include "ws/sha1_hex.h"

namespace {

using namespace std::chrono_literals;
using orvatel::OwnedBytes;
using orvatel::RichConn;
using orvatel::WsError;
using testsupport::WsPeer;

using wstest::Sha1Hex;

// Byte i is i*7 + seed + (i >> 11), so messages with different seeds differ, and a moved, lost or
// cut byte changes the SHA-1.
OwnedBytes Owned(size_t size, uint8_t seed) {
  OwnedBytes b{std::make_unique<uint8_t[]>(size), size};
  for (size_t i = 0; i < size; ++i) b.data[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 11));
  return b;
}

// One step: a hand-off of messages of these sizes, or (blocking) one Write.
struct Step {
  // If blocking is true, the step is one Write of sizes[0] bytes; if false, it is one Send of a
  // message for each size.
  bool blocking;
  std::vector<size_t> sizes;
};

struct SendCase {
  std::string name;
  // Used for both values PeerConnection takes.
  int64_t networkBuffer;
  std::vector<Step> steps;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendOrderTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendOrderTest, EveryMessageArrivesWholeAndInOrder) {
  const SendCase& c = GetParam();
  wstest::PeerConnection s({c.networkBuffer, c.networkBuffer});
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, 0ns);
  // The size and SHA-1 of every message, in the order they were handed over, blocking writes mixed
  // in; the peer must receive them in this order.
  std::vector<std::pair<size_t, std::string>> expected;
  std::atomic<int> released{0};
  int handOffs = 0;
  uint8_t seed = 0;
  for (const Step& step : c.steps) {
    if (step.blocking) {
      OwnedBytes b = Owned(step.sizes.at(0), ++seed);
      expected.emplace_back(b.size, Sha1Hex(b.Bytes()));
      auto w = rc.Write(b.Bytes());
      ASSERT_FALSE(w.error) << w.error.message();
      // A blocking Write reports the full size of its message.
      EXPECT_EQ(w.count, static_cast<int64_t>(b.size));
      continue;
    }
    std::vector<OwnedBytes> messages;
    size_t total = 0;
    for (size_t size : step.sizes) {
      messages.push_back(Owned(size, ++seed));
      expected.emplace_back(size, Sha1Hex(messages.back().Bytes()));
      total += size;
    }
    // The completion only counts; the wait at the end of the test lets every completion run before
    // released goes out of scope.
    auto r = rc.Send(std::move(messages), [&released](boost::system::error_code) { ++released; });
    ASSERT_FALSE(r.error) << r.error.message();
    // Send reports the total of all its messages, e.g. 10 + 300000 + 4147204 + 20 = 4447234 in the
    // first case.
    EXPECT_EQ(r.count, static_cast<int64_t>(total));
    ++handOffs;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    auto m = s.peer.WaitFor(WsPeer::Is("message"), 20s);
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_TRUE(m->binary);
    EXPECT_EQ(m->size, static_cast<int64_t>(expected[i].first)) << "message " << i;
    EXPECT_EQ(m->sha1, expected[i].second) << "message " << i;
  }
  // Polls for up to 10 s until every hand-off, including an empty one, has been let go of.
  EXPECT_TRUE(testsupport::Eventually([&] { return released == handOffs; }, 10s)) << released << " of " << handOffs;
}

// NothingToHand hands over no messages, yet that hand-off must still be let go of, and the 5-byte
// write is the only message that arrives.
INSTANTIATE_TEST_SUITE_P(
    Steps, SendOrderTest,
    ::testing::Values(
        SendCase{"SeveralMessagesInOneHandOff", 1048576, {{false, {10, 300000, 4147204, 20}}}},
        SendCase{"HandOffsOneAfterAnother", 65536, {{false, {5000}}, {false, {4147204}}, {false, {1, 2, 3}}}},
        SendCase{"BlockingWritesWaitForTheHandOffBefore", 4096,
                 {{false, {2000000, 64}}, {true, {17}}, {false, {3000000}}, {true, {0}}, {false, {9}}}},
        SendCase{"NothingToHand", 1048576, {{false, {}}, {true, {5}}}}),
    [](const auto& info) { return info.param.name; });

TEST(RichConnSend, AfterAFailureNothingMoreIsSentAndEveryHandOffIsLetGo) {
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, 0ns);
  // The peer is dropped, so Sends keep being accepted only until a failure reaches the connection.
  ASSERT_TRUE(s.peer.Terminate());
  std::atomic<int> released{0};
  int accepted = 0;
  boost::system::error_code first;
  // Up to 2000 tries, 1 ms apart, stopping at the first error.
  for (int i = 0; i < 2000 && !first; ++i) {
    std::vector<OwnedBytes> messages;
    messages.push_back(Owned(64 * 1024, 1));
    messages.push_back(Owned(10, 2));
    auto r = rc.Send(std::move(messages), [&released](boost::system::error_code) { ++released; });
    first = r.error;
    if (first) {
      EXPECT_EQ(r.count, 0);
    } else {
      ++accepted;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(first) << "hand-offs to a dropped peer kept succeeding";
  // Every accepted hand-off is let go of, even one whose messages never went out.
  EXPECT_TRUE(testsupport::Eventually([&] { return released == accepted; }, 10s)) << released << " of " << accepted;
  // The blocking writer sees the same failure.
  auto w = rc.Write(std::span<const uint8_t>());
  EXPECT_EQ(w.count, 0);
  // The blocking writer gets the very error the first failed Send returned.
  EXPECT_EQ(w.error, first);
  std::vector<OwnedBytes> more;
  more.push_back(Owned(5, 3));
  bool ran = false;
  auto r = rc.Send(std::move(more), [&ran](boost::system::error_code) { ran = true; });
  EXPECT_EQ(r.error, first);
  // A refused Send never calls its completion; ran is a plain bool because it must stay false.
  EXPECT_FALSE(ran) << "a refused hand-off stays the caller's";
}

TEST(RichConnSend, AHandedMessagePastItsDeadlineFailsTheNextCallButNotReads) {
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, std::chrono::milliseconds(300));
  // The peer stops reading, so the queued messages cannot leave within the 300 ms limit.
  ASSERT_TRUE(s.peer.Pause());
  std::this_thread::sleep_for(100ms);

  boost::system::error_code failed;
  int handOffs = 0;
  const auto start = std::chrono::steady_clock::now();
  // Hand-offs of 4 MiB are made until one is refused with kTimeout, up to 200 of them.
  while (!failed && handOffs < 200) {
    std::vector<OwnedBytes> messages;
    messages.push_back(Owned(4 * 1024 * 1024, 4));
    failed = rc.Send(std::move(messages), nullptr).error;
    ++handOffs;
  }
  ASSERT_EQ(failed, WsError::kTimeout) << "after " << handOffs << " hand-offs: " << failed.message();
  // The timeout must show within 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto w = rc.Write(std::span<const uint8_t>());
  EXPECT_EQ(w.error, WsError::kTimeout) << "a write after a timed-out hand-off must fail";

  // Reads still work after the send timeout.
  s.peer.SendText("keep:1\n");
  std::vector<uint8_t> buf(64);
  auto r = rc.Read(buf);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(r.count)), "keep:1\n");
}

TEST(RichConnSend, ALimitedWriteBehindAStuckHandOffEndsWithinItsLimit) {
  // An error text with a limit must not wait without end for media handed
  // over without one to a peer that stopped reading.
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  // With a 0 limit, the hand-off has no time limit and can stay stuck behind the paused peer.
  RichConn rc(s.conn, 0ns);
  ASSERT_TRUE(s.peer.Pause());
  std::this_thread::sleep_for(100ms);
  std::vector<OwnedBytes> messages;
  // 16 MiB in four messages; Send accepts them at once even though none can be delivered.
  for (int m = 0; m < 4; ++m) messages.push_back(Owned(4 * 1024 * 1024, 5));
  ASSERT_FALSE(rc.Send(std::move(messages), nullptr).error);

  const uint8_t text[] = {0xE8, 0xBE, 0x93};
  // A three-byte write with a 300 ms limit, run on another thread so the test can give up after 10
  // s.
  auto limited = std::async(std::launch::async, [&] { return rc.WriteWithin(text, 300ms); });
  const bool ended = limited.wait_for(10s) == std::future_status::ready;
  if (!ended) rc.Close();  // frees the write so the test can end
  ASSERT_TRUE(ended) << "the limited write waited on the stuck hand-off";
  // The limited write ends with kTimeout instead of waiting for the stuck hand-off.
  EXPECT_EQ(limited.get().error, WsError::kTimeout);
}

}  // namespace
