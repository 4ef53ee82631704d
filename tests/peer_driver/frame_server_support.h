#pragma once
// A loopback WebSocket server that shows the peer's traffic frame by frame:
// Beast performs the upgrade, then frames are read and written raw.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace peertest {

struct Frame {
  bool fin = false;
  bool masked = false;
  std::uint8_t opcode = 0;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;      // unmasked
};

class FrameConnection {
 public:
  explicit FrameConnection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // nullopt on time-out, end of stream or a malformed frame.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout);
  // Unmasked server frame; false when the connection refuses it.
  bool WriteFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  // True when the peer closes the TCP connection within the time-out without
  // sending anything more.
  bool WaitEof(std::chrono::milliseconds timeout);
  void Drop() { socket_.close(); }
  int fd() { return socket_.native_handle(); }

 private:
  bool ReadExact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

  boost::asio::ip::tcp::socket socket_;
};

struct Handshake {
  std::map<std::string, std::string> headers;  // lower-case names
  std::string target;
};

class FrameServer {
 public:
  FrameServer();
  int port() const { return port_; }
  std::string Url(std::string_view path = "/") const;

  // Waits for one TCP connection and upgrades it; nullopt on time-out.
  std::optional<FrameConnection> Accept(std::chrono::milliseconds timeout, Handshake* seen = nullptr);
  // Waits for one connection, reads its request and answers with `response`
  // as given, then closes it.
  bool Refuse(std::string_view response, std::chrono::milliseconds timeout);

 private:
  std::optional<boost::asio::ip::tcp::socket> AcceptTcp(std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
};

}  // namespace peertest
