/*
 * A hand-made WebSocket client on a non-blocking socket, where every wait is bounded by a deadline
 * through poll. Open connects and performs the HTTP upgrade, keeping any bytes read past the
 * answer in ahead_. ReadExact serves those bytes before reading the socket. Next parses frames
 * from ReadExact and puts back a partial frame on time-out, so the next call starts at a frame
 * boundary. Once the server closes or a read fails, ended_ stays set, and any read that needs the
 * socket fails at once.
 */
#include "support/raw_ws_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamped at zero, so a passed deadline polls once without blocking; a negative time-out would
  // make poll wait forever.
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    // Any returned event counts, errors and hang-ups included; the following recv or send reports
    // them.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string RawWsClient::Message::Stream() const {
  if (opcode != 2 || payload.size() < 4) return "";
  if (payload.compare(0, 4, "\x01\x01\x01\x01") == 0) return "video";
  if (payload.compare(0, 4, "\x02\x02\x02\x02") == 0) return "audio";
  return "";
}

// If socket creation fails, fd_ stays -1 and Open then returns false.
RawWsClient::RawWsClient(int fd) : fd_(fd >= 0 ? fd : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

RawWsClient::~RawWsClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawWsClient::Reset() {
  if (fd_ < 0) return;
  // Linger on with a zero time makes close send a reset instead of a FIN and discard any unsent
  // data.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  fd_ = -1;
  ended_ = true;
}

int RawWsClient::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

bool RawWsClient::Open(const std::string& ipv4, int port, int receive_buffer, std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Set before connect because the segment size and window scaling are settled by the SYN
  // exchange.
  if (receive_buffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Small segments too: the server's send buffer grows with its segment
    // size, so a write then blocks soon after this peer stops reading.
    const int segment = 536;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return false;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally returns EINPROGRESS. Writability then means the connect
    // finished, and SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS || !WaitFd(fd_, POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: " + ipv4 + ":" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!WriteAll(request)) return false;
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    // An answer header over 8192 bytes is refused instead of being read without limit.
    if (answer.size() > 8192 || !WaitFd(fd_, POLLIN, deadline)) return false;
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return false;
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
  }
  size_t end = answer.find("\r\n\r\n") + 4;
  // Frames the server sent right after its answer may arrive in the same read, so they are kept
  // for ReadExact.
  ahead_ = answer.substr(end);
  // Success is judged only by the status line starting with 101.
  return answer.rfind("HTTP/1.1 101", 0) == 0;
}

bool RawWsClient::WriteAll(std::string_view bytes) {
  // Uses its own 10-second deadline, separate from Open's limit. MSG_NOSIGNAL turns a closed peer
  // into an error instead of SIGPIPE.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && WaitFd(fd_, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

bool RawWsClient::SendText(std::string_view text) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    // 0x81 marks a final text frame. Client frames must be masked, hence 0x80 in the length byte:
    // 5 bytes of text give 0x85, and 300 give 0xFE followed by 0x01 0x2C.
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xff));
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return WriteAll(frame);
}

int RawWsClient::ReadExact(char* out, size_t n, Deadline deadline) {
  size_t from_ahead = std::min(n, ahead_.size());
  std::memcpy(out, ahead_.data(), from_ahead);
  ahead_.erase(0, from_ahead);
  size_t got = from_ahead;
  while (got < n) {
    if (ended_) return -1;
    if (!WaitFd(fd_, POLLIN, deadline)) {
      // Keep what came so far for the next call.
      ahead_.assign(out, got);
      return 0;
    }
    ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended_ = true;
      return -1;
    }
  }
  return 1;
}

std::optional<RawWsClient::Message> RawWsClient::Next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Message message;
  for (;;) {
    char head[2];
    if (ReadExact(head, 2, deadline) != 1) return std::nullopt;
    const bool fin = (head[0] & 0x80) != 0;
    const int opcode = head[0] & 0x0f;
    uint64_t size = static_cast<uint8_t>(head[1]) & 0x7f;
    std::string ext;
    // Length 126 means a 16-bit length follows and 127 a 64-bit one, both big-endian; 126 followed
    // by 0x01 0x2C means 300.
    size_t ext_size = size == 126 ? 2 : size == 127 ? 8 : 0;
    std::string header(head, 2);
    if (ext_size > 0) {
      ext.resize(ext_size);
      int r = ReadExact(ext.data(), ext_size, deadline);
      if (r != 1) {
        // Putting the header back in front lets the next call parse this frame from its start.
        if (r == 0) ahead_ = header + ahead_;
        return std::nullopt;
      }
      size = 0;
      for (char c : ext) size = (size << 8) | static_cast<uint8_t>(c);
    }
    std::string payload(size, '\0');
    int r = size == 0 ? 1 : ReadExact(payload.data(), size, deadline);
    if (r != 1) {
      if (r == 0) ahead_ = header + ext + ahead_;
      return std::nullopt;
    }
    // A close message is returned at once, even between fragments. Pings and pongs are dropped
    // without a reply.
    if (opcode >= 8) {
      if (opcode == 8) return Message{8, payload};
      continue;  // ping or pong: not needed here
    }
    // Continuation frames carry opcode 0, so the first fragment's opcode stands.
    if (opcode != 0) message.opcode = opcode;
    message.payload += payload;
    if (fin) return message;
  }
}

bool RawWsClient::WaitEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Drops everything unread, buffered bytes included. Returns true at once when the connection has
  // already ended.
  ahead_.clear();
  while (!ended_) {
    if (!WaitFd(fd_, POLLIN, deadline)) return false;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) ended_ = true;
  }
  return true;
}

}  // namespace testsupport
