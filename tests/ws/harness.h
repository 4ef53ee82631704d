#pragma once
// Test harness for the WebSocket layer: a listener with a Server whose
// sessions are replaced by the test, a raw TCP client that speaks HTTP and
// WebSocket frames byte by byte, and a capture of the process log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_log_capture.h"
#include "config_log/log.h"
#include "server/http_router.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/ws_connection.h"
#include "server/ws_upgrade.h"
#include "support/ws_peer.h"

namespace wstest {

using namespace std::chrono_literals;

// Connections the server upgraded, handed to the test instead of a session.
class ConnQueue {
 public:
  void Push(std::shared_ptr<orvatel::WsConnection> conn) {
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(conn));
    cv_.notify_all();
  }
  std::shared_ptr<orvatel::WsConnection> Pop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return !conns_.empty(); })) return nullptr;
    auto c = std::move(conns_.front());
    conns_.pop_front();
    return c;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<orvatel::WsConnection>> conns_;
};

// A listener on a free loopback port whose Server hands every upgraded
// connection to `conns`, or runs `session` on it when one is given.
class Gateway {
 public:
  using SessionBody = std::function<void(std::shared_ptr<orvatel::WsConnection>)>;

  explicit Gateway(orvatel::WsBufferSizes sizes = {1048576, 1048576}, bool registered = true,
                   SessionBody session = nullptr)
      : server(router, upgrade, Factory(std::move(session))) {
    upgrade.readBufferSize = sizes.read;
    upgrade.writeBufferSize = sizes.write;
    if (registered) Register();
    listener = std::make_unique<orvatel::WsListener>("0", router);
    port = listener->WaitListening(10s).value_or(0);
  }

  // What Server.Start does after its settings: every path to WsHandler.
  void Register() {
    router.Handle("/", [this](orvatel::HttpExchange& ex) { server.WsHandler(ex); });
  }

  std::string Url(std::string_view path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  std::shared_ptr<orvatel::WsConnection> Accepted(std::chrono::milliseconds limit = 10s) {
    return conns.Pop(limit);
  }

  orvatel::HttpRouter router;
  orvatel::UpgradeSettings upgrade;
  ConnQueue conns;
  orvatel::Server server;
  std::unique_ptr<orvatel::WsListener> listener;  // destroyed first
  uint16_t port = 0;

 private:
  orvatel::Server::SessionFactory Factory(SessionBody session) {
    return [this, session](orvatel::Server*, std::shared_ptr<orvatel::WsConnection> conn) {
      return std::function<void()>([this, session, conn] {
        if (session) {
          session(conn);
        } else {
          conns.Push(conn);
        }
      });
    };
  }
};

// A Node `ws` client connected to a fresh gateway, and the server side of
// its connection.
class PeerConnection {
 public:
  explicit PeerConnection(orvatel::WsBufferSizes sizes = {1048576, 1048576},
                          testsupport::WsPeerOptions options = {})
      : gw(sizes), peer(gw.Url("/"), std::move(options)) {
    open = peer.WaitOpen();
    conn = gw.Accepted();
  }
  bool ok() const { return open && conn != nullptr; }

  Gateway gw;
  testsupport::WsPeer peer;
  bool open = false;
  std::shared_ptr<orvatel::WsConnection> conn;
};

// One frame as it travels on the wire.
struct Frame {
  bool fin = true;
  uint8_t rsv = 0;  // the three RSV bits, high to low
  uint8_t opcode = 0;
  std::string payload;
};

inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
  std::string Header(const std::string& name) const {
    auto it = headers.find(Lower(name));
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(Lower(name)) > 0; }
};

