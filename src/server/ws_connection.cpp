#include "server/ws_connection.h"

#include <algorithm>
#include <cstring>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "server/ws_errors.h"

namespace orvatel {
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

// Beast's read buffer is fixed; this one only swallows the rest of a message.
constexpr size_t kMaxDiscardBuffer = 64 * 1024;
constexpr size_t kDefaultBuffer = 4096;
constexpr size_t kMinWriteBuffer = 8;  // Beast refuses less
// A limit this long is no limit, and keeps deadline arithmetic from overflowing.
constexpr std::chrono::nanoseconds kNoLimitBeyond = std::chrono::hours(24 * 365);

bool Limited(std::chrono::nanoseconds timeout) {
  return timeout > std::chrono::nanoseconds::zero() && timeout < kNoLimitBeyond;
}

size_t WriteBufferFor(int64_t n) {
  if (n <= 0) return kDefaultBuffer;
  return std::max<size_t>(static_cast<size_t>(n), kMinWriteBuffer);
}

size_t ReadBufferFor(int64_t n) {
  if (n <= 0) return kDefaultBuffer;
  return std::min<size_t>(static_cast<size_t>(n), kMaxDiscardBuffer);
}

std::string FormatEndpoint(const TcpSocket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

std::shared_ptr<WsConnection> WsConnection::Make(std::shared_ptr<IoCore> core, TcpSocket socket,
                                                 WsBufferSizes sizes) {
  auto conn = std::make_shared<WsConnection>(Token{}, core, std::move(socket), sizes);
  std::weak_ptr<WsConnection> weak = conn;
  conn->trackId_ = core->Track([weak] {
    if (auto c = weak.lock()) c->Close();
  });
  if (!conn->trackId_) {
    // The pool is shutting down: born closed.
    std::lock_guard lock(conn->mu_);
    conn->closed_ = true;
    net::post(conn->strand_, [conn] { conn->CloseSocket(); });
  }
  return conn;
}

WsConnection::WsConnection(Token, std::shared_ptr<IoCore> core, TcpSocket socket,
                           WsBufferSizes sizes)
    : core_(std::move(core)),
      strand_(socket.get_executor()),
      ws_(std::move(socket)),
      remote_(FormatEndpoint(boost::beast::get_lowest_layer(ws_))),
      readBufferBytes_(ReadBufferFor(sizes.read)),
      writeBufferBytes_(WriteBufferFor(sizes.write)),
      writeTimer_(strand_) {
  ws_.binary(true);
  ws_.auto_fragment(true);
  ws_.write_buffer_bytes(writeBufferBytes_);
  ws_.read_message_max(0);  // no limit: a long message is cut by the reader, not refused
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
    OnControlFrame(kind);
  });
}

WsConnection::~WsConnection() {
  if (trackId_) core_->Untrack(*trackId_);
}

void WsConnection::AsyncAccept(const Request& handshake, std::function<void(error_code)> done) {
  ws_.async_accept(handshake, [self = shared_from_this(), done = std::move(done)](error_code ec) {
    done(ec);
  });
}

bool WsConnection::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        const Pending& op, std::chrono::nanoseconds timeout) {
  if (!Limited(timeout)) {
    cv.wait(lock, [&] { return op.done; });
    return true;
  }
  return cv.wait_for(lock, timeout, [&] { return op.done; });
}

IoResult WsConnection::Read(std::span<uint8_t> buffer, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (closed_) return {0, WsError::kClosed};
  if (readErr_) return {0, readErr_};
  if (buffer.empty()) return {0, {}};
  const bool limited = Limited(timeout);
  std::span<uint8_t> target = buffer;
  if (limited) {
    if (readStage_.size() < buffer.size()) readStage_.resize(buffer.size());
    target = {readStage_.data(), buffer.size()};
  }
  read_ = Pending{false, 0, {}};
  net::post(strand_, [self = shared_from_this(), target] { self->DiscardRest(target); });
  if (!Wait(lock, readCv_, read_, timeout)) {
    // The operation stays pending on the stage; no later read starts.
    readErr_ = WsError::kTimeout;
    return {0, readErr_};
  }
  IoResult r{static_cast<int64_t>(read_.count), read_.error};
  // An empty message ends only that message.
  if (r.error && r.error != net::error::eof) readErr_ = r.error;
  if (limited && r.count > 0) std::memcpy(buffer.data(), readStage_.data(), r.count);
  return r;
}

