#include "server/session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "config_log/config.h"
#include "server/server.h"
#include "server/task_group.h"
#include "server/ws_errors.h"

namespace orvatel {
namespace {

// The session's connection seen as the byte reader and writer of connRW.
class RichConnIo : public ByteReader, public ByteWriter {
 public:
  explicit RichConnIo(std::shared_ptr<RichConn> conn) : conn_(std::move(conn)) {}
  IoResult Read(std::span<uint8_t> buffer) override { return conn_->Read(buffer); }
  IoResult Write(std::span<const uint8_t> bytes, std::chrono::nanoseconds limit) override {
    return conn_->WriteWithin(bytes, limit);
  }
  IoResult Send(std::vector<OwnedBytes> messages, WriteDone written) override {
    return conn_->Send(std::move(messages), std::move(written));
  }
  bool Flush(std::chrono::steady_clock::time_point until) override { return conn_->Flush(until); }

 private:
  std::shared_ptr<RichConn> conn_;
};

std::chrono::nanoseconds MillisToNanos(int64_t ms) {
  constexpr int64_t kPerMs = 1'000'000;
  if (ms > std::numeric_limits<int64_t>::max() / kPerMs) return std::chrono::nanoseconds::max();
  if (ms <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(ms * kPerMs);
}

std::string DropLine(PeerDrop why, size_t maxQueuedBytes, const boost::system::error_code& err) {
  switch (why) {
    case PeerDrop::kNone:
      break;
    case PeerDrop::kTooSlow:
      return fmt::format("peer too slow: more than {} bytes waiting, closing", maxQueuedBytes);
    case PeerDrop::kTextBusy:
      return fmt::format("error text not sent: the connection stayed busy for {}s, closing",
                         kHandOffLimit.count());
    case PeerDrop::kTextNotTaken:
      return fmt::format("error text not taken by the peer within {}s, closing", kHandOffLimit.count());
    case PeerDrop::kMediaWriteFailed:
      return fmt::format("media write failed: {}, closing", err.message());
    case PeerDrop::kSourceNotOpened:
      return "source did not open, closing";
    case PeerDrop::kOutputsNotOpened:
      return "outputs did not open, closing";
    case PeerDrop::kPlaybackNotStarted:
      return "playback did not start, closing";
    case PeerDrop::kSourceEnded:
      return "source ended, closing";
  }
  return "closing";
}

}  // namespace

std::shared_ptr<Session> NewSession(Server* server, std::shared_ptr<WsConnection> conn) {
  return NewSession(server, std::move(conn), server->Tasks());
}

std::shared_ptr<Session> NewSession(Server* server, std::shared_ptr<WsConnection> conn,
                                    TaskGroup& tasks, const RandomSource& random) {
  int64_t n = config::ReadInt("ws", "network_buffer", 204800);
  int64_t timeout = config::ReadInt("ws", "timeout", 0);
  auto rich = std::make_shared<RichConn>(std::move(conn), MillisToNanos(timeout));

  auto s = std::make_shared<Session>(Session::Token{});
  s->server = server;
  s->tasks_ = &tasks;
  s->Conn = rich;

  boost::system::error_code idErr = NewShortId(s->ID, random);
  bool buffersMade = false;
  if (!idErr) {
    try {
      auto io = std::make_shared<RichConnIo>(rich);
      s->connRW.reader = std::make_unique<BufferedReader>(io, ReaderBufferSize(n));
      s->connRW.writer = io;
      buffersMade = true;
    } catch (const std::bad_alloc&) {
    }
  }
  s->StartAt = std::chrono::system_clock::now();
  s->Timeout = config::ReadInt("ws", "timeout", 0);
  s->logger = std::make_shared<Logger>(fmt::format("[{}]", s->ID), GetLogWriter());

  if (idErr || !buffersMade) {
    // Nothing can run on it: born stopped, with its connection closed.
    if (idErr) {
      PROC_LOG("session id: {}", idErr.message());
    } else {
      PROC_LOG("session buffers of {} bytes: out of memory", n);
    }
    s->Stopingd = true;
    s->Stoped = true;
    rich->Close();
    s->Conn.reset();
  }
  return s;
}

Session::~Session() {
  // Only a session that was never started can still hold its client and
  // connection here; no task is left to race with.
  Stop();
}

mp4::WriteResult Session::QueueData(std::span<const uint8_t> bytes) {
  // Every outcome counts as written: the engine must not see the peer's faults.
  const mp4::WriteResult all{static_cast<int64_t>(bytes.size()), {}};
  if (stopAsked() || dropped_ != PeerDrop::kNone) return all;
  // The bytes lie in the client's output buffer, which the next write overwrites.
  QueuedBlock block{std::make_unique_for_overwrite<uint8_t[]>(bytes.size()), bytes.size()};
  if (!bytes.empty()) std::memcpy(block.data.get(), bytes.data(), bytes.size());
  if (stopAsked()) return all;

  std::deque<QueuedBlock> dropped;
  bool tooSlow = false;
  {
    std::lock_guard lock(queueLock);
    // What the connection still has to write waits as much as the queue does.
    if (queuedBytes_ + *handedBytes_ + block.size > maxQueuedBytes) {
      tooSlow = true;
      dropped.swap(queue);
      queuedBytes_ = 0;
    } else {
      queuedBytes_ += block.size;
      queue.push_back(std::move(block));
      cond.notify_one();
    }
  }
  // Outside the queue lock, which is innermost. The task inside the engine
  // (set-up or read) sees the drop and stops the session.
  if (tooSlow) dropPeer(PeerDrop::kTooSlow);
  return all;
}

mp4::WriteResult Session::SendDataBytes(std::span<const uint8_t> bytes) {
  if (stopAsked() || bytes.empty()) return {};
  // An error text, from the thread inside the engine: it must not wait on a
  // peer that does not read for longer than the hand-off limit.
  const auto deadline = std::chrono::steady_clock::now() + kHandOffLimit;
  // The wait on a system_clock deadline is a timed lock that the thread
  // sanitizer follows; the steady_clock one is not.
  std::unique_lock lock(connWLock, std::chrono::system_clock::now() + kHandOffLimit);
  // The media written before the text reaches the peer before it.
  if (!lock.owns_lock() || !flushQueue(deadline)) {
    if (lock.owns_lock()) lock.unlock();
    dropPeer(PeerDrop::kTextBusy);
    return {};
  }
  const auto left = std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                                        std::chrono::milliseconds(1));
  // After an earlier failure the connection refuses the text at once.
  const bool timedOut = connRW.writer->Write(bytes, left).error == WsError::kTimeout;
  lock.unlock();
  if (timedOut) {
    dropPeer(PeerDrop::kTextNotTaken);
    return {};
  }
  return {static_cast<int64_t>(bytes.size()), {}};
}

bool Session::flushQueue(std::chrono::steady_clock::time_point deadline) {
  // No hand-off may start while an earlier one is written: the first wait
  // keeps SendData from waiting past the deadline.
  if (!connRW.writer->Flush(deadline)) return false;
  SendData();
  return connRW.writer->Flush(deadline);
}

boost::system::error_code Session::SendData() {
  std::vector<QueuedBlock> blocks;
  size_t bytes = 0;
  {
    std::lock_guard lock(queueLock);
    blocks.reserve(queue.size());
    for (auto& b : queue) blocks.push_back(std::move(b));
    queue.clear();
    bytes = queuedBytes_;
    *handedBytes_ += bytes;
    queuedBytes_ = 0;
  }
  // An empty block sends nothing, as with SendDataBytes.
  std::erase_if(blocks, [](const QueuedBlock& b) { return b.size == 0; });
  if (stopAsked() || blocks.empty()) {
    *handedBytes_ -= bytes;
    return {};
  }
  // The completion runs on the connection's thread and may outlive the session.
  auto written = [weak = weak_from_this(), counter = handedBytes_, bytes](boost::system::error_code err) {
    *counter -= bytes;
    if (!err) return;
    if (auto self = weak.lock()) self->dropPeer(PeerDrop::kMediaWriteFailed, err);
  };
  IoResult r = connRW.writer->Send(std::move(blocks), std::move(written));
  if (r.error) {
    // Refused: the completion will not run.
    *handedBytes_ -= bytes;
    dropPeer(PeerDrop::kMediaWriteFailed, r.error);
  }
  return r.error;
}

bool Session::writeInProgress() {
  return !std::unique_lock(connWLock, std::try_to_lock).owns_lock();
}

void Session::dropPeer(PeerDrop why, boost::system::error_code err) {
  if (stopAsked()) return;
  PeerDrop none = PeerDrop::kNone;
  if (!dropped_.compare_exchange_strong(none, why)) return;
  ORV_LOG(*logger, "{}", DropLine(why, maxQueuedBytes, err));
  closeConn();
}

void Session::closeConn() {
  std::shared_ptr<RichConn> conn;
  {
    std::lock_guard lock(connLock_);
    conn = Conn;
  }
  if (conn) conn->Close();
}

void Session::Stop() {
  if (Stoped) return;
  Stopingd = true;
  if (Client) Client->AskStop();  // an open or read of the source may hold a task
  {
    std::lock_guard lock(queueLock);
    cond.notify_all();
  }
  std::unique_lock status(StatusLock, std::defer_lock);
  bool closed = false;
  while (!status.try_lock_for(kStopGrace)) {
    // The writers take nothing new once a stop is asked for, so a write still
    // going now is stuck on a peer that does not read. A task waiting for the
    // peer's next line is left to it.
    if (closed || !writeInProgress()) continue;
    ORV_LOG(*logger, "stop: a write to the peer is still blocked after {}s, closing",
            kStopGrace.count());
    closeConn();
    closed = true;
  }
  if (Stoped) return;
  Stoped = true;
  if (Client) mp4::CleanupClient(Client);
  for (auto& handle : StopHandles) handle();
  std::shared_ptr<RichConn> conn;
  {
    std::lock_guard lock(connLock_);
    conn.swap(Conn);
  }
  if (conn) conn->Close();
  std::deque<QueuedBlock> dropped;
  {
    std::lock_guard lock(queueLock);
    dropped.swap(queue);
    queuedBytes_ = 0;
  }
}

std::string Session::String() const { return fmt::format("session [{}] [{}]", Path, ID); }

bool Session::IsContinueD() const { return !stopAsked() && Client && !Client->IsClosed(); }

size_t Session::QueuedBytes() {
  std::lock_guard lock(queueLock);
  return queuedBytes_;
}

}  // namespace orvatel
