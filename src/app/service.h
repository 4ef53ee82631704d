#pragma once
// The service layer: the install, uninstall, start and stop verbs against
// systemd, and the two runs (console, or service under systemd).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/service_config.h"

namespace orvatel {

class StopSignals;

// Empty when the action succeeded, otherwise the reason for the failure line.
using ServiceError = std::optional<std::string>;

class Service {
 public:
  Service(ServiceProgram& program, ServiceConfig config, SystemdSettings settings);

  static bool IsVerb(std::string_view verb);  // install, uninstall, start, stop
  ServiceError Perform(std::string_view verb);

  // Service run when systemd started us, console run otherwise. Returns after
  // the program has stopped.
  ServiceError Run(StopSignals& signals);

  const ServiceConfig& config() const { return config_; }

 private:
  ServiceError Install();
  ServiceError Uninstall();
  ServiceError StartUnit();
  ServiceError StopUnit();
  // The unit's state as `systemctl is-active` names it, or the failure.
  ServiceError ActiveState(std::string& state);
  std::chrono::microseconds StopLimit();
  ServiceError WaitStopped(std::chrono::microseconds limit);
  // systemctl with `args`, then "--" and the unit name.
  ServiceError SystemctlOnUnit(std::initializer_list<std::string_view> args);
  ServiceError Systemctl(std::initializer_list<std::string_view> args);
  std::filesystem::path UnitPath() const;

  ServiceProgram& program_;
  ServiceConfig config_;
  SystemdSettings settings_;
};

// True when systemd started this very process: SYSTEMD_EXEC_PID holds our
// process id. Only without that variable (systemd before 248) do NOTIFY_SOCKET
// (a notify unit) or INVOCATION_ID (every unit) count.
bool StartedByServiceManager();

}  // namespace orvatel
