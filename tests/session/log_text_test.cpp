// What of a peer's command reaches the log: the first 256 bytes, whole
// characters only, with control bytes, broken UTF-8 and backslashes escaped.
#include <string>

#include <gtest/gtest.h>

#include "server/log_text.h"

namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string out;

  // Lets gtest name a failing case by its name rather than by its bytes.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class LoggableText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LoggableText, EscapesAndBounds) { EXPECT_EQ(orvatel::LoggableText(GetParam().in), GetParam().out); }

const std::string k255(255, 'a');
const std::string k256(256, 'a');

// Traced cut: 255 'a' then the 3-byte 播 and x is 259 bytes; keeping 256 would split 播, so only the
// 255 'a' remain before the note of the full length. A backslash is doubled, so a\x41 in the input
// cannot pass for an escaped byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggableText,
    ::testing::Values(
        TextCase{"Empty", "", ""},
        TextCase{"PlainAscii", "Play", "Play"},
        TextCase{"CarriageReturn", "keep\r", "keep\\x0D"},
        TextCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
        TextCase{"LineFeedTabEscapeDel", "a\nb\tc\x1b[31m\x7f", "a\\x0Ab\\x09c\\x1B[31m\\x7F"},
        TextCase{"BackslashCannotForgeAnEscape", "a\\x41", "a\\\\x41"},
        TextCase{"ValidMultiByteKept", "播放 ü €𝄞", "播放 ü €𝄞"},
        TextCase{"LoneContinuationByte", "a\x80z", "a\\x80z"},
        TextCase{"OverlongSlash", "\xC0\xAF", "\\xC0\\xAF"},
        TextCase{"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        TextCase{"BeyondU10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        TextCase{"LeadWithoutItsContinuation", "\xE6\x92z", "\\xE6\\x92z"},
        TextCase{"TruncatedAtTheEnd", "ab\xE6\x92", "ab\\xE6\\x92"},
        TextCase{"C1Control", "a\xC2\x85" "b", "a\\xC2\\x85b"},
        TextCase{"Exactly256BytesAreNotCut", k256, k256},
        TextCase{"LongCommandIsCutAndItsLengthGiven", std::string(70000, 'a'), k256 + "… (70000 bytes)"},
        TextCase{"CutInsideAMultiByteCharacterKeepsWholeOnes", k255 + "播x", k255 + "… (259 bytes)"},
        TextCase{"LimitCountsThePeersBytesNotTheEscapes", std::string(300, '\0'),
                 [] {
                   // Of 300 NUL bytes, 256 are kept and each is written as the 4-character \x00,
                   // giving 1024 characters before the suffix: the bound counts input bytes.
                   std::string s;
                   for (int i = 0; i < 256; ++i) s += "\\x00";
                   return s + "… (300 bytes)";
                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
