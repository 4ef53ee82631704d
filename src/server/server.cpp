#include "server/server.h"

#include <exception>

#include "config_log/config.h"
#include "config_log/log.h"
#include "mp4/streamer.h"
#include "server/ws_connection.h"

namespace orvatel {
namespace {

Server::SessionFactory NewSessionFactory() {
  return [](Server* server, std::shared_ptr<WsConnection> conn) -> std::function<void()> {
    auto session = NewSession(server, std::move(conn));
    return [session] { session->Start(); };
  };
}

}  // namespace

Server::Server() : Server(DefaultRouter(), DefaultUpgradeSettings(), NewSessionFactory()) {}

Server::Server(HttpRouter& router, UpgradeSettings& upgrade, SessionFactory factory)
    : router_(router), upgrade_(upgrade), factory_(std::move(factory)) {
  logger = std::make_shared<Logger>("[Server]", StdoutSink());
}

void Server::Start() {
  mp4::Init();
  Stoped = false;
  const int64_t n = config::ReadInt("ws", "network_buffer", 1048576);
  upgrade_.readBufferSize = n;
  upgrade_.writeBufferSize = n;
  // The router's lock orders the sizes above before every upgrade it dispatches.
  router_.Handle("/", [this](HttpExchange& exchange) { WsHandler(exchange); });
}

void Server::Stop() {
  Stoped = true;
  {
    std::unique_lock lock(sessionsLock);
    sessions = {};
  }
  // The process ends right after a stop: join the session threads that have
  // already ended so none is left unjoined. Running sessions go on.
  tasks_.ReapFinished();
}

void Server::WsHandler(HttpExchange& exchange) {
  Upgrade(exchange, upgrade_, [this](std::shared_ptr<WsConnection> conn) { StartSession(std::move(conn)); });
}

void Server::StartSession(std::shared_ptr<WsConnection> conn) {
  try {
    tasks_.Spawn(factory_(this, conn));
  } catch (const std::exception& e) {
    // Nobody would ever read or close it.
    PROC_LOG("ws session start failed: {}", e.what());
    conn->Close();
  }
}

}  // namespace orvatel
