// The test-only keep-alive timings: only exactly four numbers in range are
// taken, and the accepted socket gets them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "server/tcp_liveness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::ParseTcpLiveness;
using orvatel::TcpLiveness;

// A want of nullopt means the text must be rejected.
struct ParseCase {
  std::string name;
  std::string text;
  std::optional<TcpLiveness> want;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseTimings : public ::testing::TestWithParam<ParseCase> {};

// The four fields map in order to idle seconds, interval seconds, probe count and unacked
// milliseconds, so "1,2,3,1500" becomes {1s, 2s, 3, 1500ms}.
TEST_P(ParseTimings, ExactlyFourNumbersInRange) {
  const ParseCase& c = GetParam();
  auto got = ParseTcpLiveness(c.text);
  ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
  if (!c.want) return;
  EXPECT_EQ(got->idle, c.want->idle);
  EXPECT_EQ(got->interval, c.want->interval);
  EXPECT_EQ(got->probes, c.want->probes);
  EXPECT_EQ(got->unacked, c.want->unacked);
}

// The upper bounds sit exactly at KernelMaxima: 32767 s idle and interval, 127 probes and 86400000
// ms unacked; one more for idle, probes or unacked is rejected, as are 0, a negative, an empty
// field, a fifth field and a trailing space.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTimings,
    ::testing::Values(
        ParseCase{"Valid", "1,2,3,1500", TcpLiveness{1s, 2s, 3, 1500ms}},
        ParseCase{"KernelMaxima", "32767,32767,127,86400000", TcpLiveness{32767s, 32767s, 127, 86'400'000ms}},
        ParseCase{"TrailingNumber", "1,2,3,1500,9", std::nullopt},
        ParseCase{"TrailingWord", "1,2,3,1500,x", std::nullopt},
        ParseCase{"TrailingComma", "1,2,3,1500,", std::nullopt},
        ParseCase{"SeveralTrailingFields", "1,2,3,1500,5,6,7", std::nullopt},
        ParseCase{"ThreeFields", "1,2,3", std::nullopt},
        ParseCase{"EmptyField", "1,,3,1500", std::nullopt},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"TrailingSpace", "1,2,3,1500 ", std::nullopt},
        ParseCase{"Zero", "0,2,3,1500", std::nullopt},
        ParseCase{"Negative", "1,2,-3,1500", std::nullopt},
        ParseCase{"IdleAboveKernel", "32768,2,3,1500", std::nullopt},
        ParseCase{"ProbesAboveKernel", "1,2,128,1500", std::nullopt},
        ParseCase{"UnackedAboveADay", "1,2,3,86400001", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// v starts at -1 so that a failed getsockopt, which the EXPECT also flags, shows in the returned
// value.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// A real loopback connection is accepted so the options are read from an actual socket; afterwards
// TCP_KEEPIDLE and TCP_KEEPINTVL hold seconds and TCP_USER_TIMEOUT holds milliseconds, so 6500ms
// reads back as 6500.
TEST(WatchPeerLiveness, SetsKeepAliveAndItsTimingsOnTheSocket) {
  namespace net = boost::asio;
  net::io_context ctx;
  net::ip::tcp::acceptor acceptor(ctx, {net::ip::address_v4::loopback(), 0});
  net::ip::tcp::socket client(ctx);
  client.connect(acceptor.local_endpoint());
  orvatel::TcpSocket accepted(net::make_strand(ctx));
  acceptor.accept(accepted);

  const int fd = accepted.native_handle();
  ASSERT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0) << "on before the call";
  orvatel::WatchPeerLiveness(accepted, TcpLiveness{3s, 4s, 5, 6500ms});
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 3);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 4);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 5);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 6500);
}

}  // namespace
