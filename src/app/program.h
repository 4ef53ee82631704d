#pragma once
// What the service layer starts and stops, once per process: moves the
// process log into the daily log files and brings the server up, then marks
// the server stopped and sends the log back to standard output.
#include <memory>
#include <string>

#include "app/service_config.h"

namespace orvatel {

class Server;
class WsListener;

class Program : public ServiceProgram {
 public:
  Program(Server& server, std::string wsPort);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Start() override;
  // Logs the WebSocket address and starts the listener on a thread of its own.
  void StartWS();
  // Stops neither the listener nor the sessions: they end with the process.
  void Stop() override;

 private:
  Server& server;
  std::string wsPort;  // the [ws] port text as read, never converted
  std::unique_ptr<WsListener> listener_;
};

}  // namespace orvatel
