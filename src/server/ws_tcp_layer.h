#pragma once
// The TCP layer under a WebSocket connection. It differs from a bare socket in
// one way: after a close frame, the teardown only ends the sending side and
// completes at once instead of waiting for the peer to close its side. The
// read or write that sent the close frame then returns straight away, and a
// peer that keeps its side open holds nothing; the connection's owner closes
// the socket when it is done with it.
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "server/ws_io_pool.h"

namespace orvatel {

class TcpLayer {
 public:
  using executor_type = Strand;
  using next_layer_type = TcpSocket;

  explicit TcpLayer(TcpSocket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  TcpSocket& next_layer() noexcept { return socket_; }
  const TcpSocket& next_layer() const noexcept { return socket_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
  }
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return socket_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  TcpSocket socket_;
};

// Found by Beast through argument-dependent lookup.
inline void teardown(boost::beast::role_type, TcpLayer& layer,
                     boost::system::error_code& ec) {
  boost::system::error_code ignored;
  layer.next_layer().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TcpLayer& layer, TeardownHandler&& handler) {
  boost::system::error_code ignored;
  layer.next_layer().shutdown(boost::asio::socket_base::shutdown_send, ignored);
  boost::asio::post(layer.get_executor(),
                    boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                     boost::system::error_code{}));
}

}  // namespace orvatel
