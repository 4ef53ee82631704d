/*
 * Tests LogNamePattern, which compiles a strftime-like file name pattern once. It then formats
 * that pattern for a CivilTime and gives a glob that matches every name it can produce. Compile
 * signals failure with an empty optional and an error text that names both the bad part and the
 * whole pattern.
 */
#include <fnmatch.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "config_log/log_name_pattern.h"

namespace {

using namespace std::chrono;
using orvatel::CivilTime;
using orvatel::LogNamePattern;

// Adds the hours, minutes and seconds to the day and hands the sum to FromLocal as a local
// wall-clock reading.
CivilTime At(year_month_day ymd, hours h, minutes m = {}, seconds s = {}) {
  return CivilTime::FromLocal(sys_days(ymd) + h + m + s);
}

LogNamePattern MustCompile(const std::string& text) {
  std::string error;
  auto p = LogNamePattern::Compile(text, &error);
  EXPECT_TRUE(p.has_value()) << text << ": " << error;
  // The test is already marked failed when compilation fails. Returning the empty pattern relies
  // on an empty string always compiling, and only gives the caller something to format.
  return p ? *p : *LogNamePattern::Compile("", nullptr);
}

TEST(LogNamePattern, FormatsEachVerb) {
  const CivilTime wed = At(2020y / February / 26, 7h, 5min, 9s);  // a Wednesday
  struct Case {
    CivilTime t;
    const char* pattern;
    const char* expected;
  };
  // Worked values: %j of 26 February is 31 + 26 = 057, and %C is the century 20. %e pads with a
  // space, as in " 7". 7 March 2021 is a Sunday, so %u gives 7 and %w gives 0. 00:30 is 12AM, and
  // 2020 is a leap year, so 31 December is day 366.
  const Case cases[] = {
      {wed, "/var/log/gw-%Y%m%d.log", "/var/log/gw-20200226.log"},
      {wed, "%y|%C|%e|%j", "20|20|26|057"},
      {wed, "%H:%M:%S %I%p", "07:05:09 07AM"},
      {wed, "%a %A %b %h %B", "Wed Wednesday Feb Feb February"},
      {wed, "%F %T %R", "2020-02-26 07:05:09 07:05"},
      {wed, "%u %w", "3 3"},
      {wed, "100%% sure", "100% sure"},
      {wed, "plain", "plain"},
      {At(2021y / March / 7, 0h, 30min), "%e|%u|%w|%a|%I%p", " 7|7|0|Sun|12AM"},
      {At(2021y / March / 7, 12h), "%I%p", "12PM"},
      {At(2021y / March / 7, 13h), "%I%p", "01PM"},
      {At(1999y / December / 31, 23h, 59min, 59s), "%Y-%j %T", "1999-365 23:59:59"},
      {At(2020y / December / 31, 0h), "%j", "366"},
      {At(2005y / January / 1, 0h), "%y%m%d %j", "050101 001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(MustCompile(c.pattern).Format(c.t), c.expected);
  }
}

TEST(LogNamePattern, RejectsUnknownVerbsAndAStrayPercent) {
  struct Case {
    const char* pattern;
    const char* reason;  // part of the error text
  };
  // A percent sign at the end, including one left after an escaped %%, is reported as stray. Verbs
  // that strftime knows but the pattern does not, such as %s, %Z and %D, are rejected too.
  const Case cases[] = {
      {"gw-%q.log", "%q"},   {"/tmp/a%/logs/gw-%Y.log", "%/"},
      {"%s", "%s"},          {"%Z", "%Z"},
      {"%D", "%D"},          {"%E", "%E"},
      {"gw-%Y%", "stray"},   {"%", "stray"},
      {"100%%%", "stray"},   {"gw%-%Y%m%d.log", "%-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string error;
    EXPECT_FALSE(LogNamePattern::Compile(c.pattern, &error).has_value());
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find(c.pattern), std::string::npos) << error;
  }
}

TEST(LogNamePattern, GlobReplacesVerbsAndMatchesEveryName) {
  struct Case {
    const char* pattern;
    const char* glob;
  };
  // Each verb becomes *, and the glob characters * ? [ and backslash in literal text are escaped
  // with a backslash; %% becomes a single %.
  const Case cases[] = {
      {"/d/gw-%Y%m%d.log", "/d/gw-*.log"},
      {"/d/%Y-%m/%d.log", "/d/*-*/*.log"},
      {"/a*b/x?-%d.log", "/a\\*b/x\\?-*.log"},
      {"/[x]/back\\slash-%d", "/\\[x]/back\\\\slash-*"},
      {"/d/100%%-%H", "/d/100%-*"},
      {"/d/plain.log", "/d/plain.log"},
  };
  // The times span years and hours, so every formatted width is tried against the same glob.
  const CivilTime times[] = {At(2020y / February / 26, 0h), At(1999y / December / 31, 23h),
                             At(2038y / January / 19, 3h, 14min, 7s)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const LogNamePattern p = MustCompile(c.pattern);
    EXPECT_EQ(p.Glob(), c.glob);
    for (const CivilTime& t : times) {
      // FNM_PATHNAME stops * from matching a slash, so each verb must format without one and the
      // directories must match literally.
      EXPECT_EQ(::fnmatch(p.Glob().c_str(), p.Format(t).c_str(), FNM_PATHNAME), 0) << p.Format(t);
    }
  }
}

}  // namespace
