#pragma once
// Keeps a fault inside an engine callback from reaching the engine.
#include <exception>
#include <string_view>

namespace mp4 {

// One bare line on standard output (where, what, line feed): no log, since
// the log may be what faulted.
void PrintFault(std::string_view where, std::string_view what) noexcept;

// Runs body; a fault is printed and reported as false.
template <class Body>
bool Guarded(std::string_view where, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    PrintFault(where, e.what());
  } catch (...) {
    PrintFault(where, "unknown fault");
  }
  return false;
}

}  // namespace mp4
