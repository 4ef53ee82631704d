#pragma once
// The WebSocket listener: the HTTP server on ":" + port, run by a thread of
// its own over the io pool.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/http_router.h"
#include "server/http_server.h"
#include "server/ws_io_pool.h"

namespace orvatel {

class WsListener {
 public:
  // Starts the listener task: listen, serve until it fails or the listener is
  // destroyed, and log on the process log how it ended.
  WsListener(std::string port, HttpRouter& router, size_t ioThreads = IoPool::DefaultThreads());
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;
  // Stops accepting, closes every connection, joins the task and the pool.
  ~WsListener();

  // Waits until listening has been tried: the bound port, or nothing when
  // listening failed (or the limit passed).
  std::optional<uint16_t> WaitListening(std::chrono::milliseconds limit);
  // True once the listener task has returned.
  bool Ended();

 private:
  void Run();

  std::string port_;
  IoPool pool_;
  HttpServer server_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool tried_ = false;
  bool listening_ = false;
  bool ended_ = false;

  std::thread thread_;  // last: starts once everything above exists
};

// Logs "ws server start --> ws://<address>:<port>" on the process log and
// starts the listener on `router`. The process keeps the result for its life.
std::unique_ptr<WsListener> StartWS(const std::string& port, HttpRouter& router = DefaultRouter());

}  // namespace orvatel
