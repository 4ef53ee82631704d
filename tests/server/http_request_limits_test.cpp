// Limits on one HTTP request as a peer of the real binary meets them: more
// than 100 header fields get 431, a body longer than 8 KiB gets 413 as soon as
// its declared size shows it, and requests within both still upgrade.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "support/gateway_process.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GatewayProcess;
using wstest::RawClient;

// Host and the four upgrade fields.
constexpr int kUpgradeFields = 5;
constexpr size_t kBodyLimit = 8 * 1024;

// An upgrade request with `total` header fields in all, the last ones tiny.
std::string UpgradeWithFields(int total) {
  std::string extra;
  for (int i = kUpgradeFields; i < total; ++i) extra += "a:\r\n";
  return RawClient::Handshake("/", extra);
}

std::string UpgradeWithBody(size_t bytes) {
  return RawClient::Handshake("/", "Content-Length: " + std::to_string(bytes) + "\r\n") + std::string(bytes, 'b');
}

struct LimitCase {
  std::string name;
  std::string request;  // sent whole; a refused one may be cut short by the close
  int status;
  std::string body;  // of a refusal

  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class RequestLimits : public ::testing::TestWithParam<LimitCase> {
 protected:
  void SetUp() override {
    gw_.Start();
    // The handler is registered just after the port opens.
    ASSERT_TRUE(testsupport::Eventually([&] { return RawClient(Port()).Upgrade(); }, 10s));
  }
  void TearDown() override { gw_.Stop(SIGKILL); }
  uint16_t Port() const { return static_cast<uint16_t>(gw_.port()); }

  GatewayProcess gw_;
};

TEST_P(RequestLimits, UpgradedWithinTheLimitsRefusedAboveThem) {
  const LimitCase& c = GetParam();
  RawClient client(Port());
  ASSERT_TRUE(client.connected());
  // Sending may fail once the gateway has refused and closed; the answer tells.
  client.Send(c.request);
  auto res = client.ReadResponse(10s);
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->status, c.status) << res->raw;
  if (c.status == 101) {
    EXPECT_FALSE(client.Fill(200ms) || client.ended()) << "the upgraded connection did not stay open and quiet";
    return;
  }
  EXPECT_EQ(res->body, c.body);
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitEnd(5s)) << "the connection stays open after a refusal";
}

const std::string k431 = "431 Request Header Fields Too Large";
const std::string k413 = "413 Payload Too Large";

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLimits,
    ::testing::Values(
        LimitCase{"ThirtyFields", UpgradeWithFields(30), 101, ""},
        LimitCase{"HundredFields", UpgradeWithFields(100), 101, ""},
        LimitCase{"HundredAndOneFields", UpgradeWithFields(101), 431, k431},
        LimitCase{"TwoHundredThousandTinyFieldsWithinOneMebibyte", UpgradeWithFields(200'000), 431, k431},
        LimitCase{"SmallBody", UpgradeWithBody(100), 101, ""},
        LimitCase{"BodyAtTheLimit", UpgradeWithBody(kBodyLimit), 101, ""},
        // Only the head is sent: the answer must not wait for the body.
        LimitCase{"DeclaredLengthOverTheLimit",
                  RawClient::Handshake("/", "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n"), 413, k413},
        LimitCase{"ChunkOverTheLimit",
                  RawClient::Handshake("/", "Transfer-Encoding: chunked\r\n") + "2001\r\n", 413, k413},
        LimitCase{"ChunksAddingUpOverTheLimit",
                  RawClient::Handshake("/", "Transfer-Encoding: chunked\r\n") + "1000\r\n" + std::string(0x1000, 'b') +
                      "\r\n1001\r\n",
                  413, k413},
        LimitCase{"DeclaredLengthOverOneMebibyte",
                  RawClient::Handshake("/", "Content-Length: 1048577\r\n"), 413, k413}),
    [](const auto& info) { return info.param.name; });

}  // namespace
