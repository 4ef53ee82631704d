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
  if (const char* ms = NonEmptyEnv("ORVATEL_STOP_LIMIT_MS")) {
    // Only a plain decimal number of milliseconds replaces the default.
    std::string_view text(ms);
    long long value = 0;
    bool ok = text.size() <= 9;
    for (char c : text) {
      ok = ok && c >= '0' && c <= '9';
      if (ok) value = value * 10 + (c - '0');
    }
    if (ok) s.stop_limit = std::chrono::milliseconds(value);
  }
  return s;
}

bool StartedByServiceManager() {
  return NonEmptyEnv("NOTIFY_SOCKET") != nullptr || NonEmptyEnv("INVOCATION_ID") != nullptr;
}

}  // namespace orvatel
