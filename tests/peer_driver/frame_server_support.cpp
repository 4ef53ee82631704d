/*
 * Runs a loopback WebSocket server for tests. FrameServer listens on a port the system chooses and
 * lets Beast read and answer the HTTP upgrade. It then hands the bare TCP socket to
 * FrameConnection, which reads and writes frames byte by byte, so tests see exactly what the peer
 * put on the wire. Refuse instead answers one connection with a raw HTTP response the caller
 * supplies. Each blocking call computes one deadline at its start and polls against it before
 * every read, so a whole frame or handshake shares a single time budget.
 */
#include "frame_server_support.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cerrno>

namespace peertest {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

// Clamps to zero once the deadline has passed, because poll treats a negative timeout as "wait
// forever" while zero means "check and return at once".
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Recomputes the remaining time on each retry, so a signal that interrupts poll with EINTR neither
// restarts the full wait nor ends it early. Returns false on time-out or on any other poll
// failure.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, MillisLeft(deadline));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Casting to unsigned char first keeps std::tolower defined for bytes above 0x7F.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// recv may return fewer bytes than asked, so the loop advances `out` and shrinks `n` until all
// arrive. It fails on time-out, on a closed connection (recv returns 0) or on an error other than
// EINTR; with n == 0 it succeeds without touching the socket.
bool FrameConnection::ReadExact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    if (!WaitReadable(fd(), deadline)) return false;
    ssize_t got = recv(fd(), out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One deadline covers the header, extended length, mask and payload together.
std::optional<Frame> FrameConnection::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char head[2];
  if (!ReadExact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
  Frame f;
  // Bit 7 of the first byte is FIN and the low four bits are the opcode; bit 7 of the second byte
  // is the mask flag.
  f.fin = head[0] & 0x80;
  f.opcode = head[0] & 0x0F;
  f.masked = head[1] & 0x80;
  std::uint64_t len = head[1] & 0x7F;
  // A 7-bit length of 126 means a 2-byte big-endian length follows, and 127 means an 8-byte one.
  // For example, the bytes 0x01 0x2C give (1 << 8) | 44 = 300.
  if (len >= 126) {
    unsigned char ext[8];
    std::size_t n = len == 126 ? 2 : 8;
    if (!ReadExact(reinterpret_cast<char*>(ext), n, deadline)) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  // Frames over 64 MiB are treated as malformed, so a corrupt length never drives a huge resize.
  if (len > (64u << 20)) return std::nullopt;
  unsigned char mask[4] = {0, 0, 0, 0};
  if (f.masked && !ReadExact(reinterpret_cast<char*>(mask), 4, deadline)) return std::nullopt;
  f.payload.resize(len);
  if (!ReadExact(f.payload.data(), len, deadline)) return std::nullopt;
  // With no mask bit the key stays all zeros and the XOR leaves the payload unchanged, so masked
  // and unmasked frames share this one pass; byte i uses key byte i % 4.
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

// Server frames go out unmasked, so the second header byte carries only the length. For example,
// 70000 bytes exceed 0xFFFF, so the header is 127 followed by 70000 as eight big-endian bytes.
bool FrameConnection::WriteFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  frame.append(payload);
  std::string_view rest = frame;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would kill the test process; partial sends are resumed from `rest`.
    ssize_t n = send(fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Any data read before the end of the stream makes this return false, so it also proves the peer
// sent nothing further.
bool FrameConnection::WaitEof(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char sink[4096];
  for (;;) {
    if (!WaitReadable(fd(), deadline)) return false;
    ssize_t got = recv(fd(), sink, sizeof sink, 0);
    if (got == 0) return true;
    if (got > 0) return false;
    // A reset counts as the peer ending the connection; any other error counts as failure.
    if (errno != EINTR) return errno == ECONNRESET;
  }
}

// Port 0 lets the system pick a free port on the loopback address; the constructor reads it back
// so Url and port() report the real one.
FrameServer::FrameServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
}

std::string FrameServer::Url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// A listening socket polls readable when a connection is waiting, so the blocking accept that
// follows does not hang past the time-out.
std::optional<tcp::socket> FrameServer::AcceptTcp(std::chrono::milliseconds timeout) {
  if (!WaitReadable(acceptor_.native_handle(), std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  tcp::socket socket(io_);
  beast::error_code ec;
  acceptor_.accept(socket, ec);
  if (ec) return std::nullopt;
  return socket;
}

std::optional<FrameConnection> FrameServer::Accept(std::chrono::milliseconds timeout, Handshake* seen) {
  std::optional<tcp::socket> socket = AcceptTcp(timeout);
  if (!socket) return std::nullopt;
  // The peer sends its request at once; the wait only guards against a stall.
  if (!WaitReadable(socket->native_handle(), std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  // The stream is only a vehicle for Beast's handshake; once the upgrade is answered, its socket
  // is taken back and Beast never parses a frame.
  beast::websocket::stream<tcp::socket> ws(std::move(*socket));
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  beast::error_code ec;
  // Reads the HTTP upgrade request from the bare socket before the handshake, so its target and
  // headers can be recorded.
  beast::http::read(ws.next_layer(), buffer, request, ec);
  if (ec) return std::nullopt;
  if (seen) {
    seen->target = std::string(request.target());
    // Header names are stored lower-cased so tests can look them up regardless of the peer's
    // spelling; for a repeated name the last value wins.
    for (const auto& field : request) seen->headers[Lower(std::string(field.name_string()))] = std::string(field.value());
  }
  // Validates the request and writes the 101 Switching Protocols answer.
  ws.accept(request, ec);
  if (ec) return std::nullopt;
  // Moving the socket out of the stream leaves the raw connection for frame-level reading and
  // writing.
  return FrameConnection(std::move(ws.next_layer()));
}

// The request is read in full before answering, so the peer has finished sending and then sees the
// whole response before the connection ends.
bool FrameServer::Refuse(std::string_view response, std::chrono::milliseconds timeout) {
  std::optional<tcp::socket> socket = AcceptTcp(timeout);
  if (!socket) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string request;
  char chunk[4096];
  // Stops at the blank line that ends the headers; it fails if the peer closes first or the
  // deadline passes.
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (!WaitReadable(socket->native_handle(), deadline)) return false;
    ssize_t got = recv(socket->native_handle(), chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  beast::error_code ec;
  asio::write(*socket, asio::buffer(response.data(), response.size()), ec);
  // Closing the send side lets the peer read the end of the response as end of stream; the socket
  // itself closes when `socket` goes out of scope.
  socket->shutdown(tcp::socket::shutdown_send, ec);
  return !ec;
}

}  // namespace peertest
