// The real binary's command line and service verbs, against a temporary unit
// directory and a recording stand-in for systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <regex>

#include "app/banner.h"
#include "build_info.h"
#include "child_process.h"
#include "fake_systemctl.h"

namespace apptest {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

constexpr const char kBesideIni[] =
    "[service]\nname = beside\ndisplay_name = Beside Display\ndescription = beside\n";
constexpr const char kFlagIni[] =
    "[service]\nname = fromflag\ndisplay_name = Flag Display\ndescription = flag\n";

struct Outcome {
  ExitInfo exit;
  std::string out;
  std::string err;
  std::vector<std::string> texts;  // log texts on standard error
};

class OrvatelVerbs : public testing::Test {
 protected:
  OrvatelVerbs() {
    fs::create_directories(units());
    install.WriteIni(kBesideIni);
    // A directory name that needs care in every layer.
    flag_dir = other.path() / "a b \"q\" 50% 配置";
    fs::create_directories(flag_dir);
    WriteText(flag_ini(), kFlagIni);
  }
  fs::path units() const { return other.path() / "units"; }
  fs::path flag_ini() const { return flag_dir / "gw.ini"; }

  std::map<std::string, std::string> Env() const {
    return {{"ORVATEL_UNIT_DIR", units().string()},
            {"ORVATEL_SYSTEMCTL", systemctl.program()}};
  }

