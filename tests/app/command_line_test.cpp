/*
 * Checks ParseCommandLine against tables of argument lists, expecting the behaviour of Go's flag
 * package with the single option -config. Accepted lists must yield the given config value,
 * positional arguments and verb. Refused lists must yield a first message line followed by the
 * usage text. UsageText is checked to name the program exactly as passed.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvatel {
namespace {

constexpr const char kProgram[] = "/opt/gw/orvatel";
// The expected usage for kProgram; every refusal ends with it.
const std::string kUsage =
    "Usage of /opt/gw/orvatel:\n  -config string\n    \tconfigure file path\n";

struct GoodCase {
  const char* name;
  std::vector<std::string> args;
  std::string config;
  std::vector<std::string> positional;
  // The expected Verb() result: the first positional argument lower-cased, or empty when there is
  // none.
  std::string verb;
};

class ParsesLikeGoFlags : public testing::TestWithParam<GoodCase> {};

TEST_P(ParsesLikeGoFlags, ConfigPositionalAndVerb) {
  const GoodCase& c = GetParam();
  auto parsed = ParseCommandLine(kProgram, c.args);
  // On failure, prints the parser's message.
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
      << std::get<CommandLineError>(parsed).message;
  const auto& line = std::get<CommandLine>(parsed);
  EXPECT_EQ(line.config, c.config);
  EXPECT_EQ(line.positional, c.positional);
  EXPECT_EQ(Verb(line), c.verb);
}

// Parsing stops at the first argument that is not an option, so a later -config stays positional;
// "--" is dropped and ends options, a lone "-" is positional, the argument after -config is its
// value whatever it looks like, and of repeated options the last one counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParsesLikeGoFlags,
    testing::Values(
        GoodCase{"Nothing", {}, "", {}, ""},
        GoodCase{"ValueInNextArgument", {"-config", "/etc/gw.ini", "install"}, "/etc/gw.ini",
                 {"install"}, "install"},
        GoodCase{"TwoHyphensAndEquals", {"--config=/etc/gw.ini", "stop"}, "/etc/gw.ini",
                 {"stop"}, "stop"},
        GoodCase{"OneHyphenAndEquals", {"-config=a=b", "x"}, "a=b", {"x"}, "x"},
        GoodCase{"EmptyValueAfterEquals", {"-config=", "start"}, "", {"start"}, "start"},
        GoodCase{"OptionAfterVerbIsPositional", {"install", "-config", "/x.ini", "install"}, "",
                 {"install", "-config", "/x.ini", "install"}, "install"},
        GoodCase{"DoubleHyphenEndsOptions", {"--", "-config", "x"}, "", {"-config", "x"},
                 "-config"},
        GoodCase{"LoneHyphenIsPositional", {"-", "-config", "x"}, "", {"-", "-config", "x"},
                 "-"},
        GoodCase{"NextArgumentTakenEvenIfItLooksLikeAnOption", {"-config", "-h", "stop"}, "-h",
                 {"stop"}, "stop"},
        GoodCase{"LastOccurrenceWins", {"-config", "a", "--config", "b"}, "b", {}, ""},
        GoodCase{"VerbIsLowerCased", {"INSTALL"}, "", {"INSTALL"}, "install"},
        GoodCase{"MixedCaseVerb", {"Stop", "extra", "words"}, "", {"Stop", "extra", "words"},
                 "stop"},
        GoodCase{"ValueWithBlanksQuotesPercentAndUtf8", {"-config", "/tmp/a b/\"q\"%s/配置.ini"},
                 "/tmp/a b/\"q\"%s/配置.ini", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  std::string first_line;  // empty: the usage alone
};

class RefusesLikeGoFlags : public testing::TestWithParam<BadCase> {};

// Help in any form, even after -config, gives the usage alone; every other refusal puts one line
// before it.
TEST_P(RefusesLikeGoFlags, MessageThenUsage) {
  const BadCase& c = GetParam();
  auto parsed = ParseCommandLine(kProgram, c.args);
  ASSERT_TRUE(std::holds_alternative<CommandLineError>(parsed));
  std::string expected = c.first_line.empty() ? kUsage : c.first_line + "\n" + kUsage;
  EXPECT_EQ(std::get<CommandLineError>(parsed).message, expected);
}

// Unknown names are echoed with a single hyphen even when given with two, and an "=value" part is
// left out of the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesLikeGoFlags,
    testing::Values(
        BadCase{"UnknownOption", {"-port", "1"}, "flag provided but not defined: -port"},
        BadCase{"UnknownOptionTwoHyphens", {"--verbose"}, "flag provided but not defined: -verbose"},
        BadCase{"UnknownOptionWithValue", {"-x=1"}, "flag provided but not defined: -x"},
        BadCase{"OptionNameIsCaseSensitive", {"-Config", "a"},
                "flag provided but not defined: -Config"},
        BadCase{"MissingValue", {"-config"}, "flag needs an argument: -config"},
        BadCase{"MissingValueTwoHyphens", {"--config"}, "flag needs an argument: -config"},
        BadCase{"HelpShort", {"-h"}, ""},
        BadCase{"HelpLong", {"-help"}, ""},
        BadCase{"HelpTwoHyphens", {"--help"}, ""},
        BadCase{"HelpWithValue", {"-h=1"}, ""},
        BadCase{"HelpAfterConfig", {"-config", "a", "-help", "install"}, ""},
        BadCase{"ThreeHyphens", {"---config", "a"}, "bad flag syntax: ---config"},
        BadCase{"NameStartsWithEquals", {"-=a"}, "bad flag syntax: -=a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsageText, NamesTheProgramAsGiven) {
  // The program string is copied verbatim, blank included.
  EXPECT_EQ(UsageText("./bin/orvatel gw"),
            "Usage of ./bin/orvatel gw:\n  -config string\n    \tconfigure file path\n");
}

}  // namespace
}  // namespace orvatel
