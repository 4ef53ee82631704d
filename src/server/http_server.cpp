/*
 * Accepts TCP connections and serves HTTP requests on them through the router until a handler
 * takes a connection over. HttpServer does all acceptor work on one strand. Listen and Serve post
 * to that strand and block the caller: Listen until the bind result is known, and Serve until
 * accepting ends. Shutdown posts the close that ends Serve. Each accepted socket gets its own
 * strand and an HttpSession, which registers a close callback with the core, reads one size- and
 * time-bounded request at a time, dispatches it, writes the answer, and loops while the connection
 * is kept alive.
 */
#include "server/http_server.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "config_log/log.h"
#include "server/http_request_parser.h"
#include "server/tcp_liveness.h"

namespace orvatel {
namespace net = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using net::ip::tcp;

namespace {

class HttpServerCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http server"; }
  std::string message(int ev) const override {
    switch (static_cast<HttpServerError>(ev)) {
      case HttpServerError::kServerClosed:
        return "server closed";
      case HttpServerError::kInvalidPort:
        return "invalid port";
    }
    return "http server error";
  }
};

constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
// Large cookies behind web front ends are common; an upgrade must get through.
constexpr uint32_t kMaxRequestHeader = 1024 * 1024;
// Each field costs parsing and a node in the request; no real upgrade request
// comes near this many.
constexpr size_t kMaxRequestFields = 100;
// Nothing served here reads a request body. A longer one is refused once its
// length or a chunk's size shows it, before its bytes are stored.
constexpr uint64_t kMaxRequestBody = 8 * 1024;
// A request that has not fully arrived by then holds its connection no longer.
constexpr std::chrono::seconds kRequestTimeLimit{30};

// Accept failures that say nothing about the listening socket itself.
bool TemporaryAcceptError(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::interrupted ||
         ec == net::error::try_again || ec == net::error::would_block ||
         ec == net::error::timed_out || ec.value() == ENFILE;
}

bool IsHttpParseError(const error_code& ec) {
  // Every Beast HTTP error shares one category, so any of them not handled earlier in OnRead
  // counts as a malformed request.
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// One accepted connection until a handler takes it or it ends.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<IoCore> core, TcpSocket socket, HttpRouter& router)
      : core_(std::move(core)), stream_(std::move(socket)), router_(router) {}
  // Removes the close callback registered in Start, unless TakeConnection already did.
  ~HttpSession() {
    if (trackId_) core_->Untrack(*trackId_);
  }

  void Start() {
    std::weak_ptr<HttpSession> weak = shared_from_this();
    // The core may call this from any thread; posting to the session's strand keeps the close from
    // racing the session's own work, and the weak pointer does not keep the session alive.
    trackId_ = core_->Track([weak, strand = stream_.get_executor()] {
      net::post(strand, [weak] {
        if (auto s = weak.lock()) s->CloseSocket();
      });
    });
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // If Track gave no id, the core would never close this connection, so it is closed instead
      // of served.
      if (!self->trackId_) {
        self->CloseSocket();
        return;
      }
      self->ReadRequest();
    });
  }

 private:
  void ReadRequest() {
    // A fresh parser for each request; buffer_ keeps any bytes already read beyond the previous
    // request.
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeader);
    parser_->field_limit(kMaxRequestFields);
    parser_->body_limit(kMaxRequestBody);
    // Also bounds the wait for the next request of a kept-alive connection.
    // Once it passes, the stream closes the socket and the read fails: no answer.
    stream_.expires_after(kRequestTimeLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    // Writing the answer has no time limit.
    stream_.expires_never();
    if (ec == http::error::end_of_stream) {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      CloseSocket();
      return;
    }
    if (ec == http::error::header_limit) {
      FailRequest(http::status::request_header_fields_too_large);
      return;
    }
    if (ec == http::error::body_limit) {
      FailRequest(http::status::payload_too_large);
      return;
    }
    if (ec && IsHttpParseError(ec)) {
      FailRequest(http::status::bad_request);
      return;
    }
    // Timeouts, socket failures and a close from the core land here; nothing can be answered.
    if (ec) {
      CloseSocket();
      return;
    }
    Dispatch();
  }

  void Dispatch() {
    const HttpRequest& req = parser_->get();
    // The take callback captures this without ownership; that holds because the exchange lives
    // only in this call.
    HttpExchange exchange(req, [this] { return TakeConnection(); });
    HttpHandler handler = router_.Find(std::string_view(req.target().data(), req.target().size()));
    if (!handler) {
      exchange.Respond(NotFoundResponse(req.version()));
    } else {
      try {
        handler(exchange);
      } catch (const std::exception& e) {
        PROC_LOG("http: fault serving {}: {}", RemoteText(), e.what());
        // A handler that took the connection before throwing has moved the socket out of stream_,
        // so only a connection that was not taken is closed.
        if (!exchange.Taken()) CloseSocket();
        return;
      }
    }
    if (exchange.Taken()) return;
    if (exchange.Response()) {
      response_ = std::move(*exchange.Response());
    } else {
      response_.emplace(http::status::ok, req.version());
    }
    // Version and keep-alive follow the request, whatever the handler set, so a handler cannot
    // keep open a connection the client asked to close.
    response_->version(req.version());
    response_->keep_alive(req.keep_alive());
    response_->prepare_payload();
    // A HEAD answer has the headers of the GET answer and no body.
    Write(response_->need_eof(), req.method() == http::verb::head);
  }

  // Answers a request that could not be read, then closes.
  void FailRequest(http::status status) {
    // HTTP/1.1 is fixed because the request's version may never have been parsed; for example, a
    // bad request gets the body "400 Bad Request".
    response_.emplace(status, 11);
    response_->set(http::field::content_type, "text/plain; charset=utf-8");
    response_->body() = std::to_string(static_cast<unsigned>(status)) + " " +
                        std::string(http::obsolete_reason(status));
    response_->keep_alive(false);
    response_->prepare_payload();
    Write(true);
  }

  void Write(bool close, bool headerOnly = false) {
    // The serializer refers to response_, so both are cleared only once the write has ended. After
    // that the next request is read, unless the write failed or the connection must close.
    auto written = [self = shared_from_this(), close](error_code ec, size_t) {
      self->serializer_.reset();
      self->response_.reset();
      if (ec || close) {
        error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        self->CloseSocket();
        return;
      }
      self->ReadRequest();
    };
    serializer_.emplace(*response_);
    if (headerOnly) {
      http::async_write_header(stream_, *serializer_, std::move(written));
    } else {
      http::async_write(stream_, *serializer_, std::move(written));
    }
  }

  // Untracks before the socket is released, so a later core shutdown does not close a connection
  // the handler now owns. buffer_ goes along because it may hold bytes sent after the request.
  TakenConnection TakeConnection() {
    if (trackId_) {
      core_->Untrack(*trackId_);
      trackId_.reset();
    }
    return TakenConnection{core_, stream_.release_socket(), std::move(buffer_)};
  }

  void CloseSocket() { stream_.close(); }

  std::string RemoteText() const {
    error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    return ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  std::shared_ptr<IoCore> core_;
  // Its time limit covers reading a request; the socket leaves it when a
  // handler takes the connection.
  boost::beast::basic_stream<tcp, Strand> stream_;
  HttpRouter& router_;
  boost::beast::flat_buffer buffer_;
  std::optional<HttpRequestParser> parser_;
  std::optional<HttpResponse> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::optional<uint64_t> trackId_;
};

}  // namespace

