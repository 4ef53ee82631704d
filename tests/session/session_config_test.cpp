// Settings a session takes from [ws]: buffer sizes and the read time limit.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/ws_errors.h"
#include "session_gateway.h"
#include "support/gateway_process.h"
#include "support/ws_peer.h"

namespace sessiontest {
namespace {

using testsupport::WsPeer;

struct BufferCase {
  const char* name;
  std::string ini;
  size_t reader;
  friend void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }
};

class NetworkBuffer : public ::testing::TestWithParam<BufferCase> {};

TEST_P(NetworkBuffer, SizesTheSessionsReader) {
  const BufferCase& c = GetParam();
  if (!UseConfig(c.ini)) GTEST_SKIP() << "needs a process of its own";
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->connRW.reader->Size(), c.reader);

  // Whatever the sizes, a line arrives whole and a text goes out as one message.
  ASSERT_TRUE(peer.SendText("play:\n"));
  auto text = peer.WaitFor(WsPeer::Is("message"), 20s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text.value_or(""), "输入地址为空");
  ASSERT_TRUE(peer.SendText("stop\n"));
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 10s));
  ASSERT_TRUE(gateway.WaitIdle(10s));
}

// The server reads the key first with its own default, which the
// configuration then keeps for the sessions.
INSTANTIATE_TEST_SUITE_P(Cases, NetworkBuffer,
                         ::testing::Values(BufferCase{"Missing", "", 1048576},
                                           BufferCase{"NotAnInteger", "[ws]\nnetwork_buffer=big\n", 1048576},
                                           BufferCase{"Zero", "[ws]\nnetwork_buffer=0\n", 16},
                                           BufferCase{"Negative", "[ws]\nnetwork_buffer=-1\n", 16},
                                           BufferCase{"Ten", "[ws]\nnetwork_buffer=10\n", 16},
                                           BufferCase{"Sixteen", "[ws]\nnetwork_buffer=16\n", 16},
                                           BufferCase{"Large", "[ws]\nnetwork_buffer=300000\n", 300000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionTimeout, EndsTheSessionOfASilentPeer) {
  if (!UseConfig("[ws]\ntimeout=250\n")) GTEST_SKIP() << "needs a process of its own";
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Timeout, 250);

  // Lines more often than the limit keep the session.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(peer.SendText("keep:\n"));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(session->Stopingd) << "ended although the peer kept sending";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  // Then silence: the read fails, the failure is logged, the connection closes.
  auto closed = peer.WaitFor(WsPeer::Is("close"), 10s);
  ASSERT_TRUE(closed);
  ASSERT_TRUE(gateway.WaitIdle(10s));
  EXPECT_TRUE(session->Stoped);
  auto texts = gateway.Log(0)->Texts();
  EXPECT_EQ(texts, std::vector<std::string>{make_error_code(orvatel::WsError::kTimeout).message()})
      << "one line with the failed read's text";
}

TEST(SessionTimeout, NoLimitByDefault) {
  if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
  Gateway gateway;
  WsPeer peer(gateway.Url());
  ASSERT_TRUE(peer.WaitOpen());
  auto session = gateway.Session(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Timeout, 0);
  EXPECT_FALSE(peer.WaitFor(WsPeer::Is("close"), 1500ms)) << "a silent peer was dropped without a limit";
  EXPECT_FALSE(session->Stopingd);
  ASSERT_TRUE(peer.SendText("stop\n"));
  ASSERT_TRUE(peer.WaitFor(WsPeer::Is("close"), 10s));
}

}  // namespace
}  // namespace sessiontest
