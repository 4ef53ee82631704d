/*
 * Checks an HTTP request against the WebSocket handshake rules and, when it passes, takes the
 * socket out of the exchange so a new WsConnection can answer 101. CheckHandshake refuses with a
 * plain-text status that carries Sec-Websocket-Version 13. Upgrade runs that check first, then
 * rebuilds a minimal request from the checked fields, so Beast's accept sees only the fields it
 * checks. `opened` gets the connection only after that accept succeeds.
 */
#include "server/ws_upgrade.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

namespace orvatel {
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Beast's accept computes its answer from a key of at most this length; a
// valid key (16 bytes in base64) has exactly 24 characters.
constexpr size_t kMaxKeyLength = 24;

// Strips only spaces and tabs from both ends; an all-blank value becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when any of the field's comma-separated values equals `token`, ignoring case.
bool HasToken(const HttpRequest& req, http::field name, std::string_view token) {
  auto [begin, end] = req.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    for (;;) {
      auto comma = rest.find(',');
      // substr with npos takes the rest, so the last value is checked before the loop breaks;
      // "keep-alive, Upgrade" matches "upgrade" on its second value.
      if (boost::beast::iequals(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

HttpResponse Refusal(http::status status, unsigned version) {
  auto res = PlainTextResponse(status, std::string(http::obsolete_reason(status)) + "\n", version);
  // Set on every refusal, including those that have nothing to do with the version.
  res.set("Sec-Websocket-Version", "13");
  return res;
}

// The request in the form Beast's accept checks for, once ours have passed.
HttpRequest NormalizedHandshake(const HttpRequest& req, std::string_view key) {
  // Version 11 is HTTP/1.1; a request without a Host gets "localhost" in its place.
  HttpRequest out{http::verb::get, req.target(), 11};
  auto host = req.find(http::field::host);
  out.set(http::field::host, host == req.end() ? boost::beast::string_view("localhost") : host->value());
  out.set(http::field::connection, "upgrade");
  out.set(http::field::upgrade, "websocket");
  out.set(http::field::sec_websocket_version, "13");
  out.set(http::field::sec_websocket_key, key);
  return out;
}

}  // namespace

UpgradeSettings& DefaultUpgradeSettings() {
  static UpgradeSettings settings;
  return settings;
}

std::optional<HttpResponse> CheckHandshake(const HttpRequest& req) {
  const unsigned version = req.version();
  if (!HasToken(req, http::field::connection, "upgrade") ||
      !HasToken(req, http::field::upgrade, "websocket")) {
    return Refusal(http::status::bad_request, version);
  }
  if (req.method() != http::verb::get) return Refusal(http::status::method_not_allowed, version);
  if (!HasToken(req, http::field::sec_websocket_version, "13")) {
    return Refusal(http::status::bad_request, version);
  }
  // Origin: every origin is accepted.
  auto key = req.find(http::field::sec_websocket_key);
  // Only presence, emptiness and length are checked: a 25-character key is refused, while a
  // 24-character one passes without being decoded.
  if (key == req.end() || key->value().empty() || key->value().size() > kMaxKeyLength) {
    return Refusal(http::status::bad_request, version);
  }
  return std::nullopt;
}

void Upgrade(HttpExchange& exchange, const UpgradeSettings& settings,
             std::function<void(std::shared_ptr<WsConnection>)> opened) {
  const HttpRequest& req = exchange.Request();
  if (auto refusal = CheckHandshake(req)) {
    exchange.Respond(std::move(*refusal));
    return;
  }
  // CheckHandshake has already refused a request without a key, so find cannot return end here.
  auto key = req.find(http::field::sec_websocket_key)->value();
  HttpRequest handshake = NormalizedHandshake(req, std::string_view(key.data(), key.size()));
  TakenConnection taken = exchange.Take();
  // Bytes already read past the request are not passed to the new connection; the socket is closed
  // without any answer instead.
  if (taken.buffered.size() > 0) {
    // The client spoke before hearing the answer.
    error_code ignored;
    taken.socket.close(ignored);
    return;
  }
  auto conn = WsConnection::Make(taken.core, std::move(taken.socket), settings.Sizes());
  // The handler holds `conn`, which keeps the connection alive until the accept ends; a failed
  // accept closes it, and `opened` never runs.
  conn->AsyncAccept(handshake, [conn, opened = std::move(opened)](error_code ec) {
    if (ec) {
      conn->Close();
      return;
    }
    opened(conn);
  });
}

}  // namespace orvatel
