// A frame whose bytes reach the server in several TCP pieces: a read waits for
// the whole frame (up to its buffer), so nothing of it is lost and the next
// message is never glued onto a cut one.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/rich_conn.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::RichConn;
using wstest::Gateway;
using wstest::RawClient;

constexpr uint8_t kCont = 0, kText = 1, kBinary = 2;

struct Piece {
  std::string wire;
  std::chrono::milliseconds pauseAfter = 0ms;
};

struct SplitCase {
  std::string name;
  size_t buffer;
  std::vector<Piece> pieces;       // written in order, pausing after each
  std::vector<std::string> reads;  // what each read returns
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

const std::string kPlay = "play:rtsp://127.0.0.1:8554/av?token=0123456789abcdef\n";
const std::string kKeep = "keep:\n";
const std::string kLong(300, 'y');  // a 16-bit length field

std::string F(uint8_t op, std::string_view payload, bool fin = true) {
  return RawClient::EncodeFrame(op, payload, fin);
}

// The frame's bytes in pieces cut at the given offsets, 200 ms apart.
std::vector<Piece> Cut(const std::string& frame, std::vector<size_t> at) {
  std::vector<Piece> out;
  size_t from = 0;
  for (size_t to : at) {
    out.push_back({frame.substr(from, to - from), 200ms});
    from = to;
  }
  out.push_back({frame.substr(from)});
  return out;
}

template <class... Parts>
std::vector<Piece> Join(Parts... parts) {
  std::vector<Piece> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

class SplitFrameTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitFrameTest, ReadWaitsForTheWholeFrame) {
  const SplitCase& c = GetParam();
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);
  // The reads wait while the pieces come in.
  auto reads = std::async(std::launch::async, [&] {
    std::vector<std::string> got;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      std::vector<uint8_t> buf(c.buffer);
      auto r = rc.Read(buf);
      if (r.error) {
        got.push_back("error: " + r.error.message());
        break;
      }
      got.emplace_back(buf.begin(), buf.begin() + r.count);
    }
    return got;
  });
  for (const auto& p : c.pieces) {
    ASSERT_TRUE(client.Send(p.wire));
    std::this_thread::sleep_for(p.pauseAfter);
  }
  ASSERT_EQ(reads.wait_for(10s), std::future_status::ready) << "a read still waits";
  EXPECT_EQ(reads.get(), c.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SplitFrameTest,
    ::testing::Values(
        // 6 bytes of header, then 14 of payload; the rest 200 ms later.
        SplitCase{"PlayCutAfterTwentyBytes", 1 << 20, Join(Cut(F(kText, kPlay), {20}), std::vector<Piece>{{F(kText, kKeep)}}),
                  {kPlay, kKeep}},
        SplitCase{"CutInsideTheHeader", 1 << 20, Join(Cut(F(kText, kPlay), {1, 4}), std::vector<Piece>{{F(kText, kKeep)}}),
                  {kPlay, kKeep}},
        SplitCase{"LongFrameInManyPieces", 1 << 20,
                  Join(Cut(F(kBinary, kLong), {3, 50, 120, 200, 290}), std::vector<Piece>{{F(kBinary, kKeep)}}),
                  {kLong, kKeep}},
        // The buffer bounds the wait; the rest of the message is still discarded.
        SplitCase{"BufferSmallerThanFrame", 32, Join(Cut(F(kText, kPlay), {20}), std::vector<Piece>{{F(kText, kKeep)}}),
                  {kPlay.substr(0, 32), kKeep}},
        // Only the first frame of a fragmented message is taken, in full.
        SplitCase{"FirstFrameOfFragmentedMessage", 1 << 20,
                  Join(Cut(F(kText, kPlay, false), {20}),
                       std::vector<Piece>{{F(kCont, "more\n")}, {F(kText, kKeep)}}),
                  {kPlay, kKeep}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
