#pragma once
// What the service layer is made from.
#include <chrono>
#include <filesystem>
#include <string>

namespace orvatel {

// How long systemd waits for the service to stop before it kills it, as the
// installed unit sets it; also what the stop verb waits when it cannot ask.
inline constexpr std::chrono::milliseconds kServiceStopTimeout{20000};

// [service] name, display_name, description.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
};

// The start/stop interface the runs drive.
class ServiceProgram {
 public:
  virtual void Start() = 0;
  virtual void Stop() = 0;

 protected:
  ~ServiceProgram() = default;
};

// Where the service manager lives. The environment may redirect each item:
//   ORVATEL_UNIT_DIR   unit directory (default /etc/systemd/system)
//   ORVATEL_SYSTEMCTL  systemctl program, looked up in PATH (default systemctl)
struct SystemdSettings {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";
  // The stop verb waits the unit's TimeoutStopUSec and 100 ms; this when
  // systemctl cannot tell it.
  std::chrono::microseconds unknown_stop_limit = kServiceStopTimeout;
  std::filesystem::path executable;  // what the installed unit runs

  static SystemdSettings FromEnvironment(std::filesystem::path executable);
};

}  // namespace orvatel
