#pragma once
// Plain HTTP/1.1 server on the io pool: listens on every local address of one
// port and serves each connection on a strand of its own, with keep-alive,
// routing every request through an HttpRouter. A request must arrive whole
// within 30 s of the connection or of the answer before it, or the connection
// is closed without an answer; writing an answer has no time limit. A request
// with too large a header, too many fields or too long a body is answered
// with 431 or 413, and the connection closed.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "server/http_router.h"
#include "server/ws_io_pool.h"

namespace orvatel {

enum class HttpServerError {
  kServerClosed = 1,  // Shutdown ended serving
  kInvalidPort,
};
const boost::system::error_category& HttpServerCategory();
boost::system::error_code make_error_code(HttpServerError e);

// The TCP port a port text names: a decimal number up to 65535 or a service name.
boost::system::error_code ParsePort(const std::string& text, uint16_t& port);

class HttpServer {
 public:
  HttpServer(std::shared_ptr<IoCore> core, HttpRouter& router);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the port on every local address (IPv6 and IPv4 when the host has
  // both) and listens. Blocks until done.
  boost::system::error_code Listen(const std::string& port);
  uint16_t Port() const { return port_; }
  // Accepts until Shutdown (kServerClosed) or an accept failure that is not
  // temporary (that failure). Blocks until then.
  boost::system::error_code Serve();
  // Stops accepting; connections already accepted go on.
  void Shutdown();

 private:
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Strand>;
  using Timer = boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                                  boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;

  // On the strand.
  boost::system::error_code Bind(uint16_t port);
  void Accept();
  void OnAccept(boost::system::error_code ec, TcpSocket socket);
  void EndServing(boost::system::error_code ec);

  std::shared_ptr<IoCore> core_;
  HttpRouter& router_;
  Strand strand_;
  Acceptor acceptor_;
  Timer retry_;
  std::chrono::milliseconds backoff_{0};
  bool closing_ = false;  // strand only
  uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable ended_;
  bool serving_ = false;
  bool done_ = false;
  boost::system::error_code result_;
};

}  // namespace orvatel

namespace boost::system {
template <>
struct is_error_code_enum<orvatel::HttpServerError> : std::true_type {};
}  // namespace boost::system
