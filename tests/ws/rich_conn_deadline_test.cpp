// Read and write time limits: each fails its own direction, for good, and
// leaves the other alone; none at all when the limit is 0 or less.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/rich_conn.h"
#include "server/ws_errors.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::RichConn;
using orvatel::WsError;
using testsupport::WsPeer;

// Copies the bytes into a std::string, so EXPECT_EQ can compare them with text and print them when
// they differ.
std::string AsText(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Nothing is sent, so the first Read can only end when the 300 ms limit runs out; the 250 ms floor
// leaves 50 ms of slack for the clock.
TEST(RichConnDeadline, ReadTimeoutFailsThisAndLaterReadsButNotWrites) {
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, std::chrono::milliseconds(300));
  std::vector<uint8_t> buf(64);

  auto start = std::chrono::steady_clock::now();
  auto r = rc.Read(buf);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, WsError::kTimeout);
  EXPECT_GE(waited, 250ms) << "gave up before the limit";

  // The message gets 100 ms to arrive, so the second read has data waiting and can fail only
  // because the earlier timeout still holds.
  s.peer.SendText("keep:1\n");
  std::this_thread::sleep_for(100ms);
  r = rc.Read(buf);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, WsError::kTimeout) << "a read after a timed-out read must fail";

  // The write direction was never limited by the failed reads, so this text must reach the peer
  // unchanged.
  const std::string text = "still writable";
  auto w = rc.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_FALSE(w.error) << w.error.message();
  auto m = s.peer.WaitFor(WsPeer::Is("message"), 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text.value_or(""), text);
}

TEST(RichConnDeadline, ReadWithinTheLimitSucceeds) {
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, std::chrono::seconds(5));
  // The read runs on another thread so that it is already waiting when the message is sent 100 ms
  // later, well inside the 5 s limit.
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(64);
    auto r = rc.Read(buf);
    return std::make_pair(r, AsText(std::span(buf).first(static_cast<size_t>(r.count))));
  });
  std::this_thread::sleep_for(100ms);
  s.peer.SendText("keep:1\n");
  auto [r, text] = pending.get();
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(text, "keep:1\n");
  // A limited read stages its bytes: the next one still works.
  s.peer.SendText("keep:2\n");
  std::vector<uint8_t> buf(64);
  r = rc.Read(buf);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(AsText(std::span(buf).first(static_cast<size_t>(r.count))), "keep:2\n");
}

TEST(RichConnDeadline, WriteTimeoutFailsThisAndLaterWritesButNotReads) {
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, std::chrono::milliseconds(300));
  // The peer stops reading, so the socket buffers fill and a write eventually blocks past the 300
  // ms limit.
  ASSERT_TRUE(s.peer.Pause());
  std::this_thread::sleep_for(100ms);

  // Up to 200 blocks of 4 MiB each (800 MiB in all) are written until one of them times out.
  std::vector<uint8_t> block(4 * 1024 * 1024, 7);
  boost::system::error_code failed;
  int writes = 0;
  while (!failed && writes < 200) {
    auto w = rc.Write(block);
    failed = w.error;
    ++writes;
  }
  ASSERT_EQ(failed, WsError::kTimeout) << "after " << writes << " writes: " << failed.message();
  // Even an empty write fails, so the timeout state is checked before any bytes are looked at.
  auto w = rc.Write(std::span<const uint8_t>());
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.error, WsError::kTimeout) << "a write after a timed-out write must fail";

  // A read still works after the write timeout.
  s.peer.SendText("keep:1\n");
  std::vector<uint8_t> buf(64);
  auto r = rc.Read(buf);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(AsText(std::span(buf).first(static_cast<size_t>(r.count))), "keep:1\n");
}

// The parameter is the limit in nanoseconds; each value given here is 0 or below.
class NoLimitTest : public ::testing::TestWithParam<int64_t> {};

TEST_P(NoLimitTest, ReadWaitsPastAnyShortLimit) {
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, std::chrono::nanoseconds(GetParam()));
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(64);
    return rc.Read(buf);
  });
  // A read that is still pending after 700 ms shows that no limit was applied.
  EXPECT_EQ(pending.wait_for(700ms), std::future_status::timeout);
  s.peer.SendText("keep:1\n");
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  EXPECT_FALSE(r.error);
  // 7 is the length of "keep:1\n".
  EXPECT_EQ(r.count, 7);
}

INSTANTIATE_TEST_SUITE_P(ZeroOrLess, NoLimitTest, ::testing::Values(0, -1, -1000000));

}  // namespace
