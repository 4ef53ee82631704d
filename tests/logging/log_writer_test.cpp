/*
 * Tests RotatingLogWriter on one directory. Each period starts at midnight UTC and is named by the
 * local date at that instant. Lines append to the current period's file. Opening a new file starts
 * a clean-up that keeps the three newest files whose names match the pattern. The clean-up takes a
 * lock file named after the new log with _lock appended. A lock held by a living process skips the
 * clean-up and sends one line to the rotate-error sink, while a leftover lock is taken over. Tests
 * destroy the writer before listing the directory, because that waits for the background deletion.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_log/log_writer.h"
#include "config/temp_dir.h"
#include "logging/lock_holder.h"
#include "logging/log_test_support.h"

namespace {

using namespace std::chrono;
using orvatel::LogNamePattern;
using orvatel::RotatingLogWriter;
using testsupport::CaptureSink;
using testsupport::FakeClock;
using testsupport::LockHolder;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

constexpr seconds kUtc8 = 8h;

class LogWriterTest : public ::testing::Test {
 protected:
  // An empty dir means logs_. The pattern is gateway-%Y%m%d.log, and 3 is the number of files the
  // clean-up keeps.
  std::unique_ptr<RotatingLogWriter> MakeWriter(FakeClock& clock, fs::path dir = {}) {
    if (dir.empty()) dir = logs_;
    auto pattern = LogNamePattern::Compile((dir / "gateway-%Y%m%d.log").string(), nullptr);
    EXPECT_TRUE(pattern.has_value());
    return std::make_unique<RotatingLogWriter>(
        std::move(*pattern), RotatingLogWriter::Options{clock.Get(), 3, rotate_errors_});
  }
  fs::path Log(const char* date) const { return logs_ / (std::string("gateway-") + date + ".log"); }
  // Lists every entry by name only, so symbolic links and lock files are counted too.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(logs_)) names.insert(e.path().filename().string());
    return names;
  }
  // Only logs_ is created; a test that passes another directory starts without it.
  void SetUp() override { fs::create_directories(logs_); }

  TempDir tmp_;
  const fs::path logs_ = tmp_ / "logs";
  std::shared_ptr<CaptureSink> rotate_errors_ = std::make_shared<CaptureSink>();
};

TEST_F(LogWriterTest, PeriodsStartAtMidnightUtcAndAreNamedByLocalDate) {
  struct Case {
    const char* name;
    seconds offset;
    year_month_day date;
    hours h;
    minutes m;
    seconds s;
    const char* expected;  // date in the file name
  };
  // Worked case: at UTC-5, 10:00 on the 27th is 15:00 UTC on the 27th. That period began at 00:00
  // UTC, which was 19:00 on the 26th locally, hence 20200226. At UTC+5:30, 05:29:59 is 23:59:59
  // UTC on the 25th.
  const Case cases[] = {
      {"UTC+8 before 08:00 belongs to the day before", 8h, 2020y / February / 27, 7h, 30min, 0s,
       "20200226"},
      {"UTC+8 last second of the period", 8h, 2020y / February / 27, 7h, 59min, 59s, "20200226"},
      {"UTC+8 08:00 starts a period", 8h, 2020y / February / 27, 8h, 0min, 0s, "20200227"},
      {"UTC+8 local midnight changes nothing", 8h, 2020y / February / 27, 0h, 0min, 0s,
       "20200226"},
      {"UTC start of day", 0s, 2020y / February / 26, 0h, 0min, 0s, "20200226"},
      {"UTC end of day", 0s, 2020y / February / 26, 23h, 59min, 59s, "20200226"},
      {"UTC-5 before 19:00", -5h, 2020y / February / 26, 18h, 59min, 59s, "20200225"},
      {"UTC-5 19:00 starts a period", -5h, 2020y / February / 26, 19h, 0min, 0s, "20200226"},
      {"UTC-5 next morning still the same period", -5h, 2020y / February / 27, 10h, 0min, 0s,
       "20200226"},
      {"UTC+5:30 just before 05:30", 5h + 30min, 2020y / February / 26, 5h, 29min, 59s,
       "20200225"},
      {"UTC+5:30 at 05:30", 5h + 30min, 2020y / February / 26, 5h, 30min, 0s, "20200226"},
      {"year change at UTC+8", 8h, 2021y / January / 1, 7h, 0min, 0s, "20201231"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(c.offset);
    auto writer = MakeWriter(clock);
    // FileNameAt maps an instant to its name without opening anything, so the cases leave no
    // files.
    EXPECT_EQ(writer->FileNameAt(testsupport::LocalAt(c.date, c.h, c.m, c.s, c.offset)),
              Log(c.expected).string());
  }
}

TEST_F(LogWriterTest, RunAcross0800AtUtc8ChangesFileThen) {
  FakeClock clock(kUtc8);
  auto writer = MakeWriter(clock);
  // 00:00:01 local on the 27th is 16:00:01 UTC on the 26th, still the 20200226 period.
  clock.SetLocal(2020y / February / 27, 0h, 0min, 1s);
  EXPECT_TRUE(writer->Write("after midnight\n"));
  clock.SetLocal(2020y / February / 27, 7h, 59min, 59s);
  EXPECT_TRUE(writer->Write("before eight\n"));
  clock.SetLocal(2020y / February / 27, 8h);
  EXPECT_TRUE(writer->Write("at eight\n"));
  clock.SetLocal(2020y / February / 27, 23h, 59min, 59s);
  EXPECT_TRUE(writer->Write("before midnight\n"));

  EXPECT_EQ(ReadFile(Log("20200226")), "after midnight\nbefore eight\n");
  EXPECT_EQ(ReadFile(Log("20200227")), "at eight\nbefore midnight\n");
  EXPECT_EQ(Names(), (std::set<std::string>{"gateway-20200226.log", "gateway-20200227.log"}));
}

TEST_F(LogWriterTest, AppendsAcrossRuns) {
  // The file exists before the first writer opens it, and each run appends instead of truncating.
  WriteFile(Log("20200226"), "earlier run\n");
  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  for (const char* line : {"first run\n", "second run\n"}) {
    // The writer is destroyed at the end of each pass, so the second run reopens the file.
    auto writer = MakeWriter(clock);
    EXPECT_TRUE(writer->Write(line));
  }
  EXPECT_EQ(ReadFile(Log("20200226")), "earlier run\nfirst run\nsecond run\n");
}

TEST_F(LogWriterTest, OpeningANewFileKeepsTheThreeNewest) {
  // Four dated files plus the new one make five, so the clean-up keeps 22, 23 and 26. Names that
  // differ in case, prefix or extension do not match the pattern and are left alone.
  for (const char* d : {"20200220", "20200221", "20200222", "20200223"}) WriteFile(Log(d), d);
  const std::vector<std::string> untouched = {
      "gateway-20200101.txt", "other-20200101.log", "gateway.log", "xgateway-20200101.log",
      "Gateway-20200101.log"};
  for (const auto& n : untouched) WriteFile(logs_ / n, n);
  // A symbolic link is neither counted nor deleted, nor is what it points to.
  WriteFile(tmp_ / "target", "t");
  fs::create_symlink(tmp_ / "target", Log("20190101"));

  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto writer = MakeWriter(clock);
  EXPECT_TRUE(writer->Write("line\n"));
  writer.reset();  // waits for the background deletion

  std::set<std::string> expected(untouched.begin(), untouched.end());
  // The symlink is listed although its date is the oldest, because links are skipped by the
  // clean-up.
  expected.insert({"gateway-20190101.log", "gateway-20200222.log", "gateway-20200223.log",
                   "gateway-20200226.log"});
  EXPECT_EQ(Names(), expected);
  EXPECT_EQ(ReadFile(Log("20200222")), "20200222");
  EXPECT_EQ(ReadFile(tmp_ / "target"), "t");
  EXPECT_TRUE(rotate_errors_->Lines().empty());
}

TEST_F(LogWriterTest, CleanUpRunsOnlyWhenAFileIsOpened) {
  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto writer = MakeWriter(clock);
  EXPECT_TRUE(writer->Write("a\n"));
  // These files appear after the first open, so only a later open can remove them.
  for (const char* d : {"20200220", "20200221", "20200222"}) WriteFile(Log(d), d);
  clock.SetLocal(2020y / February / 26, 13h);
  EXPECT_TRUE(writer->Write("b\n"));  // same file: nothing is listed or deleted
  EXPECT_TRUE(fs::exists(Log("20200220")));

  // 09:00 at UTC+8 on the 27th is 01:00 UTC, a new period. That open sees 20, 21, 22, 26 and 27
  // and keeps the three newest.
  clock.SetLocal(2020y / February / 27, 9h);
  EXPECT_TRUE(writer->Write("c\n"));
  writer.reset();
  EXPECT_EQ(Names(), (std::set<std::string>{"gateway-20200222.log", "gateway-20200226.log",
                                            "gateway-20200227.log"}));
}

TEST_F(LogWriterTest, ThreeFilesOrFewerAreAllKept) {
  // Two old files plus the new one are exactly three, so nothing is deleted.
  for (const char* d : {"20200224", "20200225"}) WriteFile(Log(d), d);
  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto writer = MakeWriter(clock);
  EXPECT_TRUE(writer->Write("line\n"));
  writer.reset();
  EXPECT_EQ(Names(), (std::set<std::string>{"gateway-20200224.log", "gateway-20200225.log",
                                            "gateway-20200226.log"}));
}

TEST_F(LogWriterTest, NewFileDatedBeforeOlderOnesIsNotDeleted) {
  // The clock was set back: the file just opened sorts first.
  for (const char* d : {"20300101", "20300102", "20300103"}) WriteFile(Log(d), d);
  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto writer = MakeWriter(clock);
  // By name, the three newest are the 2030 files; the check below shows the file just opened stays
  // and keeps both lines.
  EXPECT_TRUE(writer->Write("line\n"));
  EXPECT_TRUE(writer->Write("more\n"));
  writer.reset();
  EXPECT_EQ(ReadFile(Log("20200226")), "line\nmore\n");
}

TEST_F(LogWriterTest, LockHeldByALivingProcessSkipsCleanUpButWritesTheLine) {
  for (const char* d : {"20200220", "20200221", "20200222", "20200223"}) WriteFile(Log(d), d);
  const fs::path lock = Log("20200226").string() + "_lock";
  // Another process now holds an exclusive flock on the lock file until the holder is destroyed at
  // the end of the test.
  LockHolder holder(lock.string());

  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto writer = MakeWriter(clock);
  // The write succeeds although the clean-up could not run.
  EXPECT_TRUE(writer->Write("still written\n"));
  writer.reset();

  const auto errors = rotate_errors_->Lines();
  // The single file opening gives exactly one error line.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(errors[0], std::regex("failed to rotate: .*gateway-20200226\\.log_lock "
                                                     "is held by another process\n")))
      << errors[0];
  EXPECT_EQ(ReadFile(Log("20200226")), "still written\n");
  EXPECT_TRUE(fs::exists(lock)) << "another process's lock must stay";
  for (const char* d : {"20200220", "20200221", "20200222", "20200223"}) {
    EXPECT_TRUE(fs::exists(Log(d))) << d;
  }
}

// A process killed during its clean-up leaves the lock file behind; the lock
// on it died with the process, so the next open cleans up as usual.
struct LeftLockCase {
  const char* name;
  // The name becomes the suffix of the test's name through the generator in the instantiation
  // below.
  bool killed_holder;  // false: a bare file, as an older version left it
};

// Adds a parameter to the LogWriterTest helpers.
class LeftLock : public LogWriterTest, public ::testing::WithParamInterface<LeftLockCase> {};

TEST_P(LeftLock, IsTakenOverAndRemoved) {
  for (const char* d : {"20200220", "20200221", "20200222", "20200223"}) WriteFile(Log(d), d);
  const fs::path lock = Log("20200226").string() + "_lock";
  // Kill sends SIGKILL and reaps the child, so the flock ends with the process while the file
  // stays.
  if (GetParam().killed_holder) {
    LockHolder holder(lock.string());
    holder.Kill();
  } else {
    // An empty file that no process has locked.
    WriteFile(lock, "");
  }
  ASSERT_TRUE(fs::exists(lock));

  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto writer = MakeWriter(clock);
  EXPECT_TRUE(writer->Write("line\n"));
  writer.reset();
  EXPECT_TRUE(rotate_errors_->Lines().empty());
  // The clean-up ran: 20 and 21 are gone, and no lock file is left.
  EXPECT_EQ(Names(), (std::set<std::string>{"gateway-20200222.log", "gateway-20200223.log",
                                            "gateway-20200226.log"}));
}

// Instances are named Leftovers/LeftLock.IsTakenOverAndRemoved/KilledHolder and /BareFile.
INSTANTIATE_TEST_SUITE_P(Leftovers, LeftLock,
                         ::testing::Values(LeftLockCase{"KilledHolder", true},
                                           LeftLockCase{"BareFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogWriterTest, OwnLockFileIsRemoved) {
  for (const char* d : {"20200220", "20200221", "20200222", "20200223"}) WriteFile(Log(d), d);
  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto writer = MakeWriter(clock);
  EXPECT_TRUE(writer->Write("a\n"));
  // Removed before the write returns, not only after the deletions.
  EXPECT_FALSE(fs::exists(Log("20200226").string() + "_lock"));
  writer.reset();
  // After the writer is destroyed, no lock file remains in the directory.
  for (const auto& n : Names()) EXPECT_FALSE(n.ends_with("_lock")) << n;
}

TEST_F(LogWriterTest, RotateFailureGoesToStandardErrorByDefault) {
  LockHolder holder(Log("20200226").string() + "_lock");
  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto pattern = LogNamePattern::Compile((logs_ / "gateway-%Y%m%d.log").string(), nullptr);
  ASSERT_TRUE(pattern.has_value());
  // An empty sink in the options sends rotation failures to standard error, which gtest's internal
  // capture collects.
  RotatingLogWriter writer(std::move(*pattern), RotatingLogWriter::Options{clock.Get(), 3, {}});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(writer.Write("x\n"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("failed to rotate: .*_lock is held by another process\n")))
      << err;
}

TEST_F(LogWriterTest, MissingDirectoryLosesLinesUntilItExists) {
  const fs::path later = tmp_ / "later";
  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  // The directory does not exist. Writes return false, and the writer does not create the
  // directory; once it exists, the next write opens the file.
  auto writer = MakeWriter(clock, later);
  EXPECT_FALSE(writer->Write("lost\n"));
  EXPECT_FALSE(writer->Write("lost too\n"));
  fs::create_directories(later);
  EXPECT_TRUE(writer->Write("kept\n"));
  EXPECT_EQ(ReadFile(later / "gateway-20200226.log"), "kept\n");
}

TEST_F(LogWriterTest, ClosedWriterDropsLinesOfTheSamePeriodOnly) {
  FakeClock clock(kUtc8);
  clock.SetLocal(2020y / February / 26, 12h);
  auto writer = MakeWriter(clock);
  EXPECT_TRUE(writer->Write("before close\n"));
  // Close refuses further lines for the period that was open. A later period opens its own file.
  writer->Close();
  EXPECT_FALSE(writer->Write("dropped\n"));
  // 09:00 at UTC+8 on the 27th is 01:00 UTC, the next period.
  clock.SetLocal(2020y / February / 27, 9h);
  EXPECT_TRUE(writer->Write("next period\n"));
  EXPECT_EQ(ReadFile(Log("20200226")), "before close\n");
  EXPECT_EQ(ReadFile(Log("20200227")), "next period\n");
}

}  // namespace
