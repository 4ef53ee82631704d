#pragma once
// SHA-1 of a message as hex, to compare what was sent with what arrived.
#include <span>
#include <string>

#include <boost/beast/core/detail/sha1.hpp>

namespace wstest {

inline std::string Sha1Hex(std::span<const uint8_t> bytes) {
  namespace d = boost::beast::detail;
  d::sha1_context ctx;
  d::init(ctx);
  if (!bytes.empty()) d::update(ctx, bytes.data(), bytes.size());  // it copies from the pointer even for 0 bytes
  unsigned char digest[d::sha1_context::digest_size];
  d::finish(ctx, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace wstest
