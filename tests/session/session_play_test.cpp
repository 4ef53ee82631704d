// Playback through a session, with the real WebSocket layer, an independent
// peer and the test RTSP source.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_gateway.h"
#include "support/gateway_process.h"
#include "support/rtsp_fixture.h"
#include "support/ws_peer.h"

namespace sessiontest {
namespace {

using namespace std::string_literals;
using testsupport::Eventually;
using testsupport::RtspServer;
using testsupport::WsPeer;

const std::string kEnded = "输入流已关闭，可能是网络不稳定";
const std::string kNoAddress = "输入地址为空";

struct Box {
  std::string type;
  size_t offset = 0;  // of the header
  size_t size = 0;    // header included
  bool whole = true;  // false for a last box cut short
};

uint32_t Be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// Top-level boxes of a byte stream; fails the test on a malformed header.
std::vector<Box> TopBoxes(const std::string& bytes) {
  std::vector<Box> boxes;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    Box box{bytes.substr(at + 4, 4), at, Be32(bytes, at)};
    if (box.size == 1 && at + 16 <= bytes.size()) {
      box.size = (uint64_t(Be32(bytes, at + 8)) << 32) | Be32(bytes, at + 12);
    }
    EXPECT_GE(box.size, 8u) << "box at " << at;
    if (box.size < 8) break;
    box.whole = at + box.size <= bytes.size();
    boxes.push_back(box);
    at += box.size;
  }
  return boxes;
}

// Checks one stream: its initialisation segment (ftyp, the muxer's uuid
// boxes, moov) first, then fragments whose sequence numbers count up by one.
// Returns the number of whole fragments.
int CheckFragmentedStream(const std::string& bytes, const std::string& codec, const char* what) {
  SCOPED_TRACE(what);
  std::vector<Box> boxes = TopBoxes(bytes);
  if (!boxes.empty() && !boxes.back().whole) boxes.pop_back();  // the dump may stop inside a box
  size_t i = 0;
  EXPECT_TRUE(!boxes.empty() && boxes[0].type == "ftyp") << "the stream does not begin with ftyp";
  for (i = 1; i < boxes.size() && boxes[i].type == "uuid"; ++i) {
  }
  EXPECT_TRUE(i < boxes.size() && boxes[i].type == "moov") << "no moov after ftyp";
  if (i >= boxes.size()) return 0;
  std::string moov = bytes.substr(boxes[i].offset, boxes[i].size);
  EXPECT_NE(moov.find(codec), std::string::npos) << "moov without " << codec;
  int fragments = 0;
  uint32_t lastSequence = 0;
  for (++i; i < boxes.size(); ++i) {
    if (boxes[i].type == "mdat") continue;
    EXPECT_EQ(boxes[i].type, "moof") << "box " << i;
    if (boxes[i].type != "moof") continue;
    // moof > mfhd: size, type, version and flags, then the sequence number.
    const size_t mfhd = boxes[i].offset + 8;
    EXPECT_EQ(bytes.substr(mfhd + 4, 4), "mfhd");
    uint32_t sequence = Be32(bytes, mfhd + 12);
    if (fragments > 0) {
      EXPECT_EQ(sequence, lastSequence + 1) << "fragment order";
    }
    lastSequence = sequence;
    EXPECT_TRUE(i + 1 < boxes.size() && boxes[i + 1].type == "mdat") << "moof " << i << " without its mdat";
    ++fragments;
  }
  return fragments;
}

std::string TempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("orvatel-session-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

bool IsMessage(const WsPeer::Event& e) { return e.ev == "message"; }

// The session's log once it has closed the connection itself: why, then the
// request task's read that the close ended, unless the stop flag reached the
// request task before its read did.
void ExpectClosedByTheGateway(const sessiontest::LineCapture& log, const std::string& why) {
  const std::vector<std::string> texts = log.Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], why);
  EXPECT_LE(texts.size(), 2u);
  if (texts.size() > 1) {
    EXPECT_EQ(texts[1], "use of closed connection");
  }
}

// The gateway ends the connection on its own, without a close frame.
bool ClosesUnasked(WsPeer& peer, std::vector<WsPeer::Event>* skipped) {
  auto closed = peer.WaitFor(WsPeer::Is("close"), 5s, skipped);
  return closed && closed->code == 1006;
}

class SessionPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  }
};

