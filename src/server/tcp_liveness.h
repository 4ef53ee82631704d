#pragma once
// Makes an accepted connection notice a peer that vanished without FIN or RST
// (power loss, a NAT that forgot it, a pulled cable), idle or mid-stream, so
// that its reads and writes fail and the session ends the usual way.
#include <chrono>
#include <optional>
#include <string_view>

#include "server/ws_io_pool.h"

namespace orvatel {

struct TcpLiveness {
  std::chrono::seconds idle{15};      // quiet time before the first keep-alive probe
  std::chrono::seconds interval{15};  // between unanswered probes
  // Unanswered probes that end an idle connection; Linux heeds it only while
  // no bound on unacknowledged data is set, and WatchPeerLiveness always sets one.
  int probes = 7;
  // Longest time sent data may stay unacknowledged, or the peer's window
  // shut; it also bounds the keep-alive probing. Well inside three minutes.
  std::chrono::milliseconds unacked{120'000};
};

// Parses exactly "idle_s,interval_s,probes,unacked_ms": four positive decimal
// numbers up to 86,400,000, the first three also within what the kernel
// takes. Nothing otherwise.
std::optional<TcpLiveness> ParseTcpLiveness(std::string_view text);

// The production timings, unless the environment variable ORVATEL_TCP_LIVENESS
// (for tests only) holds valid ones when first asked.
const TcpLiveness& EffectiveTcpLiveness();

// Failures are ignored: the connection then works as it would without them.
void WatchPeerLiveness(TcpSocket& socket, const TcpLiveness& timing = EffectiveTcpLiveness());

}  // namespace orvatel
