// Reads through RichConn as an independent client (Node `ws`) sends them:
// every read takes a new message, one read of it, and control frames are
// answered while a read waits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/buffered_conn.h"
#include "server/rich_conn.h"
#include "server/ws_errors.h"
#include "support/ws_peer.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::RichConn;
using orvatel::WsError;
using testsupport::WsPeer;

// One message from the peer; with fin false it is a first fragment that the next Send continues.
struct Send {
  std::string bytes;
  bool binary = false;
  bool fin = true;
};

// One read's outcome: its bytes, or end of stream for an empty message.
struct Got {
  std::string bytes;
  bool eof = false;
};

// buffer is the size of every Read's buffer; reads lists what each Read must return, in order.
struct ReadCase {
  std::string name;
  size_t buffer;
  std::vector<Send> sends;
  std::vector<Got> reads;
};

// Sends every message, then lets loopback deliver them all before the reads
// start, so a read's size shows the reader's rule and not the network's timing.
void SendAll(WsPeer& peer, const std::vector<Send>& sends) {
  for (const auto& s : sends) {
    if (s.binary) {
      peer.SendBinary(s.bytes, s.fin);
    } else {
      peer.SendText(s.bytes, s.fin);
    }
  }
  std::this_thread::sleep_for(200ms);
}

std::string AsText(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Makes gtest print the case's name instead of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class MessageReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MessageReadTest, EachReadTakesOneReadOfTheNextMessage) {
  const ReadCase& c = GetParam();
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  // A 0 limit means reads wait without end, as the deadline tests show.
  RichConn rc(s.conn, 0ns);
  SendAll(s.peer, c.sends);
  for (size_t i = 0; i < c.reads.size(); ++i) {
    std::vector<uint8_t> buf(c.buffer);
    auto r = rc.Read(buf);
    SCOPED_TRACE("read " + std::to_string(i));
    if (c.reads[i].eof) {
      EXPECT_EQ(r.count, 0);
      // An empty message reads as eof with a count of 0, and the next message can still be read.
      EXPECT_EQ(r.error, boost::asio::error::eof);
    } else {
      ASSERT_FALSE(r.error) << r.error.message();
      EXPECT_EQ(AsText(std::span(buf).first(static_cast<size_t>(r.count))), c.reads[i].bytes);
    }
  }
}

// With a 16-byte buffer, the first read returns the first 16 of these 100 bytes; the other 84 are
// dropped, so the next read returns "next\n".
const std::string kLong(100, 'x');

// In the fragmented case the read returns only "first-"; the continuation "second\n" is dropped
// and the next read gets "after\n". An empty first fragment returns nothing, so the read goes on
// to "data\n".
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageReadTest,
    ::testing::Values(
        ReadCase{"OneLinePerMessage", 1 << 20, {{"keep:1\n"}, {"play:rtsp://h:554/a\n"}},
                 {{"keep:1\n"}, {"play:rtsp://h:554/a\n"}}},
        ReadCase{"BinaryReadLikeText", 1 << 20, {{"keep:b\n", true}, {"keep:t\n"}},
                 {{"keep:b\n"}, {"keep:t\n"}}},
        ReadCase{"LongMessageCutAndRestDiscarded", 16, {{kLong}, {"next\n"}},
                 {{kLong.substr(0, 16)}, {"next\n"}}},
        ReadCase{"FragmentedMessageGivesItsFirstFrame", 1 << 20,
                 {{"first-", false, false}, {"second\n"}, {"after\n"}},
                 {{"first-"}, {"after\n"}}},
        ReadCase{"EmptyFirstFrameIsSkipped", 1 << 20, {{"", false, false}, {"data\n"}},
                 {{"data\n"}}},
        ReadCase{"EmptyMessageIsEndOfStreamForItselfOnly", 1 << 20, {{""}, {"later\n"}},
                 {{"", true}, {"later\n"}}},
        ReadCase{"EmptyBinaryMessageToo", 1 << 20, {{"", true}}, {{"", true}}}),
    [](const auto& info) { return info.param.name; });

// Counts the reads under the buffered reader.
class CountingReader : public orvatel::ByteReader {
 public:
  explicit CountingReader(std::shared_ptr<RichConn> conn) : conn_(std::move(conn)) {}
  // Counts each call that reaches the connection, so a test can tell how many messages a line used
  // up.
  orvatel::IoResult Read(std::span<uint8_t> buffer) override {
    ++reads;
    return conn_->Read(buffer);
  }
  int reads = 0;

