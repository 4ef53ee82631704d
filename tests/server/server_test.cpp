// Server.Start, Stop and the start of sessions. Each case runs in a process
// of its own, so the configuration it points at is the one first read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <thread>

#include "config_log/config.h"
#include "server/rich_conn.h"
#include "support/gateway_process.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::HttpRouter;
using orvatel::Server;
using orvatel::UpgradeSettings;
using orvatel::WsConnection;
using orvatel::WsListener;
using wstest::ConnQueue;
using wstest::RawClient;

// Makes a fresh directory under /tmp with mkdtemp, writes the text as orvatel.ini in it and
// removes the whole directory on destruction, so it must outlive every configuration read the test
// causes.
class TempIni {
 public:
  explicit TempIni(const std::string& text) {
    char tmpl[] = "/tmp/orvatel-server-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "orvatel.ini";
    std::ofstream(path_) << text;
  }
  ~TempIni() { std::filesystem::remove_all(dir_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// The session task only hands the connection to the queue so the test can Pop it; the queue is
// captured by reference and must outlive the server.
Server::SessionFactory HandTo(ConnQueue& conns) {
  return [&conns](Server*, std::shared_ptr<WsConnection> conn) {
    return std::function<void()>([&conns, conn] { conns.Push(conn); });
  };
}

struct BufferCase {
  std::string name;
  std::string ini;
  int64_t setting;      // both upgrade sizes after Start
  size_t writeBuffer;   // what the connection uses
  size_t readBuffer;
};

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.name; }

class StartBuffersTest : public ::testing::TestWithParam<BufferCase> {};

// Tiny shows the two sides differ: network_buffer=3 puts 3 in both settings, yet the connection's
// write buffer is 8 while its read buffer is 3; zero and negative settings are stored as given and
// both buffers come out at 4096.
TEST_P(StartBuffersTest, NetworkBufferSetsBothSizesBeforeTheHandlerIsRegistered) {
  const BufferCase& c = GetParam();
  TempIni ini(c.ini);
  orvatel::config::SetPath(ini.path());

  HttpRouter router;
  UpgradeSettings upgrade;
  ConnQueue conns;
  Server server(router, upgrade, HandTo(conns));
  // The port is taken from WaitListening, which gives nothing if listening has not started within
  // the wait.
  WsListener listener("0", router);
  auto port = listener.WaitListening(10s);
  ASSERT_TRUE(port);

  // No router.Handle call precedes this, so the upgrade below only reaches a session through a
  // handler that Start registers.
  server.Start();
  EXPECT_FALSE(server.Stoped);
  EXPECT_EQ(upgrade.readBufferSize, c.setting);
  EXPECT_EQ(upgrade.writeBufferSize, c.setting);

  RawClient client(*port);
  ASSERT_TRUE(client.Upgrade("/any/path"));
  auto conn = conns.Pop(5s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->WriteBufferBytes(), c.writeBuffer);
  EXPECT_EQ(conn->ReadBufferBytes(), c.readBuffer);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StartBuffersTest,
    ::testing::Values(BufferCase{"Missing", "[ws]\nport=1\n", 1048576, 1048576, 65536},
                      BufferCase{"NotAnInteger", "[ws]\nnetwork_buffer=lots\n", 1048576, 1048576, 65536},
                      BufferCase{"Small", "[ws]\nnetwork_buffer=32768\n", 32768, 32768, 32768},
                      BufferCase{"Tiny", "[ws]\nnetwork_buffer=3\n", 3, 8, 3},
                      BufferCase{"ZeroLetsTheLayerPick", "[ws]\nnetwork_buffer=0\n", 0, 4096, 4096},
                      BufferCase{"NegativeToo", "[ws]\nnetwork_buffer=-10\n", -10, 4096, 4096}),
    [](const auto& info) { return info.param.name; });

TEST(ServerStart, MissingNetworkBufferLeavesItsDefaultForLaterReaders) {
  TempIni ini("[ws]\nport=1\n");
  orvatel::config::SetPath(ini.path());
  HttpRouter router;
  UpgradeSettings upgrade;
  ConnQueue conns;
  Server server(router, upgrade, HandTo(conns));
  server.Start();
  // A session reads the same key with another default and gets Start's.
  EXPECT_EQ(orvatel::config::ReadInt("ws", "network_buffer", 204800), 1048576);
}

TEST(ServerStop, OnlyMarksTheServerStopped) {
  HttpRouter router;
  UpgradeSettings upgrade;
  ConnQueue conns;
  Server server(router, upgrade, HandTo(conns));
  // Without Start, the test wires the handler itself so that upgrades reach WsHandler.
  router.Handle("/", [&](orvatel::HttpExchange& ex) { server.WsHandler(ex); });
  WsListener listener("0", router);
  auto port = listener.WaitListening(10s);
  ASSERT_TRUE(port);

  RawClient before(*port);
  ASSERT_TRUE(before.Upgrade());
  auto running = conns.Pop(5s);
  ASSERT_TRUE(running);

  // Stop clears the sessions and sets Stoped, but as the checks below show it neither refuses new
  // upgrades nor interrupts a session already running.
  server.Stop();
  EXPECT_TRUE(server.Stoped);
  EXPECT_TRUE(server.sessions.empty());

  RawClient after(*port);
  EXPECT_TRUE(after.Upgrade()) << "a new connection is still upgraded";
  EXPECT_TRUE(conns.Pop(5s)) << "and gets a session";

  // Opcode 1 is a text frame; its 7-byte payload is what the running session's connection reads
  // back, hence the count of 7.
  ASSERT_TRUE(before.SendFrame(1, "keep:1\n"));
  std::vector<uint8_t> buf(64);
  auto r = orvatel::RichConn(running, 0ns).Read(buf);
  EXPECT_FALSE(r.error) << "a running session goes on";
  EXPECT_EQ(r.count, 7);
}

TEST(ServerSessions, RequestTaskRunsOnAThreadOfTheServersGroup) {
  HttpRouter router;
  UpgradeSettings upgrade;
  std::latch release(1);
  std::atomic<int> ran{0};
  std::mutex mu;
  std::vector<std::thread::id> taskThreads;
  // Each task records its thread and then blocks on the latch, so Running() can only reach 2 if
  // both tasks run at once on distinct threads, neither of them the test's.
  Server server(router, upgrade, [&](Server* s, std::shared_ptr<WsConnection> conn) {
    EXPECT_EQ(s, &server);
    return std::function<void()>([&, conn] {
      {
        std::lock_guard lock(mu);
        taskThreads.push_back(std::this_thread::get_id());
      }
      release.wait();
      ++ran;
    });
  });
  router.Handle("/", [&](orvatel::HttpExchange& ex) { server.WsHandler(ex); });
  WsListener listener("0", router);
  auto port = listener.WaitListening(10s);
  ASSERT_TRUE(port);

  RawClient client(*port);
  ASSERT_TRUE(client.Upgrade());
  EXPECT_TRUE(testsupport::Eventually([&] { return server.Tasks().Running() == 1; }, 5s));
  // The listener serves others while the task blocks.
  RawClient other(*port);
  EXPECT_TRUE(other.Upgrade());
  EXPECT_TRUE(testsupport::Eventually([&] { return server.Tasks().Running() == 2; }, 5s));
  // Releases both tasks at once; WaitIdle then returns true only after both have finished, which
  // ran confirms.
  release.count_down();
  EXPECT_TRUE(server.Tasks().WaitIdle(5s));
  EXPECT_EQ(ran, 2);
  ASSERT_EQ(taskThreads.size(), 2u);
  EXPECT_NE(taskThreads[0], taskThreads[1]);
  EXPECT_NE(taskThreads[0], std::this_thread::get_id());
}

TEST(ServerSessions, SessionThatCannotBeMadeClosesItsConnection) {
  wstest::ProcessLogCapture log;
  HttpRouter router;
  UpgradeSettings upgrade;
  std::atomic<int> calls{0};
  Server server(router, upgrade, [&](Server*, std::shared_ptr<WsConnection>) -> std::function<void()> {
    // Only the first call throws, since calls is 0 then; that connection must close with nothing
    // sent and the exception text logged, and the next upgrade must still reach the factory,
    // making calls 2.
    if (calls++ == 0) throw std::runtime_error("no session today");
    return [] {};
  });
  router.Handle("/", [&](orvatel::HttpExchange& ex) { server.WsHandler(ex); });
  WsListener listener("0", router);
  auto port = listener.WaitListening(10s);
  ASSERT_TRUE(port);

  RawClient failed(*port);
  ASSERT_TRUE(failed.Upgrade());
  std::string received;
  EXPECT_TRUE(failed.WaitEnd(5s, &received)) << "the upgraded connection was left open";
  EXPECT_EQ(received, "");
  auto texts = log.Texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("no session today") != std::string::npos;
  }));

  RawClient next(*port);
  EXPECT_TRUE(next.Upgrade());
  EXPECT_TRUE(testsupport::Eventually([&] { return calls == 2; }, 5s));
}

}  // namespace
