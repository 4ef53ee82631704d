// The session's two writers on a live connection, called the way the engine's
// callbacks call them.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_gateway.h"
#include "support/gateway_process.h"
#include "support/ws_peer.h"

namespace sessiontest {
namespace {

using testsupport::Eventually;
using testsupport::WsPeer;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 11));
  return bytes;
}

class SessionWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UseConfig("")) GTEST_SKIP() << "needs a process of its own";
    gateway_ = std::make_unique<Gateway>();
    testsupport::WsPeerOptions options;
    options.full = true;  // whole payloads, to compare
    peer_ = std::make_unique<WsPeer>(gateway_->Url(), options);
    ASSERT_TRUE(peer_->WaitOpen());
    session_ = gateway_->Session(0);
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    session_.reset();
    if (peer_) peer_->Terminate();
    peer_.reset();
    gateway_.reset();
  }

  // Ends the request task with a line that has no colon; the session stops.
  void EndSession() {
    ASSERT_TRUE(peer_->SendText("stop\n"));
    ASSERT_TRUE(gateway_->WaitIdle(20s));
  }

  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<WsPeer> peer_;
  std::shared_ptr<orvatel::Session> session_;
};

TEST_F(SessionWriters, SendDataBytesSendsOneBinaryMessagePerCall) {
  struct Case {
    const char* name;
    size_t size;
  };
  // Around the default network buffer of 1048576 bytes, and the largest video block.
  const Case cases[] = {{"small", 5}, {"buffer size", 1048576}, {"largest video block", 4147204}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = Pattern(c.size, 7);
    mp4::WriteResult r = session_->SendDataBytes(bytes);
    EXPECT_EQ(r.count, static_cast<int64_t>(c.size));
    EXPECT_FALSE(r.error);
    auto e = peer_->WaitFor(WsPeer::Is("message"), 20s);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->binary);
    EXPECT_EQ(e->size, static_cast<int64_t>(c.size));
    EXPECT_TRUE(e->payload == std::string(bytes.begin(), bytes.end())) << "payload differs";
  }
  // Nothing at all: no message.
  mp4::WriteResult r = session_->SendDataBytes({});
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.error);
  EndSession();
  std::vector<WsPeer::Event> skipped;
  ASSERT_TRUE(peer_->WaitFor(WsPeer::Is("close"), 10s, &skipped));
  for (const auto& s : skipped) EXPECT_NE(s.ev, "message") << "an empty write sent a message";
}

TEST_F(SessionWriters, QueueDataKeepsItsOwnCopyAndStopDropsTheQueue) {
  std::vector<uint8_t> block = Pattern(4147204, 1);
  const std::vector<uint8_t> original = block;
  mp4::WriteResult r = session_->QueueData(block);
  EXPECT_EQ(r.count, 4147204);
  EXPECT_FALSE(r.error);
  std::fill(block.begin(), block.end(), 0xEE);  // the media library's next write
  std::vector<uint8_t> small = Pattern(100, 2);
  session_->QueueData(small);
  {
    std::lock_guard lock(session_->queueLock);
    ASSERT_EQ(session_->queue.size(), 2u);
    const orvatel::QueuedBlock& first = session_->queue.front();
    ASSERT_EQ(first.size, original.size());
    EXPECT_EQ(std::memcmp(first.data.get(), original.data(), original.size()), 0);
    EXPECT_NE(first.data.get(), block.data());
  }
  EXPECT_EQ(session_->QueuedBytes(), 4147204u + 100u);

  // No sender runs without a play: the stop drops both blocks unsent.
  EndSession();
  std::vector<WsPeer::Event> skipped;
  ASSERT_TRUE(peer_->WaitFor(WsPeer::Is("close"), 10s, &skipped));
  for (const auto& s : skipped) EXPECT_NE(s.ev, "message") << "a dropped block was sent";
  EXPECT_EQ(session_->QueuedBytes(), 0u);
  std::lock_guard lock(session_->queueLock);
  EXPECT_TRUE(session_->queue.empty());
}

