#pragma once
// Brings a running gateway to its idle level before a test measures it.
#include "support/gateway_process.h"

namespace testsupport {

// Opens and drops one WebSocket connection, so the I/O pool has started its
// threads, then waits until the gateway holds only its listening socket.
// False when that does not happen within 5 s.
bool SettleIdle(const GatewayProcess& gw);

}  // namespace testsupport
