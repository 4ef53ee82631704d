#pragma once
// A strftime-style file name pattern, compiled once. Only verbs whose output is
// a plain name part are accepted, so a pattern never names an unexpected path.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvatel {

// A broken-down civil time, already shifted into the zone it is shown in.
struct CivilTime {
  int year = 1970, month = 1, day = 1;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;   // 0 = Sunday
  int yearday = 0;   // 0-365

  static CivilTime FromLocal(std::chrono::sys_seconds shifted);
};

class LogNamePattern {
 public:
  // Verbs: %Y %y %C %m %d %e %j %H %I %M %S %p %a %A %b %h %B %F %T %R %u %w %%.
  // Any other verb, or a lone '%' at the end, fails with a reason in *error.
  static std::optional<LogNamePattern> Compile(std::string_view pattern, std::string* error);

  const std::string& Text() const { return text_; }
  std::string Format(const CivilTime& t) const;
  // glob(3) pattern: every verb becomes '*', literal text is escaped.
  std::string Glob() const;

 private:
  struct Piece {
    char verb;            // 0 for literal text
    std::string literal;
  };
  std::string text_;
  std::vector<Piece> pieces_;
};

}  // namespace orvatel
