/*
 * Compiles a strftime-like file name pattern into alternating literal and verb pieces. Format
 * renders the pieces for a CivilTime with English day and month names, and Glob maps them to a
 * glob(3) pattern that matches the names Format produces. CivilTime::FromLocal breaks a time
 * already shifted into its zone into the fields Format reads. A LogNamePattern comes only from a
 * successful Compile, so Format never meets a verb outside the accepted set.
 */
#include "config_log/log_name_pattern.h"

#include <fmt/format.h>

namespace orvatel {
namespace {

// Each character names one accepted verb; FormatVerb has a case for every one of them.
constexpr std::string_view kVerbs = "YyCmdejHIMSpaAbhBFTRuw";

constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

std::string FormatVerb(char verb, const CivilTime& t) {
  const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  const std::string month = kMonthNames[(t.month - 1) % 12];
  const std::string day = kDayNames[t.weekday % 7];
  switch (verb) {
    case 'Y': return fmt::format("{:04}", t.year);
    case 'y': return fmt::format("{:02}", t.year % 100);
    // %C is the century: 2024 gives "20".
    case 'C': return fmt::format("{:02}", t.year / 100);
    case 'm': return fmt::format("{:02}", t.month);
    case 'd': return fmt::format("{:02}", t.day);
    // %e pads with a space, so day 5 gives " 5".
    case 'e': return fmt::format("{:>2}", t.day);
    // yearday is 0-based, so 1 January gives "001".
    case 'j': return fmt::format("{:03}", t.yearday + 1);
    case 'H': return fmt::format("{:02}", t.hour);
    case 'I': return fmt::format("{:02}", hour12);
    case 'M': return fmt::format("{:02}", t.minute);
    case 'S': return fmt::format("{:02}", t.second);
    case 'p': return t.hour < 12 ? "AM" : "PM";
    case 'a': return day.substr(0, 3);
    case 'A': return day;
    case 'b':
    case 'h': return month.substr(0, 3);
    case 'B': return month;
    case 'F': return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    case 'T': return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
    case 'R': return fmt::format("{:02}:{:02}", t.hour, t.minute);
    // %u counts Monday as 1 and Sunday as 7; %w keeps Sunday as 0.
    case 'u': return fmt::format("{}", t.weekday == 0 ? 7 : t.weekday);
    case 'w': return fmt::format("{}", t.weekday);
  }
  return {};
}

}  // namespace

CivilTime CivilTime::FromLocal(std::chrono::sys_seconds shifted) {
  using namespace std::chrono;
  // floor rounds toward the past, so a time before the epoch still lands on its own day.
  const sys_days day = floor<days>(shifted);
  const year_month_day ymd(day);
  const hh_mm_ss hms(shifted - day);
  CivilTime t;
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.hour = static_cast<int>(hms.hours().count());
  t.minute = static_cast<int>(hms.minutes().count());
  t.second = static_cast<int>(hms.seconds().count());
  t.weekday = static_cast<int>(std::chrono::weekday(day).c_encoding());
  // Days since 1 January of the same year, so 1 January is 0.
  t.yearday = static_cast<int>((day - sys_days(ymd.year() / January / 1)).count());
  return t;
}

std::optional<LogNamePattern> LogNamePattern::Compile(std::string_view pattern,
                                                      std::string* error) {
  LogNamePattern p;
  p.text_ = std::string(pattern);
  std::string literal;
  // Consecutive literal characters gather into one piece until a verb: "app-%Y%m%d.log" compiles
  // to "app-", Y, m, d, ".log".
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      literal.push_back(pattern[i]);
      continue;
    }
    if (i + 1 == pattern.size()) {
      if (error) *error = fmt::format("stray % at the end of pattern \"{}\"", pattern);
      return std::nullopt;
    }
    const char verb = pattern[++i];
    // "%%" is plain text and joins the current literal.
    if (verb == '%') {
      literal.push_back('%');
      continue;
    }
    if (kVerbs.find(verb) == std::string_view::npos) {
      if (error) {
        *error = fmt::format("unknown verb %{} in pattern \"{}\"", verb, pattern);
      }
      return std::nullopt;
    }
    if (!literal.empty()) p.pieces_.push_back({0, std::move(literal)});
    // A moved-from string has unspecified contents, so it is cleared before collecting the next
    // literal.
    literal.clear();
    p.pieces_.push_back({verb, {}});
  }
  if (!literal.empty()) p.pieces_.push_back({0, std::move(literal)});
  return p;
}

std::string LogNamePattern::Format(const CivilTime& t) const {
  std::string out;
  for (const Piece& piece : pieces_) out += piece.verb ? FormatVerb(piece.verb, t) : piece.literal;
  return out;
}

std::string LogNamePattern::Glob() const {
  std::string out;
  bool star = false;  // runs of verbs need only one '*'
  for (const Piece& piece : pieces_) {
    if (piece.verb) {
      // "app-%Y%m%d.log" gives "app-*.log", since adjacent verbs share one star.
      if (!star) out.push_back('*');
      star = true;
      continue;
    }
    star = false;
    for (char c : piece.literal) {
      // Escaping these keeps a literal '*', '?', '[' or '\' in the directory or name from acting
      // as a wildcard.
      if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvatel
