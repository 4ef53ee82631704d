/*
 * Writes a fault report as one line on standard output; line breaks inside it become spaces, so
 * each report stays on a single line.
 */
#include "mp4/streamer_fault_guard.h"

#include <cstdio>
#include <string>

namespace mp4 {

void PrintFault(std::string_view where, std::string_view what) noexcept {
  try {
    std::string line;
    line.reserve(where.size() + what.size() + 3);
    line.append(where).append(": ").append(what);
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
  } catch (...) {
    std::fwrite(where.data(), 1, where.size(), stdout);
    std::fputs(": fault\n", stdout);
  }
  std::fflush(stdout);
}

}  // namespace mp4
