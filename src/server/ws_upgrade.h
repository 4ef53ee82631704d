#pragma once
// The WebSocket upgrade of an HTTP request: the handshake checks with their
// answers, and the settings every upgrade shares.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/http_router.h"
#include "server/ws_connection.h"

namespace orvatel {

// Written before the handler that uses them is registered, read by every upgrade.
struct UpgradeSettings {
  std::atomic<int64_t> readBufferSize{0};
  std::atomic<int64_t> writeBufferSize{0};
  WsBufferSizes Sizes() const { return {readBufferSize.load(), writeBufferSize.load()}; }
};

// The process-wide settings.
UpgradeSettings& DefaultUpgradeSettings();

// The answer refusing `req`, or nothing when it may be upgraded. Checked in
// order: the Connection and Upgrade tokens, the method, the version, the key;
// any Origin is accepted.
std::optional<HttpResponse> CheckHandshake(const HttpRequest& req);

// Upgrades the exchange's request. A refusal is answered on the exchange; a
// client that sent bytes behind its request is closed without an answer.
// `opened` runs on the connection's strand once the 101 answer is out.
void Upgrade(HttpExchange& exchange, const UpgradeSettings& settings,
             std::function<void(std::shared_ptr<WsConnection>)> opened);

}  // namespace orvatel
