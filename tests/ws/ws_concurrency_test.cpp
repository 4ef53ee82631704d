// One reader and one writer on a connection at once, many connections at
// once, peers that stall, and closes racing with both directions.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/rich_conn.h"
#include "server/ws_errors.h"
#include "support/gateway_process.h"
#include "ws/harness.h"

namespace {

using namespace std::chrono_literals;
using orvatel::RichConn;
using orvatel::WsError;
using wstest::Frame;
using wstest::Gateway;
using wstest::RawClient;

// Opcodes as defined by RFC 6455: continuation, text, binary, ping and pong.
constexpr uint8_t kCont = 0, kText = 1, kBinary = 2, kPing = 9, kPong = 10;

// The first four bytes carry n most significant byte first, so a frame of the wrong message is
// caught at once; sizes below 4 are raised to 4, e.g. Numbered(1, 1) is 00 00 00 01.
std::vector<uint8_t> Numbered(uint32_t n, size_t size) {
  std::vector<uint8_t> v(std::max<size_t>(size, 4));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(n * 7 + i);
  v[0] = n >> 24;
  v[1] = n >> 16;
  v[2] = n >> 8;
  v[3] = n;
  return v;
}

// How the server side writes: every message by a blocking Write, or in
// hand-offs of up to three messages with a blocking Write now and then.
enum class Writes { kBlocking, kHandOffs };

class ReaderAndWriter : public ::testing::TestWithParam<Writes> {};

// Three threads run at once: the server reads 300 text lines, the server writes 300 binary
// messages of 1 + (i * 7919) % 40000 bytes, and the client sends 300 pings and 300 lines; this
// thread checks that pongs come back in order and that each message's frames are contiguous.
TEST_P(ReaderAndWriter, WorkAtOnceWithControlFramesBetween) {
  // A small write buffer splits messages into many frames, so pongs land
  // between the frames of a message being written.
  Gateway gw({4096, 4096});
  RawClient client(gw.port);
  ASSERT_TRUE(client.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);

  constexpr int kIn = 300, kOut = 300, kPings = 300;
  // Returns the index of the first read that fails or differs from its line, or kIn when all
  // match.
  auto serverReads = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(256);
    for (int i = 0; i < kIn; ++i) {
      auto r = rc.Read(buf);
      std::string want = "keep:" + std::to_string(i) + "\n";
      if (r.error || std::string(buf.begin(), buf.begin() + r.count) != want) return i;
    }
    return kIn;
  });
  auto serverWrites = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < kOut;) {
      // Every tenth message (i % 10 == 9) goes by a blocking Write even in hand-off mode, so both
      // paths share one connection and must keep order; the others go in groups of up to three
      // that stop before such an index, e.g. 0–2, 3–5, 6–8, then 9 alone.
      if (GetParam() == Writes::kBlocking || i % 10 == 9) {
        auto block = Numbered(i, 1 + (i * 7919) % 40000);
        if (rc.Write(block).error) return static_cast<int>(i);
        ++i;
        continue;
      }
      // Each message is copied into its own heap block owned by OwnedBytes and handed over by
      // move; no completion callback is passed.
      std::vector<orvatel::OwnedBytes> messages;
      const uint32_t first = i;
      for (; i < kOut && i < first + 3 && i % 10 != 9; ++i) {
        auto block = Numbered(i, 1 + (i * 7919) % 40000);
        messages.push_back({std::make_unique<uint8_t[]>(block.size()), block.size()});
        std::copy(block.begin(), block.end(), messages.back().data.get());
      }
      // A failed group reports its first index.
      if (rc.Send(std::move(messages), nullptr).error) return static_cast<int>(first);
    }
    return kOut;
  });
  auto clientSends = std::async(std::launch::async, [&] {
    for (int i = 0; i < std::max(kIn, kPings); ++i) {
      // Pings before the lines: the last read then takes every ping too.
      if (i < kPings && !client.SendFrame(kPing, "p" + std::to_string(i))) return false;
      if (i < kIn && !client.SendFrame(kText, "keep:" + std::to_string(i) + "\n")) return false;
    }
    return true;
  });

  // Reassembles binary messages from frames; inMessage is set while the last data frame had fin
  // clear, so the next data frame must be a continuation, and pongs may appear in between.
  int messages = 0, pongs = 0;
  std::string assembling;
  bool inMessage = false;
  while (messages < kOut || pongs < kPings) {
    auto f = client.ReadFrame(20s);
    ASSERT_TRUE(f) << "stalled after " << messages << " messages and " << pongs << " pongs";
    if (f->opcode == kPong) {
      ASSERT_TRUE(f->fin);
      ASSERT_EQ(f->payload, "p" + std::to_string(pongs)) << "pongs out of order";
      ++pongs;
      continue;
    }
    ASSERT_EQ(f->opcode, inMessage ? kCont : kBinary) << "frame of another message inside a message";
    assembling += f->payload;
    inMessage = !f->fin;
    if (f->fin) {
      // Messages are numbered in arrival order, so the expected bytes are rebuilt from the count.
      auto want = Numbered(messages, 1 + (messages * 7919) % 40000);
      ASSERT_EQ(assembling, std::string(want.begin(), want.end())) << "message " << messages;
      assembling.clear();
      ++messages;
    }
  }
  EXPECT_TRUE(clientSends.get());
  EXPECT_EQ(serverReads.get(), kIn);
  EXPECT_EQ(serverWrites.get(), kOut);
}

