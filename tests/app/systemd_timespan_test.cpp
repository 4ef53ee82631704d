/*
 * Checks ParseSystemdTimespan against a table of texts and against live output from
 * systemd-analyze. Each table row pairs a text with its expected microsecond count, or with
 * nullopt where the text must be refused. The round-trip test has systemd-analyze format a list of
 * spans, then reads each Human line back and compares it with the microsecond count printed
 * earlier in the same block.
 */
#include "app/systemd_timespan.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/service_command.h"

namespace orvatel {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// A nullopt span means the text is refused, and microseconds::max() means no limit.
struct SpanCase {
  std::string text;
  std::optional<microseconds> span;
};

class SystemdTimespans : public testing::TestWithParam<SpanCase> {};

TEST_P(SystemdTimespans, ReadAsSystemctlShowPrintsThem) {
  // The text is streamed on failure because several rows differ only in spaces or a trailing
  // newline.
  EXPECT_EQ(ParseSystemdTimespan(GetParam().text), GetParam().span) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SystemdTimespans,
    testing::Values(
        // What systemctl show prints.
        SpanCase{"20s", 20s}, SpanCase{"1min 30s", 90s}, SpanCase{"500ms", 500ms},
        SpanCase{"1.500s", 1500ms}, SpanCase{"2h 5min 3.25s", 2h + 5min + 3250ms},
        SpanCase{"1d 2h", 26h}, SpanCase{"1w", 168h}, SpanCase{"100us", 100us},
        SpanCase{"1month", microseconds(2629800LL * 1000000)},
        SpanCase{"1y", microseconds(31557600LL * 1000000)}, SpanCase{"0", 0us},
        SpanCase{"20s\n", 20s}, SpanCase{"infinity", microseconds::max()},
        SpanCase{"infinity\n", microseconds::max()},
        // What a unit file may say.
        SpanCase{"90", 90s}, SpanCase{"1min30s", 90s}, SpanCase{"5 min", 5min},
        SpanCase{"2 minutes 1 sec", 121s}, SpanCase{"3m", 3min}, SpanCase{"1M", 2629800s},
        SpanCase{"7\xc2\xb5s", 7us}, SpanCase{"0.0000001s", 0us},
        // Too long to count: as good as no limit.
        SpanCase{"99999999999999999999y", microseconds::max()},
        SpanCase{"300000y", microseconds::max()},
        // Not a time span: the caller falls back.
        SpanCase{"", std::nullopt}, SpanCase{"  ", std::nullopt}, SpanCase{"soon", std::nullopt},
        SpanCase{"5 fortnights", std::nullopt}, SpanCase{"-5s", std::nullopt},
        SpanCase{"s", std::nullopt}, SpanCase{".s", std::nullopt},
        SpanCase{"TimeoutStopUSec=20s", std::nullopt}, SpanCase{"infinityx", std::nullopt}));

// systemd's own formatter writes the spans; each must read back as the
// microseconds systemd counts.
TEST(SystemdTimespanRoundTrip, ReadsWhatSystemdWrites) {
  // The test is skipped rather than failed on hosts without systemd-analyze, so the table test
  // alone covers those hosts.
  if (!RunCommand({"systemd-analyze", "--version"}).ok()) GTEST_SKIP() << "no systemd-analyze";
  std::vector<std::string> argv{"systemd-analyze", "timespan"};
  for (const char* span : {"20s", "90s", "1.5s", "500ms", "1h 2min 3.004005s", "3d 4h", "2w",
                           "1month 3s", "5y 2month", "123us", "0", "7min 0.25s", "infinity"}) {
    argv.emplace_back(span);
  }
  CommandResult r = RunCommand(argv);
  ASSERT_TRUE(r.ok()) << r.err;
  std::istringstream in(r.out);
  std::string usec;
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    // The key starts at the first non-space character, so a line "   Human: 20s" gives the key
    // "Human" and the value "20s".
    std::string key = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
    std::string value = line.substr(colon + 2);
    // The check relies on this count line coming before its Human line, so that usec holds the
    // matching count when the Human line is parsed.
    if (key == "\xce\xbcs") usec = value;
    if (key != "Human") continue;
    std::optional<microseconds> parsed = ParseSystemdTimespan(value);
    ASSERT_TRUE(parsed.has_value()) << value;
    // infinity is checked against the max sentinel instead of being compared with a printed count.
    if (value == "infinity") {
      EXPECT_EQ(*parsed, microseconds::max());
    } else {
      EXPECT_EQ(parsed->count(), std::stoll(usec)) << value;
    }
    ++checked;
  }
  // Each span must yield exactly one Human line. The 13 spans make 15 argv entries, so the test
  // expects 13 checks.
  EXPECT_EQ(checked, static_cast<int>(argv.size()) - 2) << r.out;
}

}  // namespace
}  // namespace orvatel
