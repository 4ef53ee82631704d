/*
 * Opens one WebSocket connection and lets it close at the end of its block. It then waits until
 * the gateway holds exactly one TCP socket, and waits 300 ms more.
 */
#include "support/gateway_idle.h"

#include <thread>

#include "support/process_probe.h"
#include "support/raw_ws_client.h"

namespace testsupport {

bool SettleIdle(const GatewayProcess& gw) {
  using namespace std::chrono_literals;
  {
    RawWsClient warm;
    if (!warm.Open("127.0.0.1", gw.port())) return false;
  }
  if (!Eventually([&] { return TcpSockets(gw.pid()).size() == 1; }, 5s)) return false;
  std::this_thread::sleep_for(300ms);
  return true;
}

}  // namespace testsupport