INSTANTIATE_TEST_SUITE_P(Writes, ReaderAndWriter,
                         ::testing::Values(Writes::kBlocking, Writes::kHandOffs),
                         [](const auto& info) {
                           return std::string(info.param == Writes::kBlocking ? "BlockingWrites" : "HandOffs");
                         });

// Session handler: echoes each read back as one Write, stopping on the first error in either
// direction and then closing.
void Echo(std::shared_ptr<orvatel::WsConnection> conn) {
  RichConn rc(conn, 0ns);
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = rc.Read(buf);
    if (r.error) break;
    if (rc.Write(std::span(buf).first(static_cast<size_t>(r.count))).error) break;
  }
  rc.Close();
}

// 64 clients, each on its own path, send 25 lines alternating text and binary; every echo must
// come back as binary with the same payload. Each future returns an empty string on success,
// otherwise the reason.
TEST(WsConcurrency, ManyConnectionsAtOnce) {
  Gateway gw({65536, 65536}, true, Echo);
  constexpr int kClients = 64, kRounds = 25;
  std::vector<std::future<std::string>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [&gw, c]() -> std::string {
      RawClient client(gw.port);
      if (!client.Upgrade("/c" + std::to_string(c))) return "no upgrade";
      for (int i = 0; i < kRounds; ++i) {
        std::string line = "keep:" + std::to_string(c) + "-" + std::to_string(i) + "\n";
        if (!client.SendFrame(i % 2 ? kText : kBinary, line)) return "send failed";
        auto f = client.ReadFrame(20s);
        if (!f) return "no echo " + std::to_string(i);
        if (f->opcode != kBinary || f->payload != line) return "wrong echo " + f->payload;
      }
      return "";
    }));
  }
  for (auto& c : clients) EXPECT_EQ(c.get(), "");
}

// One connection's writer is left blocked on a peer that never reads; three other connections must
// each still receive a 2 MiB write, and closing the stalled one then releases its writer with
// kClosed.
TEST(WsConcurrency, PeerThatStopsReadingBlocksOnlyItsOwnWriter) {
  Gateway gw;
  RawClient stalled(gw.port);  // never reads
  ASSERT_TRUE(stalled.Upgrade());
  auto stalledConn = gw.Accepted();
  ASSERT_TRUE(stalledConn);
  RichConn stalledRc(stalledConn, 0ns);
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> block(1 << 20, 9);
    for (;;) {
      auto w = stalledRc.Write(block);
      if (w.error) return w.error;
    }
  });
  ASSERT_EQ(writer.wait_for(1s), std::future_status::timeout) << "the writer never stalled";

  for (int c = 0; c < 3; ++c) {
    RawClient other(gw.port);
    ASSERT_TRUE(other.Upgrade());
    auto conn = gw.Accepted();
    ASSERT_TRUE(conn);
    RichConn rc(conn, 0ns);
    std::vector<uint8_t> big(2 << 20, 1);
    auto w = std::async(std::launch::async, [&] { return rc.Write(big); });
    size_t got = 0;
    // The 2 MiB message may arrive in several frames, so payload sizes are summed until all bytes
    // are in.
    while (got < big.size()) {
      auto f = other.ReadFrame(10s);
      ASSERT_TRUE(f) << "connection " << c << " starved";
      got += f->payload.size();
    }
    EXPECT_FALSE(w.get().error);
  }

  EXPECT_FALSE(stalledRc.Close());
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get(), WsError::kClosed);
}

