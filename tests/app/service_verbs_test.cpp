#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "app/service.h"
#include "app/service_unit.h"
#include "child_process.h"
#include "fake_systemctl.h"

namespace orvatel {
namespace {

using apptest::fs::exists;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

class NeverStarted : public ServiceProgram {
 public:
  void Start() override { ADD_FAILURE() << "a verb started the program"; }
  void Stop() override { ADD_FAILURE() << "a verb stopped the program"; }
};

class ServiceVerbs : public testing::Test {
 protected:
  ServiceVerbs() {
    apptest::fs::create_directories(unit_dir());
    apptest::fs::copy_file("/bin/true", exe_dir.path() / "orvatel");
  }
  apptest::fs::path unit_dir() const { return root.path() / "units"; }
  apptest::fs::path exe() const { return exe_dir.path() / "orvatel"; }

  Service Make(ServiceConfig config = {"gw", "Media Gateway", "desc"},
               std::chrono::microseconds unknown_stop_limit = 20s) {
    SystemdSettings s;
    s.unit_dir = unit_dir();
    s.systemctl = systemctl.program();
    s.unknown_stop_limit = unknown_stop_limit;
    s.executable = exe();
    return Service(program, std::move(config), std::move(s));
  }

  apptest::TempDir root;
  apptest::TempDir exe_dir;
  apptest::FakeSystemctl systemctl;
  NeverStarted program;
};

TEST_F(ServiceVerbs, InstallWritesTheUnitThenReloadsAndEnables) {
  EXPECT_EQ(Make().Perform("install"), std::nullopt);
  std::string text = apptest::ReadText(unit_dir() / "gw.service");
  EXPECT_THAT(text, HasSubstr("ExecStart=\"" + exe().string() + "\"\n"));
  EXPECT_THAT(text, HasSubstr("Description=Media Gateway - desc\n"));
  EXPECT_EQ(apptest::fs::status(unit_dir() / "gw.service").permissions() & apptest::fs::perms::all,
            apptest::fs::perms(0644));
  EXPECT_THAT(systemctl.Calls(), ElementsAre("show --property=LoadState --value -- gw.service",
                                             "daemon-reload",
                                             "enable -- gw.service"));
}

TEST_F(ServiceVerbs, SecondInstallFailsAndKeepsTheFirstUnit) {
  apptest::WriteText(unit_dir() / "gw.service", "first\n");
  EXPECT_EQ(Make().Perform("install"), "service gw already exists");
  EXPECT_EQ(apptest::ReadText(unit_dir() / "gw.service"), "first\n");
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(ServiceVerbs, InstallRefusesToShadowAUnitKnownElsewhere) {
  systemctl.SetLoadState("loaded");
  EXPECT_EQ(Make().Perform("install"), "service gw already exists");
  EXPECT_FALSE(exists(unit_dir() / "gw.service"));
}

TEST_F(ServiceVerbs, InstallCountsADanglingLinkAsExisting) {
  apptest::fs::create_symlink("/dev/null/nothing", unit_dir() / "gw.service");
  EXPECT_EQ(Make().Perform("install"), "service gw already exists");
}

struct FailedStep {
  const char* subcommand;
  std::vector<std::string> calls_after_show;
};

class InstallRollsBack : public ServiceVerbs, public testing::WithParamInterface<FailedStep> {};

TEST_P(InstallRollsBack, RemovesTheUnitWhenALaterStepFails) {
  systemctl.Fail(GetParam().subcommand, "Failed to do it: Access denied");
  EXPECT_EQ(Make().Perform("install"), "Failed to do it: Access denied");
  EXPECT_FALSE(exists(unit_dir() / "gw.service"));
  std::vector<std::string> calls = systemctl.Calls();
  ASSERT_FALSE(calls.empty());
  calls.erase(calls.begin());
  EXPECT_EQ(calls, GetParam().calls_after_show);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, InstallRollsBack,
    testing::Values(FailedStep{"daemon-reload", {"daemon-reload", "daemon-reload"}},
                    FailedStep{"enable",
                               {"daemon-reload", "enable -- gw.service",
                                "disable -- gw.service", "daemon-reload"}}),
    [](const auto& info) {
      std::string n = info.param.subcommand;
      n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
      return n;
    });

TEST_F(ServiceVerbs, InstallReportsASystemctlThatCannotRun) {
  SystemdSettings s;
  s.unit_dir = unit_dir();
  s.systemctl = (root.path() / "no-such-systemctl").string();
  s.executable = exe();
  Service service(program, {"gw", "gw", "gw"}, s);
  EXPECT_THAT(service.Perform("install").value_or(""),
              HasSubstr("cannot run " + s.systemctl + ": No such file or directory"));
  EXPECT_FALSE(exists(unit_dir() / "gw.service"));
}

TEST_F(ServiceVerbs, InstallRefusesAProgramPathSystemdCannotRun) {
  SystemdSettings s;
  s.unit_dir = unit_dir();
  s.systemctl = systemctl.program();
  s.executable = "/opt/it's/orvatel";
  Service service(program, {"gw", "gw", "gw"}, s);
  EXPECT_THAT(service.Perform("install").value_or(""), HasSubstr("systemd cannot run"));
  EXPECT_FALSE(exists(unit_dir() / "gw.service"));
  EXPECT_TRUE(systemctl.Calls().empty());
}

class BadNames : public ServiceVerbs, public testing::WithParamInterface<std::string> {};

TEST_P(BadNames, EveryVerbRefusesAndWritesNothing) {
  for (const char* verb : {"install", "uninstall", "start", "stop"}) {
    EXPECT_EQ(Make({GetParam(), "gw", "gw"}).Perform(verb),
              "service name \"" + GetParam() + "\" is not a valid systemd unit name")
        << verb;
  }
  EXPECT_TRUE(apptest::fs::is_empty(unit_dir()));
  EXPECT_EQ(std::distance(apptest::fs::directory_iterator(root.path()),
                          apptest::fs::directory_iterator()),
            1);  // only "units"
  EXPECT_TRUE(systemctl.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Names, BadNames,
                         testing::Values("../escaped", "sub/gw", "", "gw@", "my gw",
                                         std::string(300, 'a')));

TEST_F(ServiceVerbs, UninstallOfAMissingService) {
  EXPECT_EQ(Make().Perform("uninstall"), "service gw is not installed");
  EXPECT_TRUE(systemctl.Calls().empty());
}

TEST_F(ServiceVerbs, UninstallDisablesRemovesAndReloads) {
  ASSERT_EQ(Make().Perform("install"), std::nullopt);
  apptest::WriteText(unit_dir() / "other.service", "keep\n");
  EXPECT_EQ(Make().Perform("uninstall"), std::nullopt);
  EXPECT_FALSE(exists(unit_dir() / "gw.service"));
  EXPECT_TRUE(exists(unit_dir() / "other.service"));
  std::vector<std::string> calls = systemctl.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3], "disable -- gw.service");
  EXPECT_EQ(calls[4], "daemon-reload");
}

TEST_F(ServiceVerbs, UninstallKeepsTheUnitWhenDisableFails) {
  apptest::WriteText(unit_dir() / "gw.service", "x\n");
  systemctl.Fail("disable", "Access denied");
  EXPECT_EQ(Make().Perform("uninstall"), "Access denied");
  EXPECT_TRUE(exists(unit_dir() / "gw.service"));
}

TEST_F(ServiceVerbs, StartAsksWithoutWaiting) {
  EXPECT_EQ(Make().Perform("start"), std::nullopt);
  EXPECT_THAT(systemctl.Calls(),
              ElementsAre("is-active -- gw.service", "start --no-block -- gw.service"));
}

// systemctl itself succeeds for a start of a running unit and a stop of a
// stopped one; the verbs fail there.
struct StateCase {
  const char* verb;
  const char* state;
  const char* reason;  // nullptr: the verb goes on to systemctl's start or stop
};

class VerbInState : public ServiceVerbs, public testing::WithParamInterface<StateCase> {};

TEST_P(VerbInState, FailsWhenThereIsNothingToDo) {
  const StateCase& c = GetParam();
  systemctl.SetStates({c.state, "inactive"});
  ServiceError result = Make().Perform(c.verb);
  std::vector<std::string> calls = systemctl.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "is-active -- gw.service");
  bool asked = std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
    return call == std::string(c.verb) + " --no-block -- gw.service";
  });
  if (c.reason) {
    EXPECT_EQ(result, c.reason);
    EXPECT_FALSE(asked);
  } else {
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(asked);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, VerbInState,
    testing::Values(StateCase{"start", "active", "service gw is already running"},
                    StateCase{"start", "activating", "service gw is already running"},
                    StateCase{"start", "reloading", "service gw is already running"},
                    StateCase{"start", "inactive", nullptr}, StateCase{"start", "failed", nullptr},
                    StateCase{"stop", "inactive", "service gw is not running"},
                    StateCase{"stop", "failed", "service gw is not running"},
                    StateCase{"stop", "active", nullptr},
                    StateCase{"stop", "activating", nullptr}),
    [](const auto& info) {
      return std::string(info.param.verb) + "_" + info.param.state;
    });

