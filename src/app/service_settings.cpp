#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "app/service.h"

namespace orvatel {
namespace {

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

SystemdSettings SystemdSettings::FromEnvironment(std::filesystem::path executable) {
  SystemdSettings s;
  s.executable = std::move(executable);
  if (const char* dir = NonEmptyEnv("ORVATEL_UNIT_DIR")) s.unit_dir = dir;
  if (const char* prog = NonEmptyEnv("ORVATEL_SYSTEMCTL")) s.systemctl = prog;
  return s;
}

bool StartedByServiceManager() {
  // systemd 248 and later name the process it started; a shell or runner
  // started by systemd passes the variable on to its children, with its own id.
  if (const char* pid = std::getenv("SYSTEMD_EXEC_PID")) {
    std::string_view text(pid);
    long long value = 0;
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) value = value * 10 + (c - '0');
    }
    return ok && value == static_cast<long long>(::getpid());
  }
  return NonEmptyEnv("NOTIFY_SOCKET") != nullptr || NonEmptyEnv("INVOCATION_ID") != nullptr;
}

}  // namespace orvatel
