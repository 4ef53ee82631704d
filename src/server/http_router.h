#pragma once
// Request routing for the HTTP listener: handlers by path pattern, and the
// exchange through which a handler answers or takes the connection over.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/ws_io_pool.h"

namespace orvatel {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A connection taken away from the HTTP server by a handler.
struct TakenConnection {
  std::shared_ptr<IoCore> core;
  TcpSocket socket;
  boost::beast::flat_buffer buffered;  // bytes read behind the request
};

// One request on its connection's strand. A handler either answers it
// (the server then writes the answer and, unless the request ends the
// connection, goes on serving it) or takes the connection over; one that does
// neither gets an empty 200.
class HttpExchange {
 public:
  HttpExchange(const HttpRequest& request, std::function<TakenConnection()> take)
      : request_(request), take_(std::move(take)) {}

  const HttpRequest& Request() const { return request_; }
  void Respond(HttpResponse response) { response_ = std::move(response); }
  // Once taken, the server writes nothing more on the connection.
  TakenConnection Take();

  bool Taken() const { return taken_; }
  std::optional<HttpResponse>& Response() { return response_; }

 private:
  const HttpRequest& request_;
  std::function<TakenConnection()> take_;
  std::optional<HttpResponse> response_;
  bool taken_ = false;
};

using HttpHandler = std::function<void(HttpExchange&)>;

// A pattern ending in "/" takes every path below it ("/" takes all paths);
// any other pattern takes its path only. The longest pattern wins.
class HttpRouter {
 public:
  void Handle(std::string pattern, HttpHandler handler);
  // The handler for a request target, or an empty function.
  HttpHandler Find(std::string_view target) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HttpHandler, std::less<>> routes_;
};

// The process-wide router the listener serves with.
HttpRouter& DefaultRouter();

// Path of a request target: origin form or absolute form, query dropped.
std::string_view TargetPath(std::string_view target);

// A plain-text answer: the given body, text/plain in UTF-8, no sniffing.
HttpResponse PlainTextResponse(boost::beast::http::status status, std::string body,
                               unsigned version = 11);
// The answer for a path without a handler.
HttpResponse NotFoundResponse(unsigned version = 11);

}  // namespace orvatel
