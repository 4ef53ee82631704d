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
#include <system_error>
#include <vector>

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
inline constexpr std::chrono::seconds kHandOverLimit{5};

struct SessionLogger {
  std::shared_ptr<Logger> logger;
};

// A media block waiting for the sender task: the session's own copy, which
// goes on to the connection with its storage.
using QueuedBlock = OwnedBytes;

struct ConnRW {
  std::unique_ptr<BufferedReader> reader;
  std::unique_ptr<BufferedWriter> writer;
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
  std::shared_ptr<RichConn> Conn;  // null once Stop has closed it
  ConnRW connRW;
  std::shared_timed_mutex connWLock;  // write side held across each write and flush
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
  // Hands the blocks, in order, to the connection without copying them, each
  // to go out as one binary message; waits only while the connection is
  // still writing the previous hand-off.
  std::error_code SendData(std::vector<QueuedBlock> blocks);
  // Safe from any task that holds no side of StatusLock, and from several at once.
  void Stop();
  std::string String() const;
  bool IsContinueD() const;
  void StartPlay(std::string address);

  // Bytes waiting in the queue.
  size_t QueuedBytes();
  // Bytes taken from the queue that the connection has not yet written.
  size_t HandedBytes() const { return *handedBytes_; }
  // Set once the queue outgrew maxQueuedBytes; the session then ends.
  bool TooSlow() const { return tooSlow_; }
  size_t maxQueuedBytes = kMaxQueuedBytes;  // fixed before the session starts

 private:
  friend std::shared_ptr<Session> NewSession(Server*, std::shared_ptr<WsConnection>, TaskGroup&,
                                             const RandomSource&);

  // False when the request task has to end.
  bool handleRequest(const std::string& command, std::string argument);
  void setupTask();
  void readTask();
  void senderTask();
  // Closes the connection now, ending reads and writes blocked on it; Stop
  // then finds it closed and only lets go of it.
  void dropSlowPeer();
  // The same for a connection that cannot take a write; the session then ends.
  void dropConnection();
  bool stopAsked() const { return Stoped || Stopingd; }
  bool writeInProgress();

  TaskGroup* tasks_ = nullptr;
  // The connection as made: Close is safe from any thread, so a blocked write
  // can be ended while Conn is only for the tasks and Stop.
  std::shared_ptr<RichConn> wire_;
  std::atomic<bool> connDropped_{false};
  size_t queuedBytes_ = 0;  // guarded by queueLock
  // Shared with the connection's completions, which may outlive the session.
  std::shared_ptr<std::atomic<size_t>> handedBytes_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<bool> tooSlow_{false};
};

std::shared_ptr<Session> NewSession(Server* server, std::shared_ptr<WsConnection> conn);
// As above, with the session's tasks spawned into `tasks` and its id drawn from
// `random`. A session that cannot be set up comes back already stopped, its
// connection closed.
std::shared_ptr<Session> NewSession(Server* server, std::shared_ptr<WsConnection> conn,
                                    TaskGroup& tasks, const RandomSource& random = SystemRandom);

}  // namespace orvatel
