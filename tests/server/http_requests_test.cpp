// HTTP before the upgrade as a raw client sees it: HEAD answers carry no body,
// so a kept-alive connection reads the next answer right; upgrade requests
// with large headers go through up to 1 MiB, and a clear 431 comes above it.
#include <gtest/gtest.h>

#include <thread>

#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using wstest::Gateway;
using wstest::RawClient;

// Every request here targets "/"; only the method and the extra header lines vary.
std::string Request(std::string_view method, std::string_view headers) {
  return std::string(method) + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n";
}

// kUpgrade holds all four upgrade fields a valid GET needs, with the sample key.
constexpr const char* kUpgrade =
    "Upgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// headers is sent on both the HEAD and the later GET on one connection; headStatus and getStatus
// are their expected codes, and getBody is the GET answer's exact body.
struct HeadCase {
  std::string name;
  bool registered;
  std::string headers;  // of both requests
  int headStatus;
  int getStatus;
  std::string getBody;

  friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

class HeadThenGet : public ::testing::TestWithParam<HeadCase> {};

// The HEAD answer must declare the length a GET body would have but send no body; any stray bytes
// would be read as the start of the GET answer and break it.
TEST_P(HeadThenGet, HeadGetsHeadersOnlyAndTheNextAnswerIsReadRight) {
  const HeadCase& c = GetParam();
  Gateway gw({1048576, 1048576}, c.registered);
  RawClient client(gw.port);
  ASSERT_TRUE(client.Send(Request("HEAD", c.headers)));
  // bodyless=true stops ReadResponse from waiting for Content-Length bytes that a HEAD answer
  // never sends.
  auto head = client.ReadResponse(5s, /*bodyless=*/true);
  ASSERT_TRUE(head) << "no answer to HEAD";
  EXPECT_EQ(head->status, c.headStatus);
  EXPECT_NE(head->Header("Content-Length"), "") << "the length of the body a GET would get";
  EXPECT_NE(head->Header("Content-Length"), "0");
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=utf-8");
  // Fill returning false means no byte arrived within 300 ms after the headers.
  EXPECT_FALSE(client.Fill(300ms)) << "bytes followed the HEAD answer's headers";
  EXPECT_FALSE(client.ended()) << "the connection is kept alive";

  ASSERT_TRUE(client.Send(Request("GET", c.headers)));
  auto get = client.ReadResponse();
  ASSERT_TRUE(get) << "no answer to GET";
  EXPECT_EQ(get->status, c.getStatus) << get->raw;
  EXPECT_EQ(get->body, c.getBody);
  if (c.getStatus == 101) {
    EXPECT_TRUE(gw.Accepted(5s)) << "no session after the upgrade";
  }
}

// In the last case, HEAD with upgrade fields fails the method check and gets 405, and the same
// connection then upgrades with GET and starts a session.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadThenGet,
    ::testing::Values(HeadCase{"RefusedPlainRequest", true, "", 400, 400, "Bad Request\n"},
                      HeadCase{"NotFoundBeforeRegistration", false, "", 404, 404, "404 page not found\n"},
                      HeadCase{"HeadUpgradeIsRefusedThenGetUpgrades", true, kUpgrade, 405, 101, ""}),
    [](const auto& info) { return info.param.name; });

// cookie counts only the bytes after "s="; the request line, Host, the upgrade fields and "Cookie:
// s=" add under 200 bytes to the head.
struct HeaderSizeCase {
  std::string name;
  size_t cookie;  // bytes of the Cookie value
  int status;

  friend void PrintTo(const HeaderSizeCase& c, std::ostream* os) { *os << c.name; }
};

class LargeHeaders : public ::testing::TestWithParam<HeaderSizeCase> {};

TEST_P(LargeHeaders, UpgradedUpToOneMebibyteElse431) {
  const HeaderSizeCase& c = GetParam();
  Gateway gw;
  RawClient client(gw.port);
  // Sending may fail once the server has refused and closed; the answer tells.
  client.Send(Request("GET", std::string(kUpgrade) + "Cookie: s=" + std::string(c.cookie, 'c') + "\r\n"));
  // The longer wait leaves room to send heads of several MiB.
  auto res = client.ReadResponse(20s);
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->status, c.status);
  if (c.status == 101) {
    EXPECT_TRUE(gw.Accepted(5s)) << "no session after the upgrade";
    return;
  }
  // Unlike the 400 and 404 bodies, this body ends without a newline.
  EXPECT_EQ(res->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(client.WaitEnd(5s)) << "the connection stays open after a 431";
  EXPECT_EQ(gw.conns.Size(), 0u);
}

// JustUnderOneMebibyte sends 1,047,552 cookie bytes, so with the other head lines the head stays
// under 1,048,576 bytes; in JustOverOneMebibyte the cookie alone is 1,048,576 bytes, so the head
// goes over.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LargeHeaders,
    ::testing::Values(HeaderSizeCase{"Cookie10K", 10 * 1024, 101},
                      HeaderSizeCase{"Cookie100K", 100 * 1024, 101},
                      HeaderSizeCase{"JustUnderOneMebibyte", 1024 * 1024 - 1024, 101},
                      HeaderSizeCase{"JustOverOneMebibyte", 1024 * 1024, 431},
                      HeaderSizeCase{"FarOver", 4 * 1024 * 1024, 431}),
    [](const auto& info) { return info.param.name; });

}  // namespace
