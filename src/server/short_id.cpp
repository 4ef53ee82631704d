/*
 * Makes random session identifiers: SystemRandom fills a span from the kernel's getrandom, and
 * NewShortId turns each of kShortIdLength random bytes into one alphabet symbol by its low six
 * bits, assigning out only after the random source succeeds.
 */
#include "server/short_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace orvatel {

boost::system::error_code SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill less than asked, so the loop advances by n until the span is full,
    // retrying an interrupted call.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, boost::system::system_category()};
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

boost::system::error_code NewShortId(std::string& out, const RandomSource& random) {
  static_assert(kShortIdAlphabet.size() == 64, "one symbol per 6 bits");
  uint8_t bytes[kShortIdLength];
  if (auto err = random(bytes)) return err;
  std::string id(kShortIdLength, '\0');
  // 256 is a multiple of 64, so the low 6 bits of a uniform byte are uniform.
  for (size_t i = 0; i < kShortIdLength; ++i) id[i] = kShortIdAlphabet[bytes[i] & 63];
  out = std::move(id);
  return {};
}

}  // namespace orvatel