TEST_F(ServiceVerbs, StartGivesSystemctlsReason) {
  systemctl.Fail("start", "Failed to start gw.service: Unit gw.service not found.");
  EXPECT_EQ(Make().Perform("start"), "Failed to start gw.service: Unit gw.service not found.");
}

TEST_F(ServiceVerbs, StartNamesHowSystemctlEndedWhenItSaysNothing) {
  apptest::WriteText(root.path() / "quiet", "#!/bin/sh\nexit 4\n");
  apptest::fs::permissions(root.path() / "quiet", apptest::fs::perms::owner_all);
  SystemdSettings s;
  s.systemctl = (root.path() / "quiet").string();
  Service service(program, {"gw", "gw", "gw"}, s);
  EXPECT_EQ(service.Perform("start"), s.systemctl + " exited with status 4");
}

TEST_F(ServiceVerbs, StopWaitsUntilTheUnitIsInactive) {
  systemctl.SetStates({"active", "active", "deactivating", "deactivating", "inactive"});
  EXPECT_EQ(Make().Perform("stop"), std::nullopt);
  EXPECT_THAT(systemctl.Calls(),
              ElementsAre("is-active -- gw.service",
                          "show --property=TimeoutStopUSec --value -- gw.service",
                          "stop --no-block -- gw.service", "is-active -- gw.service",
                          "is-active -- gw.service", "is-active -- gw.service",
                          "is-active -- gw.service"));
}

