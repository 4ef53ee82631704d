#include "server/session.h"

namespace orvatel {

void Session::Start() {}

std::shared_ptr<Session> NewSession(Server*, std::shared_ptr<WsConnection>) {
  return std::make_shared<Session>();
}

}  // namespace orvatel
