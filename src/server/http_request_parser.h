#pragma once
// Beast's request parser, with two differences. A field whose name or value
// is longer than 65,533 bytes, which Beast's field storage would throw for, is
// left out of the request instead of failing the connection: long cookies
// behind web front ends are such fields, and nothing served here reads them.
// And the number of fields can be capped: above the cap, reading fails with
// Beast's header_limit as soon as the first field too many is parsed.
#include <cstdint>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http_router.h"

namespace orvatel {

class HttpRequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

  HttpRequestParser() : body_(request_.base(), request_.body()) {}
  HttpRequestParser(const HttpRequestParser&) = delete;
  HttpRequestParser& operator=(const HttpRequestParser&) = delete;

  const HttpRequest& get() const { return request_; }
  // Fields a request may have; more fail the read. No cap unless set.
  void field_limit(size_t n) { fieldLimit_ = n; }

 private:
  // Beast's fields throw for a name or value whose length plus 2 does not fit
  // in 16 bits.
  static constexpr size_t kMaxStored = std::numeric_limits<uint16_t>::max() - 2;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code&) override {
    request_.target(target);
    if (method != boost::beast::http::verb::unknown) {
      request_.method(method);
    } else {
      request_.method_string(methodText);
    }
    request_.version(version);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override {
    if (++fields_ > fieldLimit_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (nameText.size() > kMaxStored || value.size() > kMaxStored) return;
    request_.insert(name, nameText, value);
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<uint64_t>& length, error_code& ec) override {
    body_.init(length, ec);
  }
  size_t on_body_impl(string_view bytes, error_code& ec) override {
    return body_.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view bytes, error_code& ec) override {
    return body_.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  void on_finish_impl(error_code& ec) override { body_.finish(ec); }

  HttpRequest request_;
  boost::beast::http::string_body::reader body_;
  size_t fieldLimit_ = std::numeric_limits<size_t>::max();
  size_t fields_ = 0;
};

}  // namespace orvatel
