// The request protocol as a peer drives it: what each line does, what the
// session logs, and whether the session ends.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_gateway.h"
#include "support/ws_peer.h"

namespace sessiontest {
namespace {

using testsupport::WsPeer;

// The exact log texts: the first for a line with no colon, the second a prefix followed by the
// escaped command for an unknown one.
const std::string kMalformed = "命令格式错误";
const std::string kInvalid = "无效命令：";

struct LineCase {
  const char* name;
  std::vector<std::string> messages;  // each sent as one frame
  bool binary;
  std::vector<std::string> logged;  // texts of the session's log lines, in order
  bool ends;                        // the session ends without a further line
  std::chrono::milliseconds pace = 20ms;  // between messages

  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

// Pieces of `line` no longer than `piece` bytes.
std::vector<std::string> Chunks(const std::string& line, size_t piece) {
  std::vector<std::string> out;
  for (size_t i = 0; i < line.size(); i += piece) out.push_back(line.substr(i, piece));
  return out;
}

// Puts perMessage keep lines in each message and rounds the line count up to whole messages, so
// ManyKeeps(3000, 50) sends 60 messages of 300 bytes.
std::vector<std::string> ManyKeeps(size_t lines, size_t perMessage) {
  std::vector<std::string> out;
  for (size_t i = 0; i < lines; i += perMessage) {
    std::string m;
    for (size_t j = 0; j < perMessage; ++j) m += "keep:\n";
    out.push_back(m);
  }
  return out;
}

class RequestLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RequestLine, IsHandledAsTheProtocolSays) {
  const LineCase& c = GetParam();
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  for (const auto& m : c.messages) {
    ASSERT_TRUE(c.binary ? peer.SendBinary(m) : peer.SendText(m));
    // Paced like a peer that sends its lines as they come.
    std::this_thread::sleep_for(c.pace);
  }

  std::vector<std::string> want = c.logged;
  // Cases that leave the session reading are closed by a line without a colon, so every case ends
  // in a close and its expected log gains the malformed text.
  if (!c.ends) {
    // Still reading: a line without a colon ends it now.
    ASSERT_TRUE(peer.SendText("end\n"));
    want.push_back(kMalformed);
  }
  auto closed = peer.WaitFor(WsPeer::Is("close"), 20s);
  ASSERT_TRUE(closed) << "the connection was not closed; logged: " << ::testing::PrintToString(gateway.Log(0)->Texts());
  // 1006 is the WebSocket code for a connection that dropped without a close frame, which is how
  // every session here must end.
  EXPECT_EQ(closed->code, 1006) << "no close frame is sent";
  ASSERT_TRUE(gateway.WaitIdle(10s));

  auto log = gateway.Log(0);
  EXPECT_EQ(log->Texts(), want);
  EXPECT_TRUE(log->Malformed().empty()) << log->Malformed().front();
  // Exactly one session was made, and once stopped it holds no connection, no client and no path.
  EXPECT_EQ(gateway.SessionCount(), 1u);
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Stoped);
  EXPECT_EQ(session->Conn, nullptr);
  EXPECT_EQ(session->Client, nullptr) << "no line of these plays";
  EXPECT_EQ(session->Path, "");
}

// 20003 bytes, sent in 500-byte frames yet under the 65536-byte bound that LineTooLong reports, so
// it is handled as one unknown command x.
const std::string kLongLine = "x:" + std::string(20000, 'a') + "\n";
// Far over the bound, so that bytes a cut frame loses cannot bring it under.
const std::string kNoFeedFor150K(150000, 'a');

// Traced: CarriageReturnLineEnd logs foo because the command stops at the colon, while a CR before
// the colon is kept and escaped; CommandCutInsideAMultiByteCharacter has 255 + 6 = 261 command
// bytes and keeps only the 255 'a'; LineTooLong sends 150000 bytes without a feed in 300 frames 2
// ms apart and ends at the bound.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLine,
    ::testing::Values(
        LineCase{"Keep", {"keep:\n"}, false, {}, false},
        LineCase{"KeepWithArgument", {"keep:anything at all\n"}, false, {}, false},
        LineCase{"PlayInOtherCase", {"Play:rtsp://127.0.0.1/av\n"}, false, {kInvalid + "Play"}, false},
        LineCase{"KeepInOtherCase", {"KEEP:\n"}, false, {kInvalid + "KEEP"}, false},
        LineCase{"EmptyCommand", {":\n"}, false, {kInvalid}, false},
        LineCase{"BlankBeforeColonStays", {" keep:\n"}, false, {kInvalid + " keep"}, false},
        LineCase{"CarriageReturnInCommand", {"keep\r:\n"}, false, {kInvalid + "keep\\x0D"}, false},
        LineCase{"CarriageReturnLineEnd", {"foo:\r\n"}, false, {kInvalid + "foo"}, false},
        LineCase{"NulInCommand", {std::string("a\0b:\n", 5)}, false, {kInvalid + "a\\x00b"}, false},
        LineCase{"InvalidUtf8InCommand", {"a\xff\xfe:\n"}, true, {kInvalid + "a\\xFF\\xFE"}, false},
        LineCase{"MultiByteCommandKept", {"播放:\n"}, false, {kInvalid + "播放"}, false},
        LineCase{"LongCommandCut", Chunks(std::string(1000, 'c') + ":\n", 500), false,
                 {kInvalid + std::string(256, 'c') + "… (1000 bytes)"}, false},
        LineCase{"CommandCutInsideAMultiByteCharacter", {std::string(255, 'a') + "播放:1\n"}, false,
                 {kInvalid + std::string(255, 'a') + "… (261 bytes)"}, false},
        LineCase{"LineFeedAlone", {"\n"}, false, {kMalformed}, true},
        LineCase{"NoColon", {"play rtsp//127.0.0.1/av\n"}, false, {kMalformed}, true},
        LineCase{"TwoLinesOneMessage", {"foo:1\nbar:2\n"}, false, {kInvalid + "foo", kInvalid + "bar"}, false},
        LineCase{"LineOverTwoMessages", {"fo", "o:bar\n"}, false, {kInvalid + "foo"}, false},
        LineCase{"LinesAfterMalformedAreNotHandled", {"hello\nfoo:\n"}, false, {kMalformed}, true},
        LineCase{"BinaryMessages", {"foo:1\n", "keep:\n"}, true, {kInvalid + "foo"}, false},
        LineCase{"EmptyMessage", {""}, false, {"End of file"}, true},
        LineCase{"LastLineWithoutFeed", {"foo:1", ""}, false, {"End of file"}, true},
        LineCase{"LongLine", Chunks(kLongLine, 500), false, {kInvalid + "x"}, false},
        LineCase{"LineTooLong", Chunks(kNoFeedFor150K, 500), false, {"request line longer than 65536 bytes"}, true, 2ms},
        LineCase{"ThousandsOfKeeps", ManyKeeps(3000, 50), false, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sessiontest
