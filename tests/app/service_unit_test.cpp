#include "app/service_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "app/service_command.h"
#include "child_process.h"

namespace orvatel {
namespace {

struct NameCase {
  std::string name;
  bool valid;
};

class ServiceNameRules : public testing::TestWithParam<NameCase> {};

TEST_P(ServiceNameRules, FollowsSystemdUnitNames) {
  EXPECT_EQ(IsValidServiceName(GetParam().name), GetParam().valid) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceNameRules,
    testing::Values(NameCase{"Orvatel_Service", true}, NameCase{"gw", true},
                    NameCase{"a-b.c:d\\e", true}, NameCase{"gw@cam1", true},
                    NameCase{std::string(247, 'a'), true},   // 255 with ".service"
                    NameCase{std::string(248, 'a'), false},  // 256
                    NameCase{"", false}, NameCase{"../etc/passwd", false},
                    NameCase{"a/b", false}, NameCase{"/abs", false}, NameCase{"a b", false},
                    NameCase{"a\nb", false}, NameCase{"gw@", false}, NameCase{"@gw", false},
                    NameCase{"a@b@c", false}, NameCase{"网关", false}, NameCase{"50%", false},
                    NameCase{"a$b", false}, NameCase{"a\"b", false}));

struct QuoteCase {
  std::string path;
  std::string quoted;
};

class ExecStartQuoting : public testing::TestWithParam<QuoteCase> {};

TEST_P(ExecStartQuoting, EscapesWhatSystemdWouldRead) {
  EXPECT_EQ(QuoteExecPath(GetParam().path), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecStartQuoting,
    testing::Values(QuoteCase{"/opt/gw/orvatel", "\"/opt/gw/orvatel\""},
                    QuoteCase{"/opt/my gw/orvatel", "\"/opt/my gw/orvatel\""},
                    QuoteCase{"/opt/100%/x", "\"/opt/100%%/x\""},
                    QuoteCase{"/opt/$HOME/x", "\"/opt/$HOME/x\""},
                    QuoteCase{"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\""},
                    QuoteCase{"/opt/a\nb\tc\x7f", "\"/opt/a\\x0ab\\x09c\\x7f\""},
                    QuoteCase{"/opt/网关/x", "\"/opt/网关/x\""},
                    QuoteCase{"/opt/l\xe9x", "\"/opt/l\\xe9x\""},          // Latin-1 byte
                    QuoteCase{"/opt/\xed\xa0\x80", "\"/opt/\\xed\\xa0\\x80\""}));  // surrogate

struct TextCase {
  std::string text;
  std::string value;
};

class UnitTextValues : public testing::TestWithParam<TextCase> {};

TEST_P(UnitTextValues, StayOnOneLineAndLiteral) {
  EXPECT_EQ(UnitTextValue(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnitTextValues,
    testing::Values(TextCase{"Media Gateway", "Media Gateway"}, TextCase{"50% off", "50%% off"},
                    TextCase{"two\nlines\r", "two lines "}, TextCase{"媒体网关", "媒体网关"},
                    TextCase{"bad \xff byte", "bad \xef\xbf\xbd byte"},
                    TextCase{"ends in \\", "ends in \\ "},      // would join the next line
                    TextCase{"ends in \\\\", "ends in \\\\"},  // an escaped backslash does not
                    TextCase{"a\\b\\", "a\\b\\ "}));

TEST(SystemdCanExecute, RefusesWhatSystemdRefuses) {
  EXPECT_TRUE(SystemdCanExecute("/opt/my gw/$x%y/网关"));
  for (const char* bad : {"/a\"b", "/a'b", "/a\\b", "/a\nb", "/a\x7f", "relative/x", ""}) {
    EXPECT_FALSE(SystemdCanExecute(bad)) << bad;
  }
}

TEST(UnitFileText, CarriesTheServiceSettings) {
  ServiceConfig config{"gw", "Media Gateway", "RTSP to WebSocket"};
  std::string text = UnitFileText(config, "/opt/my gw/orvatel");
  for (const char* line :
       {"[Unit]\n", "Description=Media Gateway - RTSP to WebSocket\n", "[Service]\n",
        "Type=notify\n", "ExecStart=\"/opt/my gw/orvatel\"\n", "User=root\n",
        "Restart=on-failure\n", "RestartSec=1s\n", "TimeoutStopSec=20s\n",
        "LimitNOFILE=65536\n", "SyslogIdentifier=gw\n", "[Install]\n",
        "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing in\n" << text;
  }
}

// A crashing service is restarted 1 s after each failure, for ever: no start
// limit, and none of systemd's default one (five starts in ten seconds).
TEST(UnitFileText, RestartsForEverNoFasterThanOncePerSecond) {
  std::string text = UnitFileText({"gw", "gw", "gw"}, "/x");
  EXPECT_NE(text.find("[Unit]\nDescription=gw\nStartLimitIntervalSec=0\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("StartLimitBurst="), std::string::npos) << text;
  EXPECT_EQ(text.find("RestartSec=", text.find("RestartSec=") + 1), std::string::npos) << text;
  EXPECT_NE(text.find("\nRestartSec=1s\n"), std::string::npos) << text;
}

TEST(UnitFileText, OneDescriptionWhenBothTextsAreEqual) {
  std::string text = UnitFileText({"Orvatel_Service", "Orvatel_Service", "Orvatel_Service"}, "/x");
  EXPECT_NE(text.find("Description=Orvatel_Service\n"), std::string::npos) << text;
}

// systemd's own parser reads the file back: the program path must come out
// exactly as the executable's path, or verification says it is not executable.
class UnitVerifiedBySystemd : public testing::TestWithParam<std::string> {};

TEST_P(UnitVerifiedBySystemd, ExecStartNamesTheProgram) {
  if (!RunCommand({"systemd-analyze", "--version"}).ok()) GTEST_SKIP() << "no systemd-analyze";
  apptest::TempDir dir;
  apptest::fs::path program_dir = dir.path() / GetParam();
  apptest::fs::create_directories(program_dir);
  apptest::fs::path program = program_dir / "orvatel";
  apptest::fs::copy_file("/bin/true", program);
  apptest::fs::path unit = dir.path() / "gw.service";
  apptest::WriteText(unit, UnitFileText({"gw", "Media 100% \\", "x"}, program.native()));
  CommandResult verify = RunCommand({"systemd-analyze", "verify", unit.string()});
  EXPECT_TRUE(verify.ok()) << verify.err << "\n" << apptest::ReadText(unit);
  EXPECT_EQ(verify.err.find("orvatel"), std::string::npos) << verify.err;
}

INSTANTIATE_TEST_SUITE_P(Paths, UnitVerifiedBySystemd,
                         testing::Values("plain", "with blank", "100%", "$HOME and ${HOME}",
                                         "网关", "semi;colon", "l\xe9x"));

}  // namespace
}  // namespace orvatel
