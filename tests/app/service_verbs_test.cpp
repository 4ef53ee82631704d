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
               std::chrono::milliseconds stop_limit = 20s) {
    SystemdSettings s;
    s.unit_dir = unit_dir();
    s.systemctl = systemctl.program();
    s.stop_limit = stop_limit;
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
  EXPECT_THAT(systemctl.Calls(), ElementsAre("start --no-block -- gw.service"));
}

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
  systemctl.SetStates({"active", "deactivating", "deactivating", "inactive"});
  EXPECT_EQ(Make().Perform("stop"), std::nullopt);
  EXPECT_THAT(systemctl.Calls(),
              ElementsAre("stop --no-block -- gw.service", "is-active -- gw.service",
                          "is-active -- gw.service", "is-active -- gw.service",
                          "is-active -- gw.service"));
}

TEST_F(ServiceVerbs, StopTakesFailedAsStopped) {
  systemctl.SetStates({"failed"});
  EXPECT_EQ(Make().Perform("stop"), std::nullopt);
  EXPECT_EQ(systemctl.Calls().size(), 2u);
}

TEST_F(ServiceVerbs, StopThatNeverStopsIsOkAfterTheLimitAndAGrace) {
  systemctl.SetStates({"deactivating"});
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Make({"gw", "gw", "gw"}, 300ms).Perform("stop"), std::nullopt);
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 400ms);
  // Asked again and again, not once at the end.
  EXPECT_GE(systemctl.Calls().size(), 4u);
}

TEST_F(ServiceVerbs, StopFailsWhenTheStopIsRefused) {
  systemctl.Fail("stop", "Failed to stop gw.service: Unit gw.service not loaded.");
  EXPECT_EQ(Make().Perform("stop"), "Failed to stop gw.service: Unit gw.service not loaded.");
  EXPECT_THAT(systemctl.Calls(), ElementsAre("stop --no-block -- gw.service"));
}

TEST_F(ServiceVerbs, StopFailsWhenTheStateQueryFails) {
  systemctl.Fail("is-active", "Failed to connect to bus");
  EXPECT_EQ(Make().Perform("stop"), "Failed to connect to bus");
}

TEST_F(ServiceVerbs, UnitNameBeginningWithAHyphenIsNeverAnOption) {
  EXPECT_EQ(Make({"-now", "x", "x"}).Perform("start"), std::nullopt);
  EXPECT_THAT(systemctl.Calls(), ElementsAre("start --no-block -- -now.service"));
}

TEST(ServiceVerbNames, OnlyTheFourVerbs) {
  for (const char* v : {"install", "uninstall", "start", "stop"}) EXPECT_TRUE(Service::IsVerb(v));
  for (const char* v : {"restart", "run", "", "INSTALL", "status"}) EXPECT_FALSE(Service::IsVerb(v));
}

TEST(SystemdSettingsFromEnvironment, DefaultsAndOverrides) {
  struct Case {
    const char* dir;
    const char* ctl;
    const char* limit;
    std::string want_dir;
    std::string want_ctl;
    std::chrono::milliseconds want_limit;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "/etc/systemd/system", "systemctl", 20000ms},
      {"/tmp/u", "/tmp/ctl", "250", "/tmp/u", "/tmp/ctl", 250ms},
      {"", "", "", "/etc/systemd/system", "systemctl", 20000ms},
      {nullptr, nullptr, "-5", "/etc/systemd/system", "systemctl", 20000ms},
      {nullptr, nullptr, "5s", "/etc/systemd/system", "systemctl", 20000ms},
      {nullptr, nullptr, "99999999999999", "/etc/systemd/system", "systemctl", 20000ms},
  };
  auto set = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  };
  for (const Case& c : cases) {
    set("ORVATEL_UNIT_DIR", c.dir);
    set("ORVATEL_SYSTEMCTL", c.ctl);
    set("ORVATEL_STOP_LIMIT_MS", c.limit);
    SystemdSettings s = SystemdSettings::FromEnvironment("/opt/x");
    EXPECT_EQ(s.unit_dir, c.want_dir);
    EXPECT_EQ(s.systemctl, c.want_ctl);
    EXPECT_EQ(s.stop_limit, c.want_limit) << (c.limit ? c.limit : "unset");
    EXPECT_EQ(s.executable, "/opt/x");
  }
  for (const char* n : {"ORVATEL_UNIT_DIR", "ORVATEL_SYSTEMCTL", "ORVATEL_STOP_LIMIT_MS"}) {
    ::unsetenv(n);
  }
}

}  // namespace
}  // namespace orvatel
