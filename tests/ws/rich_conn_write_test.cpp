// Writes through RichConn: one binary message per call, whatever its size,
// received whole by an independent client; the first failure is kept.
#include <gtest/gtest.h>

#include <thread>

#include "server/rich_conn.h"
#include "server/ws_errors.h"
#include "ws/harness.h"
#include "ws/sha1_hex.h"

namespace {

using namespace std::chrono_literals;
using orvatel::RichConn;
using orvatel::WsError;
using testsupport::WsPeer;

using wstest::Sha1Hex;

// Each byte depends on its index and the seed, and the (i >> 13) term adds one every 8192 bytes,
// so a shifted, dropped or reordered run changes the SHA-1; for seed 1, byte 0 is 1 and byte 1 is
// 32.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 13));
  return v;
}

// networkBuffer is passed as both buffer sizes of the connection under test, and each entry of
// sizes becomes one Write.
struct WriteCase {
  std::string name;
  int64_t networkBuffer;
  std::vector<size_t> sizes;  // one write each, in order
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class MessageWriteTest : public ::testing::TestWithParam<WriteCase> {};

// Every Write must return a count equal to the full size, even when that exceeds the network
// buffer; the peer's messages are then checked in write order against the sizes and against the
// hashes taken before each write.
TEST_P(MessageWriteTest, EachWriteArrivesAsOneWholeBinaryMessage) {
  const WriteCase& c = GetParam();
  wstest::PeerConnection s({c.networkBuffer, c.networkBuffer});
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, 0ns);
  std::vector<std::string> sums;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    auto bytes = Pattern(c.sizes[i], static_cast<uint8_t>(i));
    sums.push_back(Sha1Hex(bytes));
    auto w = rc.Write(bytes);
    ASSERT_FALSE(w.error) << w.error.message();
    EXPECT_EQ(w.count, static_cast<int64_t>(c.sizes[i]));
  }
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    auto m = s.peer.WaitFor(WsPeer::Is("message"), 20s);
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_TRUE(m->binary);
    EXPECT_EQ(m->size, static_cast<int64_t>(c.sizes[i]));
    EXPECT_EQ(m->sha1, sums[i]) << "message " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MessageWriteTest,
    ::testing::Values(WriteCase{"EmptyMessage", 1048576, {0}},
                      WriteCase{"VideoBlockAtItsLargest", 1048576, {4147204}},
                      WriteCase{"LargerThanTheWriteBuffer", 4096, {4147204, 10}},
                      WriteCase{"LayerPicksItsBufferForZero", 0, {100000, 0, 7}},
                      WriteCase{"OrderKept", 65536, {10, 300000, 0, 20, 65536}}),
    [](const auto& info) { return info.param.name; });

// Writes of 64 KiB are repeated, 1 ms apart and at most 2000 times, because the first ones after
// the peer is gone can still succeed into socket buffers; the failing one reports count 0, and
// later writes, even empty ones, return that same error.
TEST(RichConnWrite, FirstFailureFailsEveryLaterWrite) {
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, 0ns);
  ASSERT_TRUE(s.peer.Terminate());
  auto block = Pattern(64 * 1024, 1);
  boost::system::error_code first;
  for (int i = 0; i < 2000 && !first; ++i) {
    auto w = rc.Write(block);
    first = w.error;
    if (first) {
      EXPECT_EQ(w.count, 0);
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(first) << "writes to a dropped peer kept succeeding";
  for (int i = 0; i < 3; ++i) {
    auto w = rc.Write(std::span<const uint8_t>());
    EXPECT_EQ(w.count, 0);
    EXPECT_EQ(w.error, first);
  }
}

}  // namespace
