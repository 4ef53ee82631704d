// Frames a peer must not send: the layer fails the read, answers with a close
// frame carrying the fault's status, ends the connection, and the listener
// goes on serving others.
#include <gtest/gtest.h>

#include <future>

#include "server/rich_conn.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::RichConn;
using wstest::Frame;
using wstest::Gateway;
using wstest::RawClient;

constexpr uint8_t kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9;

struct FaultCase {
  std::string name;
  std::string wire;        // sent right after the handshake
  int goodReads;           // reads that succeed before the failing one
  uint16_t closeStatus;    // in the server's close frame
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string F(uint8_t op, std::string_view payload, bool fin = true, bool mask = true, uint8_t rsv = 0) {
  return RawClient::EncodeFrame(op, payload, fin, mask, rsv);
}

class ProtocolFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ProtocolFaultTest, ReadFailsAndThePeerGetsTheFaultsStatus) {
  const FaultCase& c = GetParam();
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);
  ASSERT_TRUE(client.Send(c.wire));

  std::vector<uint8_t> buf(1024);
  for (int i = 0; i < c.goodReads; ++i) {
    auto r = rc.Read(buf);
    ASSERT_FALSE(r.error) << "read " << i << ": " << r.error.message();
  }
  auto r = rc.Read(buf);
  EXPECT_EQ(r.count, 0);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error, boost::asio::error::eof);

  auto frames = client.FramesUntilEnd(5s);
  ASSERT_FALSE(frames.empty()) << "no close frame";
  const Frame& last = frames.back();
  EXPECT_EQ(last.opcode, kClose);
  EXPECT_EQ(wstest::CloseStatus(last).value_or(0), c.closeStatus);
  EXPECT_TRUE(client.ended()) << "the connection stays open after the fault";

  // Others are served as before.
  RawClient other(gw.port);
  ASSERT_TRUE(other.Upgrade());
  auto next = gw.Accepted();
  ASSERT_TRUE(next);
  ASSERT_TRUE(other.SendFrame(kText, "keep:1\n"));
  auto ok = RichConn(next, 0ns).Read(buf);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.count, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProtocolFaultTest,
    ::testing::Values(
        FaultCase{"UnmaskedFrame", F(kText, "keep:1\n", true, false), 0, 1002},
        FaultCase{"ReservedOpcode", F(3, "x"), 0, 1002},
        FaultCase{"RsvBitWithoutExtension", F(kText, "x", true, true, 4), 0, 1002},
        FaultCase{"ControlFrameOver125Bytes", F(kPing, std::string(126, 'p')), 0, 1002},
        FaultCase{"FragmentedControlFrame", F(kPing, "p", false), 0, 1002},
        FaultCase{"ContinuationWithoutAStart", F(kCont, "x"), 0, 1002},
        FaultCase{"NewMessageInsideAFragmentedOne", F(kText, "a", false) + F(kBinary, "b"), 1, 1002},
        FaultCase{"InvalidUtf8InText", F(kText, "\xff\xfe\n"), 0, 1007},
        FaultCase{"CloseWithAReservedStatus", F(kClose, std::string("\x03\xed", 2)), 0, 1002},
        FaultCase{"CloseWithOneByteOfStatus", F(kClose, std::string("\x03", 1)), 0, 1002}),
    [](const auto& info) { return info.param.name; });

TEST(ProtocolFault, HugeFrameIsNotRefusedOnlyCut) {
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);
  // Announces 2^62 bytes and sends a few: the read waits for as much of the
  // frame as its buffer takes, then returns that much.
  const std::string payload = "keep:1\n" + std::string(2000, 'z');
  const std::string frame = RawClient::EncodeFrame(kBinary, payload, true, true, 0, uint64_t{1} << 62);
  const size_t header = frame.size() - payload.size();
  ASSERT_TRUE(client.Send(frame.substr(0, header + 7)));
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(1024);
    auto r = rc.Read(buf);
    return std::make_pair(r, std::string(buf.begin(), buf.begin() + r.count));
  });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the read returned part of the frame";
  ASSERT_TRUE(client.Send(frame.substr(header + 7)));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto [r, got] = pending.get();
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(got, payload.substr(0, 1024));
  // The next read would wait for the rest; the connection is still open.
  auto frames = client.FramesUntilEnd(300ms);
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(client.ended());
}

TEST(ProtocolFault, GarbageAfterTheHandshakeDoesNotHurtOtherConnections) {
  Gateway gw;
  RawClient good(gw.port);
  ASSERT_TRUE(good.Upgrade());
  auto goodConn = gw.Accepted();
  ASSERT_TRUE(goodConn);
  RichConn goodRc(goodConn, 0ns);
  auto reading = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(64);
    return goodRc.Read(buf);
  });

  RawClient bad(gw.port);
  ASSERT_TRUE(bad.Upgrade());
  auto badConn = gw.Accepted();
  ASSERT_TRUE(badConn);
  auto badRead = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(64);
    return RichConn(badConn, 0ns).Read(buf);
  });
  ASSERT_TRUE(bad.Send(std::string(4096, '\xff')));
  ASSERT_EQ(badRead.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(badRead.get().error);

  ASSERT_TRUE(good.SendFrame(kText, "keep:1\n"));
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto r = reading.get();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.count, 7);
}

}  // namespace

namespace {

// Many messages sent in one burst lie back to back in the socket; each read
// still takes its message's first frame whole, wherever Beast's own reads of
// the network split the burst.
TEST(MessageBurst, EachReadTakesItsFirstFrameWhole) {
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);

  std::string burst;
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    std::string line = "keep:" + std::string(static_cast<size_t>(i % 37), 'k') + std::to_string(i) + "\n";
    if (i % 5 == 4) {
      // A message in two frames: only the first is read.
      burst += RawClient::EncodeFrame(kText, line.substr(0, 3), false);
      burst += RawClient::EncodeFrame(kCont, line.substr(3));
      want.push_back(line.substr(0, 3));
    } else {
      burst += RawClient::EncodeFrame(i % 2 ? kText : kBinary, line);
      want.push_back(line);
    }
  }
  ASSERT_TRUE(client.Send(burst));
  std::vector<uint8_t> buf(4096);
  for (size_t i = 0; i < want.size(); ++i) {
    auto r = rc.Read(buf);
    ASSERT_FALSE(r.error) << r.error.message();
    ASSERT_EQ(std::string(buf.begin(), buf.begin() + r.count), want[i]) << "message " << i;
  }
}

}  // namespace
