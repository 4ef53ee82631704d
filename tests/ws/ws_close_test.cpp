// Closing from this side, losing the peer, and the peer's address.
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
using wstest::Gateway;
using wstest::RawClient;

// Close returns no error the first time and sends nothing, so the client sees only the end of the
// stream; afterwards Read, Write and a second Close all report WsError::kClosed.
TEST(WsClose, CloseEndsTheConnectionWithoutACloseFrame) {
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);

  EXPECT_FALSE(rc.Close());
  std::string received;
  EXPECT_TRUE(client.WaitEnd(5s, &received));
  EXPECT_EQ(received, "") << "nothing, no close frame, goes out on Close";

  std::vector<uint8_t> buf(16);
  EXPECT_EQ(rc.Read(buf).error, WsError::kClosed);
  auto w = rc.Write(buf);
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.error, WsError::kClosed);
  EXPECT_EQ(rc.Close(), WsError::kClosed);
}

// The client never reads, so the writer loops on 4 MiB blocks until Write blocks on full buffers,
// while the reader blocks with no data; Close from this thread must release both with kClosed.
TEST(WsClose, CloseReleasesABlockedReadAndABlockedWrite) {
  Gateway gw;
  RawClient client(gw.port);  // never reads its socket
  ASSERT_TRUE(client.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);

  auto reading = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(64);
    return rc.Read(buf);
  });
  auto writing = std::async(std::launch::async, [&] {
    std::vector<uint8_t> block(4 * 1024 * 1024, 3);
    for (;;) {
      auto w = rc.Write(block);
      if (w.error) return w;
    }
  });
  // The writer stalls once the socket buffers are full.
  EXPECT_EQ(writing.wait_for(1s), std::future_status::timeout);
  // A zero wait only checks that the read is still pending after the writer's one-second wait.
  EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);

  EXPECT_FALSE(rc.Close());
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reading.get().error, WsError::kClosed);
  EXPECT_EQ(writing.get().error, WsError::kClosed);
}

// Destroying the RawClient drops the connection without a close frame; the read fails with an
// error other than eof, and a second read returns that same error.
TEST(WsClose, PeerThatDropsTheConnectionFailsReadsForGood) {
  Gateway gw;
  auto client = std::make_unique<RawClient>(gw.port);
  ASSERT_TRUE(client->Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);
  client.reset();

  std::vector<uint8_t> buf(16);
  auto r = rc.Read(buf);
  EXPECT_EQ(r.count, 0);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error, boost::asio::error::eof) << "a lost connection is not an empty message";
  EXPECT_EQ(rc.Read(buf).error, r.error);
}

// IPv4 is formatted as address:port and IPv6 with the address in brackets, the port being the
// client's own local port; the IPv6 half is skipped when the client could not connect.
TEST(WsClose, RemoteAddrIsThePeersAddressAndPort) {
  Gateway gw;
  RawClient v4(gw.port);
  ASSERT_TRUE(v4.Upgrade());
  auto conn4 = gw.Accepted();
  ASSERT_TRUE(conn4);
  EXPECT_EQ(RichConn(conn4, 0ns).RemoteAddr(), "127.0.0.1:" + std::to_string(v4.LocalPort()));

  RawClient v6(gw.port, true);
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(v6.Upgrade());
  auto conn6 = gw.Accepted();
  ASSERT_TRUE(conn6);
  EXPECT_EQ(conn6->RemoteAddr(), "[::1]:" + std::to_string(v6.LocalPort()));
  // The address stays known after the close.
  conn6->Close();
  EXPECT_EQ(conn6->RemoteAddr(), "[::1]:" + std::to_string(v6.LocalPort()));
}

}  // namespace

namespace {

// Pairs the payload of the peer's close frame with the payload expected in the server's single
// answering close frame.
struct EchoCase {
  std::string name;
  std::string sent;      // payload of the peer's close frame
  std::string answered;  // payload of the answer
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class CloseEchoTest : public ::testing::TestWithParam<EchoCase> {};

// Opcode 8 is a close frame; the read then fails with an error in CloseCategory, the client must
// get exactly one final close frame carrying the expected payload, and the server must end the
// connection.
TEST_P(CloseEchoTest, AnswerCarriesTheSameStatusThenTheServerEndsItsSide) {
  const EchoCase& c = GetParam();
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);
  ASSERT_TRUE(client.SendFrame(8, c.sent));
  std::vector<uint8_t> buf(16);
  // The read returns with the answer sent, whether or not the peer ever
  // closes its side.
  auto r = rc.Read(buf);
  EXPECT_EQ(r.error.category(), orvatel::CloseCategory());

  auto frames = client.FramesUntilEnd(5s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 8);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_EQ(frames[0].payload, c.answered);
  EXPECT_TRUE(client.ended()) << "no end of the server's side after its close frame";
}

// An empty payload is answered empty, a two-byte status is echoed, and a status followed by reason
// text is answered with the status bytes only.
INSTANTIATE_TEST_SUITE_P(Payloads, CloseEchoTest,
                         ::testing::Values(EchoCase{"NoStatus", "", ""},
                                           EchoCase{"StatusOnly", std::string("\x03\xe8", 2), std::string("\x03\xe8", 2)},
                                           EchoCase{"StatusAndReason", std::string("\x0f\xa0") + "bye",
                                                    std::string("\x0f\xa0", 2)}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
