// The upgrade as a raw client sees it: which requests become sessions, and
// the exact answers of those that do not.
#include <gtest/gtest.h>

#include <thread>

#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using wstest::Gateway;
using wstest::RawClient;

// RFC 6455's sample key and its accept value.
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string Request(std::string_view method, std::string_view target, std::string_view headers) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(headers) + "\r\n";
}

// This key and kAccept belong together: any 101 answer to a request carrying this field must echo
// exactly kAccept.
constexpr const char* kKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
constexpr const char* kV13 = "Sec-WebSocket-Version: 13\r\n";
constexpr const char* kUpgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";

// name labels the case in test names and failure output, request is sent byte for byte, and status
// is the code expected back, where 101 selects the upgrade checks.
struct HandshakeCase {
  std::string name;
  std::string request;
  int status;
};

// gtest calls this to print the parameter, so failures show the case name instead of the whole
// request.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

// Each case gets a fresh Gateway and connection, so the session count checked at the end belongs
// to this request alone.
TEST_P(HandshakeTest, AnswerAndSession) {
  const HandshakeCase& c = GetParam();
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Send(c.request));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->status, c.status) << res->raw;
  if (c.status == 101) {
    EXPECT_EQ(res->Header("Sec-WebSocket-Accept"), kAccept);
    EXPECT_EQ(wstest::Lower(res->Header("Upgrade")), "websocket");
    EXPECT_FALSE(res->Has("Sec-WebSocket-Protocol")) << "no subprotocol is ever chosen";
    EXPECT_FALSE(res->Has("Sec-WebSocket-Extensions")) << "no extension is ever agreed";
    EXPECT_TRUE(gw.Accepted(5s)) << "no session started";
    return;
  }
  // A 405 must say "Method Not Allowed" and every other refusal here, all 400s, must say "Bad
  // Request", each followed by a newline.
  const std::string text = c.status == 405 ? "Method Not Allowed" : "Bad Request";
  EXPECT_EQ(res->body, text + "\n");
  // Refusals must also carry the version field with 13, whatever version the request asked for.
  EXPECT_EQ(res->Header("Sec-Websocket-Version"), "13");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
  // The pause gives a session that was wrongly started time to show up in conns before the count
  // is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gw.conns.Size(), 0u) << "a refused request started a session";
}

// kFull holds the three complete upgrade pieces; most cases add one field to it or leave one out.
const std::string kFull = std::string(kUpgrade) + kKey + kV13;

// The last two cases fix the order of checks: a POST without upgrade fields gets 400, so the
// upgrade fields are checked first; a PUT with version 8 gets 405, so the method is checked before
// the version.
INSTANTIATE_TEST_SUITE_P(
    Requests, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"RootPath", Request("GET", "/", kFull), 101},
        HandshakeCase{"AnyPathAndQuery", Request("GET", "/live/cam%201?token=a:b&x=1", kFull), 101},
        HandshakeCase{"ForeignOrigin", Request("GET", "/", kFull + "Origin: http://elsewhere.example\r\n"), 101},
        HandshakeCase{"TokensInLists", Request("GET", "/",
                                               std::string("Upgrade: h2c, WebSocket\r\n"
                                                           "Connection: keep-alive, Upgrade\r\n") +
                                                   kKey + "Sec-WebSocket-Version: 8, 13\r\n"),
                      101},
        HandshakeCase{"SubprotocolAsked", Request("GET", "/", kFull + "Sec-WebSocket-Protocol: chat, superchat\r\n"), 101},
        HandshakeCase{"CompressionAsked",
                      Request("GET", "/", kFull + "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"),
                      101},
        HandshakeCase{"PlainGet", Request("GET", "/", ""), 400},
        HandshakeCase{"ConnectionWithoutUpgradeToken",
                      Request("GET", "/", std::string("Upgrade: websocket\r\nConnection: keep-alive\r\n") + kKey + kV13), 400},
        HandshakeCase{"UpgradeToAnotherProtocol",
                      Request("GET", "/", std::string("Upgrade: h2c\r\nConnection: Upgrade\r\n") + kKey + kV13), 400},
        HandshakeCase{"Version8", Request("GET", "/", std::string(kUpgrade) + kKey + "Sec-WebSocket-Version: 8\r\n"), 400},
        HandshakeCase{"NoVersion", Request("GET", "/", std::string(kUpgrade) + kKey), 400},
        HandshakeCase{"NoKey", Request("GET", "/", std::string(kUpgrade) + kV13), 400},
        HandshakeCase{"EmptyKey", Request("GET", "/", std::string(kUpgrade) + "Sec-WebSocket-Key: \r\n" + kV13), 400},
        HandshakeCase{"PostWithUpgradeHeaders", Request("POST", "/", kFull), 405},
        HandshakeCase{"MethodCheckedBeforeVersion",
                      Request("PUT", "/", std::string(kUpgrade) + kKey + "Sec-WebSocket-Version: 8\r\n"), 405},
        HandshakeCase{"UpgradeHeadersCheckedBeforeMethod", Request("POST", "/", ""), 400}),
    [](const auto& info) { return info.param.name; });

