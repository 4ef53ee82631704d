#pragma once
// One upgraded WebSocket connection and the playback its peer asks for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "config_log/log.h"
#include "mp4/streamer.h"
#include "server/buffered_conn.h"
#include "server/rich_conn.h"
#include "server/short_id.h"

namespace orvatel {

class Server;
class TaskGroup;
class WsConnection;

// Longest request line taken from a peer, line feed included.
inline constexpr size_t kMaxRequestLine = 64 * 1024;
// Queued bytes beyond which a peer counts as too slow to keep.
inline constexpr size_t kMaxQueuedBytes = 32 * 1024 * 1024;
// How long a pending stop waits for its tasks before it ends a write that is
// still blocked on the peer.
inline constexpr std::chrono::seconds kStopGrace{3};
// How long an error text may take to reach the connection, its wait for a
// write in progress included, before the connection is given up.
inline constexpr std::chrono::seconds kHandOffLimit{5};

// Why a session closed its connection ahead of its stop. Once the peer can be
// sent nothing more, only the close lets the request task's read end, and
// with it the stop.
enum class PeerDrop : uint8_t {
  kNone,
  kTooSlow,             // the queue outgrew maxQueuedBytes
  kTextBusy,            // an error text found the connection busy for kHandOffLimit
  kTextNotTaken,        // the peer did not take an error text within kHandOffLimit
  kMediaWriteFailed,    // the stream was cut mid-message
  kSourceNotOpened,     // the set-up task's open failed
  kOutputsNotOpened,    // the set-up task's outputs failed
  kPlaybackNotStarted,  // no task for the playback
  kSourceEnded,         // the read task saw the input end
};

struct SessionLogger {
  std::shared_ptr<Logger> logger;
};

// A media block waiting for the sender task: the session's own copy, which
// goes on to the connection with its storage.
using QueuedBlock = OwnedBytes;

// The request task's line reader and the writers' way to the peer, both over Conn.
struct ConnRW {
  std::unique_ptr<BufferedReader> reader;
  std::shared_ptr<ByteWriter> writer;
};

class Session : public SessionLogger, public std::enable_shared_from_this<Session> {
  struct Token {};

 public:
  explicit Session(Token) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();  // stops a session that was never started

  std::string ID;
  Server* server = nullptr;  // the server whose handler made the session
  std::string Path;
  // Null once Stop has let go of it. A drop may close it from any thread
  // meanwhile: taken and reset under connLock_.
  std::shared_ptr<RichConn> Conn;
  ConnRW connRW;
  std::timed_mutex connWLock;  // held across each write and hand-off
  std::chrono::system_clock::time_point StartAt;
  int64_t Timeout = 0;  // milliseconds, as read from the configuration
  std::atomic<bool> Stoped{false};
  std::atomic<bool> Stopingd{false};
  std::shared_timed_mutex StatusLock;  // every task holds the read side while it runs
  std::vector<std::function<void()>> StopHandles;
  std::shared_ptr<mp4::Client> Client;
  std::mutex queueLock;  // the mutex of cond
  std::condition_variable cond;
  std::deque<QueuedBlock> queue;

  // Body of the request task; returns after the session has stopped.
  void Start();
  // The queued writer: keeps a copy of the block for the sender task.
  mp4::WriteResult QueueData(std::span<const uint8_t> bytes);
  // The immediate writer: one binary message, now.
  mp4::WriteResult SendDataBytes(std::span<const uint8_t> bytes);
  // One hand-off of every block queued by now, oldest first, each as one
  // binary message without a copy; waits only while the connection still
  // writes the previous hand-off. The caller holds connWLock: blocks leave the
  // queue only under it, so whoever holds it finds every block queued before
  // it either handed off or still queued. Returns the hand-off's refusal, or
  // none; a failure of its writes comes later, to its completion. Either
  // failure drops the peer.
  boost::system::error_code SendData();
  // Safe from any task that holds no side of StatusLock, and from several at once.
  void Stop();
  std::string String() const;
  bool IsContinueD() const;
  void StartPlay(std::string address);

  // Bytes waiting in the queue.
  size_t QueuedBytes();
  // Bytes taken from the queue that the connection has not yet written.
  size_t HandedBytes() const { return *handedBytes_; }
  // Why the connection was closed ahead of the stop, or kNone.
  PeerDrop Dropped() const { return dropped_; }
  size_t maxQueuedBytes = kMaxQueuedBytes;  // fixed before the session starts

 private:
  friend std::shared_ptr<Session> NewSession(Server*, std::shared_ptr<WsConnection>, TaskGroup&,
                                             const RandomSource&);

  // False when the request task has to end.
  bool handleRequest(const std::string& command, std::string argument);
  void setupTask();
  void readTask();
  void senderTask();
  // The first call logs why and closes the connection, which ends the
  // request task's read and any write blocked on the peer, so that the stop
  // completes now rather than after the peer's next message. Does nothing
  // once a stop is asked: the stop closes the connection itself.
  void dropPeer(PeerDrop why, boost::system::error_code err = {});
  bool stopAsked() const { return Stoped || Stopingd; }
  bool writeInProgress();
  // Holding connWLock: hands off what is queued and waits until the
  // connection has written it and every hand-off before it. False when the
  // deadline passes first.
  bool flushQueue(std::chrono::steady_clock::time_point deadline);

  // Closes Conn unless Stop has let go of it.
  void closeConn();

  TaskGroup* tasks_ = nullptr;
  std::mutex connLock_;  // innermost: guards Conn itself, not its use
  std::atomic<PeerDrop> dropped_{PeerDrop::kNone};
  size_t queuedBytes_ = 0;  // guarded by queueLock
  // Shared with the connection's completions, which may outlive the session.
  std::shared_ptr<std::atomic<size_t>> handedBytes_ = std::make_shared<std::atomic<size_t>>(0);
};

std::shared_ptr<Session> NewSession(Server* server, std::shared_ptr<WsConnection> conn);
// As above, with the session's tasks spawned into `tasks` and its id drawn from
// `random`. A session that cannot be set up comes back already stopped, its
// connection closed.
std::shared_ptr<Session> NewSession(Server* server, std::shared_ptr<WsConnection> conn,
                                    TaskGroup& tasks, const RandomSource& random = SystemRandom);

}  // namespace orvatel
