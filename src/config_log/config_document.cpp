#include "config_log/config_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

// Plain UTF-8 bytes in and out; no wide-character support needed. The
// template bodies are compiled here, the one user of the reader.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include "config_log/unique_fd.h"

namespace orvatel::config {
namespace {

// Far above any real configuration; keeps a wrong path (a disk image, say)
// from being read into memory whole.
constexpr off_t kMaxFileBytes = 16 << 20;

// Whole contents of a regular file, or false when it cannot be read.
bool ReadSmallFile(const std::filesystem::path& file, std::string& out) {
  // Non-blocking so that a FIFO given by mistake cannot hang the open.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    return false;
  }
  out.clear();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // The file grew while being read.
    if (static_cast<off_t>(out.size()) > kMaxFileBytes) return false;
  }
}

}  // namespace

struct Config::Ini {
  // Case-insensitive names; single-key mode, so a repeated key keeps its last value.
  CSimpleIniA doc{/*a_bIsUtf8=*/true, /*a_bMultiKey=*/false, /*a_bMultiLine=*/false};
};

Config::Config(const std::filesystem::path& file) : ini_(std::make_unique<Ini>()) {
  std::string data;
  if (file.empty() || !ReadSmallFile(file, data)) return;
  if (ini_->doc.LoadData(data.data(), data.size()) < 0) ini_->doc.Reset();
}

Config::~Config() = default;

std::string Config::ReadString(std::string_view section, std::string_view key,
                               std::string_view def) {
  const std::string s(section), k(key);
  std::lock_guard lock(mu_);
  const char* v = ini_->doc.GetValue(s.c_str(), k.c_str(), nullptr);
  if (v != nullptr && *v != '\0') return v;
  const std::string d(def);
  ini_->doc.SetValue(s.c_str(), k.c_str(), d.c_str());
  return d;
}

int64_t Config::ReadInt(std::string_view section, std::string_view key, int64_t def) {
  const std::string s(section), k(key);
  std::lock_guard lock(mu_);
  const char* v = ini_->doc.GetValue(s.c_str(), k.c_str(), nullptr);
  int64_t n = 0;
  if (v != nullptr && ParseDecimal(v, n)) return n;
  ini_->doc.SetValue(s.c_str(), k.c_str(), std::to_string(def).c_str());
  return def;
}

bool ParseDecimal(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view parse = text.front() == '+' ? digits : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v, 10);
  if (ec != std::errc() || end != parse.data() + parse.size()) return false;
  out = v;
  return true;
}

std::filesystem::path LocateConfigFile(std::string_view configured, const ExePath& exe) {
  if (!configured.empty()) return std::filesystem::path(configured);
  const std::filesystem::path dir = exe.Dir();
  const std::string stem = exe.LowerStem();
  std::filesystem::path dev = dir / (stem + ".dev.ini");
  struct stat st {};
  // Any answer but "no such file" counts as present.
  if (::stat(dev.c_str(), &st) == 0 || errno != ENOENT) return dev;
  return dir / (stem + ".ini");
}

}  // namespace orvatel::config
