/*
 * Holds the process's single Config behind one mutex: SetPath stores a path, and the first
 * ReadString or ReadInt locates and loads the file from it, after which every read goes to that
 * same document.
 */
#include "config_log/config.h"

#include <memory>
#include <mutex>

#include "config_log/config_document.h"
#include "config_log/exe_path.h"

namespace orvatel::config {
namespace {

struct ProcessConfig {
  std::mutex mu;
  std::string path;
  std::unique_ptr<Config> doc;
};

ProcessConfig& State() {
  static ProcessConfig state;
  return state;
}

// Loads on the first read; a path set after that has no effect.
Config& Document() {
  ProcessConfig& st = State();
  std::lock_guard lock(st.mu);
  // An empty stored path makes LocateConfigFile look beside the executable.
  if (!st.doc) st.doc = std::make_unique<Config>(LocateConfigFile(st.path, CurrentExe()));
  return *st.doc;
}

}  // namespace

void SetPath(std::string path) {
  ProcessConfig& st = State();
  std::lock_guard lock(st.mu);
  st.path = std::move(path);
}

std::string ReadString(std::string_view section, std::string_view key, std::string_view def) {
  return Document().ReadString(section, key, def);
}

int64_t ReadInt(std::string_view section, std::string_view key, int64_t def) {
  return Document().ReadInt(section, key, def);
}

}  // namespace orvatel::config
