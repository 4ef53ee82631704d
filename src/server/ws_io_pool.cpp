#include "server/ws_io_pool.h"

#include <algorithm>

#include "config_log/log.h"

namespace orvatel {

std::optional<uint64_t> IoCore::Track(std::function<void()> close) {
  std::lock_guard lock(mu_);
  if (closing_) return std::nullopt;
  uint64_t id = nextId_++;
  live_.emplace(id, std::move(close));
  return id;
}

void IoCore::Untrack(uint64_t id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

void IoCore::CloseAll() {
  std::map<uint64_t, std::function<void()>> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    all.swap(live_);
  }
  // Outside the lock: a close may finish a connection, which untracks itself.
  for (auto& [id, close] : all) close();
}

size_t IoPool::DefaultThreads() {
  size_t n = std::thread::hardware_concurrency() / 2;
  return std::clamp<size_t>(n, 2, 4);
}

IoPool::IoPool(size_t threads) : core_(std::make_shared<IoCore>()) {
  work_.emplace(boost::asio::make_work_guard(core_->Context()));
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([core = core_] {
      for (;;) {
        try {
          core->Context().run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the whole pool down.
          PROC_LOG("io handler failed: {}", e.what());
        }
      }
    });
  }
}

IoPool::~IoPool() { Shutdown(); }

void IoPool::Shutdown() {
  std::call_once(shutdown_, [this] {
    core_->CloseAll();
    // With every socket closed, the pending operations complete and run()
    // returns once nothing is left to do.
    work_.reset();
    for (auto& t : threads_) t.join();
  });
}

}  // namespace orvatel