TEST_F(SessionPlay, AvDeliversInitialisationThenFragmentsPerStream) {
  Gateway gateway;
  const std::string dump = TempDir("av");
  testsupport::WsPeerOptions options;
  options.dump_dir = dump;
  WsPeer peer(gateway.Url(), options);
  ASSERT_TRUE(peer.WaitOpen());
  ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("av") + "\n"));

  int video = 0, audio = 0;
  while (video < 30 || audio < 30) {
    auto e = peer.WaitFor(IsMessage, 20s);
    ASSERT_TRUE(e) << "media stopped after " << video << " video and " << audio << " audio blocks";
    EXPECT_TRUE(e->binary);
    ASSERT_FALSE(e->stream.empty()) << "unmarked message: " << e->text.value_or("");
    (e->stream == "video" ? video : audio)++;
  }
  ASSERT_TRUE(peer.SendText("stop\n"));
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 20s));
  ExpectEndedClean(gateway);

  std::string v = testsupport::ReadFile(std::filesystem::path(dump) / "video.mp4");
  std::string a = testsupport::ReadFile(std::filesystem::path(dump) / "audio.mp4");
  EXPECT_GT(CheckFragmentedStream(v, "avc1", "video"), 5);
  EXPECT_GT(CheckFragmentedStream(a, "mp4a", "audio"), 5);
  std::filesystem::remove_all(dump);
}

TEST_F(SessionPlay, EndOfSourceSendsTextThenClosesTheConnection) {
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("finite") + "\n"));

  std::vector<WsPeer::Event> before;
  auto text = peer.WaitFor([](const WsPeer::Event& e) { return e.ev == "message" && e.text; }, 30s, &before);
  ASSERT_TRUE(text) << "no end-of-input text";
  EXPECT_EQ(*text->text, kEnded);
  EXPECT_TRUE(text->binary);
  int media = 0;
  for (const auto& e : before) media += e.ev == "message" && !e.stream.empty();
  EXPECT_GT(media, 10) << "the source played before it ended";

  // The peer says nothing more: the session stops on its own all the same.
  std::vector<WsPeer::Event> after;
  ASSERT_TRUE(ClosesUnasked(peer, &after)) << "no close, or a close frame";
  for (const auto& e : after) EXPECT_NE(e.ev, "message") << "sent after the end-of-input text";
  ExpectEndedClean(gateway);
  ExpectClosedByTheGateway(*gateway.Log(0), "source ended, closing");
}

TEST_F(SessionPlay, EmptyAddressIsReportedToThePeer) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"empty", "play:\n"},
      {"cut at a NUL byte", "play:\0rtsp://127.0.0.1/av\n"s},
  };
  Gateway gateway;
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer(gateway.Url());
    ASSERT_TRUE(peer.WaitOpen());
    ASSERT_TRUE(peer.SendText(c.line));
    auto e = peer.WaitFor(IsMessage, 20s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text.value_or(""), kNoAddress);
    EXPECT_TRUE(e->binary);
    std::vector<WsPeer::Event> skipped;
    ASSERT_TRUE(ClosesUnasked(peer, &skipped));
    for (const auto& s : skipped) EXPECT_NE(s.ev, "message") << "sent after the stop";
    ExpectEndedClean(gateway, n);
    ExpectClosedByTheGateway(*gateway.Log(n++), "source did not open, closing");
  }
}

TEST_F(SessionPlay, SourceThatDoesNotOpenSendsNothing) {
  const std::string addresses[] = {
      "rtsp://127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()) + "/av",
      "garbage",
      "rtsp://",
      std::string(400, '%'),
  };
  Gateway gateway;
  size_t n = 0;
  for (const auto& address : addresses) {
    SCOPED_TRACE(address.substr(0, 40));
    WsPeer peer(gateway.Url());
    ASSERT_TRUE(peer.WaitOpen());
    ASSERT_TRUE(peer.SendText("play:" + address + "\n"));
    auto session = gateway.Session(n);
    ASSERT_TRUE(session);
    // The set-up task asks for the stop once the open has failed.
    ASSERT_TRUE(Eventually([&] { return session->Stopingd.load(); }, 30s));
    EXPECT_EQ(session->Path, address);
    session.reset();
    std::vector<WsPeer::Event> skipped;
    ASSERT_TRUE(ClosesUnasked(peer, &skipped));
    for (const auto& s : skipped) EXPECT_NE(s.ev, "message") << "a failed connect is not reported to the peer";
    ExpectEndedClean(gateway, n);
    ExpectClosedByTheGateway(*gateway.Log(n++), "source did not open, closing");
  }
}

