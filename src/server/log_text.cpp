#include "server/log_text.h"

#include <fmt/format.h>

namespace orvatel {
namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 character at `at`, 0 when there is none.
size_t CharLength(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char c = byte(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (!Continuation(byte(i))) return 0;
  }
  return n;
}

// C0 controls, DEL, and the C1 controls U+0080 to U+009F.
bool Control(std::string_view s, size_t at, size_t n) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (n == 1) return c < 0x20 || c == 0x7F;
  return n == 2 && c == 0xC2 && static_cast<unsigned char>(s[at + 1]) < 0xA0;
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "\\x{:02X}", c);
}

}  // namespace

std::string LoggableText(std::string_view text, size_t limit) {
  const size_t cut = text.size() > limit ? limit : text.size();
  std::string out;
  size_t at = 0;
  while (at < cut) {
    const size_t n = CharLength(text, at);
    if (n == 0) {
      AppendEscaped(out, text.substr(at, 1));
      ++at;
      continue;
    }
    if (at + n > cut) break;  // a whole character or nothing of it
    if (Control(text, at, n)) {
      AppendEscaped(out, text.substr(at, n));
    } else if (text[at] == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(at, n));
    }
    at += n;
  }
  if (cut < text.size()) fmt::format_to(std::back_inserter(out), "… ({} bytes)", text.size());
  return out;
}

}  // namespace orvatel
