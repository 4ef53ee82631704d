/*
 * Stress tests for three shared objects. RotatingLogWriter is written from many threads across a
 * change of period. LogFiles hands out writers while CloseWriter runs repeatedly. Logger switches
 * its output and prefix while lines are being logged. Threads start together on a latch that the
 * main thread also joins, and the jthreads are joined when their vector leaves its block, before
 * any file is read. Each line carries its thread, a sequence number and seq % 97 + 1 x's, so
 * ParseLines can catch torn or merged lines and check each thread's order.
 */
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_log/log.h"
#include "config_log/log_files.h"
#include "config_log/log_writer.h"
#include "config/temp_dir.h"
#include "logging/log_test_support.h"

namespace {

using namespace std::chrono;
using orvatel::LogFiles;
using orvatel::LogNamePattern;
using orvatel::Logger;
using orvatel::RotatingLogWriter;
using testsupport::CaptureSink;
using testsupport::FakeClock;
using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

// "t<thread> <seq> <padding>" lines; returns, per thread, the sequence numbers
// in file order, failing on any line that is not whole.
std::map<int, std::vector<int>> ParseLines(const std::string& content) {
  std::map<int, std::vector<int>> seqs;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    int t = -1, seq = -1;
    char pad[8] = {};
    // The %7s reads at most seven x's, so the exact comparison with a rebuilt line is what catches
    // a cut or merged line; for example, seq 100 must end with 4 x's (100 % 97 + 1).
    if (std::sscanf(line.c_str(), "t%d %d %7s", &t, &seq, pad) != 3 ||
        line != fmt::format("t{} {} {}", t, seq, std::string(static_cast<size_t>(seq % 97 + 1), 'x'))) {
      ADD_FAILURE() << "broken line: " << line;
      continue;
    }
    seqs[t].push_back(seq);
  }
  return seqs;
}

// Writers on many threads, with a change of period in the middle: every line
// arrives whole, once, in each thread's order, in the file of its period.
TEST(LogWriterConcurrency, LinesStayWholeAndOrderedAcrossAFileChange) {
  TempDir tmp;
  const fs::path logs = tmp / "logs";
  fs::create_directories(logs);
  FakeClock clock(8h);
  // 07:59 local at UTC+8 is 23:59 UTC on the 26th, so lines go to gw-20200226.log until the clock
  // reaches 08:00 local, which starts the 27th period.
  clock.SetLocal(2020y / February / 27, 7h, 59min);
  auto pattern = LogNamePattern::Compile((logs / "gw-%Y%m%d.log").string(), nullptr);
  ASSERT_TRUE(pattern.has_value());
  RotatingLogWriter writer(std::move(*pattern),
                           RotatingLogWriter::Options{clock.Get(), 3, std::make_shared<CaptureSink>()});

  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // The count includes the main thread, so no writer starts until every thread has been created.
  std::latch start(kThreads + 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) {
          // Only thread 0 moves the clock, just before its 200th line. Other threads may be on
          // either side of the change, so only thread 0's split is checked exactly.
          if (t == 0 && i == kLines / 2) clock.SetLocal(2020y / February / 27, 8h);
          if (!writer.Write(fmt::format("t{} {} {}\n", t, i, std::string(i % 97 + 1, 'x')))) {
            ADD_FAILURE() << "write failed";
            return;
          }
        }
      });
    }
    start.arrive_and_wait();
  }

  auto before = ParseLines(ReadFile(logs / "gw-20200226.log"));
  auto after = ParseLines(ReadFile(logs / "gw-20200227.log"));
  EXPECT_EQ(before[0].size(), static_cast<size_t>(kLines / 2));
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> all = before[t];
    // The clock only moves forward, so each thread's lines in the old file, followed by those in
    // the new one, must read 0 to 399 with none missing or repeated.
    all.insert(all.end(), after[t].begin(), after[t].end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kLines)) << "thread " << t;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(all[i], i) << "thread " << t;
  }
}

// Sessions asking for the writer and writing while the program closes it:
// no line is torn, and every line reported written is in the file.
TEST(LogFilesConcurrency, SessionsRaceTheClose) {
  TempDir tmp;
  FakeClock clock(8h);
  clock.SetLocal(2020y / February / 26, 12h);
  auto process_out = std::make_shared<CaptureSink>();
  auto stdout_sink = std::make_shared<CaptureSink>();
  Logger log("[Orvatel] ", process_out);
  // The executable path tmp/gw puts the file at tmp/logs/gw-20200226.log.
  LogFiles files({orvatel::ExePath{tmp / "gw"}, &log, stdout_sink,
                  {clock.Get(), 3, std::make_shared<CaptureSink>()}});
  log.SetOutput(files.GetWriter());

  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  // Each count is changed only by its own thread and is read after the join.
  std::vector<int> written(kThreads, 0);
  std::latch start(kThreads + 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) {
          // Asking for the writer on every line makes GetWriter race the repeated CloseWriter
          // calls.
          auto w = files.GetWriter();  // a new session every line
          if (w->Write(fmt::format("t{} {} {}\n", t, i, std::string(i % 97 + 1, 'x')))) ++written[t];
        }
      });
    }
    start.arrive_and_wait();
    for (int i = 0; i < 50; ++i) {
      files.CloseWriter();
      std::this_thread::sleep_for(100us);
    }
  }
  EXPECT_TRUE(stdout_sink->Lines().empty());
  auto seqs = ParseLines(ReadFile(tmp / "logs/gw-20200226.log"));
  for (int t = 0; t < kThreads; ++t) {
    // A line whose Write returned false is absent from the file, so the counts must match. Numbers
    // must rise, but gaps are allowed.
    EXPECT_EQ(seqs[t].size(), static_cast<size_t>(written[t])) << "thread " << t;
    for (size_t i = 1; i < seqs[t].size(); ++i) ASSERT_LT(seqs[t][i - 1], seqs[t][i]);
  }
}

// The process log changes destination under its lock: each line goes whole
// to exactly one destination.
TEST(LoggerConcurrency, DestinationChangesNeverSplitALine) {
  auto a = std::make_shared<CaptureSink>();
  auto b = std::make_shared<CaptureSink>();
  Logger log("[p] ", a);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::latch start(kThreads + 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) ORV_LOG(log, "t{} {}", t, i);
      });
    }
    start.arrive_and_wait();
    for (int i = 0; i < 200; ++i) {
      // Output and prefix change in separate calls, so a line may carry either prefix in either
      // sink. The test checks only that lines are whole and that none are lost.
      log.SetOutput(i % 2 ? a : b);
      log.SetPrefix(i % 2 ? "[p] " : "[q] ");
    }
  }
  auto lines = a->Lines();
  auto more = b->Lines();
  lines.insert(lines.end(), more.begin(), more.end());
  // The output is never null here, so all 4 × 500 lines must arrive.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : lines) {
    ASSERT_TRUE(l.starts_with("[p] ") || l.starts_with("[q] ")) << l;
    ASSERT_TRUE(l.ends_with("\n")) << l;
    // The only newline is the last character, so no two lines merged into one.
    ASSERT_EQ(l.find('\n'), l.size() - 1) << l;
  }
}

}  // namespace
