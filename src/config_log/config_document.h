#pragma once
// An in-memory INI document with case-insensitive names and typed reads that
// store the first reader's default back. The file itself is never written.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config_log/exe_path.h"

namespace orvatel::config {

class Config {
 public:
  // Loads the file now; a missing, unreadable or unparsable file gives an
  // empty document, so every key takes its default.
  explicit Config(const std::filesystem::path& file);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Missing or empty: stores and returns def.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def);
  // Anything but a decimal integer within int64: stores def in decimal, returns it.
  int64_t ReadInt(std::string_view section, std::string_view key, int64_t def);

 private:
  struct Ini;
  std::mutex mu_;
  std::unique_ptr<Ini> ini_;
};

// The configured path when not empty, used unchanged; else
// "<exe stem>.dev.ini" beside the executable when it exists, else "<exe stem>.ini".
std::filesystem::path LocateConfigFile(std::string_view configured, const ExePath& exe);

// Optional sign and digits only, within int64.
bool ParseDecimal(std::string_view text, int64_t& out);

}  // namespace orvatel::config
