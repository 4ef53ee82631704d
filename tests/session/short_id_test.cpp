/*
 * Checks that NewShortId fills a string with kShortIdLength symbols, all from kShortIdAlphabet,
 * draws them from an injectable RandomSource, and on a failing source returns that source's error
 * with the target string unchanged.
 */
#include "server/short_id.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvatel {
namespace {

TEST(ShortId, SymbolsComeFromTheAlphabetAndIdsDiffer) {
  std::set<std::string> seen;
  std::set<char> symbols;
  for (int i = 0; i < 4000; ++i) {
    std::string id;
    // A false error code means the id was made.
    ASSERT_FALSE(NewShortId(id));
    ASSERT_EQ(id.size(), kShortIdLength);
    for (char c : id) {
      ASSERT_NE(kShortIdAlphabet.find(c), std::string_view::npos) << "symbol " << int(c);
      symbols.insert(c);
    }
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
  // 44000 draws leave no symbol out unless the mapping skips some.
  EXPECT_EQ(symbols.size(), kShortIdAlphabet.size());
}

TEST(ShortId, EachByteSelectsBySixLowBits) {
  const std::vector<uint8_t> bytes = {0, 9, 10, 35, 36, 61, 62, 63, 64, 127, 255};
  // Hands NewShortId the listed bytes in order; the id takes one byte per symbol, so eleven bytes
  // yield the eleven symbols compared below.
  RandomSource fixed = [&](std::span<uint8_t> out) {
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return boost::system::error_code{};
  };
  std::string id;
  ASSERT_FALSE(NewShortId(id, fixed));
  std::string want;
  // b % 64 keeps the six low bits, so 64 picks the same symbol as 0, and 127 and 255 the same as
  // 63.
  for (uint8_t b : bytes) want.push_back(kShortIdAlphabet[b % 64]);
  EXPECT_EQ(id, want);
  EXPECT_EQ(id, "09azAZ_-0--");
}

TEST(ShortId, FailingSourceLeavesIdUnchanged) {
  RandomSource failing = [](std::span<uint8_t>) {
    return boost::system::error_code(ENOSYS, boost::system::system_category());
  };
  std::string id = "before";
  boost::system::error_code err = NewShortId(id, failing);
  EXPECT_EQ(err.value(), ENOSYS);
  EXPECT_EQ(id, "before");
}

}  // namespace
}  // namespace orvatel