TEST_F(ServiceVerbs, StopTakesFailedAsStopped) {
  systemctl.SetStates({"active", "failed"});
  EXPECT_EQ(Make().Perform("stop"), std::nullopt);
  EXPECT_EQ(systemctl.Calls().size(), 4u);
}

// The wait lasts the unit's TimeoutStopUSec and 100 ms; when systemctl cannot
// tell it, the fallback (20 s, 5 s here).
struct StopLimitCase {
  const char* name;
  const char* timeout;  // nullptr: the show query fails
  std::chrono::milliseconds at_least;
  std::chrono::milliseconds below;  // generous: only tells the limits apart
};

class StopThatNeverStops : public ServiceVerbs,
                           public testing::WithParamInterface<StopLimitCase> {};

TEST_P(StopThatNeverStops, IsOkAfterTheUnitsLimitAnd100ms) {
  const StopLimitCase& c = GetParam();
  systemctl.SetStates({"active", "deactivating"});
  if (c.timeout) {
    systemctl.SetStopTimeout(c.timeout);
  } else {
    systemctl.Fail("show", "Failed to connect to bus");
  }
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Make({"gw", "gw", "gw"}, 5s).Perform("stop"), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, c.at_least);
  EXPECT_LT(waited, c.below);
  // Asked again and again, not once at the end.
  EXPECT_GE(systemctl.Calls().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StopThatNeverStops,
    testing::Values(StopLimitCase{"Milliseconds", "300ms", 400ms, 4s},
                    StopLimitCase{"FractionOfASecond", "1.2s", 1300ms, 4s},
                    StopLimitCase{"Unreadable", "soon", 5100ms, 15s},
                    StopLimitCase{"QueryFails", nullptr, 5100ms, 15s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceVerbs, StopWithoutALimitWaitsUntilStopped) {
  systemctl.SetStopTimeout("infinity");
  systemctl.SetStates({"active", "deactivating", "deactivating", "deactivating", "inactive"});
  EXPECT_EQ(Make({"gw", "gw", "gw"}, 0ms).Perform("stop"), std::nullopt);
  EXPECT_EQ(systemctl.Calls().size(), 7u);
}

TEST_F(ServiceVerbs, StopFailsWhenTheStopIsRefused) {
  systemctl.SetStates({"active"});
  systemctl.Fail("stop", "Failed to stop gw.service: Unit gw.service not loaded.");
  EXPECT_EQ(Make().Perform("stop"), "Failed to stop gw.service: Unit gw.service not loaded.");
  EXPECT_THAT(systemctl.Calls(),
              ElementsAre("is-active -- gw.service",
                          "show --property=TimeoutStopUSec --value -- gw.service",
                          "stop --no-block -- gw.service"));
}

TEST_F(ServiceVerbs, StopFailsWhenTheStateQueryFails) {
  systemctl.Fail("is-active", "Failed to connect to bus");
  EXPECT_EQ(Make().Perform("stop"), "Failed to connect to bus");
}

TEST_F(ServiceVerbs, UnitNameBeginningWithAHyphenIsNeverAnOption) {
  EXPECT_EQ(Make({"-now", "x", "x"}).Perform("start"), std::nullopt);
  EXPECT_THAT(systemctl.Calls(),
              ElementsAre("is-active -- -now.service", "start --no-block -- -now.service"));
}

TEST(ServiceVerbNames, OnlyTheFourVerbs) {
  for (const char* v : {"install", "uninstall", "start", "stop"}) EXPECT_TRUE(Service::IsVerb(v));
  for (const char* v : {"restart", "run", "", "INSTALL", "status"}) EXPECT_FALSE(Service::IsVerb(v));
}

TEST(SystemdSettingsFromEnvironment, DefaultsAndOverrides) {
  struct Case {
    const char* dir;
    const char* ctl;
    std::string want_dir;
    std::string want_ctl;
  };
  const Case cases[] = {
      {nullptr, nullptr, "/etc/systemd/system", "systemctl"},
      {"/tmp/u", "/tmp/ctl", "/tmp/u", "/tmp/ctl"},
      {"", "", "/etc/systemd/system", "systemctl"},
  };
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("ORVATEL_UNIT_DIR", c.dir);
    set("ORVATEL_SYSTEMCTL", c.ctl);
    SystemdSettings s = SystemdSettings::FromEnvironment("/opt/x");
    EXPECT_EQ(s.unit_dir, c.want_dir);
    EXPECT_EQ(s.systemctl, c.want_ctl);
    EXPECT_EQ(s.unknown_stop_limit, 20000ms);
    EXPECT_EQ(s.executable, "/opt/x");
  }
  for (const char* n : {"ORVATEL_UNIT_DIR", "ORVATEL_SYSTEMCTL"}) ::unsetenv(n);
}

// systemd's variables as a service run and as a shell inside a unit see them.
TEST(StartedByServiceManager, ExactWithTheExecPidElseTheOlderVariables) {
  const std::string own = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* exec_pid;  // nullptr: not set
    const char* notify;
    const char* invocation;
    bool service;
  };
  const Case cases[] = {
      {own.c_str(), nullptr, nullptr, true},
      {own.c_str(), "/run/notify", "0123", true},
      {other.c_str(), "/run/notify", "0123", false},  // inherited from a unit's shell
      {"", "/run/notify", "0123", false},
      {"12x", nullptr, "0123", false},
      {nullptr, "/run/notify", nullptr, true},  // systemd before 248
      {nullptr, nullptr, "0123", true},
      {nullptr, "", "", false},
      {nullptr, nullptr, nullptr, false},
  };
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("SYSTEMD_EXEC_PID", c.exec_pid);
    set("NOTIFY_SOCKET", c.notify);
    set("INVOCATION_ID", c.invocation);
    EXPECT_EQ(StartedByServiceManager(), c.service)
        << (c.exec_pid ? c.exec_pid : "-") << " " << (c.notify ? c.notify : "-") << " "
        << (c.invocation ? c.invocation : "-");
  }
  for (const char* n : {"SYSTEMD_EXEC_PID", "NOTIFY_SOCKET", "INVOCATION_ID"}) ::unsetenv(n);
}

}  // namespace
}  // namespace orvatel
