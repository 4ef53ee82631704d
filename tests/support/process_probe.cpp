#include "support/process_probe.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

int ThreadCount(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = -1;
      in >> n;
      return n;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

int OpenFdCount(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

namespace {

long StatusKiB(int pid, const std::string& wanted) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == wanted) {
      long kib = -1;
      in >> kib;
      return kib;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

}  // namespace

long RssKiB(int pid) { return StatusKiB(pid, "VmRSS:"); }
long PeakRssKiB(int pid) { return StatusKiB(pid, "VmHWM:"); }

}  // namespace testsupport
