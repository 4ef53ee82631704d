#pragma once
// Byte reader/writer over one upgraded WebSocket connection: every Read takes
// a new message, every Write sends one binary message.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/system/error_code.hpp>

namespace orvatel {

class WsConnection;

struct IoResult {
  int64_t count = 0;
  boost::system::error_code error;
};

class RichConn {
 public:
  // timeout <= 0 means no limit on reads and writes.
  RichConn(std::shared_ptr<WsConnection> wsconn, std::chrono::nanoseconds timeout);

  // End of stream (an empty message) is boost::asio::error::eof.
  IoResult Read(std::span<uint8_t> buffer);
  IoResult Write(std::span<const uint8_t> bytes);
  // As Write, bounded by `limit` as well as by the connection's own limit.
  IoResult WriteWithin(std::span<const uint8_t> bytes, std::chrono::nanoseconds limit);
  boost::system::error_code Close();
  std::string RemoteAddr() const;

 private:
  std::shared_ptr<WsConnection> wsconn;
  bool isws = true;
  std::chrono::nanoseconds timeout;
};

}  // namespace orvatel
