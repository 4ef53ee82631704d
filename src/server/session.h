#pragma once
// One upgraded WebSocket connection and the playback its peer asks for.
#include <memory>

namespace orvatel {

class Server;
class WsConnection;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Body of the request task; returns after the session has stopped.
  void Start();
};

std::shared_ptr<Session> NewSession(Server* server, std::shared_ptr<WsConnection> conn);

}  // namespace orvatel
