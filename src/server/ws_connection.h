#pragma once
// One upgraded WebSocket connection with blocking calls for the session's
// tasks. Its I/O runs on the pool, on the connection's strand; a blocking call
// posts the operation there and waits for it. One reader and one writer may
// work at the same time; Beast orders the control frames that a read answers
// with the frames of a message being written.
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
  // Sends `bytes` as one binary message. The first failure fails every later write.
  IoResult Write(std::span<const uint8_t> bytes, std::chrono::nanoseconds timeout);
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
  void FinishWrite(boost::system::error_code ec);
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

  std::mutex mu_;
  std::condition_variable readCv_;
  std::condition_variable writeCv_;
  Pending read_;
  Pending write_;
  boost::system::error_code readErr_;   // sticky
  boost::system::error_code writeErr_;  // sticky
  bool closed_ = false;                 // Close was called
  std::optional<uint16_t> peerClose_;   // status of the peer's close frame
  // Staging for calls with a deadline: an operation left behind by a timeout
  // must not touch the caller's memory after the call has returned.
  std::vector<uint8_t> readStage_;
  std::vector<uint8_t> writeStage_;
};

}  // namespace orvatel
