#include "app/program.h"

#include "config_log/log.h"
#include "server/listener.h"
#include "server/server.h"

namespace orvatel {
namespace {

// Runs its action when the scope ends, however it ends.
template <class F>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(F f) : f_(std::move(f)) {}
  ~AtScopeEnd() { f_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F f_;
};

}  // namespace

Program::Program(Server& server, std::string wsPort) : server(server), wsPort(std::move(wsPort)) {}

Program::~Program() = default;

void Program::Start() {
  // Both lines still go to standard error: the log file takes over after them.
  PROC_LOG("********** START **********");
  PROC_LOG("log files --> {}", LogDirectory().string());
  ProcessLog().SetOutput(GetLogWriter());
  StartWS();
  server.Start();
}

void Program::StartWS() { listener_ = ::orvatel::StartWS(wsPort); }

void Program::Stop() {
  // The log goes back to standard output whatever the server's stop does.
  AtScopeEnd closeLog([] {
    CloseLogWriter();
    PROC_LOG("********** STOP **********");
  });
  server.Stop();
  // A listener whose task has already ended is reaped; a running one ends with
  // the process.
  if (listener_ && listener_->Ended()) listener_.reset();
}

}  // namespace orvatel
