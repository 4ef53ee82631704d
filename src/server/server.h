#pragma once
// The process's WebSocket server: upgrades every request on the listener into
// a session whose request task runs on a thread of the server's task group.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "server/http_router.h"
#include "server/session.h"
#include "server/task_group.h"
#include "server/ws_upgrade.h"

namespace orvatel {

class WsConnection;

class Server : public SessionLogger {
 public:
  // Builds the session of an upgraded connection and returns the body of its
  // request task. May throw; the connection is then closed.
  using SessionFactory =
      std::function<std::function<void()>(Server*, std::shared_ptr<WsConnection>)>;

  // The process-wide router and upgrade settings, sessions from NewSession.
  Server();
  Server(HttpRouter& router, UpgradeSettings& upgrade, SessionFactory factory);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() = default;  // joins the session tasks first (tasks_ is last)

  int64_t WSPort = 0;  // nothing sets or reads it; the port in use is the program's
  std::atomic<bool> Stoped{false};
  std::map<std::string, std::shared_ptr<Session>> sessions;  // never filled
  std::shared_mutex sessionsLock;

  // Prepares the streamer, fixes the upgrade buffer sizes from [ws]
  // network_buffer and registers WsHandler for every path.
  void Start();
  // Only marks the server stopped; listener and sessions go on.
  void Stop();
  void WsHandler(HttpExchange& exchange);

  TaskGroup& Tasks() { return tasks_; }

 private:
  void StartSession(std::shared_ptr<WsConnection> conn);

  HttpRouter& router_;
  UpgradeSettings& upgrade_;
  SessionFactory factory_;
  TaskGroup tasks_;
};

}  // namespace orvatel
