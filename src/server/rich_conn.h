#pragma once
// Byte reader/writer over one upgraded WebSocket connection: every Read takes
// a new message, every Write sends one binary message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace orvatel {

class WsConnection;

struct IoResult {
  int64_t count = 0;
  boost::system::error_code error;
};

// Bytes of one message that travel with their storage, so that a write which
// outlasts its caller still has them.
struct OwnedBytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  std::span<const uint8_t> Bytes() const { return {data.get(), size}; }
};

// Runs once a hand-off's messages are done with: none when all were written,
// else the first failure.
using WriteDone = std::function<void(boost::system::error_code)>;

class RichConn {
 public:
  // timeout <= 0 means no limit on reads and writes.
  RichConn(std::shared_ptr<WsConnection> wsconn, std::chrono::nanoseconds timeout);

  // End of stream (an empty message) is boost::asio::error::eof.
  IoResult Read(std::span<uint8_t> buffer);
  IoResult Write(std::span<const uint8_t> bytes);
  // Takes `messages` to send in order, each as one binary message, and
  // returns without waiting for them; `written` runs once they are done with.
  IoResult Send(std::vector<OwnedBytes> messages, WriteDone written);
  // Waits until every hand-off so far is done with; false when `until` passes first.
  bool Flush(std::chrono::steady_clock::time_point until);
  // As Write, bounded by `limit` as well as by the connection's own limit.
  IoResult WriteWithin(std::span<const uint8_t> bytes, std::chrono::nanoseconds limit);
  // Safe from any thread: ends calls blocked on the connection.
  boost::system::error_code Close();
  std::string RemoteAddr() const;

 private:
  std::shared_ptr<WsConnection> wsconn;
  bool isws = true;
  std::chrono::nanoseconds timeout;
};

}  // namespace orvatel
