/*
 * Gives the layer's own errors and the peer's close statuses each an error category whose
 * message() turns a code into text. make_error_code lets a WsError convert to a boost error_code,
 * and MakeCloseError wraps a close status so a read can return it as an error. Each category is a
 * function-local static, so every code built from one refers to the same category object.
 */
#include "server/ws_errors.h"

#include <string>

#include <fmt/format.h>

namespace orvatel {
namespace {

class WsCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int ev) const override {
    switch (static_cast<WsError>(ev)) {
      case WsError::kTimeout:
        return "i/o timeout";
      case WsError::kClosed:
        return "use of closed connection";
      case WsError::kCloseSent:
        return "close sent";
      case WsError::kUnexpectedEof:
        return "unexpected EOF";
    }
    // Reached for any value that is none of the four enumerators.
    return "websocket error";
  }
};

std::string_view CloseStatusName(int status) {
  switch (status) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal server error";
    // A status without a label gives an empty view, which the close category's message takes as no
    // label.
    default: return "";
  }
}

class CloseCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket close"; }
  std::string message(int ev) const override {
    auto label = CloseStatusName(ev);
    // For example 4000 gives "websocket: close 4000", while 1000 gives "websocket: close 1000
    // (normal)".
    if (label.empty()) return fmt::format("websocket: close {}", ev);
    return fmt::format("websocket: close {} ({})", ev, label);
  }
};

}  // namespace

const boost::system::error_category& WsCategory() {
  static const WsCategoryImpl category;
  return category;
}

boost::system::error_code make_error_code(WsError e) {
  return {static_cast<int>(e), WsCategory()};
}

const boost::system::error_category& CloseCategory() {
  static const CloseCategoryImpl category;
  return category;
}

// The 16-bit status widens to int unchanged, so the code's value is always the status itself.
boost::system::error_code MakeCloseError(uint16_t status) {
  return {static_cast<int>(status), CloseCategory()};
}

}  // namespace orvatel
