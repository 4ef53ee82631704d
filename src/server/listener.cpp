/*
 * Runs the HTTP server on a thread of its own. That thread listens, records under mu_ whether it
 * worked, serves until Serve returns, logs how it ended and sets ended_; WaitListening and Ended
 * read this state under the same lock.
 */
#include "server/listener.h"

#include <fmt/format.h>

#include "config_log/log.h"
#include "server/net_interfaces.h"

namespace orvatel {

WsListener::WsListener(std::string port, HttpRouter& router, size_t ioThreads)
    : port_(std::move(port)), pool_(ioThreads), server_(pool_.Core(), router), thread_([this] { Run(); }) {}

WsListener::~WsListener() {
  // Stops accepting so that Serve returns and the join below can finish; the pool is shut only
  // once the thread using it is gone.
  server_.Shutdown();
  thread_.join();
  pool_.Shutdown();
}

void WsListener::Run() {
  auto ec = server_.Listen(port_);
  {
    std::lock_guard lock(mu_);
    // Set even when Listen failed, so WaitListening wakes at once instead of waiting out its
    // limit.
    tried_ = true;
    listening_ = !ec;
    changed_.notify_all();
  }
  if (ec && ec != HttpServerError::kServerClosed) {
    PROC_LOG("start ws server error {}", fmt::format("listen tcp :{}: {}", port_, ec.message()));
  } else if (!ec) {
    ec = server_.Serve();
    if (ec && ec != HttpServerError::kServerClosed) {
      PROC_LOG("start ws server error {}", fmt::format("accept tcp :{}: {}", port_, ec.message()));
    }
  }
  PROC_LOG("ws server end");
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<uint16_t> WsListener::WaitListening(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, limit, [this] { return tried_; }) || !listening_) return std::nullopt;
  return server_.Port();
}

bool WsListener::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

std::unique_ptr<WsListener> StartWS(const std::string& port, HttpRouter& router) {
  PROC_LOG("ws server start --> {}", fmt::format("ws://{}:{}", LocalIPv4(), port));
  return std::make_unique<WsListener>(port, router);
}

}  // namespace orvatel
