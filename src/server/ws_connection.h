#pragma once
// One upgraded WebSocket connection with blocking calls for the session's
// tasks. Its I/O runs on the pool, on the connection's strand; a blocking call
// posts the operation there and waits for it; Send makes a hand-off of its
// messages and waits only for the hand-off before. One reader and one writer
// may work at the same time; Beast orders the control frames that a read
// answers with the frames of a message being written.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "server/rich_conn.h"
#include "server/ws_io_pool.h"
#include "server/ws_tcp_layer.h"

namespace orvatel {

// Buffer sizes of one connection; 0 or less lets the layer pick.
struct WsBufferSizes {
  int64_t read = 0;
  int64_t write = 0;
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
  struct Token {};

 public:
  using Stream = boost::beast::websocket::stream<TcpLayer, false>;  // no compression
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // The socket must have been accepted on `core`; it keeps its strand.
  static std::shared_ptr<WsConnection> Make(std::shared_ptr<IoCore> core, TcpSocket socket,
                                            WsBufferSizes sizes);
  WsConnection(Token, std::shared_ptr<IoCore> core, TcpSocket socket, WsBufferSizes sizes);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  ~WsConnection();

  // Answers the handshake request with 101; call on the connection's strand.
  void AsyncAccept(const Request& handshake, std::function<void(boost::system::error_code)> done);

  // Takes a new message: discards what an earlier call left of the previous
  // one, then reads into `buffer` the message's first data frame, waiting for
  // all of it, at most the buffer. An empty message gives 0 and
  // boost::asio::error::eof. A timeout > 0 bounds the whole call; once a read
  // has failed, every later read fails the same way.
  IoResult Read(std::span<uint8_t> buffer, std::chrono::nanoseconds timeout);
  // Sends `bytes` as one binary message and waits for it. A timeout > 0
  // bounds the whole call, its wait for an earlier hand-off included. The
  // first failure fails every later write.
  IoResult Write(std::span<const uint8_t> bytes, std::chrono::nanoseconds timeout);
  // Takes `messages` to send in order, each as one binary message, in one
  // hand-off, and returns once that is posted to the strand. It waits only
  // for the earlier hand-off, which bounds its own messages; this call's
  // timeout bounds that wait only when the earlier hand-off has no limit. A
  // timeout > 0 bounds the write of each message on its own: one that takes
  // longer fails with a timeout. After a failure nothing more is sent and the
  // rest is dropped. `written` runs once the messages are done with (written,
  // failed or dropped), with the first failure or none, unless the call fails.
  IoResult Send(std::vector<OwnedBytes> messages, std::chrono::nanoseconds timeout,
                WriteDone written);
  // Waits until every hand-off made so far is done with (written, failed or
  // given up); false when `until` passes first.
  bool Flush(std::chrono::steady_clock::time_point until);
  // Ends the TCP connection without a close frame; pending calls return.
  boost::system::error_code Close();
  std::string RemoteAddr() const { return remote_; }

  // Sizes in effect, for inspection.
  size_t WriteBufferBytes() const { return writeBufferBytes_; }
  size_t ReadBufferBytes() const { return readBufferBytes_; }

 private:
  struct Pending {
    bool done = true;
    size_t count = 0;
    boost::system::error_code error;
  };

  // All on the strand.
  void DiscardRest(std::span<uint8_t> target);
  // One read of the message's data; `got` bytes of it are in already.
  void ReadData(std::span<uint8_t> target, size_t got);
  // The current frame has payload left to read.
  bool FrameHasMore();
  void FinishRead(size_t count, boost::system::error_code ec);
  // Waits until the earlier hand-off is done, at most until `until`; then a
  // new one may start.
  boost::system::error_code StartHandOff(
      std::unique_lock<std::mutex>& lock,
      std::optional<std::chrono::steady_clock::time_point> until);
  // Hands the outbox to the strand; returns its number.
  uint64_t HandOff(std::unique_lock<std::mutex>& lock);
  // Waits until hand-off `n` is done; false once `until` has passed.
  bool WaitWritten(std::unique_lock<std::mutex>& lock, uint64_t n,
                   std::optional<std::chrono::steady_clock::time_point> until);
  // Strand only: each message's write, its limit, and the end of a hand-off.
  void WriteNext();
  void WriteExpired(uint64_t write);
  void FinishWrite(uint64_t write, boost::system::error_code ec);
  void EndHandOff(boost::system::error_code ec);
  void OnControlFrame(boost::beast::websocket::frame_type kind);
  boost::system::error_code CloseSocket();
  boost::system::error_code Translate(boost::system::error_code ec);  // mu_ held

  // Waits until `op` is done or the deadline passes; false on timeout.
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Pending& op,
            std::chrono::nanoseconds timeout);

  std::shared_ptr<IoCore> core_;
  Strand strand_;
  Stream ws_;
  std::string remote_;
  size_t readBufferBytes_;
  size_t writeBufferBytes_;
  std::vector<uint8_t> discard_;  // strand only
  std::optional<uint64_t> trackId_;

  // Strand only. A write that passes its limit is given up rather than
  // cancelled: Beast takes a failed write as the end of reads too. Beast
  // keeps the message until the write ends (a close ends it), and no later
  // write starts, as the timeout stays in writeErr_.
  boost::asio::steady_timer writeTimer_;
  uint64_t writesStarted_ = 0;
  std::optional<uint64_t> writing_;   // the message write Beast has and we wait for
  std::vector<OwnedBytes> givenUp_;   // the storage of a write given up

  // What one hand-off writes: owned messages, or the bytes of a blocking
  // Write whose caller waits for them. Filled under mu_ while no hand-off is
  // in flight; then only the strand touches it until the hand-off is done.
  struct Outbox {
    std::vector<OwnedBytes> owned;
    std::span<const uint8_t> borrowed;
    bool borrowing = false;
    size_t next = 0;
    std::chrono::nanoseconds limit{0};  // of each message's write
    std::optional<std::chrono::steady_clock::time_point> until;  // of the whole hand-off
    WriteDone written;
    size_t Count() const { return borrowing ? 1 : owned.size(); }
  };

  std::mutex mu_;
  std::condition_variable readCv_;
  std::condition_variable writeCv_;
  Pending read_;
  Outbox outbox_;
  uint64_t handOffs_ = 0;      // started
  uint64_t handOffsDone_ = 0;  // finished; one at a time, so at most one behind
  bool handOffLimited_ = false;  // the latest hand-off has a limit of its own
  boost::system::error_code readErr_;   // sticky
  boost::system::error_code writeErr_;  // sticky
  bool closed_ = false;                 // Close was called
  std::optional<uint16_t> peerClose_;   // status of the peer's close frame
  // Staging for calls with a deadline: an operation left behind by a timeout
  // must not touch the caller's memory after the call has returned.
  std::vector<uint8_t> readStage_;
};

}  // namespace orvatel
