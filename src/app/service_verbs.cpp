#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/service.h"
#include "app/service_command.h"
#include "app/service_unit.h"
#include "app/systemd_timespan.h"
#include "config_log/unique_fd.h"

namespace orvatel {
namespace {

namespace fs = std::filesystem;
constexpr auto kStatePollInterval = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::milliseconds(100);

bool UnitFileExists(const fs::path& path) {
  std::error_code ec;
  // A dangling symbolic link is a unit file too (a masked unit, for instance).
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Creates the file only when it does not exist, so nothing is ever overwritten.
ServiceError WriteNewFile(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return fmt::format("cannot create {}: {}", path.string(), std::strerror(errno));
  ServiceError error;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = fmt::format("cannot write {}: {}", path.string(), std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!error && ::fchmod(fd.get(), 0644) != 0) {  // readable whatever the umask
    error = fmt::format("cannot set the mode of {}: {}", path.string(), std::strerror(errno));
  }
  if (!error && ::fsync(fd.get()) != 0) {
    error = fmt::format("cannot write {}: {}", path.string(), std::strerror(errno));
  }
  fd.Reset();
  if (error) ::unlink(path.c_str());
  return error;
}

std::string FirstWord(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = text.find_first_of(" \t\r\n", b);
  return std::string(text.substr(b, e == std::string_view::npos ? e : e - b));
}

}  // namespace

Service::Service(ServiceProgram& program, ServiceConfig config, SystemdSettings settings)
    : program_(program), config_(std::move(config)), settings_(std::move(settings)) {}

bool Service::IsVerb(std::string_view verb) {
  return verb == "install" || verb == "uninstall" || verb == "start" || verb == "stop";
}

ServiceError Service::Perform(std::string_view verb) {
  if (!IsValidServiceName(config_.name)) {
    return fmt::format("service name \"{}\" is not a valid systemd unit name", config_.name);
  }
  if (verb == "install") return Install();
  if (verb == "uninstall") return Uninstall();
  if (verb == "start") return StartUnit();
  if (verb == "stop") return StopUnit();
  return fmt::format("unknown verb \"{}\"", verb);
}

fs::path Service::UnitPath() const { return settings_.unit_dir / UnitName(config_.name); }

ServiceError Service::Systemctl(std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv{settings_.systemctl};
  for (std::string_view a : args) argv.emplace_back(a);
  CommandResult result = RunCommand(argv);
  if (result.ok()) return std::nullopt;
  return FailureReason(argv, result);
}

ServiceError Service::SystemctlOnUnit(std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv{settings_.systemctl};
  for (std::string_view a : args) argv.emplace_back(a);
  // "--" so that a unit name that begins with '-' is never read as an option.
  argv.emplace_back("--");
  argv.push_back(UnitName(config_.name));
  CommandResult result = RunCommand(argv);
  if (result.ok()) return std::nullopt;
  return FailureReason(argv, result);
}

ServiceError Service::Install() {
  const fs::path& exe = settings_.executable;
  if (exe.empty()) return std::string("cannot find the running executable");
  if (!SystemdCanExecute(exe.native())) {
    return fmt::format(
        "systemd cannot run \"{}\": its path holds a quote, a backslash or a control character",
        exe.string());
  }
  fs::path unit = UnitPath();
  std::string exists = fmt::format("service {} already exists", config_.name);
  if (UnitFileExists(unit)) return exists;
  // A unit of that name elsewhere (a packaged one under /lib) would be
  // overridden by ours: it counts as existing too.
  std::vector<std::string> show{settings_.systemctl, "show", "--property=LoadState", "--value",
                                "--", UnitName(config_.name)};
  CommandResult loaded = RunCommand(show);
  if (!loaded.ok()) return FailureReason(show, loaded);
  if (std::string state = FirstWord(loaded.out); !state.empty() && state != "not-found") {
    return exists;
  }

  if (ServiceError e = WriteNewFile(unit, UnitFileText(config_, exe.native()))) return e;
  ServiceError error = Systemctl({"daemon-reload"});
  if (!error) {
    error = SystemctlOnUnit({"enable"});
    if (error) SystemctlOnUnit({"disable"});  // drop any link the failed enable left
  }
  if (error) {
    std::error_code ec;
    fs::remove(unit, ec);
    Systemctl({"daemon-reload"});  // best effort: forget the unit again
  }
  return error;
}

ServiceError Service::Uninstall() {
  fs::path unit = UnitPath();
  if (!UnitFileExists(unit)) return fmt::format("service {} is not installed", config_.name);
  if (ServiceError e = SystemctlOnUnit({"disable"})) return e;
  std::error_code ec;
  if (!fs::remove(unit, ec) && ec) {
    return fmt::format("cannot remove {}: {}", unit.string(), ec.message());
  }
  return Systemctl({"daemon-reload"});
}

// A start of a running unit and a stop of a stopped one succeed in systemctl
// without doing anything: the state is asked first so that both fail.
ServiceError Service::StartUnit() {
  std::string state;
  if (ServiceError e = ActiveState(state)) return e;
  if (state == "active" || state == "activating" || state == "reloading") {
    return fmt::format("service {} is already running", config_.name);
  }
  return SystemctlOnUnit({"start", "--no-block"});
}

ServiceError Service::StopUnit() {
  std::string state;
  if (ServiceError e = ActiveState(state)) return e;
  if (state == "inactive" || state == "failed") {
    return fmt::format("service {} is not running", config_.name);
  }
  std::chrono::microseconds limit = StopLimit();
  if (ServiceError e = SystemctlOnUnit({"stop", "--no-block"})) return e;
  return WaitStopped(limit);
}

ServiceError Service::ActiveState(std::string& state) {
  std::vector<std::string> query{settings_.systemctl, "is-active", "--",
                                 UnitName(config_.name)};
  CommandResult result = RunCommand(query);
  state = FirstWord(result.out);
  // is-active ends non-zero for every state but "active": only a missing
  // answer is a failed query.
  if (!result.started || state.empty()) return FailureReason(query, result);
  return std::nullopt;
}

// The unit's effective stop time limit, drop-ins included.
std::chrono::microseconds Service::StopLimit() {
  std::vector<std::string> show{settings_.systemctl, "show", "--property=TimeoutStopUSec",
                                "--value", "--", UnitName(config_.name)};
  CommandResult result = RunCommand(show);
  std::optional<std::chrono::microseconds> limit;
  if (result.ok()) limit = ParseSystemdTimespan(result.out);
  return limit.value_or(settings_.unknown_stop_limit);
}

// Asks for the unit's state every 50 ms until it has stopped or the stop time
// limit and 100 ms have passed; running out of time is no failure. Without a
// limit ("infinity") systemd never kills the unit, and the wait lasts as long.
ServiceError Service::WaitStopped(std::chrono::microseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - start);
  auto deadline = limit >= room - kStopGrace ? Clock::time_point::max()
                                             : start + limit + kStopGrace;
  while (true) {
    std::string state;
    if (ServiceError e = ActiveState(state)) return e;
    if (state == "inactive" || state == "failed") return std::nullopt;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStatePollInterval, deadline - now));
  }
}

}  // namespace orvatel
