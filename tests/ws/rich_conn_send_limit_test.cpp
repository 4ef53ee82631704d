// The write limit of hand-offs bounds each message on its own: a peer that
// reads slowly but takes every message within the limit gets them all, however
// many one hand-off holds and however closely the hand-offs follow each other;
// a peer that stops reading is cut within about one limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "server/rich_conn.h"
#include "server/ws_errors.h"
#include "support/gateway_process.h"
#include "support/raw_ws_client.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::OwnedBytes;
using orvatel::RichConn;
using orvatel::WsError;
using testsupport::RawWsClient;

// Small socket buffers on both ends keep the kernel from taking messages off
// the gateway's hands long before the peer reads them, and keep a blocked
// write's wake-ups close together, so each message's write takes about as long
// as the peer takes to read it.
constexpr int kPeerWindow = 16 * 1024;
constexpr int kGatewaySendBuffer = 64 * 1024;
constexpr size_t kMessage = 256 * 1024;

std::string Content(int n, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(n * 31 + i * 7 + (i >> 13));
  return s;
}

OwnedBytes Owned(const std::string& s) {
  OwnedBytes b{std::make_unique<uint8_t[]>(s.size()), s.size()};
  std::copy(s.begin(), s.end(), b.data.get());
  return b;
}

// Completions of hand-offs, as they run; they may run after the test's scope
// has ended, so they share what they fill.
class Completions {
 public:
  orvatel::WriteDone Track() {
    return [state = state_](boost::system::error_code ec) {
      std::lock_guard lock(state->mu);
      state->errors.push_back(ec);
      state->cv.notify_all();
    };
  }
  // The errors of the completions so far once `n` have run; nothing when
  // fewer ran in time.
  std::optional<std::vector<boost::system::error_code>> Wait(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->errors.size() >= n; })) return std::nullopt;
    return state_->errors;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<boost::system::error_code> errors;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The gateway's end of a loopback connection, found among this process's
// sockets by the peer's port; -1 when there is none.
int GatewaySocketFor(int peerPort, int gatewayPort) {
  auto port = [](const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  };
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage far{}, near{};
    socklen_t farLen = sizeof far, nearLen = sizeof near;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &farLen) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &nearLen) != 0) continue;
    if (port(far) == peerPort && port(near) == gatewayPort) return fd;
  }
  return -1;
}

struct Peer {
  wstest::Gateway gw;
  RawWsClient client;
  std::shared_ptr<orvatel::WsConnection> conn;
  bool Open() {
    if (!client.Open("127.0.0.1", gw.port, kPeerWindow)) return false;
    conn = gw.Accepted();
    const int fd = GatewaySocketFor(client.local_port(), gw.port);
    return conn != nullptr && fd >= 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kGatewaySendBuffer, sizeof kGatewaySendBuffer) == 0;
  }
};

TEST(RichConnSendLimit, SlowPeerTakingEachMessageWithinTheLimitGetsEveryHandOff) {
  // The peer takes ~250 ms per message against a 1 s limit; every hand-off
  // holds six, so each whole hand-off takes longer than the limit.
  constexpr int kHandOffs = 3, kPerHandOff = 6, kMessages = kHandOffs * kPerHandOff;
  Peer p;
  ASSERT_TRUE(p.Open());
  RichConn rc(p.conn, 1s);
  auto reader = std::async(std::launch::async, [&]() -> std::string {
    for (int i = 0; i < kMessages; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto m = p.client.Next(20s);
      if (!m) return "message " + std::to_string(i) + " never came";
      if (m->opcode != 2 || m->payload != Content(i, kMessage)) return "message " + std::to_string(i) + " damaged";
      std::this_thread::sleep_until(start + 250ms);
    }
    return "";
  });

  Completions done;
  int handed = 0;
  for (; handed < kHandOffs; ++handed) {
    std::vector<OwnedBytes> messages;
    for (int m = 0; m < kPerHandOff; ++m) messages.push_back(Owned(Content(handed * kPerHandOff + m, kMessage)));
    auto r = rc.Send(std::move(messages), done.Track());
    if (r.error) {
      ADD_FAILURE() << "hand-off " << handed << ": " << r.error.message();
      rc.Close();  // ends the reader's wait
      break;
    }
  }
  EXPECT_EQ(reader.get(), "");
  ASSERT_EQ(handed, kHandOffs);
  auto errors = done.Wait(kHandOffs, 10s);
  ASSERT_TRUE(errors) << "not every hand-off was let go of";
  for (size_t h = 0; h < errors->size(); ++h) EXPECT_FALSE((*errors)[h]) << "hand-off " << h << ": " << (*errors)[h].message();
  rc.Close();
}

TEST(RichConnSendLimit, PeerThatStopsReadingIsCutWithinAboutOneLimit) {
  constexpr int kMessages = 8;
  constexpr size_t kBig = 1024 * 1024;
  Peer p;
  ASSERT_TRUE(p.Open());
  RichConn rc(p.conn, 1s);
  Completions done;
  std::vector<OwnedBytes> messages;
  for (int m = 0; m < kMessages; ++m) messages.push_back(Owned(Content(m, kBig)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(rc.Send(std::move(messages), done.Track()).error);

  auto errors = done.Wait(1, 6s);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!errors) rc.Close();  // lets the stuck write go, so the test can end
  ASSERT_TRUE(errors) << "the hand-off was still unfinished after 6s";
  EXPECT_EQ(errors->at(0), WsError::kTimeout) << errors->at(0).message();
  EXPECT_GE(took, 900ms) << "cut before the limit";
  RecordProperty("cut_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // Nothing more goes out: later calls fail at once, and the peer, reading
  // again, finds only the messages before the cut, whole and in order.
  std::vector<OwnedBytes> more;
  more.push_back(Owned(Content(99, 10)));
  EXPECT_EQ(rc.Send(std::move(more), nullptr).error, WsError::kTimeout);
  EXPECT_EQ(rc.Write(std::span<const uint8_t>()).error, WsError::kTimeout);
  int received = 0;
  while (auto m = p.client.Next(2s)) {
    ASSERT_EQ(m->payload, Content(received, kBig)) << "message " << received;
    ++received;
  }
  EXPECT_LT(received, kMessages) << "the rest of the hand-off was sent after the cut";
  rc.Close();
}

}  // namespace
