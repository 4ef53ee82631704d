// The build texts name the build that made the binary: a small project wired
// like orvatel (a library and an executable with the build-info module) in a
// git repository of its own, rebuilt with `cmake --build` only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "app/service_command.h"
#include "child_process.h"

namespace apptest {
namespace {

using orvatel::CommandResult;
using orvatel::RunCommand;

// Each test gets its own temporary directory, with a source tree under src and a build tree under
// build.
class BuildTexts : public testing::Test {
 protected:
  void SetUp() override {
    // A machine without git or cmake skips the test rather than failing it; each tool is probed by
    // running it with --version.
    for (const char* tool : {"git", "cmake"}) {
      if (!RunCommand({tool, "--version"}).ok()) GTEST_SKIP() << "no " << tool;
    }
    fs::create_directories(src());
    // The module is the project's own build_info.cmake, found relative to the tests directory.
    std::string module = (fs::path(ORVATEL_TESTS_DIR).parent_path() / "src/app/build_info.cmake").string();
    // The generated directory lies in the build tree, where the test later looks for build_info.h
    // and build_date.cpp.
    WriteText(src() / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\nproject(texts CXX)\n"
              "add_library(core STATIC core.cpp)\n"
              "add_executable(printer main.cpp)\n"
              "target_link_libraries(printer PRIVATE core)\n"
              "include(" + module + ")\n"
              "orvatel_build_info(printer ${CMAKE_BINARY_DIR}/generated core main.cpp)\n");
    // main prints the commit, the date and Core()'s value separated by '|', which is the line the
    // test matches.
    WriteText(src() / "main.cpp",
              "#include <cstdio>\n#include \"build_info.h\"\nint Core();\n"
              "int main() { std::printf(\"%s|%s|%d\\n\", kGitCommit, kBuildDate, Core()); }\n");
    WriteText(src() / "core.cpp", "int Core() { return 1; }\n");
    Git({"init", "-q"});
    Commit("first");
  }

  fs::path src() const { return dir.path() / "src"; }
  fs::path build() const { return dir.path() / "build"; }

  void Run(const std::vector<std::string>& argv) {
    CommandResult r = RunCommand(argv);
    // A failure names the tool and its first argument, then shows the command's stdout and stderr.
    ASSERT_TRUE(r.ok()) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ":\n"
                        << r.out << r.err;
  }
  void Git(std::vector<std::string> args) {
    // Identity and signing are set with -c on each command, so commits work without any user git
    // configuration.
    std::vector<std::string> argv{"git", "-C", src().string(), "-c", "user.name=t",
                                  "-c", "user.email=t@example.invalid", "-c",
                                  "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    Run(argv);
  }
  void Commit(const std::string& note) {
    WriteText(src() / "notes.txt", note + "\n");
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", note});
  }
  std::string Head() {
    CommandResult r = RunCommand({"git", "-C", src().string(), "rev-parse", "--short", "HEAD"});
    EXPECT_TRUE(r.ok()) << r.err;
    // Keeps only the first line, dropping the newline that rev-parse prints.
    return r.out.substr(0, r.out.find('\n'));
  }
  void Build() { Run({"cmake", "--build", build().string()}); }
  // commit|date|core
  std::string Printed() {
    CommandResult r = RunCommand({(build() / "printer").string()});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
  }
  // A failed stat leaves the zeroed struct, so a missing file reads as time zero.
  static struct timespec Modified(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
  }
  // Nanoseconds are compared too, because a rebuild within the same second leaves tv_sec equal.
  static bool Same(struct timespec a, struct timespec b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }

  TempDir dir;
};

TEST_F(BuildTexts, FollowTheCommitAndTheLinkWithoutAFreshConfigure) {
  // Configure runs only here; every later step uses cmake --build alone.
  Run({"cmake", "-S", src().string(), "-B", build().string()});
  Build();
  std::string first = Printed();
  // At least four hex digits for the short hash, then a date-and-time stamp, then the single digit
  // from Core().
  const std::regex shape(R"(([0-9a-f]{4,})\|(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\|(\d)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
  EXPECT_EQ(m[1], Head());
  EXPECT_EQ(m[3], "1");

  // Nothing changed: nothing is rebuilt, the texts stay.
  auto binary = Modified(build() / "printer");
  // Timestamps taken before the second build show whether it relinked the binary or rewrote the
  // header.
  auto header = Modified(build() / "generated/build_info.h");
  Build();
  EXPECT_TRUE(Same(Modified(build() / "printer"), binary)) << "relinked without a change";
  EXPECT_TRUE(Same(Modified(build() / "generated/build_info.h"), header));
  EXPECT_EQ(Printed(), first);

  // A new commit: a plain rebuild names it.
  Commit("second");
  std::string second_head = Head();
  ASSERT_NE(second_head, m[1].str());
  // The commit changed only notes.txt, so only the new HEAD can make this build print a different
  // commit.
  Build();
  std::string second = Printed();
  ASSERT_TRUE(std::regex_match(second, m, shape)) << second;
  EXPECT_EQ(m[1], second_head);

  // A changed source without a commit: relinked, with the date taken again.
  auto date_source = Modified(build() / "generated/build_date.cpp");
  // An uncommitted source change: the printed commit must stay the second one, while
  // build_date.cpp must be rewritten.
  WriteText(src() / "core.cpp", "int Core() { return 2; }\n");
  Build();
  std::string third = Printed();
  ASSERT_TRUE(std::regex_match(third, m, shape)) << third;
  EXPECT_EQ(m[1], second_head);
  EXPECT_EQ(m[3], "2");
  EXPECT_FALSE(Same(Modified(build() / "generated/build_date.cpp"), date_source));
}

}  // namespace
}  // namespace apptest
