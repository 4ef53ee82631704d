// scripts/install-deps against stand-ins for dpkg-query and apt-get, with a
// PATH that holds only what each case puts there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/service_command.h"
#include "child_process.h"

namespace apptest {
namespace {

using orvatel::CommandResult;
using orvatel::RunCommand;
using testing::Contains;
using testing::Not;

// wanted and unwanted name packages expected in, or absent from, the install call.
struct DepsCase {
  const char* name;
  std::vector<std::string> on_path;  // programs found on PATH besides the stand-ins
  bool build_only;
  bool everything_installed;         // dpkg-query reports every package installed
  std::vector<std::string> wanted;   // in the apt-get install line
  std::vector<std::string> unwanted;
};

class InstallDeps : public testing::TestWithParam<DepsCase> {
 protected:
  // Without perm_options the mode is replaced by owner read, write and execute only.
  void Script(const std::string& name, const std::string& body) {
    fs::path p = bin() / name;
    WriteText(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path bin() const { return dir.path() / "bin"; }

  // Words of every apt-get call.
  std::vector<std::vector<std::string>> AptCalls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadText(dir.path() / "apt-calls"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      // Splits each recorded line on whitespace.
      calls.emplace_back(std::istream_iterator<std::string>(words),
                         std::istream_iterator<std::string>());
    }
    return calls;
  }

  TempDir dir;
};

TEST_P(InstallDeps, AsksForWhatIsMissingOnly) {
  const DepsCase& c = GetParam();
  fs::create_directories(bin());
  // PATH holds only bin(), so grep is the one real program put there.
  fs::create_symlink("/bin/grep", bin() / "grep");
  Script("id", "echo 0\n");  // root: no sudo
  // dpkg-query reports every package installed, or fails for every query.
  Script("dpkg-query", c.everything_installed ? "echo 'install ok installed'\n" : "exit 1\n");
  // apt-get only records its arguments, one line per call.
  Script("apt-get", "echo \"$*\" >> '" + (dir.path() / "apt-calls").string() + "'\n");
  for (const std::string& p : c.on_path) Script(p, "exit 0\n");

  // scripts/install-deps is looked up in the parent of ORVATEL_TESTS_DIR.
  std::string script = (fs::path(ORVATEL_TESTS_DIR).parent_path() / "scripts/install-deps").string();
  // env -i clears the environment, so the script sees only this PATH.
  std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=" + bin().string(), "/bin/bash", script};
  if (c.build_only) argv.push_back("--build-only");
  CommandResult r = RunCommand(argv);
  ASSERT_TRUE(r.ok()) << r.out << r.err;

  auto calls = AptCalls();
  // When nothing is wanted, apt-get must not run at all, not even for update.
  if (c.wanted.empty()) {
    EXPECT_TRUE(calls.empty()) << ReadText(dir.path() / "apt-calls");
    return;
  }
  ASSERT_EQ(calls.size(), 2u) << ReadText(dir.path() / "apt-calls");  // update, install
  EXPECT_EQ(calls[0], (std::vector<std::string>{"update", "-qq"}));
  const std::vector<std::string>& install = calls[1];
  ASSERT_FALSE(install.empty());
  EXPECT_EQ(install[0], "install");
  for (const std::string& p : c.wanted) EXPECT_THAT(install, Contains(p));
  for (const std::string& p : c.unwanted) EXPECT_THAT(install, Not(Contains(p)));
  EXPECT_THAT(install, Not(Contains("libspdlog-dev")));  // nothing uses it
}

// With node and npm already on PATH neither package is asked for, though libgtest-dev still is;
// BuildOnly expects g++ and figlet but none of nodejs, npm or libgtest-dev.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallDeps,
    testing::Values(
        DepsCase{"FreshDebian", {}, false, false, {"nodejs", "npm", "g++", "libgtest-dev"}, {}},
        DepsCase{"NodeAndNpmOfAnotherOrigin", {"node", "npm"}, false, false, {"libgtest-dev"},
                 {"nodejs", "npm"}},
        DepsCase{"NodeWithoutNpm", {"node"}, false, false, {"npm"}, {"nodejs"}},
        DepsCase{"BuildOnly", {}, true, false, {"g++", "figlet"},
                 {"nodejs", "npm", "libgtest-dev"}},
        DepsCase{"NothingMissing", {"node", "npm"}, false, true, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace apptest
