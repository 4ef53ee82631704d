#pragma once
// The running executable's location, read from /proc/self/exe rather than the
// current directory, so files beside it are found wherever the process starts.
#include <filesystem>
#include <string>

namespace orvatel {

struct ExePath {
  std::filesystem::path file;  // absolute path of the executable file

  std::filesystem::path Dir() const { return file.parent_path(); }
  std::string Name() const { return file.filename().string(); }
  // File name without its extension, ASCII lower-cased: "Gateway.exe" -> "gateway".
  std::string LowerStem() const;
};

// The executable of this process; an empty path when /proc/self/exe cannot be read.
const ExePath& CurrentExe();

}  // namespace orvatel