// The handshake and a frame go out in one write; the gateway must close without sending anything,
// not even the 101, and keep no session.
TEST(Handshake, BytesBehindTheRequestCloseWithoutAnAnswer) {
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Send(RawClient::Handshake("/") + RawClient::EncodeFrame(1, "play:rtsp://h/a\n")));
  std::string received;
  EXPECT_TRUE(client.WaitEnd(5s, &received));
  EXPECT_EQ(received, "");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gw.conns.Size(), 0u);
}

// A 400 leaves the connection open, and the same socket can then upgrade with a second request.
TEST(Handshake, RefusedRequestLeavesTheConnectionServing) {
  Gateway gw;
  RawClient client(gw.port);
  ASSERT_TRUE(client.Send(Request("GET", "/", "")));
  auto refused = client.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  ASSERT_TRUE(client.Send(RawClient::Handshake("/again")));
  auto upgraded = client.ReadResponse();
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->status, 101);
  EXPECT_TRUE(gw.Accepted(5s));
}

// With registered=false, both a plain GET and a valid upgrade get the same 404 answer on one
// kept-alive connection; after Register, a new connection upgrades.
TEST(Handshake, EveryRequestIsNotFoundUntilTheHandlerIsRegistered) {
  Gateway gw({1048576, 1048576}, /*registered=*/false);
  RawClient client(gw.port);
  for (const std::string& request : {Request("GET", "/", ""), RawClient::Handshake("/x?y=1")}) {
    ASSERT_TRUE(client.Send(request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
  }
  // Neither 404 started a session.
  EXPECT_EQ(gw.conns.Size(), 0u);

  gw.Register();
  RawClient later(gw.port);
  EXPECT_TRUE(later.Upgrade("/x"));
  EXPECT_TRUE(gw.Accepted(5s));
}

// bytes is sent as it stands; it is not built with Request and may not be HTTP at all.
struct BadRequestCase {
  std::string name;
  std::string bytes;
};

void PrintTo(const BadRequestCase& c, std::ostream* os) { *os << c.name; }

class BadRequestTest : public ::testing::TestWithParam<BadRequestCase> {};

// A malformed request may get a 4xx answer or only a close; either way the connection must end,
// and the listener must still upgrade a later client.
TEST_P(BadRequestTest, RefusedOrClosedAndTheListenerGoesOn) {
  Gateway gw;
  {
    // The inner scope destroys this client before the next one connects, so the later upgrade uses
    // a new connection.
    RawClient client(gw.port);
    ASSERT_TRUE(client.Send(GetParam().bytes));
    auto res = client.ReadResponse();
    if (res) {
      EXPECT_GE(res->status, 400);
      EXPECT_LT(res->status, 500);
    }
    EXPECT_TRUE(client.WaitEnd(5s)) << "the connection of a bad request stays open";
  }
  RawClient next(gw.port);
  EXPECT_TRUE(next.Upgrade());
  EXPECT_TRUE(gw.Accepted(5s));
}

// OversizedHeaders puts 1100 * 1024 = 1,126,400 bytes into one field value, more than 1,048,576
// bytes of head, and BinaryNoise is 2048 bytes with no line structure.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadRequestTest,
    ::testing::Values(BadRequestCase{"GarbageRequestLine", "NONSENSE\r\n\r\n"},
                      BadRequestCase{"BadHeaderLine", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"},
                      BadRequestCase{"OversizedHeaders",
                                     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n"},
                      BadRequestCase{"BinaryNoise", std::string(2048, '\x01')}),
    [](const auto& info) { return info.param.name; });

}  // namespace