TEST_F(SessionPlay, SecondPlayIsIgnored) {
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  const std::string first = RtspServer::Shared().Url("av");
  ASSERT_TRUE(peer.SendText("play:" + first + "\n"));
  ASSERT_TRUE(peer.WaitFor(IsMessage, 20s));
  const int64_t clientId = OnlyClientId();
  ASSERT_NE(clientId, 0);

  ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("video") + "\n"));
  ASSERT_TRUE(gateway.Log(0)->WaitFor("play ignored: this session already plays", 10s));
  EXPECT_EQ(OnlyClientId(), clientId) << "a second client was made";
  // The request task logged after it set these, under the capture's lock.
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Client->Id, clientId);
  EXPECT_EQ(session->Path, first);
  EXPECT_EQ(session->String(), "session [" + first + "] [" + session->ID + "]");
  // Audio goes on flowing from the first play (the second source has none).
  ASSERT_TRUE(peer.WaitFor([](const WsPeer::Event& e) { return e.stream == "audio"; }, 10s));
  session.reset();

  ASSERT_TRUE(peer.SendText("stop\n"));
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 20s));
  ExpectEndedClean(gateway);
  EXPECT_EQ(gateway.Log(0)->Texts(),
            (std::vector<std::string>{"play ignored: this session already plays", "命令格式错误"}));
}

TEST_F(SessionPlay, StopRightAfterPlayLeavesNoInputOpen) {
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  // The malformed line ends the request task while the set-up task starts.
  ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("av") + "\nstop\n"));
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 20s));
  ExpectEndedClean(gateway);
  EXPECT_EQ(gateway.Log(0)->Texts(), std::vector<std::string>{"命令格式错误"});
}

TEST_F(SessionPlay, SourceNeverReadyIsPolledThenOutputsOpenAnyway) {
  // The audio-only source never has a video stream with a size, so the
  // readiness poll runs out (300 checks, 50 ms apart) before the outputs open.
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.SendText("play:" + RtspServer::Shared().Url("audio") + "\n"));
  auto first = peer.WaitFor(IsMessage, 40s);
  ASSERT_TRUE(first);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(first->stream, "audio");
  EXPECT_GE(waited, 15s) << "the outputs opened before the poll ran out";
  ASSERT_TRUE(peer.WaitFor([](const WsPeer::Event& e) { return e.stream == "audio"; }, 10s));
  ASSERT_TRUE(peer.SendText("stop\n"));
  std::vector<WsPeer::Event> skipped;
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 20s, &skipped));
  for (const auto& s : skipped) EXPECT_NE(s.stream, "video");
  ExpectEndedClean(gateway);
}

TEST_F(SessionPlay, SessionIdNamesTheSessionInItsLogLines) {
  Gateway gateway;
  WsPeer a(gateway.Url());
  ASSERT_TRUE(a.WaitOpen());
  WsPeer b(gateway.Url());
  ASSERT_TRUE(b.WaitOpen());
  ASSERT_TRUE(a.SendText("x:\n"));
  ASSERT_TRUE(b.SendText("x:\n"));
  ASSERT_TRUE(gateway.Log(0)->WaitFor("无效命令：x", 10s));
  ASSERT_TRUE(gateway.Log(1)->WaitFor("无效命令：x", 10s));
  auto s0 = gateway.Session(0);
  auto s1 = gateway.Session(1);
  ASSERT_TRUE(s0 && s1);
  EXPECT_NE(s0->ID, s1->ID);
  for (const auto& id : {s0->ID, s1->ID}) {
    EXPECT_EQ(id.size(), orvatel::kShortIdLength);
    EXPECT_EQ(id.find_first_not_of(orvatel::kShortIdAlphabet), std::string::npos) << id;
  }
  // Each capture accepts only lines that begin "[<its id>]" and then the date.
  EXPECT_TRUE(gateway.Log(0)->Malformed().empty());
  EXPECT_TRUE(gateway.Log(1)->Malformed().empty());
  EXPECT_EQ(s0->String(), "session [] [" + s0->ID + "]");
  s0.reset();
  s1.reset();
  a.SendText("end\n");
  b.SendText("end\n");
  ASSERT_TRUE(gateway.WaitIdle(20s));
}

TEST_F(SessionPlay, FailedIdClosesTheConnection) {
  orvatel::RandomSource failing = [](std::span<uint8_t>) {
    return boost::system::error_code(EAGAIN, boost::system::system_category());
  };
  Gateway gateway({}, failing);
  WsPeer peer(gateway.Url());
  peer.WaitOpen();
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 10s)) << "the connection was left open";
  ASSERT_TRUE(gateway.WaitIdle(10s));
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->Stoped);
  EXPECT_EQ(session->Conn, nullptr);
  EXPECT_EQ(session->Client, nullptr);
}

}  // namespace
}  // namespace sessiontest
