/*
 * Turns a systemd time span into microseconds. After trimming blanks, "infinity" gives the
 * maximum; other text is read term by term, each term being digits, an optional fraction and an
 * optional unit name, and the terms are added. Every product and sum saturates at the int64
 * maximum, and a saturated total comes back as microseconds::max(). A term with no digits, or with
 * a unit name not in the table, makes the whole text unreadable.
 */
#include "app/systemd_timespan.h"

#include <cstdint>
#include <limits>

namespace orvatel {
namespace {

// One accepted unit name and its length in microseconds; names are compared exactly, so "M"
// (month) and "m" (minute) differ.
struct Unit {
  std::string_view name;
  int64_t usec;
};

// systemd's own unit names; a month and a year are its average lengths.
constexpr int64_t kSec = 1000000;
constexpr Unit kUnits[] = {
    {"us", 1},           {"usec", 1},
    {"\xc2\xb5s", 1},    {"\xce\xbcs", 1},  // micro sign, Greek mu
    {"ms", 1000},        {"msec", 1000},
    {"s", kSec},         {"sec", kSec},
    {"second", kSec},    {"seconds", kSec},
    {"m", 60 * kSec},    {"min", 60 * kSec},
    {"minute", 60 * kSec}, {"minutes", 60 * kSec},
    {"h", 3600 * kSec},  {"hr", 3600 * kSec},
    {"hour", 3600 * kSec}, {"hours", 3600 * kSec},
    {"d", 86400 * kSec}, {"day", 86400 * kSec},
    {"days", 86400 * kSec}, {"w", 604800 * kSec},
    {"week", 604800 * kSec}, {"weeks", 604800 * kSec},
    {"M", 2629800 * kSec}, {"month", 2629800 * kSec},
    {"months", 2629800 * kSec}, {"y", 31557600 * kSec},
    {"year", 31557600 * kSec}, {"years", 31557600 * kSec},
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnitChar(char c) {
  // Any byte from 0x80 up counts, so a multi-byte UTF-8 unit name is scanned whole and then
  // matched byte for byte against the table.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// a + b, or kMax when it would not fit.
int64_t SaturatingAdd(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

std::optional<std::chrono::microseconds> ParseSystemdTimespan(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  if (text == "infinity") return std::chrono::microseconds::max();
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    // One term: digits, an optional fraction, blanks, then a unit (seconds when none).
    size_t begin = i;
    int64_t whole = 0;
    bool saturated = false;
    while (i < text.size() && IsDigit(text[i])) {
      int digit = text[i++] - '0';
      // whole * 10 + digit exceeds kMax exactly when whole > (kMax - digit) / 10; after that the
      // digits are still consumed but the value stops growing.
      if (whole > (kMax - digit) / 10) saturated = true;
      if (!saturated) whole = whole * 10 + digit;
    }
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      size_t f = ++i;
      while (i < text.size() && IsDigit(text[i])) ++i;
      fraction = text.substr(f, i - f);
    }
    // Rejects a term with neither digits nor a point, and one that is only "."; ".5" and "5." both
    // pass.
    if (i == begin || (i == begin + 1 && text[begin] == '.')) return std::nullopt;
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t u = i;
    while (i < text.size() && IsUnitChar(text[i])) ++i;
    std::string_view name = text.substr(u, i - u);
    // A bare number is seconds: "90" gives 90000000.
    int64_t unit = kSec;
    if (!name.empty()) {
      const Unit* found = nullptr;
      for (const Unit& candidate : kUnits) {
        if (candidate.name == name) found = &candidate;
      }
      if (found == nullptr) return std::nullopt;
      unit = found->usec;
    }
    int64_t term = saturated || whole > kMax / unit ? kMax : whole * unit;
    // The fraction counts down to the microsecond; finer digits are dropped.
    int64_t scale = unit;
    // Each fraction digit is worth a tenth of the one before: "1.5ms" gives 1000 + 5 * 100 = 1500;
    // with "us" the first digit already has scale 0, so the whole fraction is dropped.
    for (char c : fraction) {
      scale /= 10;
      if (scale == 0) break;
      term = SaturatingAdd(term, (c - '0') * scale);
    }
    total = SaturatingAdd(total, term);
    while (i < text.size() && IsBlank(text[i])) ++i;
  }
  if (total == kMax) return std::chrono::microseconds::max();
  return std::chrono::microseconds(total);
}

}  // namespace orvatel