TEST_F(SessionWriters, TextGoesOutAfterEveryBlockQueuedBeforeIt) {
  struct Case {
    const char* name;
    std::vector<size_t> blocks;  // queued before the text, in this order
  };
  // No play, so no sender task: the blocks wait in the queue until the text.
  const Case cases[] = {
      {"nothing queued", {}},
      {"one block", {100}},
      {"several, one larger than the buffer", {5, 4147204, 1048576, 7}},
  };
  uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> blocks;
    for (size_t size : c.blocks) {
      blocks.push_back(Pattern(size, seed++));
      session_->QueueData(blocks.back());
    }
    const std::string text = "输入流已关闭，可能是网络不稳定";
    mp4::WriteResult r = session_->SendDataBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    EXPECT_EQ(r.count, static_cast<int64_t>(text.size()));
    EXPECT_FALSE(r.error);
    EXPECT_EQ(session_->QueuedBytes(), 0u) << "blocks left behind the text";

    for (size_t i = 0; i <= blocks.size(); ++i) {
      const bool isText = i == blocks.size();
      auto e = peer_->WaitFor(WsPeer::Is("message"), 20s);
      ASSERT_TRUE(e) << "message " << i << " never came";
      ASSERT_TRUE(e->payload);
      const std::string want = isText ? text : std::string(blocks[i].begin(), blocks[i].end());
      EXPECT_EQ(e->size, static_cast<int64_t>(want.size())) << "message " << i;
      EXPECT_TRUE(*e->payload == want) << "message " << i << " is not " << (isText ? "the text" : "its block");
    }
  }
  EndSession();
  std::vector<WsPeer::Event> skipped;
  ASSERT_TRUE(peer_->WaitFor(WsPeer::Is("close"), 10s, &skipped));
  for (const auto& s : skipped) EXPECT_NE(s.ev, "message") << "sent after the last text";
}

TEST_F(SessionWriters, WritersDropEverythingOnceAStopIsAsked) {
  // Once it has handled a line, the request task is sure to hold its read
  // side while it waits for the next, so this Stop sets the flag and then waits.
  ASSERT_TRUE(peer_->SendText("x:\n"));
  ASSERT_TRUE(gateway_->Log(0)->WaitFor("无效命令：x", 10s));
  std::thread stopper([s = session_] { s->Stop(); });
  ASSERT_TRUE(Eventually([&] { return session_->Stopingd.load(); }, 10s));
  EXPECT_FALSE(session_->Stoped);

  std::vector<uint8_t> bytes = Pattern(1000, 3);
  mp4::WriteResult queued = session_->QueueData(bytes);
  EXPECT_EQ(queued.count, 1000) << "a dropped block still counts as written";
  EXPECT_FALSE(queued.error);
  EXPECT_EQ(session_->QueuedBytes(), 0u);
  mp4::WriteResult sent = session_->SendDataBytes(bytes);
  EXPECT_EQ(sent.count, 0);
  EXPECT_FALSE(sent.error);

  // The peer's next line lets the stop complete.
  ASSERT_TRUE(peer_->SendText("keep:\n"));
  stopper.join();
  EXPECT_TRUE(session_->Stoped);
  std::vector<WsPeer::Event> skipped;
  ASSERT_TRUE(peer_->WaitFor(WsPeer::Is("close"), 10s, &skipped));
  for (const auto& s : skipped) EXPECT_NE(s.ev, "message");
  EXPECT_EQ(gateway_->Log(0)->Texts(), std::vector<std::string>{"无效命令：x"}) << "the stop is silent";

  // Once stopped, the same holds and nothing waits.
  EXPECT_EQ(session_->QueueData(bytes).count, 1000);
  EXPECT_EQ(session_->SendDataBytes(bytes).count, 0);
  session_->Stop();
}

}  // namespace
}  // namespace sessiontest