void WsConnection::DiscardRest(std::span<uint8_t> target) {
  if (ws_.is_message_done()) {
    ReadData(target, 0);
    return;
  }
  if (discard_.empty()) discard_.resize(readBufferBytes_);
  ws_.async_read_some(net::buffer(discard_),
                      [self = shared_from_this(), target](error_code ec, size_t) {
                        if (ec) {
                          self->FinishRead(0, ec);
                          return;
                        }
                        self->DiscardRest(target);
                      });
}

void WsConnection::ReadData(std::span<uint8_t> target, size_t got) {
  ws_.async_read_some(net::buffer(target.data() + got, target.size() - got),
                      [self = shared_from_this(), target, got](error_code ec, size_t n) mutable {
                        got += n;
                        if (!ec && !self->ws_.is_message_done() &&
                            (got == 0 || (got < target.size() && self->FrameHasMore()))) {
                          self->ReadData(target, got);
                          return;
                        }
                        self->FinishRead(got, ec);
                      });
}

bool WsConnection::FrameHasMore() {
  // A frame can reach us in several TCP pieces, and Beast reads the network
  // through a buffer of 1536 bytes besides: wait for the rest of the current
  // frame. The size hint gives the bytes left of a final frame whatever the
  // initial size, and of a non-final frame at least the initial size; where
  // it cannot tell 0 from 1 byte left, stop rather than wait for the next frame.
  const size_t one = ws_.read_size_hint(1);
  const size_t two = ws_.read_size_hint(2);
  return !(one < 2 && one != two);
}

void WsConnection::FinishRead(size_t count, error_code ec) {
  std::lock_guard lock(mu_);
  if (ec) {
    ec = Translate(ec);
  } else if (count == 0) {
    ec = net::error::eof;  // an empty message
  }
  read_ = Pending{true, count, ec};
  readCv_.notify_all();
}

error_code WsConnection::Translate(error_code ec) {
  if (peerClose_) return MakeCloseError(*peerClose_);
  if (closed_) return WsError::kClosed;
  if (ec == net::error::eof) return WsError::kUnexpectedEof;
  return ec;
}

void WsConnection::OnControlFrame(websocket::frame_type kind) {
  if (kind != websocket::frame_type::close) return;
  const auto status = ws_.reason().code;
  {
    std::lock_guard lock(mu_);
    peerClose_ = status == websocket::close_code::none ? kCloseNoStatus : status;
  }
  // Beast answers a close without status with 1000; the answer must carry no
  // status either, so send it first: the read then sees the stream closing
  // and sends nothing of its own.
  if (status == websocket::close_code::none && ws_.is_open()) {
    ws_.async_close(websocket::close_reason{}, [self = shared_from_this()](error_code) {});
  }
}

IoResult WsConnection::Write(std::span<const uint8_t> bytes, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::chrono::steady_clock::time_point> until;
  if (Limited(timeout)) until = std::chrono::steady_clock::now() + timeout;
  if (error_code err = StartHandOff(lock, until)) return {0, err};
  if (until) {
    // A write left behind by a timeout must not touch the caller's memory
    // after the call has returned.
    OwnedBytes copy{std::make_unique_for_overwrite<uint8_t[]>(bytes.size()), bytes.size()};
    if (!bytes.empty()) std::memcpy(copy.data.get(), bytes.data(), bytes.size());
    outbox_.owned.push_back(std::move(copy));
  } else {
    outbox_.borrowed = bytes;
    outbox_.borrowing = true;
  }
  outbox_.until = until;
  const uint64_t mine = HandOff(lock);
  if (!WaitWritten(lock, mine, until)) {
    writeErr_ = WsError::kTimeout;
    return {0, writeErr_};
  }
  // One writer at a time: a failure now is this write's own.
  if (writeErr_) return {0, writeErr_};
  return {static_cast<int64_t>(bytes.size()), {}};
}

IoResult WsConnection::Send(std::vector<OwnedBytes> messages, std::chrono::nanoseconds timeout,
                            WriteDone written) {
  size_t total = 0;
  for (const auto& m : messages) total += m.size;
  std::unique_lock lock(mu_);
  // An earlier hand-off with a limit of its own ends within it; one without
  // must not hold this call longer than its limit.
  std::optional<std::chrono::steady_clock::time_point> until;
  if (Limited(timeout) && !handOffLimited_) until = std::chrono::steady_clock::now() + timeout;
  if (error_code err = StartHandOff(lock, until)) return {0, err};
  if (messages.empty()) {
    lock.unlock();
    if (written) written({});
    return {0, {}};
  }
  outbox_.owned = std::move(messages);
  if (Limited(timeout)) outbox_.limit = timeout;
  outbox_.written = std::move(written);
  HandOff(lock);
  return {static_cast<int64_t>(total), {}};
}

