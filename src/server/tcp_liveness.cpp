#include "server/tcp_liveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdlib>

namespace orvatel {
namespace {

bool ParseNumber(std::string_view text, long long& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

void SetInt(int fd, int level, int name, long long value) {
  const int v = static_cast<int>(value);
  setsockopt(fd, level, name, &v, sizeof v);
}

}  // namespace

std::optional<TcpLiveness> ParseTcpLiveness(std::string_view text) {
  std::array<long long, 4> values{};
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t comma = text.find(',');
    const bool last = i + 1 == values.size();
    // Exactly four fields: a comma after the fourth starts a fifth.
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    if (!ParseNumber(text.substr(0, comma), values[i]) || values[i] > 86'400'000) return std::nullopt;
    if (!last) text.remove_prefix(comma + 1);
  }
  // The kernel takes at most these.
  if (values[0] > 32767 || values[1] > 32767 || values[2] > 127) return std::nullopt;
  return TcpLiveness{std::chrono::seconds(values[0]), std::chrono::seconds(values[1]),
                     static_cast<int>(values[2]), std::chrono::milliseconds(values[3])};
}

const TcpLiveness& EffectiveTcpLiveness() {
  static const TcpLiveness timing = [] {
    const char* env = std::getenv("ORVATEL_TCP_LIVENESS");
    if (env == nullptr) return TcpLiveness{};
    return ParseTcpLiveness(env).value_or(TcpLiveness{});
  }();
  return timing;
}

void WatchPeerLiveness(TcpSocket& socket, const TcpLiveness& timing) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  // Linux only, so set by hand.
  const int fd = socket.native_handle();
  SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, timing.idle.count());
  SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, timing.interval.count());
  SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, timing.probes);
  // Also ends a connection whose data or zero-window probes go unanswered,
  // which keep-alive alone never does while anything is in flight.
  SetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, timing.unacked.count());
}

}  // namespace orvatel