// Each Send hands over two 1 MiB messages with a callback counting releases; with the peer
// stalled, exactly one hand-off must stay unreleased, still so 200 ms later. After Close the
// sender returns kClosed and every accepted hand-off is released.
TEST(WsConcurrency, HandOffReturnsBeforeAStalledPeerReadsAndCloseLetsEverythingGo) {
  Gateway gw;
  RawClient stalled(gw.port);  // never reads
  ASSERT_TRUE(stalled.Upgrade());
  auto conn = gw.Accepted();
  ASSERT_TRUE(conn);
  RichConn rc(conn, 0ns);
  std::atomic<int> accepted{0};
  std::atomic<int> released{0};
  // A failed assertion must not leave the sender blocked for good.
  struct CloseAtEnd {
    RichConn& rc;
    ~CloseAtEnd() { rc.Close(); }
  };
  auto sender = std::async(std::launch::async, [&] {
    for (;;) {
      std::vector<orvatel::OwnedBytes> messages;
      for (int m = 0; m < 2; ++m) messages.push_back({std::make_unique<uint8_t[]>(1 << 20), 1 << 20});
      auto r = rc.Send(std::move(messages), [&released](boost::system::error_code) { ++released; });
      if (r.error) return r.error;
      ++accepted;
    }
  });
  // Declared after the sender future, so it is destroyed first: Close runs before the future's
  // destructor waits for the async thread.
  CloseAtEnd closeAtEnd{rc};
  ASSERT_EQ(sender.wait_for(2s), std::future_status::timeout) << "the sender never stalled";
  // Stalled: one hand-off is with the connection, unwritten, and the next
  // call waits for it.
  ASSERT_TRUE(testsupport::Eventually([&] { return accepted - released == 1; }, 5s))
      << accepted << " handed, " << released << " let go";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(accepted - released, 1);

  EXPECT_FALSE(rc.Close());
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sender.get(), WsError::kClosed);
  EXPECT_TRUE(testsupport::Eventually([&] { return accepted == released; }, 5s))
      << accepted << " handed, " << released << " let go after the close";
}

// Thirty rounds start a reader, a writer and a client sender together through the go flag, then
// Close after 0 to 6 ms so the close lands at varying points; Close must succeed and both reader
// and writer must end with kClosed. The sender's result is not checked, as its sends may fail once
// the connection ends.
TEST(WsConcurrency, CloseRacesWithAReadAndAWrite) {
  Gateway gw;
  for (int round = 0; round < 30; ++round) {
    RawClient client(gw.port);
    ASSERT_TRUE(client.Upgrade());
    auto conn = gw.Accepted();
    ASSERT_TRUE(conn);
    RichConn rc(conn, 0ns);
    std::atomic<bool> go{false};
    auto reader = std::async(std::launch::async, [&] {
      while (!go) std::this_thread::yield();
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto r = rc.Read(buf);
        if (r.error) return r.error;
      }
    });
    auto writer = std::async(std::launch::async, [&] {
      while (!go) std::this_thread::yield();
      std::vector<uint8_t> block(100000 + round * 1000, 5);
      for (;;) {
        auto w = rc.Write(block);
        if (w.error) return w.error;
      }
    });
    auto sender = std::async(std::launch::async, [&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50 && client.SendFrame(kText, "keep:1\n"); ++i) {
      }
    });
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    auto closed = rc.Close();
    EXPECT_FALSE(closed) << closed.message();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "round " << round;
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(reader.get(), WsError::kClosed);
    EXPECT_EQ(writer.get(), WsError::kClosed);
    sender.get();
  }
}

// Each session reads until an error; once all ten are running, destroying the listener must end
// every blocked session within 10 s and let every client see its connection end.
TEST(WsConcurrency, DestroyingTheListenerEndsBlockedSessions) {
  std::atomic<int> ended{0};
  auto gw = std::make_unique<Gateway>(orvatel::WsBufferSizes{1048576, 1048576}, true,
                                      [&](std::shared_ptr<orvatel::WsConnection> conn) {
                                        RichConn rc(conn, 0ns);
                                        std::vector<uint8_t> buf(64);
                                        while (!rc.Read(buf).error) {
                                        }
                                        ++ended;
                                      });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<RawClient>(gw->port));
    ASSERT_TRUE(clients.back()->Upgrade());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return gw->server.Tasks().Running() == 10; }, 5s));
  gw->listener.reset();
  EXPECT_TRUE(gw->server.Tasks().WaitIdle(10s));
  EXPECT_EQ(ended, 10);
  for (auto& c : clients) EXPECT_TRUE(c->WaitEnd(5s));
}

}  // namespace