// A blocking TCP client with time limits, for byte-exact HTTP and frames.
class RawClient {
 public:
  explicit RawClient(uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  uint16_t LocalPort() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One receive into the buffer; false on end of stream, error or time-out.
  bool Fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
      timedOut_ = true;
      return false;
    }
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // True when the server ends the connection within the limit; `received`
  // gets whatever came before the end.
  bool WaitEnd(std::chrono::milliseconds limit, std::string* received = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      if (!Fill(left) && timedOut_) break;
    }
    if (received) *received = in_;
    return ended_;
  }

  // `bodyless`: the answer to a HEAD request, whose Content-Length has no body behind it.
  std::optional<RawResponse> ReadResponse(std::chrono::milliseconds limit = 5s, bool bodyless = false) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto fill = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return left > 0ms && Fill(left);
    };
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string head = in_.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[Lower(line.substr(0, colon))] = value;
      }
      pos = next + 2;
    }
    size_t length = !bodyless && r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (in_.size() < end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    r.body = in_.substr(end + 4, length);
    r.raw = in_.substr(0, end + 4 + length);
    in_.erase(0, end + 4 + length);
    return r;
  }

  static std::string Handshake(std::string_view target = "/", std::string_view extra = "",
                               std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(extra) + "\r\n";
  }

  // Sends a handshake and reads the answer; true on 101.
  bool Upgrade(std::string_view target = "/") {
    if (!Send(Handshake(target))) return false;
    auto r = ReadResponse();
    return r && r->status == 101;
  }

  // A client frame, masked unless told otherwise; `declared` overrides the
  // length field.
  bool SendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = true,
                 uint8_t rsv = 0, std::optional<uint64_t> declared = std::nullopt) {
    return Send(EncodeFrame(opcode, payload, fin, mask, rsv, declared));
  }

  static std::string EncodeFrame(uint8_t opcode, std::string_view payload, bool fin = true,
                                 bool mask = true, uint8_t rsv = 0,
                                 std::optional<uint64_t> declared = std::nullopt) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F));
    uint64_t len = declared.value_or(payload.size());
    uint8_t maskBit = mask ? 0x80 : 0;
    if (len < 126) {
      f += static_cast<char>(maskBit | len);
    } else if (len <= 0xFFFF) {
      f += static_cast<char>(maskBit | 126);
      f += static_cast<char>(len >> 8);
      f += static_cast<char>(len & 0xFF);
    } else {
      f += static_cast<char>(maskBit | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((len >> (8 * i)) & 0xFF);
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (mask) f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) {
      f += static_cast<char>(mask ? payload[i] ^ key[i % 4] : payload[i]);
    }
    return f;
  }

  // The next server frame; nothing on time-out or end of stream.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto need = [&](size_t n) {
      while (in_.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !Fill(left)) return false;
      }
      return true;
    };
    if (!need(2)) return std::nullopt;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
    Frame f;
    f.fin = byte(0) & 0x80;
    f.rsv = (byte(0) >> 4) & 7;
    f.opcode = byte(0) & 0x0F;
    bool masked = byte(1) & 0x80;
    uint64_t len = byte(1) & 0x7F;
    size_t at = 2;
    if (len == 126) {
      if (!need(4)) return std::nullopt;
      len = (uint64_t{byte(2)} << 8) | byte(3);
      at = 4;
    } else if (len == 127) {
      if (!need(10)) return std::nullopt;
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
      at = 10;
    }
    if (masked) at += 4;  // servers do not mask; skip a key if one came
    if (!need(at + len)) return std::nullopt;
    f.payload = in_.substr(at, len);
    in_.erase(0, at + len);
    return f;
  }

  // The frames that arrive before the connection ends or the limit passes.
  std::vector<Frame> FramesUntilEnd(std::chrono::milliseconds limit = 5s) {
    std::vector<Frame> out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto f = ReadFrame(left);
      if (!f) break;
      out.push_back(std::move(*f));
    }
    return out;
  }

  bool ended() const { return ended_; }
  int fd() const { return fd_; }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  bool timedOut_ = false;
  std::string in_;
};

// Status code carried by a close frame's payload; nothing for an empty one.
inline std::optional<uint16_t> CloseStatus(const Frame& f) {
  if (f.payload.size() < 2) return std::nullopt;
  return static_cast<uint16_t>((static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]));
}

using testsupport::ProcessLogCapture;

}  // namespace wstest
