// The listener task: its start line, how it reports a port it cannot use,
// and where it listens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/http_server.h"
#include "server/listener.h"
#include "server/net_interfaces.h"
#include "support/gateway_process.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::HttpRouter;
using orvatel::HttpServerError;
using orvatel::StartWS;
using wstest::ProcessLogCapture;
using wstest::RawClient;

// A port held by another listener on every IPv4 address.
class TakenPort {
 public:
  // Binding port 0 on INADDR_ANY lets the system choose a free port, and getsockname reads that
  // port back.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port in sin_port is in network byte order, and ntohs turns it into host order.
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port when the test ends.
  ~TakenPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// StartWS logs its start line first, so a bind failure produces exactly three lines: the start
// line, an error naming the port and "in use", then "ws server end".
TEST(Listener, PortAlreadyTakenLogsTheErrorAndTheEndAndTheProcessGoesOn) {
  TakenPort taken;
  const std::string port = std::to_string(taken.port());
  ProcessLogCapture log;
  HttpRouter router;
  auto listener = StartWS(port, router);
  // WaitListening returns no port when listening failed.
  EXPECT_FALSE(listener->WaitListening(10s));
  ASSERT_TRUE(testsupport::Eventually([&] { return listener->Ended(); }, 10s));

  auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "ws server start --> ws://" + orvatel::LocalIPv4() + ":" + port);
  EXPECT_EQ(texts[1].rfind("start ws server error ", 0), 0u) << texts[1];
  EXPECT_NE(texts[1].find(port), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("in use"), std::string::npos) << texts[1];
  EXPECT_EQ(texts[2], "ws server end");
  // Destroying a listener that never listened must not hang or crash.
  listener.reset();  // a listener that never listened is still torn down cleanly
}

class BadPortTest : public ::testing::TestWithParam<std::string> {};

// A WsListener made directly writes no start line, so a bad port text logs exactly two lines: the
// error and the end.
TEST_P(BadPortTest, InvalidPortTextIsAListenError) {
  ProcessLogCapture log;
  HttpRouter router;
  {
    orvatel::WsListener listener(GetParam(), router);
    EXPECT_FALSE(listener.WaitListening(10s));
    ASSERT_TRUE(testsupport::Eventually([&] { return listener.Ended(); }, 10s));
  }
  auto texts = log.Texts();
  ASSERT_EQ(texts.size(), 2u);
  // The error has the form "listen tcp :<text>: invalid port", with the text exactly as given,
  // even when it is empty or has spaces.
  EXPECT_EQ(texts[0], "start ws server error listen tcp :" + GetParam() + ": invalid port");
  EXPECT_EQ(texts[1], "ws server end");
}

// The texts cover empty, out of range, negative, mixed letters and digits, a space before or
// after, exponent form, an unknown service name and too many digits.
INSTANTIATE_TEST_SUITE_P(Texts, BadPortTest,
                         ::testing::Values("", "70000", "65536", "-1", "8o80", "80 ", " 80", "1e3",
                                           "no-such-service-here", "123456"));

struct PortCase {
  std::string text;
  std::optional<uint16_t> port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParsePortTest : public ::testing::TestWithParam<PortCase> {};

// port starts nonzero, so the "0" case shows that a success writes the result.
TEST_P(ParsePortTest, NumberOrServiceName) {
  uint16_t port = 12345;
  auto ec = orvatel::ParsePort(GetParam().text, port);
  if (GetParam().port) {
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(port, *GetParam().port);
  } else {
    EXPECT_EQ(ec, HttpServerError::kInvalidPort);
  }
}

// Leading zeros are accepted ("00080" gives 80), a plus sign or trailing letters are rejected, and
// 65535 is the largest port.
INSTANTIATE_TEST_SUITE_P(Texts, ParsePortTest,
                         ::testing::Values(PortCase{"0", 0}, PortCase{"10086", 10086}, PortCase{"00080", 80},
                                           PortCase{"65535", 65535}, PortCase{"65536", std::nullopt},
                                           PortCase{"99999", std::nullopt}, PortCase{"", std::nullopt},
                                           PortCase{"+80", std::nullopt}, PortCase{"80x", std::nullopt}));

TEST(Listener, ServiceNameIsLookedUp) {
  uint16_t port = 0;
  // A true error code means the lookup failed, which depends on the host's services database, so
  // the test is skipped instead of failed.
  if (orvatel::ParsePort("http", port)) GTEST_SKIP() << "no services database here";
  EXPECT_EQ(port, 80);
}

// Port text "0" lets the system choose a port, and WaitListening reports it; the IPv6 client is
// tried only when it could connect, since a host may lack IPv6.
TEST(Listener, ListensOnEveryAddressAndServesUntilDestroyed) {
  ProcessLogCapture log;
  HttpRouter router;  // nothing registered: every request is not found
  {
    orvatel::WsListener listener("0", router);
    auto port = listener.WaitListening(10s);
    ASSERT_TRUE(port);
    RawClient v4(*port);
    ASSERT_TRUE(v4.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto res = v4.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    RawClient v6(*port, true);
    if (v6.connected()) {
      ASSERT_TRUE(v6.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto res6 = v6.ReadResponse();
      ASSERT_TRUE(res6);
      EXPECT_EQ(res6->status, 404);
    }
    // While the listener exists it keeps serving and has not ended.
    EXPECT_FALSE(listener.Ended());
  }
  auto texts = log.Texts();
  // After a stop, the only line logged is the end line, with no error.
  ASSERT_EQ(texts.size(), 1u) << "a listener that was stopped reports no error";
  EXPECT_EQ(texts[0], "ws server end");
}

// The log is read at once after StartWS returns, without waiting, and the start line is already
// there with the port text as given (":0"), not the chosen port.
TEST(Listener, StartLineIsWrittenBeforeListening) {
  ProcessLogCapture log;
  HttpRouter router;
  auto listener = StartWS("0", router);
  auto texts = log.Texts();
  ASSERT_GE(texts.size(), 1u);
  EXPECT_EQ(texts[0], "ws server start --> ws://" + orvatel::LocalIPv4() + ":0");
  EXPECT_TRUE(listener->WaitListening(10s));
}

// Destroying the listener ends open HTTP connections too, both one that never sent a byte and one
// kept alive after an answer.
TEST(Listener, OpenConnectionsEndWhenTheListenerIsDestroyed) {
  HttpRouter router;
  auto listener = std::make_unique<orvatel::WsListener>("0", router);
  auto port = listener->WaitListening(10s);
  ASSERT_TRUE(port);
  RawClient idle(*port);  // keeps an HTTP connection open, sends nothing
  RawClient keptAlive(*port);
  ASSERT_TRUE(keptAlive.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(keptAlive.ReadResponse());
  listener.reset();
  EXPECT_TRUE(idle.WaitEnd(5s));
  EXPECT_TRUE(keptAlive.WaitEnd(5s));
}

}  // namespace
