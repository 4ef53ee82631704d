/*
 * Forwards each call to the WebSocket connection, adding the connection's own timeout to reads,
 * writes and sends.
 */
#include "server/rich_conn.h"

#include <algorithm>

#include "server/ws_connection.h"

namespace orvatel {

RichConn::RichConn(std::shared_ptr<WsConnection> wsconn, std::chrono::nanoseconds timeout)
    : wsconn(std::move(wsconn)), timeout(timeout) {}

IoResult RichConn::Read(std::span<uint8_t> buffer) { return wsconn->Read(buffer, timeout); }

IoResult RichConn::Write(std::span<const uint8_t> bytes) { return wsconn->Write(bytes, timeout); }

IoResult RichConn::Send(std::vector<OwnedBytes> messages, WriteDone written) {
  return wsconn->Send(std::move(messages), timeout, std::move(written));
}

IoResult RichConn::WriteWithin(std::span<const uint8_t> bytes, std::chrono::nanoseconds limit) {
  // A zero or negative timeout is no own limit, so only `limit` applies; otherwise the tighter one
  // wins: timeout 5 s and limit 2 s give 2 s.
  const bool own = timeout > std::chrono::nanoseconds::zero();
  return wsconn->Write(bytes, own ? std::min(timeout, limit) : limit);
}

bool RichConn::Flush(std::chrono::steady_clock::time_point until) { return wsconn->Flush(until); }

boost::system::error_code RichConn::Close() { return wsconn->Close(); }

std::string RichConn::RemoteAddr() const { return wsconn->RemoteAddr(); }

}  // namespace orvatel
