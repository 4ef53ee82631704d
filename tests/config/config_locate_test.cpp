/*
 * Checks how LocateConfigFile chooses the configuration path. With nothing configured, it
 * lower-cases the executable's name and drops its last extension. It then prefers a .dev.ini
 * beside the executable over the plain .ini, and returns the plain name even when that file does
 * not exist. A configured path is returned exactly as given.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_log/config_document.h"
#include "config/temp_dir.h"

namespace {

using orvatel::ExePath;
using orvatel::config::LocateConfigFile;
using testsupport::TempDir;

struct LocateCase {
  const char* name;
  std::vector<std::string> files;  // created beside the executable
  std::vector<std::string> dirs;   // directories created beside it
  const char* exe;
  const char* configured;
  const char* expected;  // beside the executable, unless configured
};

// Each case runs in a fresh directory. For example, Gateway.EXE becomes gateway, so
// gateway.dev.ini is found, while Gateway.dev.ini is not looked for and gateway.ini is returned.
TEST(ConfigLocate, FollowsTheLookupOrder) {
  const LocateCase cases[] = {
      {"nothing present: plain name", {}, {}, "orvatel", "", "orvatel.ini"},
      {"dev file wins over plain", {"orvatel.dev.ini", "orvatel.ini"}, {}, "orvatel", "",
       "orvatel.dev.ini"},
      {"only the plain file", {"orvatel.ini"}, {}, "orvatel", "", "orvatel.ini"},
      {"extension dropped, name lower-cased", {"gateway.dev.ini"}, {}, "Gateway.EXE", "",
       "gateway.dev.ini"},
      {"dev file under the unlowered name is not looked for", {"Gateway.dev.ini"}, {},
       "Gateway.exe", "", "gateway.ini"},
      {"only the last extension goes", {}, {}, "My.Tool.exe", "", "my.tool.ini"},
      {"a directory named like the dev file counts as present", {}, {"orvatel.dev.ini"},
       "orvatel", "", "orvatel.dev.ini"},
  };
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& f : c.files) testsupport::WriteFile(dir / f, "[ws]\n");
    for (const auto& d : c.dirs) std::filesystem::create_directories(dir / d);
    ExePath exe{dir / c.exe};
    EXPECT_EQ(LocateConfigFile(c.configured, exe), dir / c.expected);
  }
}

// A dev file is present here to show that a configured path still wins over it, whether relative,
// absent or upper-cased.
TEST(ConfigLocate, ConfiguredPathIsUsedUnchanged) {
  TempDir dir;
  testsupport::WriteFile(dir / "orvatel.dev.ini", "[ws]\n");
  ExePath exe{dir / "orvatel"};
  const char* configured[] = {"relative/other.ini", "/no/such/dir/x.ini", "../x.INI"};
  for (const char* path : configured) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LocateConfigFile(path, exe).string(), path);
  }
}

}  // namespace
