// The real binary with a peer that says nothing after its play line, against
// sources that end the session on their side: the gateway closes the
// connection itself, right after its last text, and keeps nothing of the
// session.
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/gateway_idle.h"
#include "support/gateway_process.h"
#include "support/hostile_rtsp.h"
#include "support/process_probe.h"
#include "support/raw_ws_client.h"
#include "support/rtsp_fixture.h"

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::GatewayProcess;
using testsupport::HostileRtsp;
using testsupport::RawWsClient;
using testsupport::RtspServer;

namespace {

constexpr char kSourceEnded[] = "输入流已关闭，可能是网络不稳定";
constexpr char kOpenFailed[] = "open input error: ";
constexpr char kNotOpened[] = "source did not open, closing";
constexpr char kEnded[] = "source ended, closing";

// A source for one case: its address and the port the gateway would connect to.
struct Source {
  std::string url;
  int port = 0;
  std::shared_ptr<void> keep;  // whatever serves it, for the test's length
};

struct EndCase {
  const char* name;
  std::function<Source()> make;
  std::vector<std::string> texts;   // what the peer hears, in order
  int media;                        // media blocks that arrive at least
  std::chrono::seconds limit;       // from the play line to the session's end on its side
  const char* why;                  // the session's log line for the close
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

Source Unreachable() {
  const int port = testsupport::FreeTcpPort();
  return {"rtsp://127.0.0.1:" + std::to_string(port) + "/nothing", port, nullptr};
}

Source Refusing() {
  return {RtspServer::Shared().Url("no-such-mount"), RtspServer::Shared().port(), nullptr};
}

Source Hostile(const std::string& mode, std::vector<std::string> options) {
  options.insert(options.end(), {"--lifetime", "90"});
  auto server = std::make_shared<HostileRtsp>(mode, options);
  return {server->Url(), server->port(), server};
}

Source Finite() {
  return {RtspServer::Shared().Url("finite"), RtspServer::Shared().port(), nullptr};
}

class SourceSideEnd : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override {
    gw_.Start();
    ASSERT_TRUE(testsupport::SettleIdle(gw_));
    idleThreads_ = testsupport::ThreadCount(gw_.pid());
    idleFds_ = testsupport::OpenFdCount(gw_.pid());
  }
  void TearDown() override {
    if (gw_.Running()) gw_.Stop(SIGKILL);
  }

  GatewayProcess gw_;
  int idleThreads_ = 0;
  int idleFds_ = 0;
};

TEST_P(SourceSideEnd, ClosesTheConnectionAfterTheLastTextAndKeepsNothing) {
  const EndCase& c = GetParam();
  Source source = c.make();
  ASSERT_FALSE(source.url.empty());
  RawWsClient peer;
  ASSERT_TRUE(peer.Open("127.0.0.1", gw_.port()));
  ASSERT_TRUE(peer.SendText("play:" + source.url + "\n"));
  const auto played = std::chrono::steady_clock::now();

  // Everything the gateway sends until it ends the connection. The moment to
  // measure from: the last text, or the failed open when there is no text.
  std::vector<std::string> texts;
  int media = 0;
  bool closeFrame = false;
  std::optional<std::chrono::steady_clock::time_point> last;
  auto deadline = played + c.limit;
  while (!peer.ended() && std::chrono::steady_clock::now() < deadline) {
    auto m = peer.Next(100ms);
    const auto now = std::chrono::steady_clock::now();
    if (m && m->opcode == 8) closeFrame = true;
    if (m && m->opcode != 8 && !m->Stream().empty()) ++media;
    if (m && m->opcode != 8 && m->Stream().empty()) {
      texts.push_back(m->payload);
      last = now;
    }
    if (!last && gw_.Stdout().find(kOpenFailed) != std::string::npos) last = now;
    // Once it is due, the close may take a few seconds, no more.
    if (last && *last + 8s < deadline) deadline = *last + 8s;
  }
  const auto ended = std::chrono::steady_clock::now();
  std::cout << c.name << (peer.ended() ? ": connection ended " : ": gave up waiting ")
            << std::chrono::duration<double>(ended - played).count()
            << " s after play\n";

  EXPECT_EQ(texts, c.texts);
  EXPECT_GE(media, c.media);
  EXPECT_FALSE(closeFrame) << "the gateway sent a close frame";
  ASSERT_TRUE(last.has_value()) << "neither a text nor a failed open within " << c.limit.count() << " s\n"
                                << gw_.Stdout();
  ASSERT_TRUE(peer.ended()) << "the connection is still open "
                            << std::chrono::duration<double>(ended - *last).count()
                            << " s after the source's end\n"
                            << gw_.LogText();
  EXPECT_LT(ended - *last, 5s);

  EXPECT_TRUE(Eventually(
      [&] {
        return testsupport::ThreadCount(gw_.pid()) <= idleThreads_ &&
               testsupport::OpenFdCount(gw_.pid()) <= idleFds_ &&
               testsupport::TcpConnectionsTo(gw_.pid(), source.port) == 0;
      },
      3s))
      << "threads " << testsupport::ThreadCount(gw_.pid()) << " (idle " << idleThreads_ << "), fds "
      << testsupport::OpenFdCount(gw_.pid()) << " (idle " << idleFds_ << "), source connections "
      << testsupport::TcpConnectionsTo(gw_.pid(), source.port);
  const std::string log = gw_.LogText();
  EXPECT_NE(log.find(std::string(": ") + c.why + "\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SourceSideEnd,
    ::testing::Values(EndCase{"Unreachable", Unreachable, {}, 0, 15s, kNotOpened},
                      EndCase{"RefusedByRtsp", Refusing, {}, 0, 15s, kNotOpened},
                      // The open gives up on its own time limits.
                      EndCase{"NeverAnswers", [] { return Hostile("mute", {}); }, {}, 0, 45s, kNotOpened},
                      EndCase{"SilentAfterMedia",
                              [] { return Hostile("picture", {"--mbs", "40x30", "--silent-after", "3"}); },
                              {kSourceEnded}, 10, 45s, kEnded},
                      EndCase{"EndOfStream", Finite, {kSourceEnded}, 10, 30s, kEnded}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
