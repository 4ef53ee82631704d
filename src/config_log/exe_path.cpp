/*
 * Reads the running executable's path once from /proc/self/exe and derives from it a lower-cased
 * file stem for naming files beside it.
 */
#include "config_log/exe_path.h"

#include <system_error>

namespace orvatel {
namespace {

ExePath ReadProcSelfExe() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // A binary replaced while running (a rebuild) reads back with this suffix.
  static constexpr std::string_view kDeleted = " (deleted)";
  std::string s = p.string();
  // The size check keeps a path that is nothing but the suffix from being cut to empty.
  if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) {
    s.resize(s.size() - kDeleted.size());
  }
  return ExePath{std::filesystem::path(s)};
}

}  // namespace

std::string ExePath::LowerStem() const {
  std::string stem = file.stem().string();
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return stem;
}

const ExePath& CurrentExe() {
  // Read once, on the first call; later calls return the same value.
  static const ExePath exe = ReadProcSelfExe();
  return exe;
}

}  // namespace orvatel
