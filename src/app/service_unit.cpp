#include "app/service_unit.h"

#include <fmt/format.h>

namespace orvatel {
namespace {

constexpr size_t kUnitNameMax = 255;
constexpr std::string_view kServiceSuffix = ".service";

bool IsUnitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == ':' || c == '_' || c == '.' || c == '\\' || c == '-' || c == '@';
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629), 0 when there is none.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;  // overlong
    if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;  // overlong
    if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return len;
}

// systemd joins a line to the next when it ends in a backslash that escapes nothing.
bool EndsInContinuation(std::string_view s) {
  bool escaped = false;
  for (char c : s) escaped = escaped ? false : c == '\\';
  return escaped;
}

}  // namespace

bool IsValidServiceName(std::string_view name) {
  if (name.empty() || name.size() + kServiceSuffix.size() > kUnitNameMax) return false;
  for (char c : name) {
    if (!IsUnitNameChar(c)) return false;
  }
  size_t at = name.find('@');
  if (at == std::string_view::npos) return true;
  return at != 0 && at + 1 < name.size() && name.find('@', at + 1) == std::string_view::npos;
}

std::string UnitName(std::string_view service_name) {
  return std::string(service_name) + std::string(kServiceSuffix);
}

bool SystemdCanExecute(std::string_view path) {
  for (char c : path) {
    if (IsControl(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '\\') {
      return false;
    }
  }
  return !path.empty() && path.front() == '/';
}

std::string QuoteExecPath(std::string_view path) {
  std::string out = "\"";
  for (size_t i = 0; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    size_t len = Utf8SequenceLength(path, i);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '%') {
      out += "%%";
    } else if (len == 0 || IsControl(c)) {
      out += fmt::format("\\x{:02x}", c);
      len = 1;
    } else {
      out.append(path.substr(i, len));
    }
    i += len == 0 ? 1 : len;
  }
  out += '"';
  return out;
}

std::string UnitTextValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = Utf8SequenceLength(text, i);
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for a byte that is not UTF-8
      len = 1;
    } else if (IsControl(c)) {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  // A trailing blank ends the escape; systemd strips it from the value.
  if (EndsInContinuation(out)) out += ' ';
  return out;
}

std::string UnitFileText(const ServiceConfig& config, std::string_view executable) {
  std::string description = config.display_name;
  if (!config.description.empty() && config.description != config.display_name) {
    description += " - " + config.description;
  }
  // systemd 252 has no growing restart delay (RestartSteps= came in 254): the
  // unit restarts 1 s after every failure and never gives up. Sessions hold a
  // socket to the peer and up to four to the source each, so the open-file
  // limit is set well above what the memory of a few thousand sessions allows.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "User=root\n"
      "Restart=on-failure\n"
      "RestartSec=1s\n"
      "TimeoutStopSec={}s\n"
      "LimitNOFILE={}\n"
      "SyslogIdentifier={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      UnitTextValue(description), QuoteExecPath(executable),
      std::chrono::duration_cast<std::chrono::seconds>(kServiceStopTimeout).count(),
      kServiceOpenFilesLimit, UnitTextValue(config.name));
}

}  // namespace orvatel