const boost::system::error_category& HttpServerCategory() {
  static const HttpServerCategoryImpl category;
  return category;
}

error_code make_error_code(HttpServerError e) { return {static_cast<int>(e), HttpServerCategory()}; }

error_code ParsePort(const std::string& text, uint16_t& port) {
  // All-digit text longer than five characters cannot be a port, which also keeps stoul from
  // overflowing.
  if (text.empty() || text.size() > 32) return HttpServerError::kInvalidPort;
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (text.size() > 5) return HttpServerError::kInvalidPort;
    unsigned long n = std::stoul(text);
    // Example: 65535 passes, 65536 fails; 0 passes and lets the system choose a port, which Bind
    // then reads back into port_.
    if (n > 65535) return HttpServerError::kInvalidPort;
    port = static_cast<uint16_t>(n);
    return {};
  }
  // A service name: letters, digits, dashes and underscores, starting with a letter.
  bool name = std::isalpha(static_cast<unsigned char>(text[0])) &&
              std::all_of(text.begin(), text.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '-' || c == '_';
              });
  if (!name) return HttpServerError::kInvalidPort;
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  if (getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return HttpServerError::kInvalidPort;
  }
  // s_port is in network byte order.
  port = ntohs(static_cast<uint16_t>(found->s_port));
  return {};
}

