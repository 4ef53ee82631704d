#pragma once
// The process's one INI document, loaded on the first read. Reads store the
// first reader's default back, so later readers of a key see that default.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvatel::config {

// Set before the first read; empty means the default location beside the executable.
void SetPath(std::string path);
std::string ReadString(std::string_view section, std::string_view key, std::string_view def);
int64_t ReadInt(std::string_view section, std::string_view key, int64_t def);

}  // namespace orvatel::config
