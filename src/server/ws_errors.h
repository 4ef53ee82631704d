#pragma once
// Errors of the WebSocket layer that Beast and Asio have no code for, and the
// peer's close status as an error.
#include <cstdint>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace orvatel {

enum class WsError {
  kTimeout = 1,    // the per-call deadline passed
  kClosed,         // the connection was closed on this side
  kCloseSent,      // the closing handshake has begun; nothing more may be sent
  kUnexpectedEof,  // the TCP connection ended without a close frame
};
const boost::system::error_category& WsCategory();
boost::system::error_code make_error_code(WsError e);

// Status carried by a close frame; a close frame without one reads as 1005.
inline constexpr uint16_t kCloseNoStatus = 1005;
// The error a read returns after the peer's close frame: the value is the status.
const boost::system::error_category& CloseCategory();
boost::system::error_code MakeCloseError(uint16_t status);

}  // namespace orvatel

namespace boost::system {
template <>
struct is_error_code_enum<orvatel::WsError> : std::true_type {};
}  // namespace boost::system
