/*
 * Tests Logger's single-line format: the prefix, a local timestamp, this file's name and line,
 * then the text and one newline. The stamp is checked as a string against local times taken just
 * before and after the call. That comparison works because the fixed-width, year-first format
 * sorts in the same order as time. PROC_LOG is checked to write to standard error with the process
 * prefix.
 */
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "config_log/log.h"
#include "logging/log_test_support.h"

namespace {

using orvatel::Logger;
using testsupport::CaptureSink;

// Same layout as the logger's stamp, to one-second resolution, so a call that crosses a second
// boundary still falls within the range.
std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

// Checks one captured line against prefix, this file, line and text, and that
// its stamp is the local time of the call.
void ExpectLine(const std::string& got, const std::string& prefix_re, int line,
                const std::string& text_re, const std::string& before, const std::string& after) {
  // Group 2 captures the stamp; only the base name of the source file appears in the line.
  const std::regex re("(" + prefix_re + ")(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) logger_test\\.cpp:" +
                      std::to_string(line) + ": " + text_re + "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got, m, re)) << got;
  EXPECT_LE(before, m[2].str());
  EXPECT_LE(m[2].str(), after);
}

TEST(Logger, WritesOneWholeLineInTheFixedFormat) {
  struct Case {
    const char* prefix;
    const char* prefix_re;
    std::string text;
    const char* text_re;
  };
  // A trailing newline in the text is not doubled, an inner newline is kept as it is, and an empty
  // prefix and text still give a stamped line.
  const Case cases[] = {
      {"[Orvatel] ", "\\[Orvatel\\] ", "ws server start --> ws://1.2.3.4:10086",
       "ws server start --> ws://1\\.2\\.3\\.4:10086"},
      {"[abc123]", "\\[abc123\\]", "无效命令：stop", "无效命令：stop"},
      {"[Orvatel] ", "\\[Orvatel\\] ", "ends with newline\n", "ends with newline"},
      {"[Orvatel] ", "\\[Orvatel\\] ", "two\nlines", "two\nlines"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto sink = std::make_shared<CaptureSink>();
    Logger log(c.prefix, sink);
    const std::string before = LocalStamp();
    // The expected number is the line of the ORV_LOG call that follows, which the logged line must
    // report.
    const int line = __LINE__ + 1;
    ORV_LOG(log, "{}", c.text);
    const std::string after = LocalStamp();
    const auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 1u);
    ExpectLine(lines[0], c.prefix_re, line, c.text_re, before, after);
  }
}

TEST(Logger, PrefixAndDestinationChangeBetweenLines) {
  auto first = std::make_shared<CaptureSink>();
  auto second = std::make_shared<CaptureSink>();
  Logger log("[a]", first);
  ORV_LOG(log, "one {}", 1);
  log.SetOutput(second);
  log.SetPrefix("[b]");
  const std::string before = LocalStamp();
  const int line = __LINE__ + 1;
  ORV_LOG(log, "two {}", 2);
  const std::string after = LocalStamp();
  // With a null output the line is dropped; neither sink receives "nowhere".
  log.SetOutput(nullptr);
  ORV_LOG(log, "nowhere");

  ASSERT_EQ(first->Lines().size(), 1u);
  EXPECT_TRUE(first->Lines()[0].starts_with("[a]")) << first->Lines()[0];
  EXPECT_TRUE(first->Lines()[0].ends_with(": one 1\n")) << first->Lines()[0];
  ASSERT_EQ(second->Lines().size(), 1u);
  ExpectLine(second->Lines()[0], "\\[b\\]", line, "two 2", before, after);
}

TEST(Logger, ProcessLogStartsOnStandardError) {
  ::testing::internal::CaptureStderr();
  const std::string before = LocalStamp();
  const int line = __LINE__ + 1;
  // Before any SetOutput, the process logger writes to standard error, using the prefix checked
  // below.
  PROC_LOG("git commit code:{}", "abc");
  const std::string after = LocalStamp();
  ExpectLine(::testing::internal::GetCapturedStderr(), "\\[Orvatel\\] ", line,
             "git commit code:abc", before, after);
}

}  // namespace