 private:
  std::shared_ptr<RichConn> conn_;
};

struct LineCase {
  std::string name;
  std::vector<Send> sends;
  std::vector<std::string> lines;
  int reads;  // connection reads the lines take
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineReadTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReadTest, BufferedReaderJoinsAndSplitsMessages) {
  const LineCase& c = GetParam();
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  // The counter sits between BufferedReader and RichConn, so reads counts connection reads and not
  // ReadUntil calls.
  auto counter = std::make_shared<CountingReader>(std::make_shared<RichConn>(s.conn, 0ns));
  orvatel::BufferedReader reader(counter, 1 << 20);
  SendAll(s.peer, c.sends);
  for (const auto& want : c.lines) {
    std::string line;
    // A false result means success; the line keeps its '\n', and 1 << 16 bounds the line's length.
    ASSERT_FALSE(reader.ReadUntil('\n', 1 << 16, line));
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(counter->reads, c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineReadTest,
    ::testing::Values(LineCase{"LineSplitOverTwoMessages", {{"pla"}, {"y:rtsp://h/a\n"}}, {"play:rtsp://h/a\n"}, 2},
                      LineCase{"TwoLinesInOneMessage", {{"keep:1\nplay:rtsp://h/a\n"}},
                               {"keep:1\n", "play:rtsp://h/a\n"}, 1}),
    [](const auto& info) { return info.param.name; });

TEST(RichConnRead, PingWhileReadWaitsIsAnsweredAndTheReadGoesOn) {
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, 0ns);
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(1024);
    auto r = rc.Read(buf);
    return std::make_pair(r, AsText(std::span(buf).first(static_cast<size_t>(r.count))));
  });
  // The ping arrives while the read on the other thread is waiting.
  ASSERT_TRUE(s.peer.Ping("are you there"));
  auto pong = s.peer.WaitFor(WsPeer::Is("pong"), 5s);
  ASSERT_TRUE(pong);
  // The pong echoes the ping's payload.
  EXPECT_EQ(pong->data, "are you there");
  // Answering the ping must not end the read; it is still pending 200 ms later.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "a ping ended the read";
  s.peer.SendText("keep:1\n");
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto [r, text] = pending.get();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(text, "keep:1\n");
}

struct CloseCase {
  std::string name;
  std::optional<int> code;
  std::string reason;
  int answered;  // status in the close the peer receives (1005: none)
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class PeerCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(PeerCloseTest, CloseIsEchoedAndFailsReadsAndWrites) {
  const CloseCase& c = GetParam();
  wstest::PeerConnection s;
  ASSERT_TRUE(s.ok());
  RichConn rc(s.conn, 0ns);
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(1024);
    return rc.Read(buf);
  });
  std::this_thread::sleep_for(50ms);  // the read is waiting when the close comes
  // c.code is nullopt in the NoStatus case, where the close carries no status.
  ASSERT_TRUE(s.peer.Close(c.code, c.reason));
  auto closed = s.peer.WaitFor(WsPeer::Is("close"), 5s);
  ASSERT_TRUE(closed);
  // The answer repeats the peer's status, or carries 1005 when the peer sent none.
  EXPECT_EQ(closed->code, c.answered);
  EXPECT_EQ(closed->reason, "") << "the answer carries the status only";

  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  EXPECT_EQ(r.count, 0);
  // The read fails with an error made from the answered status, so the NoStatus case gets the
  // error for 1005.
  EXPECT_EQ(r.error, orvatel::MakeCloseError(static_cast<uint16_t>(c.answered))) << r.error.message();

  std::vector<uint8_t> buf(16);
  EXPECT_EQ(rc.Read(buf).error, r.error) << "a later read fails the same way";
  const uint8_t block[] = {1, 1, 1, 1};
  auto w = rc.Write(block);
  EXPECT_EQ(w.count, 0);
  // Writes fail with kCloseSent instead of the close error, and they keep failing.
  EXPECT_EQ(w.error, WsError::kCloseSent);
  EXPECT_EQ(rc.Write(block).error, WsError::kCloseSent);
}

// GoingAwayWithReason checks that the reason is not repeated in the answer.
INSTANTIATE_TEST_SUITE_P(Closes, PeerCloseTest,
                         ::testing::Values(CloseCase{"Normal", 1000, "", 1000},
                                           CloseCase{"GoingAwayWithReason", 1001, "tab closed", 1001},
                                           CloseCase{"ApplicationCode", 4000, "", 4000},
                                           CloseCase{"NoStatus", std::nullopt, "", 1005}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