bool WsConnection::Flush(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return WaitWritten(lock, handOffs_, until);
}

error_code WsConnection::StartHandOff(std::unique_lock<std::mutex>& lock,
                                      std::optional<std::chrono::steady_clock::time_point> until) {
  auto refused = [this]() -> error_code {
    if (closed_) return WsError::kClosed;
    if (writeErr_) return writeErr_;
    if (peerClose_) writeErr_ = WsError::kCloseSent;
    return writeErr_;
  };
  if (error_code err = refused()) return err;
  // Beast takes one write at a time.
  if (!WaitWritten(lock, handOffs_, until)) {
    writeErr_ = WsError::kTimeout;
    return writeErr_;
  }
  return refused();
}

uint64_t WsConnection::HandOff(std::unique_lock<std::mutex>&) {
  handOffLimited_ = outbox_.until || Limited(outbox_.limit);
  net::post(strand_, [self = shared_from_this()] { self->WriteNext(); });
  return ++handOffs_;
}

bool WsConnection::WaitWritten(std::unique_lock<std::mutex>& lock, uint64_t n,
                               std::optional<std::chrono::steady_clock::time_point> until) {
  if (!until) {
    writeCv_.wait(lock, [&] { return handOffsDone_ >= n; });
    return true;
  }
  return writeCv_.wait_until(lock, *until, [&] { return handOffsDone_ >= n; });
}

void WsConnection::WriteNext() {
  const Outbox& box = outbox_;
  std::span<const uint8_t> message = box.borrowing ? box.borrowed : box.owned[box.next].Bytes();
  const uint64_t write = ++writesStarted_;
  writing_ = write;
  auto expiry = box.until;
  if (Limited(box.limit)) {
    const auto own = std::chrono::steady_clock::now() + box.limit;
    if (!expiry || own < *expiry) expiry = own;
  }
  if (expiry) {
    writeTimer_.expires_at(*expiry);
    writeTimer_.async_wait([self = shared_from_this(), write](error_code ec) {
      if (!ec) self->WriteExpired(write);
    });
  }
  ws_.async_write(net::buffer(message.data(), message.size()),
                  [self = shared_from_this(), write](error_code ec, size_t) {
                    self->FinishWrite(write, ec);
                  });
}

void WsConnection::WriteExpired(uint64_t write) {
  if (writing_ != write) return;  // written in time; its end is on its way
  writing_.reset();
  givenUp_ = std::move(outbox_.owned);
  EndHandOff(WsError::kTimeout);
}

void WsConnection::FinishWrite(uint64_t write, error_code ec) {
  if (writing_ != write) {
    // The end of a write given up at its limit.
    givenUp_.clear();
    return;
  }
  writing_.reset();
  writeTimer_.cancel();
  if (ec) {
    std::lock_guard lock(mu_);
    if (peerClose_) {
      ec = WsError::kCloseSent;
    } else if (closed_) {
      ec = WsError::kClosed;
    }
  } else if (++outbox_.next < outbox_.Count()) {
    {
      std::lock_guard lock(mu_);
      // A blocking write that gave up waiting for this hand-off failed the connection.
      ec = writeErr_;
    }
    if (!ec) {
      WriteNext();
      return;
    }
  }
  EndHandOff(ec);
}

void WsConnection::EndHandOff(error_code ec) {
  // After a failure the rest of the hand-off is dropped.
  Outbox done = std::move(outbox_);
  outbox_ = Outbox{};
  {
    std::lock_guard lock(mu_);
    if (ec && !writeErr_) writeErr_ = ec;
    ++handOffsDone_;
    writeCv_.notify_all();
  }
  done.owned.clear();
  if (done.written) done.written(ec);
}

error_code WsConnection::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return WsError::kClosed;
  closed_ = true;
  if (strand_.running_in_this_thread()) {
    lock.unlock();
    return CloseSocket();
  }
  // Posted under the lock, so a pool shutdown that starts now still runs it.
  auto result = std::make_shared<std::promise<error_code>>();
  auto done = result->get_future();
  net::post(strand_, [self = shared_from_this(), result] { result->set_value(self->CloseSocket()); });
  lock.unlock();
  return done.get();
}

error_code WsConnection::CloseSocket() {
  auto& socket = boost::beast::get_lowest_layer(ws_);
  // A connection made during shutdown may be closed already.
  if (!socket.is_open()) return {};
  error_code ignored;
  error_code ec;
  socket.cancel(ignored);
  socket.shutdown(net::socket_base::shutdown_both, ignored);
  socket.close(ec);
  return ec;
}

}  // namespace orvatel