HttpServer::HttpServer(std::shared_ptr<IoCore> core, HttpRouter& router)
    : core_(std::move(core)),
      router_(router),
      strand_(core_->MakeStrand()),
      acceptor_(strand_),
      retry_(strand_) {}

error_code HttpServer::Listen(const std::string& port) {
  uint16_t number = 0;
  if (auto ec = ParsePort(port, number)) return ec;
  std::promise<error_code> result;
  auto done = result.get_future();
  // The bind runs on the acceptor's strand; the caller blocks on the future until then, so
  // capturing result by reference is sound.
  net::post(strand_, [this, number, &result] {
    result.set_value(closing_ ? error_code(HttpServerError::kServerClosed) : Bind(number));
  });
  return done.get();
}

error_code HttpServer::Bind(uint16_t port) {
  error_code ec;
  error_code ignored;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor_.open(tcp::v6(), ec);
  // One IPv6 socket with v6_only off also accepts IPv4 clients as mapped addresses.
  if (!ec) acceptor_.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 here: IPv4 only.
    acceptor_.close(ignored);
    endpoint = tcp::endpoint(tcp::v4(), port);
    ec = {};
    acceptor_.open(tcp::v4(), ec);
    if (ec) return ec;
  }
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  // Any failed step leaves the acceptor closed, so a later Listen can open it again.
  if (ec) acceptor_.close(ignored);
  return ec;
}

error_code HttpServer::Serve() {
  std::unique_lock lock(mu_);
  serving_ = true;
  // Cleared under the lock before the accept loop is posted, so the wait below ends only through
  // this run's EndServing.
  done_ = false;
  net::post(strand_, [this] {
    if (closing_) {
      EndServing(HttpServerError::kServerClosed);
      return;
    }
    Accept();
  });
  ended_.wait(lock, [this] { return done_; });
  serving_ = false;
  return result_;
}

// Returns at once. Closing the acceptor aborts the pending accept, and cancelling retry_ wakes a
// backoff wait; either way Serve then ends with kServerClosed.
void HttpServer::Shutdown() {
  net::post(strand_, [this] {
    closing_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  });
}

void HttpServer::Accept() {
  // Each connection gets its own strand, separate from the acceptor's.
  acceptor_.async_accept(core_->MakeStrand(), [this](error_code ec, TcpSocket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::OnAccept(error_code ec, TcpSocket socket) {
  if (closing_ || ec == net::error::operation_aborted) {
    EndServing(HttpServerError::kServerClosed);
    return;
  }
  if (ec) {
    if (!TemporaryAcceptError(ec)) {
      EndServing(ec);
      return;
    }
    // Example: the delay goes 5, 10, 20 and so on up to 640 ms, then stays at 1000 ms; a
    // successful accept resets it to zero.
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
    PROC_LOG("http: accept error: {}; retrying in {}ms", ec.message(), backoff_.count());
    retry_.expires_after(backoff_);
    // The wait's error is ignored: a cancel can come only from Shutdown, which sets closing_ first
    // on the same strand.
    retry_.async_wait([this](error_code) {
      if (closing_) {
        EndServing(HttpServerError::kServerClosed);
        return;
      }
      Accept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds{0};
  // Media blocks go out as they are written, not held back for coalescing.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  WatchPeerLiveness(socket);
  std::make_shared<HttpSession>(core_, std::move(socket), router_)->Start();
  // Rearmed at once, so the next connection is accepted while this session runs.
  Accept();
}

void HttpServer::EndServing(error_code ec) {
  std::lock_guard lock(mu_);
  done_ = true;
  result_ = ec;
  ended_.notify_all();
}

}  // namespace orvatel
