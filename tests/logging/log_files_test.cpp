/*
 * Tests LogFiles, which puts a logs directory beside an executable's directory and hands out a
 * dated rotating writer named after the executable. When the writer cannot be made, it falls back
 * to the stdout sink. Each test builds LogFiles through Make, with a fake clock fixed at local
 * noon on 26 February 2020 at UTC+8, so file names end in 20200226. Failures go to the process
 * Logger, whose lines are captured in process_out_. CloseWriter is checked to send the process log
 * to stdout and to drop the shared writer, so the next request makes a new one.
 */
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "config_log/log_files.h"
#include "config/temp_dir.h"
#include "logging/log_test_support.h"

namespace {

using namespace std::chrono;
using orvatel::ExePath;
using orvatel::LineSink;
using orvatel::LogFiles;
using orvatel::Logger;
using testsupport::CaptureSink;
using testsupport::FakeClock;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

class LogFilesTest : public ::testing::Test {
 protected:
  // Local noon at UTC+8 is 04:00 UTC on the 26th, inside the period named 20200226.
  LogFilesTest() { clock_.SetLocal(2020y / February / 26, 12h); }

  std::unique_ptr<LogFiles> Make(const fs::path& exe) {
    return std::make_unique<LogFiles>(LogFiles::Setup{
        ExePath{exe}, &log_, stdout_, {clock_.Get(), 3, rotate_errors_}});
  }

  TempDir tmp_;
  FakeClock clock_{8h};
  std::shared_ptr<CaptureSink> process_out_ = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> stdout_ = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> rotate_errors_ = std::make_shared<CaptureSink>();
  // The process log's prefix is what the failure-line regexes in the percent test expect.
  Logger log_{"[Orvatel] ", process_out_};
};

TEST_F(LogFilesTest, DirectoryIsCreatedBesideTheExecutable) {
  auto files = Make(tmp_ / "opt/gw/bin/Gateway.exe");
  EXPECT_FALSE(fs::exists(tmp_ / "opt"));
  // The logs directory sits in the executable's own directory, and Directory reports that path.
  EXPECT_EQ(files->Directory(), tmp_ / "opt/gw/bin/logs");
  EXPECT_TRUE(fs::is_directory(tmp_ / "opt/gw/bin/logs"));
}

TEST_F(LogFilesTest, OneWriterNamedAfterTheExecutable) {
  // The name is lower-cased and its extension dropped: Gateway.exe writes to gateway-20200226.log.
  auto files = Make(tmp_ / "Gateway.exe");
  auto writer = files->GetWriter();
  // Repeated requests return the same shared writer until it is closed.
  EXPECT_EQ(files->GetWriter(), writer);
  EXPECT_NE(writer, stdout_);
  EXPECT_TRUE(writer->Write("hello\n"));
  EXPECT_EQ(ReadFile(tmp_ / "logs/gateway-20200226.log"), "hello\n");
  // A setup that succeeds writes nothing to the process log.
  EXPECT_TRUE(process_out_->Lines().empty());
}

TEST_F(LogFilesTest, PercentInNameOrDirectoryIsReadAsAVerb) {
  struct Case {
    const char* name;
    const char* exe;          // below the temp dir
    const char* file;         // expected log file below the temp dir, or "" when none
    const char* error_part;   // expected in the failure line
  };
  // The lower-cased executable name becomes part of a pattern in which a percent sign starts a
  // verb. For example, GW%Y.exe becomes gw%y, and %y of 2020 gives 20. In 100%%.exe, the %% gives
  // a single %.
  const Case cases[] = {
      {"month verb", "Gw%m.exe", "logs/gw02-20200226.log", ""},
      {"lower-casing turns %Y into %y", "GW%Y.exe", "logs/gw20-20200226.log", ""},
      {"escaped percent", "100%%.exe", "logs/100%-20200226.log", ""},
      {"unknown verb", "Gw%Q.exe", "", "unknown verb %q"},
      {"percent before the dash", "gw%.exe", "", "unknown verb %-"},
      {"percent ending a directory name", "bin%/gw.exe", "", "unknown verb %/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto before = process_out_->Lines().size();
    auto files = Make(dir / c.exe);
    auto writer = files->GetWriter();
    // An empty expected file marks a case where the writer cannot be made.
    if (*c.file) {
      EXPECT_NE(writer, stdout_);
      EXPECT_TRUE(writer->Write("x\n"));
      EXPECT_EQ(ReadFile(dir / c.file), "x\n");
      EXPECT_EQ(process_out_->Lines().size(), before);
      continue;
    }
    EXPECT_EQ(writer, stdout_);
    // Nothing kept: every request fails and says so again.
    EXPECT_EQ(files->GetWriter(), stdout_);
    const auto lines = process_out_->Lines();
    // Each of the two GetWriter calls logs two lines, the error and the fallback notice, so four
    // lines are added.
    ASSERT_EQ(lines.size(), before + 4);
    // Steps by two, so i is each error line and i + 1 is the fallback notice that follows it.
    for (size_t i = before; i < lines.size(); i += 2) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex("\\[Orvatel\\] .* log_files\\.cpp:\\d+: "
                                                        "cannot create the rotating log writer: .*\n")))
          << lines[i];
      EXPECT_NE(lines[i].find(c.error_part), std::string::npos) << lines[i];
      EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex("\\[Orvatel\\] .*: use stdout\n")))
          << lines[i + 1];
    }
  }
}

TEST_F(LogFilesTest, CloseSendsTheProcessLogToStdoutAndForgetsTheWriter) {
  // A name without an extension is used as it stands.
  auto files = Make(tmp_ / "gateway");
  auto session_writer = files->GetWriter();
  log_.SetOutput(session_writer);
  ORV_LOG(log_, "in the file");
  files->CloseWriter();
  ORV_LOG(log_, "********** STOP **********");

  // Only the STOP line reaches stdout_, which shows that CloseWriter moved the process log from
  // the file to stdout.
  const auto out = stdout_->Lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("********** STOP **********"), std::string::npos);
  const fs::path file = tmp_ / "logs/gateway-20200226.log";
  const std::string content = ReadFile(file);
  EXPECT_NE(content.find("in the file"), std::string::npos);
  EXPECT_EQ(content.find("STOP"), std::string::npos);

  // A session still holding the closed writer loses lines of this period...
  EXPECT_FALSE(session_writer->Write("late\n"));
  EXPECT_EQ(ReadFile(file), content);
  // ...and a session made after the close gets a new writer that appends.
  auto fresh = files->GetWriter();
  // The closed writer is not reused; a new object is handed out.
  EXPECT_NE(fresh, session_writer);
  EXPECT_TRUE(fresh->Write("new session\n"));
  EXPECT_EQ(ReadFile(file), content + "new session\n");
  // Closing twice is harmless.
  files->CloseWriter();
  files->CloseWriter();
}

}  // namespace
