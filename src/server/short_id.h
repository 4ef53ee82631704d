#pragma once
// Short random identifiers that name sessions in their log lines.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace orvatel {

inline constexpr std::string_view kShortIdAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
inline constexpr size_t kShortIdLength = 11;  // 66 random bits

// Fills the span with random bytes or reports why it could not.
using RandomSource = std::function<boost::system::error_code(std::span<uint8_t>)>;

// The kernel's CSPRNG.
boost::system::error_code SystemRandom(std::span<uint8_t> out);

// A new identifier of kShortIdLength symbols from kShortIdAlphabet.
boost::system::error_code NewShortId(std::string& out, const RandomSource& random = SystemRandom);

}  // namespace orvatel
