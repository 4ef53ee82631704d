#pragma once
// A bare WebSocket client over a plain TCP socket, for tests that need the TCP
// side in hand: a small receive window, a peer that simply stops reading, or a
// socket made inside another network namespace.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

class RawWsClient {
 public:
  struct Message {
    int opcode = 0;  // 1 text, 2 binary, 8 close
    std::string payload;
    // "video" / "audio" for a marked media block, else empty.
    std::string Stream() const;
  };

  // Takes an unconnected TCP socket of its own, or makes one (IPv4) for -1.
  explicit RawWsClient(int fd = -1);
  ~RawWsClient();
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // Connects and upgrades. A receive buffer > 0 is set before connecting, so
  // the window offered stays that small, with small segments.
  bool Open(const std::string& ipv4, int port, int receive_buffer = 0,
            std::chrono::milliseconds limit = std::chrono::seconds(10));
  // One masked text frame.
  bool SendText(std::string_view text);
  // The next whole data or close message; nothing on time-out or when the
  // connection ended.
  std::optional<Message> Next(std::chrono::milliseconds limit);
  // Reads and drops until the server ends the connection; false when it is
  // still open after the limit.
  bool WaitEnd(std::chrono::milliseconds limit);
  // Drops the connection with a reset, which fails the server's pending writes at once.
  void Reset();
  // The connection has ended: the server closed it, or Reset dropped it.
  bool ended() const { return ended_; }
  int local_port() const;
  int fd() const { return fd_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  // 1 done, 0 time-out, -1 the connection ended or failed.
  int ReadExact(char* out, size_t n, Deadline deadline);
  bool WriteAll(std::string_view bytes);

  int fd_ = -1;
  std::string ahead_;  // read past the handshake answer
  bool ended_ = false;
};

}  // namespace testsupport
