/*
 * Keeps handlers by pattern in a map guarded by a mutex and picks one for each request target. An
 * exact path match wins first; otherwise the longest pattern that ends in a slash and prefixes the
 * path wins. TargetPath strips scheme, host, query and fragment before matching.
 */
#include "server/http_router.h"

#include <stdexcept>

namespace orvatel {
namespace http = boost::beast::http;

TakenConnection HttpExchange::Take() {
  if (taken_) throw std::logic_error("connection already taken");
  taken_ = true;
  return take_();
}

void HttpRouter::Handle(std::string pattern, HttpHandler handler) {
  // Refused because Find calls back() on every stored pattern.
  if (pattern.empty()) throw std::invalid_argument("empty route pattern");
  std::lock_guard lock(mu_);
  routes_[std::move(pattern)] = std::move(handler);
}

HttpHandler HttpRouter::Find(std::string_view target) const {
  std::string_view path = TargetPath(target);
  std::lock_guard lock(mu_);
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  const HttpHandler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, handler] : routes_) {
    // Example: for the path /media/live, both / and /media/ are prefixes; /media/ is longer, so it
    // wins. Shorter or equal patterns are skipped without comparing.
    if (pattern.back() != '/' || pattern.size() <= bestLen) continue;
    if (path.substr(0, pattern.size()) == pattern) {
      best = &handler;
      bestLen = pattern.size();
    }
  }
  return best ? *best : HttpHandler{};
}

HttpRouter& DefaultRouter() {
  static HttpRouter router;
  return router;
}

std::string_view TargetPath(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto end = target.find_first_of("?#");
  return target.substr(0, end);
}

HttpResponse PlainTextResponse(http::status status, std::string body, unsigned version) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

HttpResponse NotFoundResponse(unsigned version) {
  return PlainTextResponse(http::status::not_found, "404 page not found\n", version);
}

}  // namespace orvatel
