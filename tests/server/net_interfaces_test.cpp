// Which interface address names the machine in the start line.
#include <gtest/gtest.h>

#include "server/net_interfaces.h"

namespace {

using orvatel::InterfaceAddress;

// Packs four octets with the first as the high byte, so Ip(192, 168, 1, 20) is 0xC0A80114; an
// octet above 255 would spill into its neighbour.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// An IPv4 entry; passing mask = false gives the entry that the WithoutANetmask case expects to be
// passed over, while V6 gives a non-IPv4 entry with address 0 that no case picks.
InterfaceAddress V4(uint32_t ip, bool mask = true) { return {true, mask, ip}; }
InterfaceAddress V6() { return {false, true, 0}; }

struct PickCase {
  std::string name;
  std::vector<InterfaceAddress> addresses;
  std::string want;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class PickTest : public ::testing::TestWithParam<PickCase> {};

// Enumeration order matters: the expected pick is the last qualifying address, and an empty string
// when none qualifies.
TEST_P(PickTest, LastEligibleIPv4) {
  EXPECT_EQ(orvatel::LastEligibleIPv4(GetParam().addresses), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Enumerations, PickTest,
    ::testing::Values(
        PickCase{"Nothing", {}, ""},
        PickCase{"LoopbackOnly", {V4(Ip(127, 0, 0, 1)), V6()}, ""},
        PickCase{"WholeLoopbackRange", {V4(Ip(127, 8, 9, 10))}, ""},
        PickCase{"OneLanAddress", {V4(Ip(127, 0, 0, 1)), V4(Ip(192, 168, 1, 20))}, "192.168.1.20"},
        PickCase{"LastOneWins", {V4(Ip(10, 0, 0, 5)), V4(Ip(172, 16, 3, 4)), V6()}, "172.16.3.4"},
        PickCase{"LaterIneligibleIgnored",
                 {V4(Ip(10, 0, 0, 5)), V4(Ip(169, 254, 7, 7)), V4(Ip(224, 0, 0, 251)), V4(Ip(239, 1, 1, 1)),
                  V4(Ip(127, 0, 0, 1))},
                 "10.0.0.5"},
        PickCase{"EdgesOfTheRangesAreEligible",
                 {V4(Ip(169, 253, 255, 255)), V4(Ip(223, 255, 255, 254)), V4(Ip(128, 0, 0, 1))}, "128.0.0.1"},
        PickCase{"JustOutsideLinkLocal", {V4(Ip(169, 255, 0, 1))}, "169.255.0.1"},
        PickCase{"WithoutANetmask", {V4(Ip(10, 1, 2, 3)), V4(Ip(10, 9, 9, 9), false)}, "10.1.2.3"},
        PickCase{"HighOctets", {V4(Ip(203, 0, 113, 255))}, "203.0.113.255"}),
    [](const auto& info) { return info.param.name; });

TEST(LocalIPv4, IsEmptyOrADottedQuadOfThisMachine) {
  std::string ip = orvatel::LocalIPv4();
  if (ip.empty()) return;  // a machine with loopback only
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = ip.find('.', start);
    std::string part = ip.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    ASSERT_FALSE(part.empty()) << ip;
    // A part that is not a number makes stoi throw, which gtest reports as a failure of this test.
    EXPECT_LE(std::stoi(part), 255) << ip;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  EXPECT_EQ(parts, 4) << ip;
  // rfind with position 0 only matches a prefix, so this fails for any 127.x.x.x answer.
  EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

}  // namespace
