#include <systemd/sd-daemon.h>

#include <cstring>

#include <fmt/format.h>

#include "app/service.h"
#include "app/signals.h"

namespace orvatel {

ServiceError Service::Run(StopSignals& signals) {
  if (!StartedByServiceManager()) {
    // Console run: a stop signal during start-up ends the process at once.
    program_.Start();
    signals.Wait();
    program_.Stop();
    return std::nullopt;
  }
  // Service run: systemd keeps the unit "activating" until READY=1, and a
  // SIGTERM that arrives before is kept until the program has started.
  signals.Defer();
  program_.Start();
  if (int rc = ::sd_notify(0, "READY=1"); rc < 0) {
    return fmt::format("cannot report readiness to systemd: {}", std::strerror(-rc));
  }
  signals.Wait();
  ::sd_notify(0, "STOPPING=1");
  program_.Stop();
  return std::nullopt;
}

}  // namespace orvatel