  void Start(const std::vector<std::string>& args, const PseudoTerminal* tty = nullptr) {
    std::vector<std::string> argv{install.exe().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child.Start(argv, other.path(), Env(), tty);
  }

  Outcome Run(const std::vector<std::string>& args) {
    Start(args);
    std::optional<ExitInfo> exit = child.WaitExit(30s);
    EXPECT_TRUE(exit.has_value()) << "still running";
    Outcome o{exit.value_or(ExitInfo{}), child.Stdout(), child.Stderr(), {}};
    o.texts = LogTexts(o.err);
    return o;
  }

  // The log texts after the two build lines, which every start writes first.
  static std::vector<std::string> AfterBuildLines(const Outcome& o) {
    EXPECT_GE(o.texts.size(), 2u) << o.err;
    if (o.texts.size() < 2) return {};
    EXPECT_EQ(o.texts[0], std::string("git commit code:") + kGitCommit);
    // The date of the link that made the binary: "YYYY-MM-DD HH:MM:SS".
    EXPECT_TRUE(std::regex_match(o.texts[1], std::regex("build date:\\d{4}-\\d\\d-\\d\\d "
                                                        "\\d\\d:\\d\\d:\\d\\d")))
        << o.texts[1];
    return {o.texts.begin() + 2, o.texts.end()};
  }

  Install install;
  TempDir other;
  fs::path flag_dir;
  FakeSystemctl systemctl;
  ChildProcess child;
};

struct VerbCase {
  const char* name;
  std::vector<std::string> args;  // "FLAG_INI" stands for the -config file
  bool banner;
  std::vector<std::string> texts;
  const char* unit_written;  // unit file that must exist afterwards, or ""
  std::vector<std::string> states = {};  // what is-active answers
};

class CommandLines : public OrvatelVerbs, public testing::WithParamInterface<VerbCase> {};

TEST_P(CommandLines, ConfigVerbLinesAndStatus) {
  const VerbCase& c = GetParam();
  if (!c.states.empty()) systemctl.SetStates(c.states);
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    if (a == "FLAG_INI") args.push_back(flag_ini().string());
    else if (a == "--config=FLAG_INI") args.push_back("--config=" + flag_ini().string());
    else args.push_back(a);
  }
  Outcome o = Run(args);
  EXPECT_EQ(o.exit.status, 0) << o.err;
  EXPECT_EQ(o.out, c.banner ? std::string(orvatel::BannerText()) : std::string());
  EXPECT_THAT(AfterBuildLines(o), ElementsAreArray(c.texts)) << o.err;
  if (*c.unit_written) {
    EXPECT_TRUE(fs::exists(units() / c.unit_written));
  } else {
    EXPECT_TRUE(fs::is_empty(units()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLines,
    testing::Values(
        VerbCase{"ConfigBeforeVerb", {"-config", "FLAG_INI", "install"}, true,
                 {"fromflag install ...", "fromflag install ok"}, "fromflag.service"},
        VerbCase{"ConfigAfterVerbIsIgnored", {"install", "-config", "FLAG_INI", "install"}, true,
                 {"beside install ...", "beside install ok"}, "beside.service"},
        VerbCase{"EqualsFormAndUpperCaseVerb", {"--config=FLAG_INI", "INSTALL"}, true,
                 {"fromflag install ...", "fromflag install ok"}, "fromflag.service"},
        VerbCase{"MixedCaseStop", {"Stop"}, true, {"beside stop ...", "beside stop ok"}, "",
                 {"active", "inactive"}},
        VerbCase{"StopOfAStoppedService", {"stop"}, true,
                 {"beside stop ...", "Failed to stop Beside Display: service beside is not running",
                  "Press any to exit"},
                 "", {"inactive"}},
        VerbCase{"StartOfARunningService", {"start"}, false,
                 {"beside start ...",
                  "Failed to start Beside Display: service beside is already running",
                  "Press any to exit"},
                 "", {"active"}},
        VerbCase{"StartHasNoBanner", {"start", "extra"}, false,
                 {"beside start ...", "beside start ok"}, ""},
        VerbCase{"UninstallOfAMissingService", {"-config", "FLAG_INI", "uninstall"}, false,
                 {"fromflag uninstall ...",
                  "Failed to uninstall Flag Display: service fromflag is not installed",
                  "Press any to exit"},
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string first_line;
};

class BadCommandLines : public OrvatelVerbs, public testing::WithParamInterface<BadLineCase> {};

TEST_P(BadCommandLines, UsageOnStandardErrorAndStatus2) {
  Outcome o = Run(GetParam().args);
  std::string usage = "Usage of " + install.exe().string() +
                      ":\n  -config string\n    \tconfigure file path\n";
  EXPECT_EQ(o.exit.status, 2);
  EXPECT_EQ(o.err, GetParam().first_line + usage);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(systemctl.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLines,
    testing::Values(BadLineCase{"HelpShort", {"-h"}, ""}, BadLineCase{"HelpLong", {"-help", "install"}, ""},
                    BadLineCase{"HelpTwoHyphens", {"--help"}, ""},
                    BadLineCase{"UnknownOption", {"-port", "1", "install"},
                                "flag provided but not defined: -port\n"},
                    BadLineCase{"MissingValue", {"-config"}, "flag needs an argument: -config\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OrvatelVerbs, SecondInstallFailsThenPausesAndEndsWith0) {
  ASSERT_EQ(Run({"install"}).exit.status, 0);
  std::string first = ReadText(units() / "beside.service");
  Outcome o = Run({"install"});
  EXPECT_EQ(o.exit.status, 0);
  EXPECT_EQ(o.out, orvatel::BannerText());
  EXPECT_THAT(AfterBuildLines(o),
              ElementsAreArray({"beside install ...",
                                "Failed to install Beside Display: service beside already exists",
                                "Press any to exit"}));
  EXPECT_EQ(ReadText(units() / "beside.service"), first);
}

TEST_F(OrvatelVerbs, InstalledUnitRunsThisExecutableWithoutArguments) {
  ASSERT_EQ(Run({"-config", flag_ini().string(), "install"}).exit.status, 0);
  std::string unit = ReadText(units() / "fromflag.service");
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + install.exe().string() + "\"\n"));
  EXPECT_THAT(unit, Not(HasSubstr("gw.ini")));
  EXPECT_THAT(unit, HasSubstr("\nSyslogIdentifier=fromflag\n"));
  EXPECT_THAT(systemctl.Calls(),
              ElementsAreArray({"show --property=LoadState --value -- fromflag.service",
                                "daemon-reload", "enable -- fromflag.service"}));
}

TEST_F(OrvatelVerbs, UninstallAfterInstall) {
  ASSERT_EQ(Run({"install"}).exit.status, 0);
  Outcome o = Run({"uninstall"});
  EXPECT_EQ(o.exit.status, 0);
  EXPECT_THAT(AfterBuildLines(o), ElementsAreArray({"beside uninstall ...", "beside uninstall ok"}));
  EXPECT_TRUE(fs::is_empty(units()));
}

TEST_F(OrvatelVerbs, StopThatNeverStopsIsOkAfterTheLimitAnd100ms) {
  systemctl.SetStopTimeout("300ms");
  systemctl.SetStates({"active", "deactivating"});
  auto begin = std::chrono::steady_clock::now();
  Outcome o = Run({"stop"});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(o.exit.status, 0);
  EXPECT_THAT(AfterBuildLines(o), ElementsAreArray({"beside stop ...", "beside stop ok"}));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 15s);  // the unit's limit, not the 20 s fallback
  EXPECT_GE(systemctl.Calls().size(), 5u);  // state, limit, stop, then repeated state queries
}

TEST_F(OrvatelVerbs, FailureLineNamesTheDisplayNameFromTheConfiguration) {
  install.WriteIni("[Service]\nName = gw\nDisplay_Name = Media Gateway\n");
  systemctl.SetStates({"active"});
  systemctl.Fail("stop", "Failed to stop gw.service: Unit gw.service not loaded.");
  Outcome o = Run({"stop"});
  EXPECT_EQ(o.exit.status, 0);
  EXPECT_EQ(o.out, orvatel::BannerText());
  EXPECT_THAT(AfterBuildLines(o),
              ElementsAreArray({"gw stop ...",
                                "Failed to stop Media Gateway: Failed to stop gw.service: Unit "
                                "gw.service not loaded.",
                                "Press any to exit"}));
}

TEST_F(OrvatelVerbs, DefaultNamesWithoutAConfigurationFile) {
  fs::remove(install.dir() / "orvatel.ini");
  Outcome o = Run({"uninstall"});
  EXPECT_THAT(AfterBuildLines(o),
              ElementsAreArray({"Orvatel_Service uninstall ...",
                                "Failed to uninstall Orvatel_Service: service Orvatel_Service is "
                                "not installed",
                                "Press any to exit"}));
}

TEST_F(OrvatelVerbs, ANameThatWouldLeaveTheUnitDirectoryIsRefused) {
  install.WriteIni("[service]\nname = ../../escaped\ndisplay_name = Bad\n");
  Outcome o = Run({"install"});
  EXPECT_EQ(o.exit.status, 0);
  EXPECT_THAT(AfterBuildLines(o),
              ElementsAreArray({"../../escaped install ...",
                                "Failed to install Bad: service name \"../../escaped\" is not a "
                                "valid systemd unit name",
                                "Press any to exit"}));
  EXPECT_TRUE(fs::is_empty(units()));
  EXPECT_FALSE(fs::exists(other.path() / "escaped.service"));
  EXPECT_FALSE(fs::exists(other.path().parent_path() / "escaped.service"));
}

TEST_F(OrvatelVerbs, InterruptDuringAVerbEndsWithStatus2AtOnce) {
  systemctl.Delay("start", 5);
  Start({"start"});
  ASSERT_TRUE(Eventually(
      [&] {
        auto calls = systemctl.Calls();
        return !calls.empty() && calls.back().rfind("start ", 0) == 0;
      },
      10s));
  child.Signal(SIGINT);
  std::optional<ExitInfo> exit = child.WaitExit(3s);  // well before the stand-in's 5 s
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, 2);
  EXPECT_THAT(child.Stderr(), Not(HasSubstr("beside start ok")));
}

// With a terminal, the pause waits for one key; the terminal's interrupt key
// and the stop signals end it with status 2 instead. Every way out leaves the
// terminal in the mode it had.
struct PauseCase {
  const char* name;
  std::string keys;  // empty: send `sig`
  int status;
  int sig = 0;
};

class PauseAndExit : public OrvatelVerbs, public testing::WithParamInterface<PauseCase> {};

TEST_P(PauseAndExit, WaitsForOneKeyAndRestoresTheTerminal) {
  PseudoTerminal tty;
  termios before{};
  ASSERT_EQ(::tcgetattr(tty.slave_fd(), &before), 0);
  Start({"uninstall"}, &tty);
  ASSERT_TRUE(Eventually([&] { return child.Stderr().find("Press any to exit") != std::string::npos; },
                         10s));
  // The wait has put the terminal into raw mode.
  ASSERT_TRUE(Eventually(
      [&] {
        termios now{};
        return ::tcgetattr(tty.slave_fd(), &now) == 0 && !(now.c_lflag & ECHO);
      },
      10s));
  // Nothing typed yet: it is still waiting.
  EXPECT_FALSE(child.WaitExit(300ms).has_value());
  if (GetParam().keys.empty()) {
    child.Signal(GetParam().sig);
  } else {
    tty.Type(GetParam().keys);
  }
  std::optional<ExitInfo> exit = child.WaitExit(5s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status, GetParam().status);
  termios mode{};
  ASSERT_EQ(::tcgetattr(tty.slave_fd(), &mode), 0);
  EXPECT_EQ(mode.c_lflag, before.c_lflag);
  EXPECT_EQ(mode.c_iflag, before.c_iflag);
  EXPECT_TRUE(mode.c_lflag & ICANON);
  EXPECT_TRUE(mode.c_lflag & ECHO);
  EXPECT_TRUE(mode.c_lflag & ISIG);
}

INSTANTIATE_TEST_SUITE_P(Keys, PauseAndExit,
                         testing::Values(PauseCase{"AnyKey", "x", 0}, PauseCase{"Enter", "\r", 0},
                                         PauseCase{"CtrlC", "\x03", 2},
                                         PauseCase{"CtrlBackslash", "\x1c", 2},
                                         PauseCase{"InterruptSignal", "", 2, SIGINT},
                                         PauseCase{"QuitSignal", "", 2, SIGQUIT},
                                         PauseCase{"TerminateSignal", "", 2, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace apptest
